#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velvora::test {

// When the machine kept this process's threads from running while it was watched. A sound server
// and its clients run their cycles on FIFO threads; a busy machine (a virtual one above all, whose
// processors the host may stop) may stop running them for a tenth of a second, longer than any
// cycle of the servers, and no client can keep the server's sound whole through that. A test that
// records a server tells such a stall apart from a gap the program made by watching every processor
// the process may run on with a FIFO thread bound to it, above every thread of the program and of
// the servers, sleeping a millisecond at a time: a watcher that wakes late was held up by the
// machine, never by a render of ours that took long. A watcher that could not get that priority
// (no real-time rights) would be held up by the program's own load as well: it does not count, and
// without counting watchers no stall is seen at all.
class StallWatch final {
public:
    using Clock = std::chrono::steady_clock;

    // Above the program's render threads: a PipeWire stream's data thread takes PipeWire's default
    // real-time priority (88, client-rt.conf), other outputs' threads askForRealtime()'s (70).
    // Above the servers' own data threads too (PipeWire's 88), so that a long server cycle holds up
    // no watcher either.
    static constexpr int kPriority = 89;

    // From when the watcher should have woken to when it did.
    struct Stall {
        Clock::time_point from;
        Clock::time_point to;
    };
    struct Watcher {
        int cpu = 0;
        bool counts = false; // bound to its processor at kPriority
        std::vector<Stall> stalls;
    };

    StallWatch();
    ~StallWatch();
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    // Whether every watcher runs above the program, so that the stalls it sees are the machine's.
    [[nodiscard]] bool prioritized() const noexcept;
    // The longest stall that excuses a gap from … to made by threads that may run on any
    // processor (longestStallWithin), in seconds; 0 without one.
    [[nodiscard]] double longestWithin(Clock::time_point from, Clock::time_point to) const;
    // For a take's message: how many watchers count, at what priority.
    [[nodiscard]] std::string describe() const;
    [[nodiscard]] std::vector<Watcher> watchers() const;

private:
    struct Thread;
    std::atomic<bool> stopping_{false};
    std::vector<std::unique_ptr<Thread>> threads_;
};

// The one rule by which the machine's stalls excuse a gap (a recording's, or a thread's sleep) from
// … to; the recording tests and the start's benchmark both ask it. A stall excuses the gap only
//  - where a counting watcher saw it: one that ran above every thread of the program and of the
//    servers, which only the machine holds up (a watcher without that priority is held up by the
//    program's own load as well);
//  - where it overlaps the gap; and
//  - where it is on the processor `ranOn` that the thread which made the gap ran on. A stall of
//    another processor does not excuse it: the thread itself could run, and a wait of it for a
//    thread held there counts as the program's (the stricter reading: no figure is excused by a
//    stall its thread did not meet). Where the gap's threads may each have run on any processor,
//    `ranOn` is empty and the stalls of every processor count: a recording's gap is made by a
//    chain of threads of the program, of the server and of the recorder, whose processors nobody
//    notes; there an excuse only plays the take again, and the last take is judged whatever it
//    met, so the wider reading costs a take, never a fault let through.
// The stalls that excuse it, as the watchers saw them (not cut to the gap).
[[nodiscard]] std::vector<StallWatch::Stall> excusingStalls(
    const std::vector<StallWatch::Watcher>& watchers, std::optional<int> ranOn,
    StallWatch::Clock::time_point from, StallWatch::Clock::time_point to);
// The longest of excusingStalls() in seconds, 0 without one.
[[nodiscard]] double longestStallWithin(const std::vector<StallWatch::Watcher>& watchers,
    StallWatch::Clock::time_point from, StallWatch::Clock::time_point to,
    std::optional<int> ranOn = std::nullopt);

} // namespace velvora::test
