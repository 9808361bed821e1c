#include "platform/audio/HallReverb.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velvora {

namespace {

static_assert(
    std::atomic<float>::is_always_lock_free, "the render thread reads the target without a lock");

// Delay lengths in frames at 44.1 kHz, scaled to the actual rate. Mutually prime-ish lengths
// keep the combs' echoes from piling up on the same instants.
constexpr std::array<int, 8> kCombTuning{1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr std::array<int, 4> kAllpassTuning{556, 441, 341, 225};
constexpr int kStereoSpread = 23;
constexpr double kTuningRate = 44100.0;

constexpr double kPreDelaySeconds = 0.020;
constexpr float kRoomSize = 0.86f; // a large hall: about 3.5 s to fall by 60 dB
constexpr float kFeedback = kRoomSize * 0.28f + 0.7f;
constexpr float kDamping = 0.35f * 0.4f; // high frequencies die sooner, as in a real hall
constexpr float kAllpassFeedback = 0.5f;
constexpr float kInputGain = 0.015f;
// Brings the hall of steady noise in the middle of the stereo field to about the loudness of that
// noise, so that the wet share cross-fades rather than boosts or buries the sound.
constexpr float kHallGain = 1.1f;
constexpr float kAntiDenormal = 1e-18f;
// An empty hall that starts in the middle of the music would hear its input switched on, and
// every delay line would give that edge back as a click; so its input fades in over this span.
constexpr double kFeedFadeSeconds = 0.01;

constexpr double kWetGlideSeconds = 0.02; // time constant of the per-block wet glide
constexpr float kWetSnap = 1e-4f;

int scaled(int frames, double rate)
{
    return std::max(1, static_cast<int>(std::lround(frames * rate / kTuningRate)));
}

} // namespace

HallReverb::HallReverb(int sampleRate)
    : sampleRate_(std::max(sampleRate, 1))
{
    preDelaySize_ = std::max(1, static_cast<int>(std::lround(kPreDelaySeconds * sampleRate_)));
    std::size_t total = static_cast<std::size_t>(preDelaySize_);
    for (int spread : {0, kStereoSpread}) {
        for (int tuning : kCombTuning)
            total += static_cast<std::size_t>(scaled(tuning + spread, sampleRate_));
        for (int tuning : kAllpassTuning)
            total += static_cast<std::size_t>(scaled(tuning + spread, sampleRate_));
    }
    memorySize_ = total;
    memory_ = std::make_unique<float[]>(total); // value-initialised: silence

    float* next = memory_.get();
    preDelay_ = next;
    next += preDelaySize_;
    for (auto [channel, spread] : {std::pair{&left_, 0}, std::pair{&right_, kStereoSpread}}) {
        for (std::size_t i = 0; i < kCombs; ++i) {
            Comb& comb = channel->combs[i];
            comb.size = scaled(kCombTuning[i] + spread, sampleRate_);
            comb.buffer = next;
            next += comb.size;
        }
        for (std::size_t i = 0; i < kAllpasses; ++i) {
            Allpass& allpass = channel->allpasses[i];
            allpass.size = scaled(kAllpassTuning[i] + spread, sampleRate_);
            allpass.buffer = next;
            next += allpass.size;
        }
    }
}

HallReverb::~HallReverb() = default;

void HallReverb::setWet(float fraction) noexcept
{
    if (std::isfinite(fraction))
        target_.store(std::clamp(fraction, 0.0f, 1.0f), std::memory_order_relaxed);
}

void HallReverb::clear() noexcept
{
    std::memset(memory_.get(), 0, memorySize_ * sizeof(float));
    for (Channel* channel : {&left_, &right_})
        for (Comb& comb : channel->combs)
            comb.store = 0.0f;
    feed_ = 0.0f;
    empty_ = true;
}

void HallReverb::reset() noexcept
{
    if (!empty_)
        clear();
    wet_ = target_.load(std::memory_order_relaxed);
}

float HallReverb::hall(Channel& channel, float input) const noexcept
{
    float sum = 0.0f;
    for (Comb& comb : channel.combs) {
        const float delayed = comb.buffer[comb.index];
        comb.store = delayed * (1.0f - kDamping) + comb.store * kDamping;
        comb.buffer[comb.index] = input + comb.store * kFeedback;
        if (++comb.index == comb.size)
            comb.index = 0;
        sum += delayed;
    }
    for (Allpass& allpass : channel.allpasses) {
        const float delayed = allpass.buffer[allpass.index];
        allpass.buffer[allpass.index] = sum + delayed * kAllpassFeedback;
        if (++allpass.index == allpass.size)
            allpass.index = 0;
        sum = delayed - sum;
    }
    return sum * kHallGain;
}

void HallReverb::process(float* left, float* right, int frames) noexcept
{
    if (frames <= 0)
        return;
    const float target = target_.load(std::memory_order_relaxed);
    if (wet_ == 0.0f && target == 0.0f) {
        if (!empty_)
            clear();
        return;
    }

    float next = wet_
        + (target - wet_)
            * static_cast<float>(1.0 - std::exp(-frames / (kWetGlideSeconds * sampleRate_)));
    if (std::abs(target - next) < kWetSnap)
        next = target;
    const float step = (next - wet_) / static_cast<float>(frames);
    const auto feedStep = static_cast<float>(1.0 / (kFeedFadeSeconds * sampleRate_));
    empty_ = false;

    for (int i = 0; i < frames; ++i) {
        feed_ = std::min(feed_ + feedStep, 1.0f);
        const float input = (left[i] + right[i]) * (kInputGain * feed_) + kAntiDenormal;
        const float delayed = preDelay_[preDelayIndex_];
        preDelay_[preDelayIndex_] = input;
        if (++preDelayIndex_ == preDelaySize_)
            preDelayIndex_ = 0;

        const float wet = wet_ + step * static_cast<float>(i + 1);
        const float hallLeft = hall(left_, delayed);
        const float hallRight = hall(right_, delayed);
        left[i] += wet * (hallLeft - left[i]);
        right[i] += wet * (hallRight - right[i]);
    }
    wet_ = next;
}

} // namespace velvora
