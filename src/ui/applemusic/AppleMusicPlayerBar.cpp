/*
 * Builds the player bar for Apple Music playback: a row with the cover, a column for title,
 * subtitle, progress and transport, the system volume block and a fixed badge. Button clicks,
 * seeks and slider moves go straight to the controller or the playback coordinator, each inside
 * guarded() under its own label. Updates flow back the other way: a controller change only
 * requests a refresh turn, while playhead and master-volume signals update the progress bar and
 * the slider directly. The constructor has to build the widgets before it connects them, and it
 * ends with one refresh() so the bar starts out filled.
 */
#include "ui/applemusic/AppleMusicPlayerBar.h"

#include "applemusic/AppleMusicController.h"
#include "playback/PlaybackCoordinator.h"
#include "ui/applemusic/ArtworkCache.h"
#include "ui/applemusic/ArtworkThumb.h"
#include "ui/shell/Icons.h"
#include "ui/shell/LayoutSizes.h"
#include "ui/shell/PlayerBarParts.h"
#include "ui/shell/ProgressBar.h"
#include "ui/shell/ViewSupport.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

namespace velvora {

namespace {

// The cover is a fixed square of this side, in points.
constexpr int artworkSide = 120;
const ArtworkThumbStyle artworkStyle{8, 40};

} // namespace

// The 120-point cover of the current entry, or the placeholder.
class AppleMusicPlayerBar::Artwork final : public QWidget {
public:
    Artwork(ArtworkCache& cache, QWidget* parent)
        : QWidget(parent)
        , cache_(cache)
    {
        setFixedSize(artworkSide, artworkSide);
        // Any picture that becomes ready triggers a repaint, whichever artwork it belongs to, but
        // only while an artwork is set.
        connect(&cache_, &ArtworkCache::pictureReady, this, [this] {
            if (artwork_)
                update();
        });
    }

