/*
 * Stands in for a sound device: a thread renders the graph into a scratch buffer and sleeps
 * between blocks, so they come at the pace the sample rate sets.
 */
#include "platform/audio/NullOutput.h"

#include "platform/audio/AudioGraph.h"
#include "platform/sched/ThreadStart.h"

#include <chrono>
#include <vector>

namespace velvora {

NullOutput::NullOutput(AudioGraph& graph, int blockFrames)
    : graph_(graph)
    , blockFrames_(blockFrames)
{
}

NullOutput::~NullOutput()
{
    stop();
}

bool NullOutput::start()
{
    // exchange makes a second start() report success without a second thread.
    if (running_.exchange(true))
        return true;
    try {
        thread_ = startThread<std::thread>(QStringLiteral("die Tonausgabe"), [this] { run(); });
    } catch (const ThreadRefused&) {
        running_.store(false); // the system gives no thread: nothing renders
        return false;
    }
    return true;
}

void NullOutput::stop()
{
    running_.store(false);
    // The loop sees running_ false only between blocks, so this join can wait up to one period.
    if (thread_.joinable())
        thread_.join();
}

void NullOutput::run()
{
    using Clock = std::chrono::steady_clock;
    std::vector<float> buffer(static_cast<std::size_t>(blockFrames_) * 2);
    // One block's length: 512 frames at 48000 Hz is about 10.7 ms.
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(blockFrames_) / graph_.sampleRate()));
    auto due = Clock::now();
    while (running_.load(std::memory_order_relaxed)) {
        graph_.render(buffer.data(), blockFrames_);
        due += period;
        const auto now = Clock::now();
        // When more than eight periods behind, the schedule restarts from now.
        if (due < now - period * 8)
            due = now; // after a stall, do not race to catch up
        std::this_thread::sleep_until(due);
    }
}

} // namespace velvora
