#pragma once

#include "ui/shell/OncePerTurn.h"

#include <QPixmap>
#include <QString>
#include <QWidget>
#include <optional>

class QLabel;
class QShortcut;
class QStackedWidget;
class QToolButton;

namespace velvora {

class HoldRow;
class MixSequencer;
class PlaybackCoordinator;
class PlayerArtwork;
class ProgressBar;
class SpeedControl;
class VolumeColumn;
class WaveformView;

// What decides the player's status line.
struct PlayerStatusInput {
    bool holdingAmbient = false;
    bool inAmbientBridge = false;
    bool danceSchoolMode = false;
    bool awaitingSingleResume = false;
    std::optional<QString> firstUpcomingTitle;
    std::optional<QString> nextTitle;
};

// The status line: a symbol-and-text label in indigo for the ambient and dance-school states, a
// plain secondary text for what comes next.
struct PlayerStatusLine {
    QString symbol; // empty for the plain text
    QString text;
    friend bool operator==(const PlayerStatusLine&, const PlayerStatusLine&) = default;
};

// The first state that holds decides; none when there is nothing to say.
[[nodiscard]] std::optional<PlayerStatusLine> playerStatusLine(const PlayerStatusInput& input);

// The index "Weiter" (the transport's next button) starts, if any.
[[nodiscard]] std::optional<qsizetype> nextEntryIndex(
    std::optional<qsizetype> currentIndex, qsizetype entryCount);

// The bar at the bottom of the main window for local playback: artwork, title and status, the
// waveform (or a progress bar while none is known), transport, stem switches and hold buttons,
// volume and tempo. It keeps no state of its own: model notifications mark it dirty and it reads
// the models once in the next event-loop turn; the ten position updates a second move only the
// waveform's boundary and the elapsed time.
class PlayerView final : public QWidget {
    Q_OBJECT

public:
    static constexpr float lowerRate = 0.85f;
    static constexpr float upperRate = 1.15f;

    PlayerView(PlaybackCoordinator& playback, MixSequencer& sequencer, QWidget* parent = nullptr);
    ~PlayerView() override;

    // For tests and the benchmark.
    [[nodiscard]] WaveformView* waveform() const noexcept { return waveform_; }
    [[nodiscard]] ProgressBar* progressBar() const noexcept { return progressBar_; }
    [[nodiscard]] QLabel* elapsedLabel() const noexcept { return elapsed_; }
    [[nodiscard]] QLabel* titleLabel() const noexcept { return title_; }
    [[nodiscard]] QLabel* statusLabel() const noexcept { return statusText_; }
    [[nodiscard]] QToolButton* playButton() const noexcept { return play_; }
    [[nodiscard]] QToolButton* nextButton() const noexcept { return next_; }
    [[nodiscard]] HoldRow* holdRow() const noexcept { return holdRow_; }
    [[nodiscard]] VolumeColumn* volumeColumn() const noexcept { return volume_; }
    [[nodiscard]] SpeedControl* speedControl() const noexcept { return speed_; }

    // Reads the models now rather than in the next turn.
    void refresh();

private:
    QWidget* buildNowPlaying();
    QWidget* buildStatusRow(QWidget* parent);
    QWidget* buildPosition(QWidget* parent);
    void connectControls();
    void connectModels();
    void scheduleRefresh();
    void refreshArtwork();
    void showPosition();
    void togglePlayFromKeyboard();

    PlaybackCoordinator& playback_;
    MixSequencer& sequencer_;
    OncePerTurn refreshTurn_{this, [this] { refresh(); }};

    PlayerArtwork* artwork_ = nullptr;
    QLabel* title_ = nullptr;
    QWidget* statusRow_ = nullptr;
    QLabel* statusIcon_ = nullptr;
    QLabel* statusText_ = nullptr;
    QStackedWidget* position_ = nullptr;
    WaveformView* waveform_ = nullptr;
    QLabel* elapsed_ = nullptr;
    QLabel* total_ = nullptr;
    ProgressBar* progressBar_ = nullptr;
    QToolButton* previous_ = nullptr;
    QToolButton* play_ = nullptr;
    QToolButton* next_ = nullptr;
    HoldRow* holdRow_ = nullptr;
    VolumeColumn* volume_ = nullptr;
    SpeedControl* speed_ = nullptr;
    QShortcut* space_ = nullptr;
    std::optional<PlayerStatusLine> shownStatus_;
    bool playingShown_ = false;
    bool firstRefresh_ = true;
};

} // namespace velvora
