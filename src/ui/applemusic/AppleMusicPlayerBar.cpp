#include "ui/applemusic/AppleMusicPlayerBar.h"

#include "applemusic/AppleMusicController.h"
#include "playback/PlaybackCoordinator.h"
#include "ui/applemusic/ArtworkCache.h"
#include "ui/applemusic/ArtworkThumb.h"
#include "ui/player/PlayerBarParts.h"
#include "ui/player/ProgressBar.h"
#include "ui/player/VolumeColumn.h"
#include "ui/shell/Icons.h"
#include "ui/shell/ViewSupport.h"
#include "ui/shell/WheelNeedsFocus.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

namespace velvora {

namespace {

constexpr int artworkSide = 120;
const ArtworkThumbStyle artworkStyle{8, 40};

QLabel* symbolLabel(QWidget* parent, const QString& symbol, int side)
{
    auto* label = new QLabel(parent);
    label->setPixmap(icons::symbol(symbol, secondaryColour(parent->palette())).pixmap(side, side));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

} // namespace

// The 120-point cover of the current entry, or the placeholder.
class AppleMusicPlayerBar::Artwork final : public QWidget {
public:
    Artwork(ArtworkCache& cache, QWidget* parent)
        : QWidget(parent)
        , cache_(cache)
    {
        setFixedSize(artworkSide, artworkSide);
        connect(&cache_, &ArtworkCache::pictureReady, this, [this] {
            if (artwork_)
                update();
        });
    }

