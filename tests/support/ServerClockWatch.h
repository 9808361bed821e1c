#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;

namespace velvora::test {

// Whether a PipeWire server ran its graph late while it was watched, told by the server's own
// clock. The watch is a stream of silence into the default sink, beside the output under test and
// not behind it: the driver starts it at the beginning of every cycle, however the other streams
// fare. A cycle that it is started on more than a whole cycle after the cycle's time on the
// driver's clock, or a cycle that passes without it (the clock's position jumps by more than one
// cycle), is a cycle the server itself could not run in time, and in it the sink may have lost what
// any client gave it. A stream that is late by itself (a slow render, a missing block) holds up
// neither the driver nor this stream, so its gap is not seen here. Watches the server this
// process's sound clients are pointed at; where no PipeWire answers, watching() is false.
class ServerClockWatch final {
public:
    ServerClockWatch();
    ~ServerClockWatch();
    ServerClockWatch(const ServerClockWatch&) = delete;
    ServerClockWatch& operator=(const ServerClockWatch&) = delete;

    // Whether the stream is connected and the server has run it.
    [[nodiscard]] bool watching() const noexcept { return cycles_.load() > 0; }
    // Cycles that the server started more than a cycle late, or ran without this stream.
    [[nodiscard]] int64_t lateCycles() const noexcept { return late_.load(); }
    // The latest the server started a cycle after its time, in seconds.
    [[nodiscard]] double longestLateSeconds() const noexcept { return longest_.load(); }

private:
    struct Hooks;
    void onProcess();

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    std::unique_ptr<Hooks> hooks_;
    // Process thread only.
    bool known_ = false;
    uint64_t position_ = 0;
    uint64_t duration_ = 0;
    // Read from any thread.
    std::atomic<int64_t> cycles_{0};
    std::atomic<int64_t> late_{0};
    std::atomic<double> longest_{0.0};
};

} // namespace velvora::test
