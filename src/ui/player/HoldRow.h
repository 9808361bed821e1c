#pragma once

#include <QWidget>
#include <vector>

class QAbstractButton;
class QPushButton;
class QToolButton;

namespace velvora {

class PlaybackCoordinator;

// The buttons the dance-school and ambient state call for, left to right. A held loop wins over
// the single-file pause.
enum class HoldButton { continueInTrack, nextTrack, resume, holdAmbient };
[[nodiscard]] std::vector<HoldButton> holdButtons(bool holdingAmbient, bool awaitingSingleResume);

// The stem switches (drums, bass, vocals) and the hold buttons of the player panel. It keeps no
// state: refresh() shows the coordinator's values, and only a click writes to it.
class HoldRow final : public QWidget {
    Q_OBJECT

public:
    explicit HoldRow(PlaybackCoordinator& playback, QWidget* parent = nullptr);

    void refresh();

    // The hold buttons shown now, in order (for tests and the panel's layout).
    [[nodiscard]] std::vector<QPushButton*> visibleHoldButtons() const;
    [[nodiscard]] QToolButton* drumsSwitch() const noexcept { return drums_; }
    [[nodiscard]] QToolButton* bassSwitch() const noexcept { return bass_; }
    [[nodiscard]] QToolButton* vocalsSwitch() const noexcept { return vocals_; }

private:
    PlaybackCoordinator& playback_;
    QToolButton* drums_ = nullptr;
    QToolButton* bass_ = nullptr;
    QToolButton* vocals_ = nullptr;
    // Indexed by HoldButton.
    QPushButton* buttons_[4] = {};
};

} // namespace velvora
