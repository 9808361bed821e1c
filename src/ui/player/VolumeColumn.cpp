/*
 * Builds a fixed-width column of two volume blocks, the overall volume and the ambient level, each
 * a slider with its value. Slider moves are divided by the block's step count and sent to the
 * coordinator as fractions; refresh() reads both levels back into the blocks, and the constructor
 * calls it once at the end.
 */
#include "ui/player/VolumeColumn.h"

#include "playback/PlaybackCoordinator.h"
#include "ui/shell/LayoutSizes.h"
#include "ui/shell/PlayerVocabulary.h"
#include "ui/shell/ViewSupport.h"

#include <QSlider>
#include <QVBoxLayout>

namespace velvora {

VolumeColumn::VolumeColumn(PlaybackCoordinator& playback, QWidget* parent)
    : QWidget(parent)
    , playback_(playback)
{
    setFixedWidth(sizes::volumeColumnWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    master_ = buildVolumeBlock(this, QStringLiteral("speaker.wave.3.fill"),
        secondaryColour(palette()), QStringLiteral("Gesamt"), masterSteps);
    master_.widget->setToolTip(QStringLiteral(
        "Systemlautstärke – wirkt auf lokale Wiedergabe UND Apple Music (ganzer Mac)"));
    // The overall block shows from the start whether the coordinator can reach the system volume.
    showSystemVolumeAvailability(
        *master_.widget, *master_.slider, playback_.systemVolumeAvailable());
    ambient_ = buildVolumeBlock(this, QStringLiteral("wind"),
        namedColour(NamedColour::indigo, palette()), QStringLiteral("Ambient"), ambientSteps);
    layout->addWidget(master_.widget);
    layout->addWidget(ambient_.widget);
    layout->addStretch(1);

    // Only the user moves these sliders: refresh() sets them under a signal blocker.
    connect(master_.slider, &QSlider::valueChanged, this, [this](int value) {
        guarded(QStringLiteral("Lautstärke setzen"),
            [&] { playback_.setMasterVolume(static_cast<float>(value) / masterSteps); });
    });
    connect(ambient_.slider, &QSlider::valueChanged, this, [this](int value) {
        guarded(QStringLiteral("Ambient-Lautstärke setzen"),
            [&] { playback_.setAmbientVolume(static_cast<float>(value) / ambientSteps); });
    });
    refresh();
}

void VolumeColumn::refresh()
{
    showVolumeLevel(master_, playback_.masterVolume(), masterSteps);
    // The ambient level is read back from the profile.
    showVolumeLevel(ambient_, playback_.profile().ambientVolumePct, ambientSteps);
}

} // namespace velvora
