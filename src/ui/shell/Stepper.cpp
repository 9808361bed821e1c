/*
 * Builds the stepper as a label beside a column of two arrow buttons and sends each click through
 * step, which asks the static stepped for the next value, stores it, redraws and then emits
 * valueStepped. Both setValue and step end in refresh, the only place that sets the label text and
 * which buttons are enabled.
 */
#include "ui/shell/Stepper.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace velvora {

Stepper::Stepper(QString prefix, QString suffix, Range range, double fallback, QWidget* parent)
    : QWidget(parent)
    , prefix_(std::move(prefix))
    , suffix_(std::move(suffix))
    , range_(range)
    , fallback_(fallback)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    label_ = new QLabel(this);
    layout->addWidget(label_);

    auto* buttons = new QVBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(0);
    const auto makeButton = [this](Qt::ArrowType arrow, const QString& tip) {
        auto* button = new QToolButton(this);
        button->setArrowType(arrow);
        button->setAutoRaise(true);
        button->setFixedSize(18, 12);
        button->setFocusPolicy(Qt::NoFocus);
        button->setToolTip(tip);
        return button;
    };
    up_ = makeButton(Qt::UpArrow, QStringLiteral("Erhöhen"));
    down_ = makeButton(Qt::DownArrow, QStringLiteral("Verringern"));
    // Holding a button repeats clicked, one step per repeat; the repeats stop at an end because
    // refresh disables that button there.
    up_->setAutoRepeat(true);
    down_->setAutoRepeat(true);
    buttons->addWidget(up_);
    buttons->addWidget(down_);
    layout->addLayout(buttons);
    layout->addStretch(1);

    connect(up_, &QToolButton::clicked, this, [this] { step(+1); });
    connect(down_, &QToolButton::clicked, this, [this] { step(-1); });
    // Without this, the label stays empty and both buttons stay enabled until the first setValue.
    refresh();
}

void Stepper::setValue(std::optional<double> value)
{
    value_ = value;
    refresh();
}

QString Stepper::text() const
{
    return prefix_ + integerText(shownValue()) + suffix_;
}

std::optional<double> Stepper::stepped(double value, Range range, int direction)
{
    // Example with range 0..100 and step 5: 98 up clamps 103 to 100; 120 up gives none; 120 down
    // clamps 115 to 100, the nearer end. The negated comparisons also give none for NaN.
    if (direction > 0) {
        if (!(value < range.maximum))
            return std::nullopt;
        return std::clamp(value + range.step, range.minimum, range.maximum);
    }
    if (!(value > range.minimum))
        return std::nullopt;
    return std::clamp(value - range.step, range.minimum, range.maximum);
}

QString Stepper::integerText(double value)
{
    // Truncation goes toward zero: 95.5 reads "95", -2.7 reads "-2", and -0.4 becomes -0, written
    // as 0.
    const double whole = std::trunc(value);
    // 'f' with no decimals writes every finite number as plain digits; -0 reads as 0.
    return QString::number(whole == 0 ? 0.0 : whole, 'f', 0);
}

void Stepper::step(int direction)
{
    // Steps from the shown value, so with no value held the first step starts from the fallback.
    const std::optional<double> next = stepped(shownValue(), range_, direction);
    if (!next)
        return;
    value_ = *next;
    refresh();
    emit valueStepped(*next);
}

void Stepper::refresh()
{
    label_->setText(text());
    const double shown = shownValue();
    // A value above the maximum disables up but leaves down enabled, so it can step back into the
    // range.
    up_->setEnabled(shown < range_.maximum);
    down_->setEnabled(shown > range_.minimum);
}

} // namespace velvora
