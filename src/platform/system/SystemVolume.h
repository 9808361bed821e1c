#pragma once

#include <cmath>
#include <functional>
#include <optional>

namespace velvora {

// The computer's own output volume, which the player's volume slider moves, so that everything
// the computer plays follows one control. The scale is whole percent, 0 to 100.
//
// Talking to the sound server may take a while, so neither call waits for it: a read answers
// through its callback, a write returns at once and may be merged with later writes.
class SystemVolume {
public:
    // The volume as a fraction 0 to 1 (the whole percent divided by 100), or none when it
    // cannot be read. May run on any thread, also inside the call.
    using ReadDone = std::function<void(std::optional<float>)>;

    virtual ~SystemVolume() = default;

    virtual void read(ReadDone done) = 0;
    // Whole percent, 0 to 100. A failure is not reported.
    virtual void write(int percent) = 0;
    // False when there is no way to reach the sound server at all (its client is not
    // installed), so that a control can say so instead of moving nothing.
    [[nodiscard]] virtual bool isAvailable() const noexcept { return true; }

protected:
    SystemVolume() = default;
    SystemVolume(const SystemVolume&) = delete;
    SystemVolume& operator=(const SystemVolume&) = delete;
};

// The whole percent written for a slider value: 100 from 1 up, otherwise the value times 100 in
// single precision, rounded half away from zero; a negative value gives 0.
[[nodiscard]] inline int systemVolumePercent(float volume) noexcept
{
    if (std::isnan(volume))
        return 0;
    if (volume >= 1.0f)
        return 100;
    const float scaled = (volume > 0.0f ? volume : 0.0f) * 100.0f;
    return static_cast<int>(std::round(scaled));
}

} // namespace velvora
