#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velvora::bench {

// The plainest player there is, as a reference for what the server and the machine allow: a raw
// stream with a small queue that is open all along and writes a tone while sounding() is set, else
// silence. At every change it notes when the server itself says that the first sample written
// after it will be played (its own latency report at that moment), which also tells how late the
// monitor's recorder delivers what the sink played.
class ReferenceStream {
public:
    struct Change {
        bool sounding = false;
        double playsAt = 0.0; // steady seconds, by the server's own report; NaN when it gave none
    };

    virtual ~ReferenceStream() = default;

    // The stream on the server the process's environment names; false with error() set when it
    // does not open within a few seconds.
    virtual bool start() = 0;
    [[nodiscard]] const std::string& error() const noexcept { return error_; }
    [[nodiscard]] virtual std::string describe() const = 0;

    void setSounding(bool sounding) noexcept { sounding_.store(sounding); }
    // The tone on the right channel alone, the left left silent (a program heard beside it on the
    // left alone).
    void setRightOnly(bool rightOnly) noexcept { rightOnly_.store(rightOnly); }
    // The changes written so far, oldest first.
    [[nodiscard]] std::vector<Change> changes();

    // A PulseAudio protocol stream whose server keeps `latencySeconds` in all (its own queue and
    // the sink's), or a PipeWire stream with a cycle of `quantumFrames`.
    [[nodiscard]] static std::unique_ptr<ReferenceStream> pulseAudio(double latencySeconds);
    [[nodiscard]] static std::unique_ptr<ReferenceStream> pipeWire(int quantumFrames);

protected:
    static constexpr int kRate = 48000;
    static constexpr int kChannels = 2;

    // On the stream's own thread: fills `frames` frames, noting a change with the time the server
    // gives for the first of them.
    void fill(float* out, int frames, double playsAt);
    // Called before fill() only when sounding() differs from what was written last.
    [[nodiscard]] bool changePending() const noexcept { return sounding_.load() != written_; }

    std::string error_;

private:
    std::atomic<bool> sounding_{false};
    std::atomic<bool> rightOnly_{false};
    bool written_ = false; // the stream thread's own
    double phase_ = 0.0;
    std::mutex mutex_;
    std::vector<Change> changes_;
};

} // namespace velvora::bench
