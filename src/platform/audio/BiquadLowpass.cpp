#include "platform/audio/BiquadLowpass.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velvora {

namespace {

static_assert(
    std::atomic<float>::is_always_lock_free, "the render thread reads the target without a lock");

constexpr double kGlideSeconds = 0.012; // time constant of the audio-side glide
// The glide's top speed. Opening the filter fast lets its output catch up with the input's phase,
// which raises the output's frequency for a moment; at this speed a jump across the whole range
// takes about 50 ms and its sound stays within a few per cent of the input's slope.
constexpr double kMaxOctavesPerSecond = 100.0;
constexpr double kSnapOctaves = 0.002; // closer than this the glide lands on its target
// Below this the filter's memory is noise far under any float output; clearing it lets a tail end
// in exact zeros and keeps subnormal numbers out of the arithmetic.
constexpr double kSilentState = 1e-25;

} // namespace

BiquadLowpass::BiquadLowpass(int sampleRate)
    : sampleRate_(std::max(sampleRate, 1))
    , openHz_(std::min(kOpenHz, static_cast<float>(0.45 * sampleRate_)))
    , logOpen_(std::log2(static_cast<double>(openHz_)))
    , glide_(1.0 - std::exp(-kUpdateInterval / (kGlideSeconds * sampleRate_)))
    , maxGlideStep_(kMaxOctavesPerSecond * kUpdateInterval / sampleRate_)
    , target_(openHz_)
    , logCutoff_(logOpen_)
{
}

void BiquadLowpass::setCutoff(float hertz) noexcept
{
    if (!std::isfinite(hertz))
        return;
    target_.store(
        std::clamp(hertz, std::min(kMinimumHz, openHz_), openHz_), std::memory_order_relaxed);
}

void BiquadLowpass::reset() noexcept
{
    left_ = {};
    right_ = {};
    logCutoff_ = std::log2(static_cast<double>(target_.load(std::memory_order_relaxed)));
    running_ = logCutoff_ < logOpen_;
    mix_ = running_ ? 1.0f : 0.0f;
    if (running_)
        updateCoefficients();
}

void BiquadLowpass::updateCoefficients() noexcept
{
    const double w0 = 2.0 * std::numbers::pi * std::exp2(logCutoff_) / sampleRate_;
    const double alpha = std::sin(w0) / std::numbers::sqrt2; // sin(w0) / (2Q) with Q = 1/√2
    const double cosine = std::cos(w0);
    const double a0 = 1.0 + alpha;
    b0_ = (1.0 - cosine) / 2.0 / a0;
    a1_ = -2.0 * cosine / a0;
    a2_ = (1.0 - alpha) / a0;
}

void BiquadLowpass::engage() noexcept
{
    // Start as if the filter had always been running on this input: at a nearly open cut-off its
    // output is close to the input, so the steady state is close to y = x.
    for (Channel* channel : {&left_, &right_}) {
        channel->y1 = channel->x1;
        channel->y2 = channel->x2;
    }
    running_ = true;
    mix_ = 0.0f;
}

void BiquadLowpass::remember(Channel& channel, const float* samples, int frames) noexcept
{
    if (frames >= 2) {
        channel.x2 = samples[frames - 2];
        channel.x1 = samples[frames - 1];
    } else if (frames == 1) {
        channel.x2 = channel.x1;
        channel.x1 = samples[0];
    }
}

void BiquadLowpass::filter(
    Channel& channel, float* samples, int frames, float fadeFrom, float fadeStep) noexcept
{
    double x1 = channel.x1, x2 = channel.x2, y1 = channel.y1, y2 = channel.y2;
    float mix = fadeFrom;
    for (int i = 0; i < frames; ++i) {
        const double x = samples[i];
        const double y = b0_ * (x + 2.0 * x1 + x2) - a1_ * y1 - a2_ * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        if (fadeStep == 0.0f && mix == 1.0f) {
            samples[i] = static_cast<float>(y);
        } else {
            mix = std::clamp(mix + fadeStep, 0.0f, 1.0f);
            samples[i] = static_cast<float>(x + mix * (y - x));
        }
    }
    if (std::abs(y1) < kSilentState && std::abs(y2) < kSilentState) {
        y1 = 0;
        y2 = 0;
    }
    channel = {x1, x2, y1, y2};
}

void BiquadLowpass::process(float* left, float* right, int frames) noexcept
{
    const double logTarget
        = std::log2(static_cast<double>(target_.load(std::memory_order_relaxed)));
    for (int done = 0; done < frames;) {
        const int count = std::min(kUpdateInterval, frames - done);
        float* l = left + done;
        float* r = right + done;
        done += count;

        bool moved = false;
        if (logCutoff_ != logTarget) {
            logCutoff_
                += std::clamp((logTarget - logCutoff_) * glide_, -maxGlideStep_, maxGlideStep_);
            if (std::abs(logTarget - logCutoff_) < kSnapOctaves)
                logCutoff_ = logTarget;
            moved = true;
        }
        const bool open = logCutoff_ >= logOpen_;
        if (!running_) {
            if (open) {
                remember(left_, l, count);
                remember(right_, r, count);
                continue;
            }
            engage();
            moved = true;
        }
        if (moved)
            updateCoefficients();

        // Fully open: fade the filtered share out, then bypass; otherwise fade it (back) in.
        const float fadeStep
            = open ? -1.0f / kBypassFadeFrames : (mix_ < 1.0f ? 1.0f / kBypassFadeFrames : 0.0f);
        const float fadeFrom = mix_;
        filter(left_, l, count, fadeFrom, fadeStep);
        filter(right_, r, count, fadeFrom, fadeStep);
        mix_ = std::clamp(fadeFrom + fadeStep * static_cast<float>(count), 0.0f, 1.0f);
        if (open && mix_ == 0.0f)
            running_ = false;
    }
}

} // namespace velvora
