#pragma once

#include "platform/audio/SteadyClock.h"
#include "support/PrivateSoundServer.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velvora::bench {

// What a recorder of the sink's monitor delivered: float stereo at kRate, and for every piece that
// one read returned, when it arrived.
class MonitorRecording final {
public:
    static constexpr int kRate = 48000;

    struct Piece {
        int64_t endFrame = 0; // frames received up to and including this piece
        double arrived = 0.0; // steady seconds
    };

    [[nodiscard]] int64_t frames() const noexcept
    {
        return static_cast<int64_t>(samples_.size() / 2);
    }
    [[nodiscard]] float left(int64_t frame) const { return samples_[2 * frame]; }
    [[nodiscard]] float right(int64_t frame) const { return samples_[2 * frame + 1]; }

    // When the monitor handed out the frame, on the steady clock, before any correction: the
    // earliest arrival of the piece that holds it and those of the next half second, each taken as
    // if it had come at once and moved back by its distance in frames. The sink runs on the same
    // clock as the steady clock, so a late read (the reader thread or the recorder scheduled late)
    // only makes a piece look later than those after it and is passed over; frames the recorder
    // lost make everything after them look later, so only pieces after the frame are looked at.
    [[nodiscard]] double arrivalOf(double frame) const;
    // arrivalOf() minus the recorder's own delay (see setRecorderDelay): when the sink played the
    // frame by the server's own clock.
    [[nodiscard]] double heardAt(double frame) const { return arrivalOf(frame) - recorderDelay_; }
    void setRecorderDelay(double seconds) noexcept { recorderDelay_ = seconds; }
    [[nodiscard]] double recorderDelay() const noexcept { return recorderDelay_; }

    // Whether the last `seconds` received are silent.
    [[nodiscard]] bool endsInSilence(double seconds) const;
    [[nodiscard]] bool silentAt(int64_t frame) const
    {
        return std::abs(left(frame)) <= kSilence && std::abs(right(frame)) <= kSilence;
    }

    // Receiving side (the recorder's reader).
    void append(const std::vector<float>& samples, double arrived);

    // Below this level a sample counts as silence.
    static constexpr float kSilence = 1e-3f;

private:
    std::vector<float> samples_;
    std::vector<Piece> pieces_;
    double recorderDelay_ = 0.0;
};

// The first frame from `from` on above `level` (on the left channel only when `leftOnly`),
// looked for in what has arrived, each call going on where the last one stopped.
class SoundWatch final {
public:
    SoundWatch(int64_t from, float level, bool leftOnly = false)
        : next_(from)
        , level_(level)
        , leftOnly_(leftOnly)
    {
    }
    [[nodiscard]] std::optional<int64_t> find(const MonitorRecording& recording);

private:
    int64_t next_;
    float level_;
    bool leftOnly_;
    std::optional<int64_t> found_;
};

// The frame from `from` on where a silence begins that has lasted `seconds` by the last frame
// that arrived (`from` itself when all is silent from there); each call goes on where the last
// one stopped.
class SilenceWatch final {
public:
    SilenceWatch(int64_t from, double seconds);
    [[nodiscard]] std::optional<int64_t> find(const MonitorRecording& recording);

private:
    int64_t start_;
    int64_t next_;
    int64_t needed_;
};

// A recorder of the sink's monitor (parec or pw-record, raw float stereo at 48 kHz to its
// standard output) whose output a thread of ours reads through a named pipe in the pieces the
// recorder writes, stamping each on arrival. The recorder and the reading thread end with the
// object.
class StampedMonitor final {
public:
    StampedMonitor(const QString& program, const QStringList& arguments,
        const QProcessEnvironment& environment, const QString& pipePath);
    ~StampedMonitor();
    StampedMonitor(const StampedMonitor&) = delete;
    StampedMonitor& operator=(const StampedMonitor&) = delete;

    [[nodiscard]] bool started() const noexcept { return started_; }
    // Moves what arrived since the last call into `recording`.
    void collect(MonitorRecording& recording);

private:
    void read();

    int fd_ = -1;
    bool started_ = false;
    std::unique_ptr<test::ChildProcess> recorder_;
    std::mutex mutex_;
    std::vector<float> pending_;
    std::vector<double> pendingArrivals_; // one per piece, in step with pendingSizes_
    std::vector<std::size_t> pendingSizes_; // samples per piece
    std::thread reader_;
};

} // namespace velvora::bench
