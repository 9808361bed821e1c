#include "playback/ParameterAutomation.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace velvora {

bool ParameterAutomation::KeyOrder::operator()(const Key& a, const Key& b) const noexcept
{
    // std::less gives a total order over unrelated pointers, which `<` does not promise.
    if (a.object != b.object)
        return std::less<const void*>()(a.object, b.object);
    return a.parameter < b.parameter;
}

ParameterAutomation::ParameterAutomation(Scheduler& scheduler)
    : scheduler_(scheduler)
{
}

ParameterAutomation::~ParameterAutomation()
{
    cancelAll();
}

double ParameterAutomation::curveValue(AnimationCurve curve, double t) noexcept
{
    switch (curve) {
    case AnimationCurve::linear:
        return t;
    case AnimationCurve::easeIn:
        return t * t;
    case AnimationCurve::easeOut:
        return 1.0 - (1.0 - t) * (1.0 - t);
    case AnimationCurve::easeInOut:
        return t < 0.5 ? 2.0 * t * t : 1.0 - (2.0 - 2.0 * t) * (2.0 - 2.0 * t) / 2.0;
    }
    return t;
}

void ParameterAutomation::ramp(
    Key key, float target, double duration, AnimationCurve curve, Getter current, Setter apply)
{
    if (!apply)
        throw std::invalid_argument("ParameterAutomation::ramp needs a setter");
    // The old ramp goes first, so the value read below is where it stopped and it never
    // writes again.
    cancel(key);
    if (!(duration > 0)) {
        apply(target);
        return;
    }
    if (!current)
        throw std::invalid_argument("ParameterAutomation::ramp needs a getter");

    Ramp ramp;
    ramp.serial = ++lastSerial_;
    ramp.startTime = scheduler_.now();
    ramp.duration = duration;
    ramp.curve = curve;
    ramp.from = current();
    ramp.target = target;
    ramp.apply = std::make_shared<const Setter>(std::move(apply));
    ramp.task
        = scheduler_.every(stepInterval, [this, key, serial = ramp.serial] { step(key, serial); });
    ramps_.insert_or_assign(std::move(key), std::move(ramp));
}

void ParameterAutomation::step(const Key& key, std::uint64_t serial)
{
    const auto found = ramps_.find(key);
    if (found == ramps_.end() || found->second.serial != serial)
        return;
    const Ramp& ramp = found->second;
    // Progress comes from the clock, not from counting steps: a late step jumps to the value
    // that belongs to the current time.
    const double elapsed = scheduler_.now() - ramp.startTime;
    // A step that misses the end by a rounding error of the summed 1/60 s intervals is the
    // last one; otherwise the target would come one whole step late.
    constexpr double timeRoundingSlack = 1e-6; // seconds
    const double t = elapsed + timeRoundingSlack >= ramp.duration
        ? 1.0
        : std::min(elapsed / ramp.duration, 1.0);
    // The setter may start, replace or cancel ramps, so the entry must not be used after it.
    const std::shared_ptr<const Setter> apply = ramp.apply;
    if (t >= 1.0) {
        const float target = ramp.target;
        erase(found);
        (*apply)(target); // exactly the target, not start + 1 × (target − start) in floats
        return;
    }
    const auto c = static_cast<float>(curveValue(ramp.curve, t));
    (*apply)(ramp.from + c * (ramp.target - ramp.from));
}

void ParameterAutomation::erase(Table::iterator entry)
{
    scheduler_.cancel(entry->second.task);
    ramps_.erase(entry);
}

void ParameterAutomation::cancel(const Key& key)
{
    if (const auto found = ramps_.find(key); found != ramps_.end())
        erase(found);
}

void ParameterAutomation::cancelObject(const void* object)
{
    auto entry = ramps_.lower_bound(Key{object, {}});
    while (entry != ramps_.end() && entry->first.object == object)
        erase(entry++);
}

void ParameterAutomation::cancelAll()
{
    for (const auto& [key, ramp] : ramps_)
        scheduler_.cancel(ramp.task);
    ramps_.clear();
}

bool ParameterAutomation::isRunning(const Key& key) const
{
    return ramps_.contains(key);
}

} // namespace velvora