    void setArtwork(std::optional<MusicArtwork> artwork)
    {
        // refresh() passes the artwork again on every controller change, so skipping an equal
        // value avoids needless repaints.
        if (artwork == artwork_)
            return;
        artwork_ = std::move(artwork);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // The whole widget rect, the shared cache and the current artwork (or none) go to the
        // shared thumb painter.
        paintArtworkThumb(painter, rect(), &cache_, artwork_, palette(), artworkStyle);
    }

private:
    ArtworkCache& cache_;
    std::optional<MusicArtwork> artwork_;
};

AppleMusicPlayerBar::AppleMusicPlayerBar(AppleMusicController& appleMusic,
    PlaybackCoordinator& playback, ArtworkCache* cache, QWidget* parent)
    : QWidget(parent)
    , appleMusic_(appleMusic)
    , playback_(playback)
{
    // Without a given cache the bar makes its own from the controller's artwork loader and keeps
    // it in ownCache_, so it lives as long as the bar; it has to exist before Artwork takes a
    // reference to it.
    if (!cache) {
        ownCache_ = std::make_unique<ArtworkCache>(appleMusic_.artworkLoader());
        cache = ownCache_.get();
    }
    QHBoxLayout* row = playerBarRow(*this);
    artwork_ = new Artwork(*cache, this);
    row->addWidget(artwork_, 0, Qt::AlignVCenter);
    row->addWidget(buildNowPlaying(), 1);
    row->addWidget(playerBarDivider(this));
    row->addWidget(buildVolume(), 0, Qt::AlignVCenter);
    row->addWidget(playerBarDivider(this));
    row->addWidget(buildBadge());

    // Connections come after the widgets exist because the lambdas use those pointers, and
    // refresh() comes last to fill in the first values.
    connectTransport();
    connectModels();
    refresh();
}

QWidget* AppleMusicPlayerBar::buildNowPlaying()
{
    // Title, subtitle, progress, transport.
    const NowPlayingColumn nowPlaying = buildNowPlayingColumn(this);
    QWidget* info = nowPlaying.widget;
    QVBoxLayout* column = nowPlaying.layout;
    title_ = nowPlaying.title;
    column->addStretch(1);
    column->addWidget(title_);
    subtitle_ = new QLabel(info);
    subtitle_->setFont(captionFont(font()));
    subtitle_->setTextFormat(Qt::PlainText);
    subtitle_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setTextColour(subtitle_, secondaryColour(palette()));
    column->addWidget(subtitle_);
    progress_ = new ProgressBar(info);
    column->addWidget(progress_);
    const TransportButtons transport = buildTransportButtons(info);
    previous_ = transport.previous;
    play_ = transport.play;
    // refresh() compares against this and sets an icon only when the symbol differs, so a paused
    // or stopped player at start needs no icon change.
    playSymbol_ = QStringLiteral("play.fill");
    next_ = transport.next;
    column->addLayout(transport.row);
    column->addStretch(1);
    return info;
}

QWidget* AppleMusicPlayerBar::buildVolume()
{
    // The computer's overall volume.
    volume_ = buildVolumeBlock(this, QStringLiteral("speaker.wave.3.fill"),
        secondaryColour(palette()), QStringLiteral("Gesamt"), volumeSteps);
    volume_.widget->setFixedWidth(sizes::volumeColumnWidth);
    volume_.widget->setToolTip(
        QStringLiteral("Systemlautstärke – steuert auch Apple Music (ganzer Mac)"));
    volume_.widget->layout()->setSpacing(4);
    // The volume block shows whether the coordinator reports system volume as available.
    showSystemVolumeAvailability(
        *volume_.widget, *volume_.slider, playback_.systemVolumeAvailable());
    return volume_.widget;
}

QWidget* AppleMusicPlayerBar::buildBadge()
{
    auto* badge = new QWidget(this);
    badge->setFixedWidth(120);
    badge->setToolTip(QStringLiteral(
        "Apple-Music-Streams liefern kein Roh-Audio – kein Time-Stretch/Stems/Ambient möglich."));
    auto* badgeColumn = new QVBoxLayout(badge);
    badgeColumn->setContentsMargins(0, 0, 0, 0);
    badgeColumn->setSpacing(8);
    badgeColumn->addStretch(1);
    auto* logo = new QLabel(badge);
    logo->setPixmap(
        icons::symbol(QStringLiteral("applelogo"), secondaryColour(palette())).pixmap(24, 24));
    logo->setAlignment(Qt::AlignCenter);
    badgeColumn->addWidget(logo);
    auto* name = new QLabel(QStringLiteral("Apple Music"), badge);
    name->setFont(scaledFont(font(), 0.85, QFont::Bold));
    name->setAlignment(Qt::AlignCenter);
    setTextColour(name, secondaryColour(palette()));
    badgeColumn->addWidget(name);
    auto* plain = new QLabel(QStringLiteral("reine Wiedergabe"), badge);
    plain->setFont(scaledFont(font(), 0.8));
    plain->setAlignment(Qt::AlignCenter);
    QColor tertiary = secondaryColour(palette());
    // A lighter shade of the secondary colour, at 70 percent opacity, for the third line.
    tertiary.setAlphaF(0.7f);
    setTextColour(plain, tertiary);
    badgeColumn->addWidget(plain);
    badgeColumn->addStretch(1);
    return badge;
}

void AppleMusicPlayerBar::connectTransport()
{
    // The seek fraction from the progress bar goes to the controller unchanged.
    progress_->onSeek = [this](double fraction) {
        guarded(QStringLiteral("Apple Music: Springen"), [&] { appleMusic_.seek(fraction); });
    };
    connect(previous_, &QToolButton::clicked, this, [this] {
        guarded(QStringLiteral("Apple Music: Zurück"), [&] { appleMusic_.skipToPrevious(); });
    });
    connect(play_, &QToolButton::clicked, this, [this] {
        guarded(QStringLiteral("Apple Music: Wiedergabe umschalten"),
            [&] { appleMusic_.togglePlayPause(); });
    });
    connect(next_, &QToolButton::clicked, this, [this] {
        guarded(QStringLiteral("Apple Music: Weiter"), [&] { appleMusic_.skipToNext(); });
    });
    // Only the user moves the slider: showVolume() sets it under a signal blocker.
    connect(volume_.slider, &QSlider::valueChanged, this, [this](int value) {
        // The slider value is scaled to the range 0 to 1: a value of volumeSteps gives 1.0, half
        // of it gives 0.5.
        guarded(QStringLiteral("Lautstärke setzen"),
            [&] { playback_.setMasterVolume(static_cast<float>(value) / volumeSteps); });
    });
}

void AppleMusicPlayerBar::connectModels()
{
    // A controller change does not redraw at once; it only requests a refresh turn.
    connect(&appleMusic_, &AppleMusicController::changed, this, [this] { refreshTurn_.request(); });
    // Position and duration changes skip the full refresh and only update the progress bar.
    connect(&appleMusic_.playhead(), &AppleMusicPlayhead::positionChanged, this,
        &AppleMusicPlayerBar::showPosition);
    connect(&appleMusic_.playhead(), &AppleMusicPlayhead::durationChanged, this,
        &AppleMusicPlayerBar::showPosition);
    connect(&playback_, &PlaybackCoordinator::masterVolumeChanged, this,
        &AppleMusicPlayerBar::showVolume);
}

AppleMusicPlayerBar::~AppleMusicPlayerBar() = default;

QWidget* AppleMusicPlayerBar::artwork() const noexcept
{
    return artwork_;
}

void AppleMusicPlayerBar::refresh()
{
    guarded(QStringLiteral("Apple-Music-Player anzeigen"), [this] {
        const MusicPlayer& player = appleMusic_.player();
        const std::optional<MusicPlayer::Entry> entry = player.currentEntry();
        // Without an entry the title falls back to "Apple Music"; the subtitle also falls back
        // when the entry has no subtitle.
        title_->setText(entry ? entry->title : QStringLiteral("Apple Music"));
        subtitle_->setText(
            entry && entry->subtitle ? *entry->subtitle : QStringLiteral("Kein Titel geladen"));
        artwork_->setArtwork(entry ? entry->artwork : std::nullopt);
        const bool playing = player.playbackStatus() == MusicPlayer::PlaybackStatus::playing;
        const QString symbol = playing ? QStringLiteral("pause.fill") : QStringLiteral("play.fill");
        // The icon is rebuilt only when the play or pause state actually flips.
        if (symbol != playSymbol_) {
            playSymbol_ = symbol;
            play_->setIcon(icons::symbol(symbol));
        }
        // The transport depends on the current entry alone.
        for (QToolButton* button : {previous_, play_, next_})
            button->setEnabled(entry.has_value());
    });
    // These two calls run outside the guarded block, so a failure above does not keep them from
    // running.
    showPosition();
    showVolume();
}

void AppleMusicPlayerBar::showPosition()
{
    const AppleMusicPlayhead& playhead = appleMusic_.playhead();
    progress_->setTimes(playhead.position(), playhead.duration());
}

void AppleMusicPlayerBar::showVolume()
{
    // This also runs on every masterVolumeChanged signal, so the slider follows volume changes
    // made elsewhere.
    showVolumeLevel(volume_, playback_.masterVolume(), volumeSteps);
}

} // namespace velvora
