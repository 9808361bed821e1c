/*
 * Makes test signals as plain float buffers and measures spans of them: level as root mean square,
 * the gain of one buffer against another, the largest jump between neighbouring samples, and the
 * first subnormal value. Each measure takes indices into the buffer and reads nothing past its
 * end.
 */
#include "support/SignalMeasure.h"

#include <cmath>
#include <numbers>
#include <random>

namespace velvora::test {

std::vector<float> tone(double hertz, double seconds, int rate, float amplitude)
{
    // The length is truncated, not rounded: 0.5 s at 44100 Hz gives 22050 frames.
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i)
        samples[i] = amplitude
            * static_cast<float>(
                std::sin(2.0 * std::numbers::pi * hertz * static_cast<double>(i) / rate));
    return samples;
}

std::vector<float> whiteNoise(std::size_t frames, unsigned seed, float amplitude)
{
    // A seeded generator, so the same seed gives the same buffer with the same standard library.
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
    std::vector<float> samples(frames);
    for (float& sample : samples)
        sample = uniform(generator);
    return samples;
}

double rmsBetween(const std::vector<float>& samples, std::size_t from, std::size_t to)
{
    // An end past the buffer is clamped to its size, and an empty span measures 0.
    to = std::min(to, samples.size());
    if (from >= to)
        return 0.0;
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i)
        sum += static_cast<double>(samples[i]) * samples[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

double gainDb(
    const std::vector<float>& in, const std::vector<float>& out, std::size_t from, std::size_t to)
{
    // The ratio of the two levels in dB: an output at half the input's level gives 20·log10(0.5) ≈
    // −6.02.
    return 20.0 * std::log10(rmsBetween(out, from, to) / rmsBetween(in, from, to));
}

float largestStep(const std::vector<float>& samples, std::size_t from)
{
    float largest = 0.0f;
    // Starts at index 1 at least, because sample 0 has no neighbour before it.
    for (std::size_t i = std::max<std::size_t>(from, 1); i < samples.size(); ++i)
        largest = std::max(largest, std::abs(samples[i] - samples[i - 1]));
    return largest;
}

std::size_t firstSubnormal(const std::vector<float>& samples, std::size_t from)
{
    for (std::size_t i = from; i < samples.size(); ++i)
        if (std::fpclassify(samples[i]) == FP_SUBNORMAL)
            return i;
    return samples.size();
}

} // namespace velvora::test
