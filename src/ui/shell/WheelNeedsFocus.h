#pragma once

class QAbstractSlider;

namespace velvora {

// A wheel turned over a slider that does not have the focus goes on to what holds the slider (a
// scrolling panel scrolls) instead of moving it: scrolling past a slider must never change a
// stored setting. A click or Tab gives the slider the focus, and then the wheel moves it.
void takeWheelOnlyWhenFocused(QAbstractSlider& slider);

} // namespace velvora
