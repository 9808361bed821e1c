/*
 * A child recorder writes the sink's monitor as raw stereo floats into a named pipe; a reader
 * thread reads it, drops a leading WAV header and queues whole frames with the steady time each
 * read returned. collect(), called from the waiting thread, moves the queued pieces under the
 * mutex into a MonitorRecording, which keeps all samples and, for each piece, its end frame and
 * arrival time. arrivalOf turns those stamps into an estimate of when a frame arrived, and the
 * sound and silence watches scan the recording from where their last call stopped.
 */
#include "heard_latency/StampedMonitor.h"

#include "platform/sched/ThreadPriority.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velvora::bench {

// Each piece implies when frame 0 arrived: its arrival minus its end frame over the rate. The
// earliest of these over the piece holding the frame and the next half second is taken, since a
// late stamp only pushes the estimate later. E.g. a piece ending at 48000 that arrived at 10.0 s
// implies 9.0, so frame 24000 is placed at 9.5 s. With no pieces the result is 0.0.
double MonitorRecording::arrivalOf(double frame) const
{
    if (pieces_.empty())
        return 0.0;
    // The piece that holds the frame and those of the next half second.
    const auto byEnd
        = [](const Piece& piece, double f) { return static_cast<double>(piece.endFrame) <= f; };
    // The first piece whose end frame is beyond `frame`, which is the piece holding it; a frame
    // past the recording falls back to the last piece.
    auto first = std::lower_bound(pieces_.begin(), pieces_.end(), frame, byEnd);
    if (first == pieces_.end())
        first = std::prev(pieces_.end());
    const auto last = std::lower_bound(first, pieces_.end(), frame + kRate / 2.0, byEnd);
    double earliest = first->arrived - static_cast<double>(first->endFrame) / kRate;
    for (auto piece = first; piece != last; ++piece)
        earliest
            = std::min(earliest, piece->arrived - static_cast<double>(piece->endFrame) / kRate);
    return earliest + frame / kRate;
}

std::optional<int64_t> SoundWatch::find(const MonitorRecording& recording)
{
    for (; !found_ && next_ < recording.frames(); ++next_) {
        if (next_ < 0)
            continue;
        // Without leftOnly_, sound on either channel counts; once a frame is found the loop stops,
        // and later calls return that same frame.
        if (std::abs(recording.left(next_)) > level_
            || (!leftOnly_ && std::abs(recording.right(next_)) > level_))
            found_ = next_;
    }
    return found_;
}

// A negative start is clamped to frame 0; `seconds` of 0.2 needs 9600 frames.
SilenceWatch::SilenceWatch(int64_t from, double seconds)
    : start_(std::max<int64_t>(from, 0))
    , next_(start_)
    , needed_(std::lround(seconds * MonitorRecording::kRate))
{
}

std::optional<int64_t> SilenceWatch::find(const MonitorRecording& recording)
{
    for (; next_ < recording.frames(); ++next_) {
        // start_ ends up just past the last frame with sound, so it marks where the trailing
        // silence began.
        if (!recording.silentAt(next_))
            start_ = next_ + 1;
    }
    if (recording.frames() - start_ >= needed_)
        return start_;
    return std::nullopt;
}

bool MonitorRecording::endsInSilence(double seconds) const
{
    // Zero seconds needs no frames and is always true; a recording shorter than the span is false.
    const int64_t needed = std::lround(seconds * kRate);
    if (frames() < needed)
        return false;
    for (int64_t frame = frames() - needed; frame < frames(); ++frame) {
        if (!silentAt(frame))
            return false;
    }
    return true;
}

void MonitorRecording::append(const std::vector<float>& samples, double arrived)
{
    samples_.insert(samples_.end(), samples.begin(), samples.end());
    // The stored frame count is taken after the insert, so it is the exclusive end of this piece.
    pieces_.push_back({frames(), arrived});
}

