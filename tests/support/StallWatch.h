#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace velvora::test {

// How long the machine kept a sound server's threads from running while it was watched. A sound
// server and its clients run their cycles on FIFO threads and serve PulseAudio streams on a thread
// raised to nice -11; a busy machine (a virtual one above all, whose processors the host may stop)
// may stop running either for a tenth of a second, longer than any cycle of the servers, and no
// client can keep the server's sound whole through that. A test that records a server tells such a
// stall apart from a gap the program made by watching every processor the process may run on, with
// a FIFO thread bound to it one priority above the servers' (so that only the machine, not a busy
// server or program thread, can hold it up), and a thread at nice -11, each sleeping a millisecond
// at a time: the longest any overslept is the stall. Where the process may not raise a thread, it
// watches at the priority it has, which then errs towards seeing stalls.
class StallWatch final {
public:
    StallWatch();
    ~StallWatch();
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    // The longest any thread woke late so far, in seconds.
    [[nodiscard]] double longestSeconds() const noexcept;

private:
    std::atomic<bool> stopping_{false};
    std::atomic<double> longest_{0.0};
    std::vector<std::thread> threads_;
};

} // namespace velvora::test
