#pragma once

#include "ui/shell/OncePerTurn.h"
#include "ui/shell/PlayerBarParts.h"

#include <QWidget>
#include <memory>

class QLabel;
class QSlider;
class QToolButton;

namespace velvora {

class AppleMusicController;
class ArtworkCache;
class PlaybackCoordinator;
class ProgressBar;

// The player strip for Apple Music: the current entry's cover, title and subtitle, its progress
// with seeking, the transport, the computer's overall volume and a badge saying that Apple
// Music plays only as it is. It keeps no state: the controller's notifications mark it dirty and
// it reads the player once in the next event-loop turn; the playhead's position moves only the
// progress bar.
class AppleMusicPlayerBar final : public QWidget {
    Q_OBJECT

public:
    // Slider positions of the overall volume: as good as continuous.
    static constexpr int volumeSteps = 1000;

    // Without a cache the bar keeps its own.
    AppleMusicPlayerBar(AppleMusicController& appleMusic, PlaybackCoordinator& playback,
        ArtworkCache* cache = nullptr, QWidget* parent = nullptr);
    ~AppleMusicPlayerBar() override;

    // Reads the models now rather than in the next turn.
    void refresh();

    [[nodiscard]] QLabel* titleLabel() const noexcept { return title_; }
    [[nodiscard]] QLabel* subtitleLabel() const noexcept { return subtitle_; }
    [[nodiscard]] ProgressBar* progressBar() const noexcept { return progress_; }
    [[nodiscard]] QToolButton* previousButton() const noexcept { return previous_; }
    [[nodiscard]] QToolButton* playButton() const noexcept { return play_; }
    [[nodiscard]] QToolButton* nextButton() const noexcept { return next_; }
    [[nodiscard]] QSlider* volumeSlider() const noexcept { return volume_.slider; }
    [[nodiscard]] QLabel* volumeLabel() const noexcept { return volume_.value; }
    // The symbol the play button shows: "play.fill" or "pause.fill".
    [[nodiscard]] const QString& playSymbol() const noexcept { return playSymbol_; }
    [[nodiscard]] QWidget* artwork() const noexcept;

private:
    class Artwork;

    QWidget* buildNowPlaying();
    QWidget* buildVolume();
    QWidget* buildBadge();
    void connectTransport();
    void connectModels();
    void showPosition();
    void showVolume();

    AppleMusicController& appleMusic_;
    PlaybackCoordinator& playback_;
    std::unique_ptr<ArtworkCache> ownCache_;
    Artwork* artwork_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    ProgressBar* progress_ = nullptr;
    QToolButton* previous_ = nullptr;
    QToolButton* play_ = nullptr;
    QToolButton* next_ = nullptr;
    VolumeBlock volume_;
    QString playSymbol_;
    OncePerTurn refreshTurn_{this, [this] { refresh(); }};
};

} // namespace velvora