StampedMonitor::StampedMonitor(const QString& program, const QStringList& arguments,
    const QProcessEnvironment& environment, const QString& pipePath)
{
    const QByteArray name = QFile::encodeName(pipePath);
    // On any failure here started_ stays false and no thread starts.
    if (::mkfifo(name.constData(), 0600) != 0)
        return;
    // Open for reading first, without waiting for a writer, so that the recorder's start (which
    // opens the pipe for writing) finds a reader.
    fd_ = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        return;
    recorder_
        = std::make_unique<test::ChildProcess>(program, arguments, environment, pipePath, true);
    if (!recorder_->started()) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // The recorder holds the writing end now: reads may wait for it.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    started_ = true;
    reader_ = std::thread([this] { read(); });
}

// The recorder is ended before the join: the reader's blocking read only returns, with 0, once the
// writing end closes.
StampedMonitor::~StampedMonitor()
{
    // The reader sees the end of the stream once the recorder is gone.
    if (recorder_)
        recorder_->end(SIGINT);
    if (reader_.joinable())
        reader_.join();
    if (fd_ >= 0)
        ::close(fd_);
}

void StampedMonitor::read()
{
    // A reader that waits for a CPU would stamp its pieces late.
    askForRealtime();
    std::vector<char> buffer(1 << 16);
    std::vector<char> carry; // a frame cut by a read, or a header not yet whole
    bool headerChecked = false;
    constexpr std::size_t kFrameBytes = 2 * sizeof(float);
    for (;;) {
        const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
        // Stamped as soon as the read returns, before any parsing, so the time is when the bytes
        // came.
        const double arrived = steadySeconds();
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the writer has closed the pipe; any other error ends the reader as well.
        if (got <= 0)
            return;
        carry.insert(carry.end(), buffer.begin(), buffer.begin() + got);
        if (!headerChecked) {
            // pw-record writes a WAV header before the samples even to a pipe; parec writes none.
            if (carry.size() < 4)
                continue;
            if (std::memcmp(carry.data(), "RIFF", 4) == 0) {
                // The samples start after "data" and its 4-byte size field, hence the 8 bytes
                // erased; until both have arrived, the bytes wait in carry.
                const auto data = std::search(carry.begin(), carry.end(), "data", "data" + 4);
                if (data == carry.end() || carry.end() - data < 8)
                    continue;
                carry.erase(carry.begin(), data + 8);
            }
            headerChecked = true;
        }
        // Whole frames of 8 bytes each: 1004 bytes give 1000 bytes, 125 frames, and 4 bytes stay
        // in carry for the next read.
        const std::size_t whole = carry.size() / kFrameBytes * kFrameBytes;
        if (whole == 0)
            continue;
        std::vector<float> samples(whole / sizeof(float));
        std::memcpy(samples.data(), carry.data(), whole);
        carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(whole));
        std::lock_guard lock(mutex_);
        pending_.insert(pending_.end(), samples.begin(), samples.end());
        pendingSizes_.push_back(samples.size());
        pendingArrivals_.push_back(arrived);
    }
}

// The queues are swapped out under the lock so the reader is held up only briefly; the pieces are
// then appended one by one, each keeping its own arrival time.
void StampedMonitor::collect(MonitorRecording& recording)
{
    std::vector<float> samples;
    std::vector<std::size_t> sizes;
    std::vector<double> arrivals;
    {
        std::lock_guard lock(mutex_);
        samples.swap(pending_);
        sizes.swap(pendingSizes_);
        arrivals.swap(pendingArrivals_);
    }
    std::size_t offset = 0;
    std::vector<float> piece;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        piece.assign(samples.begin() + static_cast<std::ptrdiff_t>(offset),
            samples.begin() + static_cast<std::ptrdiff_t>(offset + sizes[i]));
        recording.append(piece, arrivals[i]);
        offset += sizes[i];
    }
}

} // namespace velvora::bench
