/*
 * Assembles the player bar: cover, now-playing column, volume column and speed control, then wires
 * clicks and model signals. Button clicks and the Space shortcut call the coordinator or
 * sequencer, wrapped in guarded. Each coordinator or sequencer change signal only calls
 * scheduleRefresh, and refresh() re-reads every shown value. Playhead moves go straight to
 * showPosition instead of a full refresh. refresh() remembers the shown status line and playing
 * state, so it changes them only when they move; firstRefresh_ forces the first pass.
 */
#include "ui/player/PlayerView.h"

#include "core/TimeFormat.h"
#include "playback/MixSequencer.h"
#include "playback/PlaybackCoordinator.h"
#include "ui/player/HoldRow.h"
#include "ui/player/PlayerArtwork.h"
#include "ui/player/SpeedControl.h"
#include "ui/player/VolumeColumn.h"
#include "ui/player/WaveformView.h"
#include "ui/shell/Icons.h"
#include "ui/shell/PlayerBarParts.h"
#include "ui/shell/PlayerVocabulary.h"
#include "ui/shell/ProgressBar.h"
#include "ui/shell/ViewSupport.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QStackedWidget>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

namespace velvora {

// The checks run in priority order: held loop, then bridge in dance-school mode, then bridge, then
// single pause, then upcoming title. In a bridge with no upcoming entry and nextTitle "X", the
// line ends in "X"; if both are absent, it ends in "—". Nothing at all gives nullopt.
std::optional<PlayerStatusLine> playerStatusLine(const PlayerStatusInput& in)
{
    const QString wind = QStringLiteral("wind");
    if (in.holdingAmbient)
        return PlayerStatusLine{
            wind, QStringLiteral("Ambient gehalten – »Weiter« für nächsten Titel")};
    if (in.inAmbientBridge && in.danceSchoolMode)
        return PlayerStatusLine{wind, QStringLiteral("Titel läuft aus – danach Ambient-Halt")};
    if (in.inAmbientBridge) {
        const QString next
            = in.firstUpcomingTitle.value_or(in.nextTitle.value_or(QStringLiteral("—")));
        return PlayerStatusLine{wind, QStringLiteral("Ambient-Brücke – als Nächstes: ") + next};
    }
    if (in.awaitingSingleResume)
        return PlayerStatusLine{QStringLiteral("pause.circle"),
            QStringLiteral("Titel pausiert (Tanzschulmodus) – »Weiter« für nächsten")};
    if (in.firstUpcomingTitle)
        return PlayerStatusLine{
            QString(), QStringLiteral("Als Nächstes: ") + *in.firstUpcomingTitle};
    return std::nullopt;
}

// Gives current + 1 only if that index exists. Current 1 of 3 gives 2; current 2 of 3, a negative
// index or no current index gives nullopt.
std::optional<qsizetype> nextEntryIndex(std::optional<qsizetype> currentIndex, qsizetype entryCount)
{
    if (!currentIndex || *currentIndex < 0 || *currentIndex + 1 >= entryCount)
        return std::nullopt;
    return *currentIndex + 1;
}

namespace {

// These are the widgets in which Space should type rather than toggle playback.
bool textFieldHasFocus()
{
    QWidget* focus = QApplication::focusWidget();
    return qobject_cast<QLineEdit*>(focus) || qobject_cast<QTextEdit*>(focus)
        || qobject_cast<QPlainTextEdit*>(focus) || qobject_cast<QAbstractSpinBox*>(focus);
}

} // namespace

PlayerView::PlayerView(PlaybackCoordinator& playback, MixSequencer& sequencer, QWidget* parent)
    : QWidget(parent)
    , playback_(playback)
    , sequencer_(sequencer)
{
    QHBoxLayout* row = playerBarRow(*this);
    artwork_ = new PlayerArtwork(this);
    row->addWidget(artwork_, 0, Qt::AlignVCenter);
    row->addWidget(buildNowPlaying(), 1);
    row->addWidget(playerBarDivider(this));
    volume_ = new VolumeColumn(playback_, this);
    row->addWidget(volume_);
    row->addWidget(playerBarDivider(this));
    // The speed control takes the rate bounds and four preset rates.
    speed_ = new SpeedControl(lowerRate, upperRate, {0.85f, 0.93f, 1.0f, 1.07f}, this);
    row->addWidget(speed_);

    connectControls();
    connectModels();
    refresh();
}

QWidget* PlayerView::buildNowPlaying()
{
    // Title, status, position, transport and the hold buttons.
    const NowPlayingColumn nowPlaying = buildNowPlayingColumn(this);
    QWidget* info = nowPlaying.widget;
    QVBoxLayout* column = nowPlaying.layout;
    title_ = nowPlaying.title;
    column->addWidget(title_);
    column->addWidget(buildStatusRow(info));
    column->addWidget(buildPosition(info));
    const TransportButtons transport = buildTransportButtons(info);
    previous_ = transport.previous;
    // The previous button is disabled and is not connected anywhere in this view.
    previous_->setEnabled(false);
    play_ = transport.play;
    next_ = transport.next;
    column->addLayout(transport.row);
    holdRow_ = new HoldRow(playback_, info);
    column->addWidget(holdRow_);
    column->addStretch(1);
    return info;
}

QWidget* PlayerView::buildStatusRow(QWidget* parent)
{
    statusRow_ = new QWidget(parent);
    auto* statusLayout = new QHBoxLayout(statusRow_);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->setSpacing(4);
    statusIcon_ = new QLabel(statusRow_);
    statusText_ = new QLabel(statusRow_);
    statusText_->setFont(scaledFont(font(), 0.9));
    statusText_->setTextFormat(Qt::PlainText);
    statusText_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    statusLayout->addWidget(statusIcon_);
    statusLayout->addWidget(statusText_, 1);
    return statusRow_;
}

QWidget* PlayerView::buildPosition(QWidget* parent)
{
    // The waveform with the two times under it, or the progress bar while no waveform is known.
    position_ = new QStackedWidget(parent);
    position_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* wavePage = new QWidget(position_);
    auto* waveLayout = new QVBoxLayout(wavePage);
    waveLayout->setContentsMargins(0, 0, 0, 0);
    waveLayout->setSpacing(2);
    waveform_ = new WaveformView(wavePage);
    waveform_->setFixedHeight(38);
    waveLayout->addWidget(waveform_);
    auto* times = new QHBoxLayout;
    elapsed_ = new QLabel(formatTime(0), wavePage);
    total_ = new QLabel(formatTime(0), wavePage);
    for (QLabel* label : {elapsed_, total_}) {
        label->setFont(digitsFont(font(), 0.8));
        label->setForegroundRole(QPalette::PlaceholderText);
        label->setTextFormat(Qt::PlainText);
    }
    times->addWidget(elapsed_);
    times->addStretch(1);
    times->addWidget(total_);
    waveLayout->addLayout(times);
    progressBar_ = new ProgressBar(position_);
    position_->addWidget(wavePage);
    position_->addWidget(progressBar_);
    // The stack is pinned to the waveform page's height, so switching to the progress bar does not
    // move the rows below.
    position_->setFixedHeight(wavePage->sizeHint().height());
    return position_;
}

void PlayerView::connectControls()
{
    const auto seek = [this](double fraction) {
        guarded(QStringLiteral("Springen"), [&] { playback_.seek(fraction); });
    };
    // The waveform and the progress bar share one seek, which takes a fraction of the track.
    waveform_->onSeek = seek;
    progressBar_->onSeek = seek;
    connect(play_, &QToolButton::clicked, this, [this] {
        guarded(QStringLiteral("Wiedergabe umschalten"), [&] { playback_.togglePlayPause(); });
    });
    connect(next_, &QToolButton::clicked, this, [this] {
        // The next entry is worked out when the button is clicked, so a list that changed since
        // the last refresh is still handled; with no valid next index, nothing starts.
        const std::optional<qsizetype> index
            = nextEntryIndex(sequencer_.currentIndex(), sequencer_.entries().size());
        if (index)
            guarded(QStringLiteral("Nächster Titel"), [&] { sequencer_.start(*index); });
    });
    speed_->onTargetBPM = [this](double bpm) { playback_.setTargetBPM(bpm); };

    // A text field keeps its Space: a line edit takes the key before any shortcut.
    space_ = new QShortcut(QKeySequence(Qt::Key_Space), this);
    // With WindowShortcut, Space works anywhere in the window; togglePlayFromKeyboard then checks
    // for a focused text field.
    space_->setContext(Qt::WindowShortcut);
    connect(space_, &QShortcut::activated, this, &PlayerView::togglePlayFromKeyboard);
}

void PlayerView::connectModels()
{
    // Every signal below only schedules a refresh; none of them updates widgets directly.
    const auto dirty = [this] { scheduleRefresh(); };
    for (const auto signal : {&PlaybackCoordinator::currentTitleChanged,
             &PlaybackCoordinator::currentArtworkChanged, &PlaybackCoordinator::currentBPMChanged,
             &PlaybackCoordinator::hasTrackChanged, &PlaybackCoordinator::isPlayingChanged,
             &PlaybackCoordinator::durationChanged, &PlaybackCoordinator::usingStemsChanged,
             &PlaybackCoordinator::waveformChanged, &PlaybackCoordinator::holdingAmbientChanged,
             &PlaybackCoordinator::inAmbientBridgeChanged,
             &PlaybackCoordinator::awaitingSingleResumeChanged,
             &PlaybackCoordinator::nextTitleChanged, &PlaybackCoordinator::profileChanged,
             &PlaybackCoordinator::masterVolumeChanged,
             &PlaybackCoordinator::targetBPMEnabledChanged, &PlaybackCoordinator::targetBPMChanged,
             &PlaybackCoordinator::drumsEnabledChanged, &PlaybackCoordinator::bassEnabledChanged,
             &PlaybackCoordinator::vocalsEnabledChanged})
        connect(&playback_, signal, this, dirty);
    connect(&sequencer_, &MixSequencer::entriesChanged, this, dirty);
    connect(&sequencer_, &MixSequencer::currentIndexChanged, this, dirty);
    connect(&sequencer_, &MixSequencer::changed, this, dirty);
    // Position updates skip the full refresh and touch only the times and progress.
    connect(&playback_.playhead(), &Playhead::positionChanged, this, &PlayerView::showPosition);
}

PlayerView::~PlayerView() = default;

void PlayerView::scheduleRefresh()
{
    refreshTurn_.request();
}

void PlayerView::refreshArtwork()
{
    const auto& location = playback_.currentArtwork();
    // No artwork location gives an empty path, which makes the artwork show its placeholder.
    artwork_->setLocation(location ? location->localPath() : QString());
    // In a bridge or a held loop the placeholder symbol turns indigo, otherwise it takes the
    // secondary colour.
    const bool ambient = playback_.inAmbientBridge() || playback_.holdingAmbient();
    artwork_->setPlaceholder(playback_.usingStems() ? QStringLiteral("square.stack.3d.up")
                                                    : QStringLiteral("music.note"),
        ambient ? namedColour(NamedColour::indigo, palette()) : secondaryColour(palette()));
}

void PlayerView::refresh()
{
    refreshArtwork();
    title_->setText(playback_.currentTitle().value_or(QStringLiteral("Kein Track geladen")));

    const QList<Track> upcoming = sequencer_.upcomingEntries();
    PlayerStatusInput input;
    input.holdingAmbient = playback_.holdingAmbient();
    input.inAmbientBridge = playback_.inAmbientBridge();
    input.danceSchoolMode = playback_.profile().danceSchoolMode;
    input.awaitingSingleResume = playback_.awaitingSingleResume();
    if (!upcoming.isEmpty())
        input.firstUpcomingTitle = upcoming.first().title;
    input.nextTitle = playback_.nextTitle();
    const std::optional<PlayerStatusLine> status = playerStatusLine(input);
    // The status row is rebuilt only when the line changed, or on the first refresh.
    if (status != shownStatus_ || firstRefresh_) {
        shownStatus_ = status;
        statusRow_->setVisible(status.has_value());
        if (status) {
            // Lines with a symbol get the icon and indigo text; the plain upcoming-title line has
            // neither and uses the secondary colour.
            const bool label = !status->symbol.isEmpty();
            statusIcon_->setVisible(label);
            if (label)
                statusIcon_->setPixmap(
                    icons::symbol(status->symbol, namedColour(NamedColour::indigo, palette()))
                        .pixmap(14, 14));
            setTextColour(statusText_,
                namedColour(label ? NamedColour::indigo : NamedColour::secondary, palette()));
            statusText_->setText(status->text);
        }
    }

    waveform_->setSamples(playback_.waveform());
    // Page 1, the progress bar, stands in while no waveform samples are known.
    position_->setCurrentIndex(playback_.waveform().empty() ? 1 : 0);
    total_->setText(formatTime(playback_.duration()));

    const bool playing = playback_.isPlaying();
    if (playing != playingShown_ || firstRefresh_) {
        playingShown_ = playing;
        play_->setIcon(
            icons::symbol(playing ? QStringLiteral("pause.fill") : QStringLiteral("play.fill")));
    }
    play_->setEnabled(playback_.hasTrack());
    // next_ is enabled by the sequencer's upcoming list; the click itself checks the current
    // index.
    next_->setEnabled(!upcoming.isEmpty());

    // The hold row appears only while stems are in use or a single-file pause waits to resume.
    holdRow_->setVisible(playback_.usingStems() || playback_.awaitingSingleResume());
    holdRow_->refresh();
    volume_->refresh();
    speed_->setState({playback_.targetBPMEnabled(), playback_.targetBPM(), playback_.currentBPM()});
    // showPosition runs after the page has been chosen, so it writes to the page that is now
    // shown.
    showPosition();
    firstRefresh_ = false;
}

void PlayerView::showPosition()
{
    const double position = playback_.playhead().position();
    const double duration = playback_.duration();
    // Only the visible page is updated: the waveform's progress and elapsed label, or the progress
    // bar.
    if (position_->currentIndex() == 0) {
        // A duration of 0 or less gives progress 0 rather than a division by zero.
        waveform_->setProgress(duration > 0 ? position / duration : 0.0);
        // QLabel repaints only when the text differs.
        elapsed_->setText(formatTime(position));
    } else {
        progressBar_->setTimes(position, duration);
    }
}

void PlayerView::togglePlayFromKeyboard()
{
    // Space does nothing with no track loaded, or while a text field has the focus.
    if (!playback_.hasTrack() || textFieldHasFocus())
        return;
    guarded(QStringLiteral("Wiedergabe umschalten"), [&] { playback_.togglePlayPause(); });
}

} // namespace velvora
