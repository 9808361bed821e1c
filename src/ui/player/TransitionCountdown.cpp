/*
 * Shows how long remains until the next transition starts, recomputed on each position signal of
 * either playhead and on the Apple playhead's duration signal. The card fixes the local duration,
 * which playhead is current and the lead time through setInputs; refresh reads the current
 * playhead and rewrites the label only when the text changed.
 */
#include "ui/player/TransitionCountdown.h"

#include "applemusic/AppleMusicPlayhead.h"
#include "core/TimeFormat.h"
#include "playback/Playhead.h"
#include "ui/shell/ViewSupport.h"

#include <algorithm>
#include <cmath>

namespace velvora {

QString countdownText(double duration, double position, double leadTime)
{
    double left = duration - position;
    // std::max would pass NaN through, so a NaN time left is set to 0 first.
    if (std::isnan(left))
        left = 0;
    // Duration 200, position 110 and lead 10 leave 80 s, shown as "in " plus formatTime(80).
    const double remaining = std::max(left, 0.0) - leadTime;
    if (remaining > 0.5)
        return QStringLiteral("in ") + formatTime(remaining);
    return QStringLiteral("läuft gleich");
}

TransitionCountdown::TransitionCountdown(
    Playhead& localPlayhead, AppleMusicPlayhead& applePlayhead, QWidget* parent)
    : QLabel(parent)
    , local_(localPlayhead)
    , apple_(applePlayhead)
{
    setFont(captionFont(font()));
    setTextColour(this, secondaryColour(palette()));
    connect(&local_, &Playhead::positionChanged, this, [this] { refresh(); });
    connect(&apple_, &AppleMusicPlayhead::positionChanged, this, [this] { refresh(); });
    connect(&apple_, &AppleMusicPlayhead::durationChanged, this, [this] { refresh(); });
    refresh();
}

void TransitionCountdown::setInputs(double localDuration, bool currentIsApple, double leadTime)
{
    localDuration_ = localDuration;
    currentIsApple_ = currentIsApple;
    leadTime_ = leadTime;
    refresh();
}

void TransitionCountdown::refresh()
{
    const QString next = currentIsApple_
        ? countdownText(apple_.duration(), apple_.position(), leadTime_)
        : countdownText(localDuration_, local_.position(), leadTime_);
    // Most ticks leave the whole seconds as they were; such a tick must not repaint.
    if (next != text())
        setText(next);
}

} // namespace velvora
