#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

namespace RubberBand {
class RubberBandStretcher;
}

namespace velvora {

// Which Rubber Band engine changes the tempo: R3 ("finer"), R3 with the short window, or R2
// ("faster").
enum class StretcherEngine { finer, shortWindow, faster };

[[nodiscard]] std::optional<StretcherEngine> stretcherEngineFromName(std::string_view name);
[[nodiscard]] const char* stretcherEngineName(StretcherEngine engine);

// Where a stretcher takes its input from; called on the render thread.
class StretchInput {
public:
    virtual void readInput(float* left, float* right, int frames) noexcept = 0;

protected:
    ~StretchInput() = default;
};

// Rubber Band in real-time mode, allocated up front so that the render thread never allocates.
// After restart() the output is aligned with the input: its first frame is the first input frame
// after the priming pad.
//
// The engine is made by build(), not by the constructor: making one takes tens of milliseconds
// (R3 computes its windows and tables), and a program that starts should not wait for engines it
// may not use for minutes. Until then startPad() is 0 and the render-thread calls give silence.
class Stretcher final {
public:
    static constexpr int kMaxProcess = 4096;
    // The rates a voice plays at. The engine is built for the slowest one from the start: the
    // R2 engine grows its buffers whenever the time ratio exceeds every earlier one, and that
    // must not happen on the render thread.
    static constexpr double kMinRate = 0.5;
    static constexpr double kMaxRate = 1.5;

    Stretcher(int sampleRate, StretcherEngine engine);
    ~Stretcher();
    Stretcher(const Stretcher&) = delete;
    Stretcher& operator=(const Stretcher&) = delete;

    // Makes the engine unless it is made; on any one thread, before the render thread first
    // stretches with it. What the render thread reads of it is published by the command that
    // makes it stretch (the caller's ordering), so build() must have returned by then.
    void build();
    [[nodiscard]] bool isBuilt() const noexcept { return built_.load(std::memory_order_acquire); }

    [[nodiscard]] StretcherEngine engine() const noexcept { return engine_; }
    // Frames of input that restart() reads before the aligned start; the same at every rate. Any
    // thread.
    [[nodiscard]] int startPad() const noexcept { return startPad_.load(std::memory_order_acquire); }

    // Render thread.
    void restart(double rate, StretchInput& input) noexcept;
    void setRate(double rate) noexcept;
    void produce(float* left, float* right, int frames, StretchInput& input) noexcept;

private:
    std::unique_ptr<RubberBand::RubberBandStretcher> rubberBand_;
    int sampleRate_;
    StretcherEngine engine_;
    std::atomic<bool> built_{false};
    std::atomic<int> startPad_{0};
    int toDrop_ = 0;
    std::unique_ptr<float[]> inLeft_, inRight_, scratchLeft_, scratchRight_;
};

} // namespace velvora
