/*
 * Builds the card under the queue as three rows: the mode, shuffle and settings header, the line
 * naming the next transition with its countdown or note, and the tempo switch. The constructor
 * builds the widgets first, then wires the user controls to handlers that copy the profile, change
 * one field and store it whole, then wires every model signal that can change the next transition
 * to a once-per-turn refresh, and finally refreshes once so the card starts out current. refresh()
 * reads the profile and the sequencer and sets controls under signal blockers, or only when the
 * shown value differs, so redrawing is cheap and does not fire the write-back handlers. The gear
 * opens a popup holding a TransitionSettingsPanel over the same two models.
 */
#include "ui/player/TransitionStatusCard.h"

#include "applemusic/AppleMusicController.h"
#include "playback/PlaybackCoordinator.h"
#include "processing/ProcessingQueue.h"
#include "ui/player/TransitionCountdown.h"
#include "ui/player/TransitionSettingsPanel.h"
#include "ui/shell/Icons.h"
#include "ui/shell/PopoverPlacement.h"
#include "ui/shell/ViewSupport.h"

#include <QAbstractItemView>
#include <QButtonGroup>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace velvora {

// Ambient starts at the profile's own offset, volume asks volumeCrossfadeLead, overlap always
// starts 5 s before the end, and sequential falls through to 0, meaning it starts at the end
// itself.
double transitionLeadTime(TransitionKind kind, const CrossfadeProfile& profile)
{
    switch (kind) {
    case TransitionKind::ambient:
        return profile.ambientOffset;
    case TransitionKind::volume:
        return volumeCrossfadeLead(profile);
    case TransitionKind::overlap:
        return 5.0;
    case TransitionKind::sequential:
        break;
    }
    // Reached for sequential and for any value outside the listed enumerators.
    return 0.0;
}

// The upcoming transition pairs a kind with an optional reason; symbol, colour and title come from
// kindStyle for both transition cases, and kind is filled only in those two, which refresh uses to
// decide whether to feed the countdown.
NextTransitionLine nextTransitionLine(
    bool queueMode, const std::optional<MixSequencer::UpcomingTransition>& upcoming)
{
    using Detail = NextTransitionLine::Detail;
    // Without queue mode nothing follows whatever the sequencer reports, so this test must come
    // before the one on upcoming.
    if (!queueMode)
        return {QStringLiteral("stop.fill"), NamedColour::secondary,
            QStringLiteral("Stoppt am Titelende"), Detail::note,
            QStringLiteral("Kein Übergang – Wiedergabe endet danach."), std::nullopt};
    if (!upcoming)
        return {QStringLiteral("checkmark.circle"), NamedColour::secondary,
            QStringLiteral("Kein Folgetitel"), Detail::note,
            QStringLiteral("Letzter Titel der Warteschlange."), std::nullopt};
    const KindStyle style = kindStyle(upcoming->first);
    // A reason marks the transition as forced; its text replaces the countdown.
    if (upcoming->second)
        return {style.symbol, style.colour, style.title, Detail::reason, *upcoming->second,
            upcoming->first};
    return {style.symbol, style.colour, style.title, Detail::countdown, QString(), upcoming->first};
}

QString targetBPMText(double bpm)
{
    // std::round takes halves away from zero (121.5 gives 122, -0.5 gives -1), and the integer
    // cast keeps QString::number from producing a fraction or an exponent form.
    return QString::number(static_cast<long long>(std::round(bpm))) + QStringLiteral(" BPM");
}

namespace {

// A tool button drawn flat until hovered, with a symbol icon and a tooltip; used for shuffle and
// the gear.
QToolButton* borderless(const QString& symbol, const QString& help, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(icons::symbol(symbol));
    button->setToolTip(help);
    return button;
}

// Shared width of the kind icon and the metronome so both rows' symbols sit in one column.
constexpr int symbolColumn = 18;
// Requested size of the settings popup; popoverGeometry decides where it goes.
constexpr QSize popupSize(360, 560);

// The style's size for a combo box that adjusts to its contents leaves the label a few pixels
// short of the icon, its gap and the longest text, so "Wiederholen" was elided; the box is made
// as wide as the longest entry needs, measured with the style's own label field. Its list opens
// as wide as the box, and a menu-style list draws a check column beside the icons that its
// items' size hint leaves out, so the box also takes the width of the list with that column.
void fitLongestEntry(QComboBox& box)
{
    // Polishing first makes the font, icon size and size hint the styled ones; measured before,
    // the width would follow the unstyled values.
    box.ensurePolished();
    const QFontMetrics metrics = box.fontMetrics();
    int needed = 0;
    // Widest entry as icon width, a 4 px gap and the text advance.
    for (int i = 0; i < box.count(); ++i)
        needed = std::max(
            needed, box.iconSize().width() + 4 + metrics.horizontalAdvance(box.itemText(i)));
    QStyleOptionComboBox option;
    option.initFrom(&box);
    option.iconSize = box.iconSize();
    option.frame = true;
    const QSize hint = box.sizeHint();
    option.rect = QRect(QPoint(0, 0), hint);
    // Width the style gives the label inside a box of exactly the hint size.
    const int field
        = box.style()
              ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, &box)
              .width();
    const QAbstractItemView* list = box.view();
    // Widest item hint plus the icon width for the check column, the frame on both sides and 2 px
    // to spare.
    const int listWidth
        = list->sizeHintForColumn(0) + box.iconSize().width() + 2 * list->frameWidth() + 2;
    // Example: hint 120, field 80, needed 95 gives 120 + 15 = 135; a list needing 150 raises it to
    // 150; when the field already fits, the hint alone stays.
    box.setMinimumWidth(std::max(hint.width() + std::max(0, needed - field), listWidth));
}

} // namespace

