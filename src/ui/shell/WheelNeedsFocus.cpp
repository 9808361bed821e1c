#include "ui/shell/WheelNeedsFocus.h"

#include <QAbstractSlider>
#include <QEvent>

namespace velvora {

namespace {

class WheelNeedsFocus final : public QObject {
public:
    explicit WheelNeedsFocus(QAbstractSlider& slider)
        : QObject(&slider)
        , slider_(slider)
    {
        slider.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != &slider_ || event->type() != QEvent::Wheel || slider_.hasFocus())
            return false;
        // Handled here but not accepted: the application hands a wheel event that nobody
        // accepted on to the parent widgets.
        event->ignore();
        return true;
    }

private:
    QAbstractSlider& slider_;
};

} // namespace

void takeWheelOnlyWhenFocused(QAbstractSlider& slider)
{
    // The wheel must not hand out the focus either, or the first turn would take it.
    if (slider.focusPolicy() == Qt::WheelFocus)
        slider.setFocusPolicy(Qt::StrongFocus);
    new WheelNeedsFocus(slider);
}

} // namespace velvora
