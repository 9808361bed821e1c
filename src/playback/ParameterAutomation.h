#pragma once

#include "platform/sched/Scheduler.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace velvora {

// Every gradual change of a sound parameter (crossfade gain, beat level, the other stem's volume,
// low-pass cut-off, reverb mix) is a ramp: a 60 Hz step on the Scheduler that moves the value
// from where it stands to a target along a curve. The last step writes exactly the target.
//
//     automation.ramp({this, "crossfadeGain"}, 0.0f, 2.0, AnimationCurve::easeInOut,
//         [this] { return crossfadeGain(); }, [this](float gain) { setCrossfadeGain(gain); });
//     ...
//     ~AudioEngine() { automation_.cancelObject(this); }
//
// One ramp runs per key (object, parameter): a new ramp on a key replaces the running one and
// starts from the value that ramp reached, so two fades never fight over one parameter.
// The program has one ParameterAutomation (made by the composition root, on the main thread's
// scheduler); its cancelAll() stops every fade where it stands. Setters capture their object
// plainly, so an object must cancel its own ramps (cancelObject) in its destructor. The
// scheduler must outlive the automation. Main thread only.
class ParameterAutomation final {
public:
    // c(t) for the progress t from 0 to 1.
    enum class AnimationCurve : std::uint8_t {
        linear, // t
        easeIn, // t²
        easeOut, // 1 − (1 − t)²
        easeInOut, // 2t² below t = 0.5, then 1 − (2 − 2t)² / 2
    };

    struct Key {
        const void* object = nullptr;
        std::string parameter;
    };

    using Getter = std::function<float()>;
    using Setter = std::function<void(float)>;

    static constexpr double stepInterval = 1.0 / 60.0; // seconds

    explicit ParameterAutomation(Scheduler& scheduler);
    ~ParameterAutomation();
    ParameterAutomation(const ParameterAutomation&) = delete;
    ParameterAutomation& operator=(const ParameterAutomation&) = delete;

    [[nodiscard]] static double curveValue(AnimationCurve curve, double t) noexcept;

    // Moves the parameter from current() to `target` over `duration` seconds. With a duration
    // of 0 or less (or NaN) the setter is called once with the target and no ramp runs; a ramp
    // running on the key is ended either way. Throws std::invalid_argument without a setter, or
    // without a getter when a ramp is to run.
    void ramp(
        Key key, float target, double duration, AnimationCurve curve, Getter current, Setter apply);

    // End ramps where their values stand; the setters are not called again.
    void cancel(const Key& key);
    void cancelObject(const void* object);
    void cancelAll();

    [[nodiscard]] bool isRunning(const Key& key) const;

private:
    struct KeyOrder {
        bool operator()(const Key& a, const Key& b) const noexcept;
    };
    struct Ramp {
        TaskId task{};
        std::uint64_t serial = 0;
        double startTime = 0;
        double duration = 0;
        AnimationCurve curve = AnimationCurve::linear;
        float from = 0;
        float target = 0;
        std::shared_ptr<const Setter> apply;
    };
    using Table = std::map<Key, Ramp, KeyOrder>;

    void step(const Key& key, std::uint64_t serial);
    void erase(Table::iterator entry);

    Scheduler& scheduler_;
    Table ramps_; // the running ramps
    std::uint64_t lastSerial_ = 0;
};

} // namespace velvora
