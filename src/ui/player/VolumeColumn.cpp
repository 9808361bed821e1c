#include "ui/player/VolumeColumn.h"

#include "playback/PlaybackCoordinator.h"
#include "ui/player/PlayerColours.h"
#include "ui/shell/Icons.h"
#include "ui/shell/ViewSupport.h"
#include "ui/shell/WheelNeedsFocus.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <cmath>

namespace velvora {

QString volumePercentText(float level)
{
    const float percent = level * 100.0f;
    const auto whole = static_cast<long long>(std::isfinite(percent) ? std::round(percent) : 0.0f);
    return QStringLiteral("%1 %").arg(whole);
}

QString systemVolumeUnavailableText()
{
    return QStringLiteral("„Gesamt“ ist aus: Die Systemlautstärke wird über „pactl“ gesteuert, "
                          "und das ist hier nicht installiert (Paket „pulseaudio-utils“).");
}

void showSystemVolumeAvailability(QWidget& control, QSlider& slider, bool available)
{
    slider.setEnabled(available);
    if (!available)
        control.setToolTip(systemVolumeUnavailableText());
}

namespace {

struct Block {
    QWidget* widget;
    QSlider* slider;
    QLabel* value;
};

Block makeBlock(
    QWidget* parent, const QString& symbol, const QColor& colour, const QString& name, int steps)
{
    auto* block = new QWidget(parent);
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(1);
    auto* header = new QHBoxLayout;
    header->setSpacing(4);
    QFont small = parent->font();
    small.setPointSizeF(small.pointSizeF() * 0.8);
    auto* icon = new QLabel(block);
    icon->setPixmap(icons::symbol(symbol, colour).pixmap(12, 12));
    icon->setFixedWidth(16);
    auto* label = new QLabel(name, block);
    label->setFont(small);
    label->setForegroundRole(QPalette::PlaceholderText);
    QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    digits.setPointSizeF(small.pointSizeF());
    auto* value = new QLabel(block);
    value->setFont(digits);
    value->setForegroundRole(QPalette::PlaceholderText);
    header->addWidget(icon);
    header->addWidget(label);
    header->addStretch(1);
    header->addWidget(value);
    column->addLayout(header);
    auto* slider = new QSlider(Qt::Horizontal, block);
    slider->setRange(0, steps);
    takeWheelOnlyWhenFocused(*slider);
    column->addWidget(slider);
    return {block, slider, value};
}

} // namespace

VolumeColumn::VolumeColumn(PlaybackCoordinator& playback, QWidget* parent)
    : QWidget(parent)
    , playback_(playback)
{
    setFixedWidth(150);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    const Block master = makeBlock(this, QStringLiteral("speaker.wave.3.fill"),
        secondaryColour(palette()), QStringLiteral("Gesamt"), masterSteps);
    master.widget->setToolTip(QStringLiteral(
        "Systemlautstärke – wirkt auf lokale Wiedergabe UND Apple Music (ganzer Mac)"));
    showSystemVolumeAvailability(*master.widget, *master.slider, playback_.systemVolumeAvailable());
    const Block ambient = makeBlock(
        this, QStringLiteral("wind"), indigoColour(), QStringLiteral("Ambient"), ambientSteps);
    layout->addWidget(master.widget);
    layout->addWidget(ambient.widget);
    layout->addStretch(1);
    masterSlider_ = master.slider;
    masterValue_ = master.value;
    ambientSlider_ = ambient.slider;
    ambientValue_ = ambient.value;

    // Only the user moves these sliders: refresh() sets them under a signal blocker.
    connect(masterSlider_, &QSlider::valueChanged, this, [this](int value) {
        guarded(QStringLiteral("Lautstärke setzen"),
            [&] { playback_.setMasterVolume(static_cast<float>(value) / masterSteps); });
    });
    connect(ambientSlider_, &QSlider::valueChanged, this, [this](int value) {
        guarded(QStringLiteral("Ambient-Lautstärke setzen"),
            [&] { playback_.setAmbientVolume(static_cast<float>(value) / ambientSteps); });
    });
    refresh();
}

void VolumeColumn::refresh()
{
    const auto show = [](QSlider* slider, QLabel* label, float level, int steps) {
        const QSignalBlocker blocker(slider);
        slider->setValue(static_cast<int>(std::lround(std::clamp(level, 0.0f, 1.0f) * steps)));
        label->setText(volumePercentText(level));
    };
    show(masterSlider_, masterValue_, playback_.masterVolume(), masterSteps);
    show(ambientSlider_, ambientValue_, playback_.profile().ambientVolumePct, ambientSteps);
}

} // namespace velvora