    void setArtwork(std::optional<MusicArtwork> artwork)
    {
        if (artwork == artwork_)
            return;
        artwork_ = std::move(artwork);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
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
    if (!cache) {
        ownCache_ = std::make_unique<ArtworkCache>(appleMusic_.artworkLoader());
        cache = ownCache_.get();
    }
    setFixedHeight(barHeight);
    setBackgroundRole(QPalette::AlternateBase);
    setAutoFillBackground(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(20);

    artwork_ = new Artwork(*cache, this);
    row->addWidget(artwork_, 0, Qt::AlignVCenter);

    // Now playing: title, subtitle, progress, transport.
    auto* info = new QWidget(this);
    auto* column = new QVBoxLayout(info);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addStretch(1);
    title_ = new QLabel(info);
    title_->setFont(scaledFont(font(), 1.1, QFont::Bold));
    title_->setTextFormat(Qt::PlainText);
    title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addWidget(title_);
    subtitle_ = new QLabel(info);
    subtitle_->setFont(captionFont(font()));
    subtitle_->setTextFormat(Qt::PlainText);
    subtitle_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setTextColour(subtitle_, secondaryColour(palette()));
    column->addWidget(subtitle_);
    progress_ = new ProgressBar(info);
    progress_->onSeek = [this](double fraction) {
        guarded(QStringLiteral("Apple Music: Springen"), [&] { appleMusic_.seek(fraction); });
    };
    column->addWidget(progress_);
    const TransportButtons transport = buildTransportButtons(info);
    previous_ = transport.previous;
    play_ = transport.play;
    playSymbol_ = QStringLiteral("play.fill");
    next_ = transport.next;
    column->addLayout(transport.row);
    column->addStretch(1);
    row->addWidget(info, 1);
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

    row->addWidget(playerBarDivider(this));

    // The computer's overall volume.
    auto* volume = new QWidget(this);
    volume->setFixedWidth(150);
    volume->setToolTip(QStringLiteral("Systemlautstärke – steuert auch Apple Music (ganzer Mac)"));
    auto* volumeColumn = new QVBoxLayout(volume);
    volumeColumn->setContentsMargins(0, 0, 0, 0);
    volumeColumn->setSpacing(4);
    volumeColumn->addStretch(1);
    auto* volumeHeader = new QHBoxLayout;
    volumeHeader->setSpacing(4);
    const QFont small = scaledFont(font(), 0.8);
    auto* speaker = symbolLabel(volume, QStringLiteral("speaker.wave.3.fill"), 12);
    speaker->setFixedWidth(16);
    volumeHeader->addWidget(speaker);
    auto* overall = new QLabel(QStringLiteral("Gesamt"), volume);
    overall->setFont(small);
    setTextColour(overall, secondaryColour(palette()));
    volumeHeader->addWidget(overall);
    volumeHeader->addStretch(1);
    QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    digits.setPointSizeF(small.pointSizeF());
    volumeValue_ = new QLabel(volume);
    volumeValue_->setFont(digits);
    setTextColour(volumeValue_, secondaryColour(palette()));
    volumeHeader->addWidget(volumeValue_);
    volumeColumn->addLayout(volumeHeader);
    volume_ = new QSlider(Qt::Horizontal, volume);
    volume_->setRange(0, volumeSteps);
    takeWheelOnlyWhenFocused(*volume_);
    showSystemVolumeAvailability(*volume, *volume_, playback_.systemVolumeAvailable());
    volumeColumn->addWidget(volume_);
    volumeColumn->addStretch(1);
    row->addWidget(volume);
    // Only the user moves the slider: showVolume() sets it under a signal blocker.
    connect(volume_, &QSlider::valueChanged, this, [this](int value) {
        guarded(QStringLiteral("Lautstärke setzen"),
            [&] { playback_.setMasterVolume(static_cast<float>(value) / volumeSteps); });
    });

    row->addWidget(playerBarDivider(this));

    // The badge.
    auto* badge = new QWidget(this);
    badge->setFixedWidth(120);
    badge->setToolTip(QStringLiteral(
        "Apple-Music-Streams liefern kein Roh-Audio – kein Time-Stretch/Stems/Ambient möglich."));
    auto* badgeColumn = new QVBoxLayout(badge);
    badgeColumn->setContentsMargins(0, 0, 0, 0);
    badgeColumn->setSpacing(8);
    badgeColumn->addStretch(1);
    badgeColumn->addWidget(symbolLabel(badge, QStringLiteral("applelogo"), 24));
    auto* name = new QLabel(QStringLiteral("Apple Music"), badge);
    name->setFont(scaledFont(font(), 0.85, QFont::Bold));
    name->setAlignment(Qt::AlignCenter);
    setTextColour(name, secondaryColour(palette()));
    badgeColumn->addWidget(name);
    auto* plain = new QLabel(QStringLiteral("reine Wiedergabe"), badge);
    plain->setFont(small);
    plain->setAlignment(Qt::AlignCenter);
    QColor tertiary = secondaryColour(palette());
    tertiary.setAlphaF(0.7f);
    setTextColour(plain, tertiary);
    badgeColumn->addWidget(plain);
    badgeColumn->addStretch(1);
    row->addWidget(badge);

    connect(&appleMusic_, &AppleMusicController::changed, this, [this] { refreshTurn_.request(); });
    connect(&appleMusic_.playhead(), &AppleMusicPlayhead::positionChanged, this,
        &AppleMusicPlayerBar::showPosition);
    connect(&appleMusic_.playhead(), &AppleMusicPlayhead::durationChanged, this,
        &AppleMusicPlayerBar::showPosition);
    connect(&playback_, &PlaybackCoordinator::masterVolumeChanged, this,
        &AppleMusicPlayerBar::showVolume);
    refresh();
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
        title_->setText(entry ? entry->title : QStringLiteral("Apple Music"));
        subtitle_->setText(
            entry && entry->subtitle ? *entry->subtitle : QStringLiteral("Kein Titel geladen"));
        artwork_->setArtwork(entry ? entry->artwork : std::nullopt);
        const bool playing = player.playbackStatus() == MusicPlayer::PlaybackStatus::playing;
        const QString symbol = playing ? QStringLiteral("pause.fill") : QStringLiteral("play.fill");
        if (symbol != playSymbol_) {
            playSymbol_ = symbol;
            play_->setIcon(icons::symbol(symbol));
        }
        // The transport depends on the current entry alone.
        for (QToolButton* button : {previous_, play_, next_})
            button->setEnabled(entry.has_value());
    });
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
    const float level = playback_.masterVolume();
    const QSignalBlocker blocker(volume_);
    volume_->setValue(static_cast<int>(std::lround(std::clamp(level, 0.0f, 1.0f) * volumeSteps)));
    volumeValue_->setText(volumePercentText(level));
}

} // namespace velvora