TransitionStatusCard::TransitionStatusCard(PlaybackCoordinator& playback, MixSequencer& sequencer,
    AppleMusicController& appleMusic, ProcessingQueue* processing, QWidget* parent)
    : QFrame(parent)
    , playback_(playback)
    , sequencer_(sequencer)
    , appleMusic_(appleMusic)
{
    auto* body = new QVBoxLayout(this);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    // Divider above the rounded box, then the box inset by 10 px on every side.
    body->addWidget(dividerLine(this));

    auto* box = new QFrame(this);
    box->setObjectName(QStringLiteral("transitionBox"));
    // The id selector keeps the border to this one frame; a plain QFrame rule would also reach
    // child frames such as labels and dividers.
    box->setStyleSheet(QStringLiteral("QFrame#transitionBox { background: palette(window); "
                                      "border: 1px solid palette(mid); border-radius: 8px; }"));
    auto* boxHolder = new QVBoxLayout;
    boxHolder->setContentsMargins(10, 10, 10, 10);
    boxHolder->addWidget(box);
    body->addLayout(boxHolder);

    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(10);
    column->addLayout(buildHeader(box));
    column->addLayout(buildNextTransition(box));
    column->addWidget(dividerLine(box));
    column->addLayout(buildTempo(box));

    // Both connect steps dereference the widget pointers, so they must follow the build calls; the
    // closing refresh fills the controls because no model signal has arrived yet.
    connectControls();
    connectModels(processing);
    refresh();
}

QHBoxLayout* TransitionStatusCard::buildHeader(QWidget* box)
{
    // Mode, shuffle, settings.
    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    modePicker_ = new QComboBox(box);
    modePicker_->setObjectName(QStringLiteral("modePicker"));
    for (const ModeLabel& label : modeLabels())
        modePicker_->addItem(icons::symbol(label.symbol), label.title);
    modePicker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    modePicker_->setToolTip(
        QStringLiteral("Wiedergabe-Modus: Einmal · Wiederholen · DJ (mischt mit "
                       "Ambient) · Tanzschule (Ambient halten)"));
    shuffleButton_ = borderless(QStringLiteral("shuffle"),
        QStringLiteral("Zufällige Reihenfolge der kommenden Titel"), box);
    shuffleButton_->setObjectName(QStringLiteral("shuffleButton"));
    settingsButton_ = borderless(
        QStringLiteral("gearshape"), QStringLiteral("Übergänge & Wiedergabe einstellen"), box);
    settingsButton_->setObjectName(QStringLiteral("settingsButton"));
    // Must run after the items and the size policy are set, since it measures the entries and the
    // size hint.
    fitLongestEntry(*modePicker_);
    header->addWidget(modePicker_);
    header->addWidget(shuffleButton_);
    header->addStretch(1);
    header->addWidget(settingsButton_);
    return header;
}

