#pragma once

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velvora::test {

// A system bus that takes every connection and never says a word: not the bus's greeting, not an
// answer to the authentication. Its address goes where DBUS_SYSTEM_BUS_ADDRESS would point.
// Made to take nobody, it listens and never accepts, its queue of waiting connections full, so that
// a connect() to it blocks until the bus goes.
class SilentBus final {
public:
    enum class Takes { everyone, nobody };
    explicit SilentBus(Takes takes = Takes::everyone);
    ~SilentBus(); // hangs up on every connection it took
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;

    [[nodiscard]] const std::string& address() const { return address_; }
    // Whether the listening socket is up.
    [[nodiscard]] bool listening() const { return listener_ >= 0; }
    // The connections taken so far.
    [[nodiscard]] int taken() const { return taken_.load(); }
    // Sends every raise of a thread's priority in this process here, none to the kernel (which
    // grants root everything), each step of the bus limited to `timeout`.
    void takeEveryRaise(std::chrono::milliseconds timeout) const;

private:
    QTemporaryDir dir_;
    std::string address_;
    int listener_ = -1;
    int wake_[2] = {-1, -1}; // tells the accepting thread to stop
    int queued_ = -1; // taking nobody: the bus's own connection that fills its queue
    std::atomic<int> taken_{0};
    std::mutex mutex_;
    std::vector<int> connections_;
    std::thread accepting_;
};

} // namespace velvora::test
