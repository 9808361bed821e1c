#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

// Planar test signals for effect units (one buffer per channel) and measurements of their output.
namespace velvora::test {

[[nodiscard]] std::vector<float> tone(
    double hertz, double seconds, int rate, float amplitude = 0.5f);
// Deterministic white noise, uniform in −amplitude … amplitude.
[[nodiscard]] std::vector<float> whiteNoise(
    std::size_t frames, unsigned seed, float amplitude = 0.5f);

[[nodiscard]] double rmsBetween(
    const std::vector<float>& samples, std::size_t from, std::size_t to);
// Level of `out` against `in` over the same span, in dB.
[[nodiscard]] double gainDb(
    const std::vector<float>& in, const std::vector<float>& out, std::size_t from, std::size_t to);
// The largest jump between neighbouring samples from `from` on.
[[nodiscard]] float largestStep(const std::vector<float>& samples, std::size_t from = 0);
// Index of the first subnormal sample from `from` on, or the size when every one is normal or 0.
[[nodiscard]] std::size_t firstSubnormal(const std::vector<float>& samples, std::size_t from = 0);

// Runs unit.process(left, right, n) over both buffers in blocks of `block` frames, the way a
// render thread hands them out.
template <typename Unit>
void processInBlocks(Unit& unit, std::vector<float>& left, std::vector<float>& right, int block)
{
    const std::size_t frames = std::min(left.size(), right.size());
    for (std::size_t at = 0; at < frames; at += static_cast<std::size_t>(block)) {
        const int count
            = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), frames - at));
        unit.process(left.data() + at, right.data() + at, count);
    }
}

} // namespace velvora::test
