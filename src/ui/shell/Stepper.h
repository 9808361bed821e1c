#pragma once

#include <QString>
#include <QWidget>
#include <optional>

class QLabel;
class QToolButton;

namespace velvora {

// A number with a label and two small step buttons. It holds an optional value exactly as it was
// given (a stored 95.5 stays 95.5, a stored year outside the range stays where it is) and
// changes it only when the user steps; showing it never writes anything. While it holds no
// value it shows its fallback, and the first step starts from there.
//
// The label reads prefix, the shown value as a plain integer with its fraction cut off and no
// digit grouping, then suffix.
class Stepper final : public QWidget {
    Q_OBJECT

public:
    struct Range {
        double minimum = 0;
        double maximum = 0;
        double step = 1;
    };

    Stepper(
        QString prefix, QString suffix, Range range, double fallback, QWidget* parent = nullptr);

    // Takes the value without announcing it (a refresh from the model).
    void setValue(std::optional<double> value);
    [[nodiscard]] std::optional<double> value() const noexcept { return value_; }
    // The value, or the fallback while there is none.
    [[nodiscard]] double shownValue() const noexcept { return value_.value_or(fallback_); }
    [[nodiscard]] QString text() const;

    [[nodiscard]] QToolButton* upButton() const noexcept { return up_; }
    [[nodiscard]] QToolButton* downButton() const noexcept { return down_; }

    // The value one step up or down from `value` within the range, or none when the step would
    // not move it (already at or beyond that end). A value outside the range that steps toward
    // it lands on the nearer end.
    [[nodiscard]] static std::optional<double> stepped(double value, Range range, int direction);
    // The number as the label writes it: the fraction cut off, no grouping.
    [[nodiscard]] static QString integerText(double value);

signals:
    // The user stepped; the stepper holds `value` already.
    void valueStepped(double value);

private:
    void step(int direction);
    void refresh();

    QString prefix_;
    QString suffix_;
    Range range_;
    double fallback_;
    std::optional<double> value_;
    QLabel* label_ = nullptr;
    QToolButton* up_ = nullptr;
    QToolButton* down_ = nullptr;
};

} // namespace velvora