// The note and the countdown share the slot under the title; refresh shows exactly one of them.
QHBoxLayout* TransitionStatusCard::buildNextTransition(QWidget* box)
{
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    kindIcon_ = new QLabel(box);
    kindIcon_->setObjectName(QStringLiteral("kindIcon"));
    kindIcon_->setFixedWidth(symbolColumn);
    kindIcon_->setAlignment(Qt::AlignCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    kindTitle_ = new QLabel(box);
    kindTitle_->setObjectName(QStringLiteral("kindTitle"));
    kindTitle_->setFont(scaledFont(kindTitle_->font(), 1.0, QFont::Medium));
    note_ = new QLabel(box);
    note_->setObjectName(QStringLiteral("transitionNote"));
    note_->setFont(captionFont(note_->font()));
    note_->setWordWrap(true);
    // Given both the local and the Apple Music playhead; refresh tells it whether the current
    // entry has an Apple Music ID.
    countdown_ = new TransitionCountdown(playback_.playhead(), appleMusic_.playhead(), box);
    countdown_->setObjectName(QStringLiteral("countdown"));
    texts->addWidget(kindTitle_);
    texts->addWidget(note_);
    texts->addWidget(countdown_);
    line->addWidget(kindIcon_);
    line->addLayout(texts, 1);
    return line;
}

// Ids matter: 0 is the original tempo and 1 the target BPM, and both refresh and the idClicked
// handler depend on them. QButtonGroup is exclusive by default, so the two segments act as one
// switch.
QHBoxLayout* TransitionStatusCard::buildTempo(QWidget* box)
{
    auto* tempo = new QHBoxLayout;
    tempo->setSpacing(8);
    auto* metronome = new QLabel(box);
    metronome->setFixedWidth(symbolColumn);
    metronome->setPixmap(icons::symbol(QStringLiteral("metronome"), secondaryColour(palette()))
                             .pixmap(QSize(16, 16), devicePixelRatioF()));
    tempo->addWidget(metronome);
    tempoGroup_ = new QButtonGroup(this);
    auto* segments = new QHBoxLayout;
    segments->setSpacing(0);
    const QString segmentTitles[] = {QStringLiteral("Original"), QStringLiteral("Ziel-BPM")};
    for (int id = 0; id < 2; ++id) {
        auto* segment = new QToolButton(box);
        segment->setObjectName(
            id == 0 ? QStringLiteral("tempoOriginal") : QStringLiteral("tempoTarget"));
        segment->setText(segmentTitles[id]);
        segment->setCheckable(true);
        tempoGroup_->addButton(segment, id);
        segments->addWidget(segment);
    }
    tempo->addLayout(segments);
    bpmText_ = new QLabel(box);
    bpmText_->setObjectName(QStringLiteral("targetBPM"));
    bpmText_->setFont(captionFont(bpmText_->font()));
    setTextColour(bpmText_, secondaryColour(palette()));
    tempo->addWidget(bpmText_);
    tempo->addStretch(1);
    return tempo;
}

void TransitionStatusCard::connectControls()
{
    // Only the user's own moves write; refreshes set the controls under a signal blocker.
    connect(modePicker_, &QComboBox::activated, this, &TransitionStatusCard::chooseMode);
    connect(shuffleButton_, &QToolButton::clicked, this, &TransitionStatusCard::toggleShuffle);
    connect(settingsButton_, &QToolButton::clicked, this, &TransitionStatusCard::toggleSettings);
    // Segment 1 turns the target tempo on, segment 0 turns it off.
    connect(tempoGroup_, &QButtonGroup::idClicked, this, [this](int id) {
        guarded(
            QStringLiteral("Tempo umschalten"), [&] { playback_.setTargetBPMEnabled(id == 1); });
    });
}

void TransitionStatusCard::connectModels(ProcessingQueue* processing)
{
    // What can change the next transition; the position is not among it.
    const auto later = [this] { scheduleRefresh(); };
    // Each notification only schedules; the braced list requires every signal in it to have the
    // same type.
    for (auto signal :
        {&PlaybackCoordinator::profileChanged, &PlaybackCoordinator::usingStemsChanged,
            &PlaybackCoordinator::durationChanged, &PlaybackCoordinator::hasTrackChanged,
            &PlaybackCoordinator::currentTrackIDChanged, &PlaybackCoordinator::queueChanged,
            &PlaybackCoordinator::targetBPMEnabledChanged, &PlaybackCoordinator::targetBPMChanged})
        connect(&playback_, signal, this, later);
    for (auto signal :
        {&MixSequencer::entriesChanged, &MixSequencer::currentIndexChanged, &MixSequencer::changed})
        connect(&sequencer_, signal, this, later);
    connect(&appleMusic_, &AppleMusicController::changed, this, later);
    // Without a queue this connection is skipped.
    if (processing)
        connect(processing, &ProcessingQueue::completedTrackIDsChanged, this, later);
}

TransitionStatusCard::~TransitionStatusCard() = default;

void TransitionStatusCard::scheduleRefresh()
{
    // The models notify several times per operation; one recomputation per turn suffices.
    refreshTurn_.request();
}

// Runs at most once per event-loop turn after any watched model signal, and once from the
// constructor.
void TransitionStatusCard::refresh()
{
    const CrossfadeProfile& profile = playback_.profile();
    {
        // Blocking stops the index change from reaching chooseMode and writing the profile back.
        const QSignalBlocker blocker(modePicker_);
        const auto& labels = modeLabels();
        const auto chosen = std::find_if(labels.cbegin(), labels.cend(),
            [&](const ModeLabel& label) { return label.mode == profile.playbackMode(); });
        modePicker_->setCurrentIndex(static_cast<int>(chosen - labels.cbegin()));
    }

    // Shuffle means something only in queue mode: the button is disabled outside it and tinted
    // accent only when shuffle is on and queue mode holds.
    shuffleButton_->setEnabled(profile.queueMode);
    const bool shuffling = profile.shuffle && profile.queueMode;
    // shuffleTint_ starts empty, so the first refresh always sets the icon; later ones rebuild it
    // only when the tint flips.
    if (shuffleTint_ != shuffling) {
        shuffleTint_ = shuffling;
        shuffleButton_->setIcon(icons::symbol(QStringLiteral("shuffle"),
            namedColour(shuffling ? NamedColour::accent : NamedColour::secondary, palette())));
    }

    const NextTransitionLine line
        = nextTransitionLine(profile.queueMode, sequencer_.upcomingTransition());
    // shownLine_ likewise starts empty; comparing the whole line skips re-rendering the pixmap and
    // texts when nothing changed.
    if (shownLine_ != line) {
        shownLine_ = line;
        kindIcon_->setPixmap(icons::symbol(line.symbol, namedColour(line.colour, palette()))
                                 .pixmap(QSize(16, 16), devicePixelRatioF()));
        kindTitle_->setText(line.title);
        note_->setText(line.text);
        setTextColour(note_,
            line.detail == NextTransitionLine::Detail::reason
                ? namedColour(NamedColour::orange, palette())
                : secondaryColour(palette()));
        note_->setVisible(line.detail != NextTransitionLine::Detail::countdown);
        countdown_->setVisible(line.detail == NextTransitionLine::Detail::countdown);
    }
    // Outside the change test because duration, source or lead time can change while the line
    // stays equal, for instance a new fade length under the same kind.
    if (line.kind && line.detail == NextTransitionLine::Detail::countdown) {
        const std::optional<Track> current = sequencer_.currentEntry();
        countdown_->setInputs(playback_.duration(), current && current->appleMusicID.has_value(),
            transitionLeadTime(*line.kind, profile));
    }

    {
        const QSignalBlocker blocker(tempoGroup_);
        // Button 1 is the target BPM segment, 0 the original one.
        tempoGroup_->button(playback_.targetBPMEnabled() ? 1 : 0)->setChecked(true);
    }
    bpmText_->setVisible(playback_.targetBPMEnabled());
    const QString bpm = targetBPMText(playback_.targetBPM());
    // Set only on change to avoid relayouts.
    if (bpmText_->text() != bpm)
        bpmText_->setText(bpm);
}

void TransitionStatusCard::chooseMode(int index)
{
    // Rejects -1 and any index past the mode list.
    if (index < 0 || index >= modeLabels().size())
        return;
    // The whole profile is copied, the mode changed and stored back, so every other field keeps
    // its value.
    guarded(QStringLiteral("Modus wählen"), [&] {
        CrossfadeProfile profile = playback_.profile();
        profile.setPlaybackMode(modeLabels().at(index).mode);
        playback_.setProfile(profile);
    });
}

void TransitionStatusCard::toggleShuffle()
{
    guarded(QStringLiteral("Zufällige Reihenfolge"), [&] {
        CrossfadeProfile profile = playback_.profile();
        profile.shuffle = !profile.shuffle;
        playback_.setProfile(profile);
        // Reads the stored profile, not the local copy, so the upcoming entries are reshuffled
        // only when the coordinator actually holds shuffle on.
        if (playback_.profile().shuffle)
            sequencer_.shuffleUpcoming();
    });
}

void TransitionStatusCard::toggleSettings()
{
    // popup_ is a QPointer: once the popup closes and deletes itself it reads null, and the next
    // click opens a fresh one.
    if (popup_) {
        popup_->close();
        return;
    }
    // A Qt::Popup window closes when the user clicks outside it.
    auto* frame = new QFrame(this, Qt::Popup);
    frame->setObjectName(QStringLiteral("transitionSettingsPopup"));
    frame->setAttribute(Qt::WA_DeleteOnClose);
    // The click outside that closes the popup must not reach the gear and open it again.
    frame->setAttribute(Qt::WA_NoMouseReplay);
    frame->setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(1, 1, 1, 1);
    auto* scroll = new QScrollArea(frame);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The panel is created without a parent; setWidget reparents it into the scroll area.
    scroll->setWidget(new TransitionSettingsPanel(playback_, sequencer_));
    layout->addWidget(scroll);
    // Above the gear, or beside it where the screen has no room above; never over it, since a
    // click on the gear must close the popup again.
    const QRect gear(settingsButton_->mapToGlobal(QPoint(0, 0)), settingsButton_->size());
    frame->setGeometry(
        popoverGeometry(gear, popupSize, settingsButton_->screen()->availableGeometry()));
    // Stored before show so settingsPopup() already returns it.
    popup_ = frame;
    frame->show();
}

} // namespace velvora
