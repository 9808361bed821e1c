#pragma once

#include "core/CrossfadeProfile.h"
#include "playback/MixSequencer.h"
#include "ui/shell/OncePerTurn.h"
#include "ui/shell/PlayerVocabulary.h"

#include <QFrame>
#include <QPointer>
#include <QString>
#include <optional>

class QButtonGroup;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QToolButton;

namespace velvora {

class AppleMusicController;
class PlaybackCoordinator;
class ProcessingQueue;
class TransitionCountdown;

// Seconds before the track's end at which a transition of this kind starts.
[[nodiscard]] double transitionLeadTime(TransitionKind kind, const CrossfadeProfile& profile);

// What the card's next-transition line shows. The first case that holds wins: playback stops
// at the track's end, no track follows, the transition is forced (its reason in orange), or the
// preferred transition (with the countdown to it).
struct NextTransitionLine {
    enum class Detail { note, reason, countdown };

    QString symbol;
    NamedColour colour;
    QString title;
    Detail detail;
    QString text; // the note or the reason; empty for the countdown
    std::optional<TransitionKind> kind;

    friend bool operator==(const NextTransitionLine&, const NextTransitionLine&) = default;
};
[[nodiscard]] NextTransitionLine nextTransitionLine(
    bool queueMode, const std::optional<MixSequencer::UpcomingTransition>& upcoming);

// The target as the tempo line shows it: whole BPM, halves away from zero ("122 BPM").
[[nodiscard]] QString targetBPMText(double bpm);

// The small panel under the queue: the playback mode, shuffle and the settings popup; the
// transition that joins the current track to the next with a countdown to it; the tempo switch.
// Everything but the countdown is recomputed once per event-loop turn after the models that
// decide the next transition changed, never on a position tick.
class TransitionStatusCard final : public QFrame {
    Q_OBJECT

public:
    // The models must outlive the card; without a processing queue finished separations are
    // noticed only through the other models.
    TransitionStatusCard(PlaybackCoordinator& playback, MixSequencer& sequencer,
        AppleMusicController& appleMusic, ProcessingQueue* processing, QWidget* parent = nullptr);
    ~TransitionStatusCard() override;

    // The settings popup, while it is open.
    [[nodiscard]] QWidget* settingsPopup() const { return popup_; }
    void toggleSettings();

private:
    QHBoxLayout* buildHeader(QWidget* box);
    QHBoxLayout* buildNextTransition(QWidget* box);
    QHBoxLayout* buildTempo(QWidget* box);
    void connectControls();
    void connectModels(ProcessingQueue* processing);
    void scheduleRefresh();
    void refresh();
    void chooseMode(int index);
    void toggleShuffle();

    PlaybackCoordinator& playback_;
    MixSequencer& sequencer_;
    AppleMusicController& appleMusic_;
    OncePerTurn refreshTurn_{this, [this] { refresh(); }};

    QComboBox* modePicker_ = nullptr;
    QToolButton* shuffleButton_ = nullptr;
    QToolButton* settingsButton_ = nullptr;
    QLabel* kindIcon_ = nullptr;
    QLabel* kindTitle_ = nullptr;
    QLabel* note_ = nullptr;
    TransitionCountdown* countdown_ = nullptr;
    QButtonGroup* tempoGroup_ = nullptr;
    QLabel* bpmText_ = nullptr;
    QPointer<QWidget> popup_;
    std::optional<NextTransitionLine> shownLine_;
    std::optional<bool> shuffleTint_;
};

} // namespace velvora
