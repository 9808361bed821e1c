/*
 * Maps engine names to StretcherEngine and back, and drives a Rubber Band stretcher in real-time
 * mode for one stereo stream. build() creates the engine and four fixed buffers once, then
 * publishes startPad_ and then built_. Until then restart() and setRate() do nothing and produce()
 * gives silence. restart() primes the engine with startPad() input frames and records how many
 * output frames to discard. produce() first throws those away, then alternates between retrieving
 * output and feeding the input the engine asks for from the StretchInput.
 */
#include "platform/audio/Stretcher.h"

#include <algorithm>
#include <rubberband/RubberBandStretcher.h>

namespace velvora {

using RubberBand::RubberBandStretcher;

std::optional<StretcherEngine> stretcherEngineFromName(std::string_view name)
{
    // These are the names stretcherEngineName() returns, so the two round-trip; anything else,
    // including a change of case, gives nullopt.
    if (name == "finer")
        return StretcherEngine::finer;
    if (name == "short")
        return StretcherEngine::shortWindow;
    if (name == "faster")
        return StretcherEngine::faster;
    return std::nullopt;
}

const char* stretcherEngineName(StretcherEngine engine)
{
    switch (engine) {
    case StretcherEngine::finer:
        return "finer";
    case StretcherEngine::shortWindow:
        return "short";
    case StretcherEngine::faster:
        return "faster";
    }
    // Reached only for a value outside the enumerators, which then reads as "finer".
    return "finer";
}

namespace {
RubberBandStretcher::Options optionsFor(StretcherEngine engine)
{
    RubberBandStretcher::Options options
        = RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionThreadingNever;
    switch (engine) {
    case StretcherEngine::finer:
        return options | RubberBandStretcher::OptionEngineFiner;
    case StretcherEngine::shortWindow:
        return options | RubberBandStretcher::OptionEngineFiner
            | RubberBandStretcher::OptionWindowShort;
    case StretcherEngine::faster:
        return options | RubberBandStretcher::OptionEngineFaster;
    }
    return options;
}
} // namespace

Stretcher::Stretcher(int sampleRate, StretcherEngine engine)
    : sampleRate_(sampleRate)
    , engine_(engine)
{
}

void Stretcher::build()
{
    if (isBuilt())
        return;
    // The last argument is the initial time ratio, 1 / kMinRate = 2.0, the largest ratio a voice
    // uses.
    rubberBand_ = std::make_unique<RubberBandStretcher>(
        static_cast<size_t>(sampleRate_), 2, optionsFor(engine_), 1.0 / kMinRate);
    inLeft_ = std::make_unique<float[]>(kMaxProcess);
    inRight_ = std::make_unique<float[]>(kMaxProcess);
    scratchLeft_ = std::make_unique<float[]>(kMaxProcess);
    scratchRight_ = std::make_unique<float[]>(kMaxProcess);
    // Older library builds ignore engine options they do not know; fall back to what was built.
    if (rubberBand_->getEngineVersion() == 2)
        engine_ = StretcherEngine::faster;
    // Matches the input buffers, so no process() call here passes more than kMaxProcess frames.
    rubberBand_->setMaxProcessSize(kMaxProcess);
    rubberBand_->setTimeRatio(1.0);
    // startPad_ is stored before built_ is released, so a thread that sees isBuilt() true also
    // sees the pad.
    startPad_.store(static_cast<int>(rubberBand_->getPreferredStartPad()), std::memory_order_release);
    built_.store(true, std::memory_order_release);
}

Stretcher::~Stretcher() = default;

void Stretcher::restart(double rate, StretchInput& input) noexcept
{
    if (!isBuilt())
        return;
    rubberBand_->reset();
    // The time ratio is output length over input length, the inverse of the rate: rate 1.25 gives
    // 0.8 and rate 0.5 gives 2.0.
    rubberBand_->setTimeRatio(1.0 / rate);
    int pad = startPad();
    // The pad is fed in chunks of at most kMaxProcess frames, e.g. 5000 frames as 4096 and then
    // 904.
    while (pad > 0) {
        const int count = std::min(pad, kMaxProcess);
        input.readInput(inLeft_.get(), inRight_.get(), count);
        const float* const channels[2] = {inLeft_.get(), inRight_.get()};
        rubberBand_->process(channels, static_cast<size_t>(count), false);
        pad -= count;
    }
    // produce() discards this many output frames before any reach the caller, which aligns the
    // output with the first input frame after the pad.
    toDrop_ = static_cast<int>(rubberBand_->getStartDelay());
}

void Stretcher::setRate(double rate) noexcept
{
    if (!isBuilt())
        return;
    rubberBand_->setTimeRatio(1.0 / rate);
}

void Stretcher::produce(float* left, float* right, int frames, StretchInput& input) noexcept
{
    if (!isBuilt()) {
        // Silence rather than an engine that is not there.
        std::fill(left, left + frames, 0.0f);
        std::fill(right, right + frames, 0.0f);
        return;
    }
    int done = 0;
    // A stretcher that stops giving output must not hang the render thread.
    for (int guard = 0; done < frames && guard < 256; ++guard) {
        const int available = rubberBand_->available();
        if (available > 0) {
            // Start-delay frames go into the scratch buffers, at most kMaxProcess at a time
            // because that is their size, and are thrown away.
            if (toDrop_ > 0) {
                const int count = std::min({available, toDrop_, kMaxProcess});
                float* const channels[2] = {scratchLeft_.get(), scratchRight_.get()};
                rubberBand_->retrieve(channels, static_cast<size_t>(count));
                toDrop_ -= count;
                continue;
            }
            // Takes no more than the caller still needs; the rest stays in the engine for the next
            // call.
            const int count = std::min(available, frames - done);
            float* const channels[2] = {left + done, right + done};
            rubberBand_->retrieve(channels, static_cast<size_t>(count));
            done += count;
            continue;
        }
        int required = static_cast<int>(rubberBand_->getSamplesRequired());
        // A reported need of 0 or less still feeds 256 frames so that the loop moves on; a larger
        // need is capped at the buffer size.
        required = required <= 0 ? 256 : std::min(required, kMaxProcess);
        input.readInput(inLeft_.get(), inRight_.get(), required);
        const float* const channels[2] = {inLeft_.get(), inRight_.get()};
        rubberBand_->process(channels, static_cast<size_t>(required), false);
    }
    // Frames not produced within 256 rounds are zeros.
    std::fill(left + done, left + frames, 0.0f);
    std::fill(right + done, right + frames, 0.0f);
}

} // namespace velvora
