#include "platform/audio/PulseAudioOutput.h"

#include "platform/audio/AudioGraph.h"
#include "platform/audio/DecodePool.h"
#include "platform/audio/RenderHistory.h"
#include "platform/audio/SoundErrorText.h"
#include "platform/audio/SteadyClock.h"
#include "platform/sched/ThreadPriority.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

namespace velvora {

namespace {

constexpr int kChannels = 2;
constexpr std::size_t kFrameBytes = kChannels * sizeof(float);
constexpr pa_usec_t kUnreportedSinkLatency = 50000; // a sink that does not say what it holds
constexpr double kRetunesWait = 3600.0; // a retune spacing no rewrite reaches

// A rewind may take back the whole queue, fading out the old sound that the history still holds.
constexpr int64_t kLongestQueueFrames
    = static_cast<int64_t>(
          std::max(PulseAudioOutput::kTargetLatency, PulseAudioOutput::kLatencyWithoutRealtime)
          * AudioGraph::Config{}.sampleRate)
    + 1;
static_assert(kLongestQueueFrames < RenderHistory::kAudioFrames - GraphVoice::kDeclickFrames,
    "the render history must hold more than the server's queue");
static_assert(kLongestQueueFrames < PulseAudioOutput::kKeptFrames,
    "the output must keep more of what it sent than the server's queue");

uint32_t bytesFor(double seconds, int sampleRate)
{
    return static_cast<uint32_t>(std::lround(seconds * sampleRate)) * kFrameBytes;
}

// How long the server's queue is: its buffer's target length in seconds.
double queueSeconds(const pa_buffer_attr& attributes, int sampleRate)
{
    return static_cast<double>(attributes.tlength) / kFrameBytes / sampleRate;
}

} // namespace

// The client library calls these on its own thread with its lock held.
struct PulseAudioOutput::Callbacks {
    static void contextState(pa_context* context, void* user)
    {
        auto& self = *static_cast<PulseAudioOutput*>(user);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
            self.noticeLoss();
        pa_threaded_mainloop_signal(self.loop_, 0);
    }

    static void streamState(pa_stream* stream, void* user)
    {
        auto& self = *static_cast<PulseAudioOutput*>(user);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
            self.noticeLoss();
        pa_threaded_mainloop_signal(self.loop_, 0);
    }

    // Runs once on the library's thread without its lock, before the stream's first request: the
    // kernel's answer is there at once, RealtimeKit's comes from the priority asker, which nobody
    // waits for (settleQueueLength() looks at each request whether it has come).
    static void raisePriority(pa_threaded_mainloop* /*loop*/, void* user)
    {
        static_cast<PulseAudioOutput*>(user)->realtime_ = askForRealtime();
    }

    static void queueLengthened(pa_stream* stream, int success, void* user)
    {
        auto& self = *static_cast<PulseAudioOutput*>(user);
        const pa_buffer_attr* granted = success ? pa_stream_get_buffer_attr(stream) : nullptr;
        if (!granted)
            return;
        // A queue written anew now renders that much at once. Held back, the graph may be gone.
        if (self.isHeldBack())
            return;
        if (DecodePool* pool = self.graph_.decodePool())
            pool->setRenderedAhead(queueSeconds(*granted, self.rate_));
    }

    // Writes `frames` of silence; false when the server takes no more.
    static bool writeSilence(PulseAudioOutput& self, pa_stream* stream, int64_t frames)
    {
        while (frames > 0) {
            const int64_t count = writePiece(self, stream, frames, 0, true);
            if (count == 0)
                return false;
            frames -= count;
        }
        return true;
    }

    // Renders the graph's next `frames` into the stream; false when the server takes no more.
    // Whatever the graph renders or goes back over is counted in unsent_ until the server has it,
    // and the first piece settles what earlier writes left owing: the server's write index moves
    // with the graph's frame count, whatever fails on the way, so that the heard frame and every
    // later rewrite of the queue stay where the graph means them to be. `fillFromKept`: a
    // rewrite's pieces, see writePiece().
    static bool writeRendered(
        PulseAudioOutput& self, pa_stream* stream, int64_t frames, bool fillFromKept = false)
    {
        // Audio that the server never got: silence stands in for it, so that what follows lands
        // where the graph rendered it. (A seek forward would leave the server's own idea of a
        // hole, which not every server fills with silence.)
        while (self.unsent_ > 0) {
            const int64_t count = writePiece(self, stream, self.unsent_, 0, true);
            if (count == 0)
                return false;
            self.unsent_ -= count;
        }
        while (frames > 0) {
            const int64_t seek = self.unsent_;
            const int64_t count = writePiece(self, stream, frames, seek, false, fillFromKept);
            if (count == 0)
                return false;
            self.unsent_ -= seek;
            frames -= count;
        }
        return true;
    }

    // One piece of at most `frames`, as much as the server's memory takes at once, `seek` frames
    // from the stream's write index: the graph's next frames, or silence. Returns the frames
    // written, 0 when the server took none. Rendered frames count in unsent_ until they are in.
    // With `fillFromKept` (a piece of a rewrite, written back into the queue), the rest of the
    // block holds what the output keeps of the old queue past the piece, up to the write index,
    // and the graph then stands that far behind the index: each piece the server takes ends a
    // block past its start (see writeNextPiece()).
    static int64_t writePiece(PulseAudioOutput& self, pa_stream* stream, int64_t frames,
        int64_t seek, bool silent, bool fillFromKept = false)
    {
        void* data = nullptr;
        const int64_t room = fillFromKept ? std::max(frames, -seek) : frames;
        std::size_t size = static_cast<std::size_t>(room) * kFrameBytes;
        if (self.writes_.beginWrite(stream, &data, &size) < 0)
            return 0;
        if (!data || size < kFrameBytes) {
            pa_stream_cancel_write(stream);
            return 0;
        }
        const auto count
            = static_cast<int>(std::min<int64_t>(frames, static_cast<int64_t>(size / kFrameBytes)));
        auto* out = static_cast<float*>(data);
        // Held back, the graph may be gone, and nothing is written anew.
        const bool kept = !self.isHeldBack();
        const int64_t at = kept ? self.graph_.nextRenderFrame() - self.unsent_ + seek : 0;
        if (silent) {
            std::fill(out, out + kChannels * count, 0.0f);
        } else {
            self.graph_.render(out, count);
            self.unsent_ += count;
        }
        const int64_t filled = fillFromKept && kept
            ? std::max<int64_t>(0,
                  std::min(static_cast<int64_t>(size / kFrameBytes) - count,
                      self.sentUntil_ - (at + count)))
            : 0;
        self.copyKept(at + count, filled, out + count * kChannels);
        if (self.writes_.write(stream, data,
                static_cast<std::size_t>(count + filled) * kFrameBytes,
                seek * static_cast<int64_t>(kFrameBytes))
            < 0) {
            pa_stream_cancel_write(stream);
            return 0;
        }
        if (!silent)
            self.unsent_ -= count;
        self.unsent_ -= filled;
        if (kept)
            self.keep(out, at, count);
        return count;
    }

    // Renders the first of the last `frames` of the queue anew: the graph has just gone back that
    // far. The next pieces follow (writeNextPiece()); true when the first piece is written whole.
    static bool writeOver(PulseAudioOutput& self, pa_stream* stream, int64_t frames)
    {
        self.rewriteStartedAt_ = steadySeconds();
        self.rewriting_ = true;
        self.unsent_ -= frames;
        self.pieceFrames_ = std::min(frames, kFirstRewriteFrames);
        return writeNextPiece(self, stream);
    }

    // Renders the next piece, twice as long as the piece before: of a rewrite not yet written
    // whole (the graph stands behind the end of what was sent), else of what the server takes.
    // True when more is owed or wanted than that piece.
    //
    // The server plays no further than its write index, which a write back into the queue moves
    // back to the write's end, and a busy server may take the next write a few tenths of a second
    // late: each piece of a rewrite therefore fills its block with the old sound past it, so that
    // what the server holds reaches a block past each piece's start. Writing the whole old end of
    // the queue again after each piece keeps more in the server, but makes the server take as many
    // blocks again at every rewrite, and a busy server then fell behind them (gaps where the
    // server's own player had none, bench/output_soak/README.md).
    static bool writeNextPiece(PulseAudioOutput& self, pa_stream* stream)
    {
        const int64_t piece = self.pieceFrames_;
        self.pieceFrames_ = std::min(2 * piece, kLongestQueueFrames);
        if (const int64_t owed = self.sentUntil_ - self.graph_.nextRenderFrame(); owed > 0) {
            return writeRendered(self, stream, std::min(owed, piece), true);
        }
        const std::size_t writable = pa_stream_writable_size(stream);
        if (writable == static_cast<std::size_t>(-1))
            return false;
        const auto wanted = static_cast<int64_t>(writable / kFrameBytes);
        if (wanted < self.leastRefillFrames_)
            return false;
        const int64_t frames = std::min(wanted, piece);
        if (frames <= 0 || !writeRendered(self, stream, frames))
            return false;
        return wanted > frames;
    }

    // The library's loop, once per turn while the server wants more than one piece: the loop sends
    // each piece on its next turn, before the next one is rendered.
    static void writeOn(pa_mainloop_api* api, pa_defer_event* event, void* user)
    {
        auto& self = *static_cast<PulseAudioOutput*>(user);
        if (self.sendFirst_) {
            self.sendFirst_ = false;
            return;
        }
        const bool more = self.stream_ && !self.isHeldBack() && writeNextPiece(self, self.stream_);
        self.sendFirst_ = more;
        self.writingOn_ = more;
        api->defer_enable(event, more ? 1 : 0);
        if (!more && self.rewriting_) {
            self.rewriting_ = false;
            self.rewriteSeconds_ = steadySeconds() - self.rewriteStartedAt_;
        }
    }

    // Lets the loop send what has been written before the rest of the request is rendered.
    static void writeOnNextTurns(PulseAudioOutput& self)
    {
        self.sendFirst_ = true;
        self.writingOn_ = true;
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(self.loop_);
        api->defer_enable(self.writeOnEvent_, 1);
    }

    // Tells the graph which of its frames the server plays now, and lets the graph's newest sound
    // replace what the server has queued but the sink not yet taken: silence written while the
    // output was held back, or sound that commands since the last request change (a pause, a seek,
    // a start). Either is then heard after the sink's own short buffer instead of after the whole
    // queue, which stays long so that a busy machine cannot empty it.
    //
    // The server's write index stands at the graph's next frame less what a refused write left
    // unsent (and behind the frame the graph has published while it renders again what it went
    // back over): counting from the published frame would put the frame heard that much late, and
    // the rewrite, with the old sound's fade-out, into audio the server never got. The latency is
    // below 0 when the sink has played past the write index (a queue that ran dry): then it has
    // taken that much more.
    static bool replaceQueued(PulseAudioOutput& self, pa_stream* stream)
    {
        const int rate = self.rate_;
        const auto framesFor
            = [rate](pa_usec_t usec) { return static_cast<int64_t>(usec) * rate / 1000000; };
        const int64_t written = self.graph_.nextRenderFrame() - self.unsent_;
        pa_usec_t latency = 0;
        int negative = 0;
        const pa_timing_info* timing = pa_stream_get_timing_info(stream);
        if (!timing || pa_stream_get_latency(stream, &latency, &negative) < 0) {
            if (self.renderedFrom_ < 0)
                self.renderedFrom_ = written;
            return false;
        }
        const int64_t queued = negative ? -framesFor(latency) : framesFor(latency);
        const int64_t heard = written - queued;
        if (!self.queueWritable_) {
            self.graph_.noteHeard(heard, steadySeconds());
            return false;
        }
        // The sink goes on taking while new audio is on its way.
        const pa_usec_t inSink = timing->sink_usec > 0 ? timing->sink_usec : kUnreportedSinkLatency;
        const int64_t margin = self.rewriteMargin();
        const int64_t sinkTakes = framesFor(inSink) + margin;
        if (self.renderedFrom_ < 0) {
            const int64_t taken = std::clamp<int64_t>(queued, 0, sinkTakes);
            self.renderedFrom_ = written;
            self.graph_.noteHeard(written - taken, steadySeconds());
            if (queued <= taken)
                return false;
            rewrite(self, stream, queued - taken, margin);
            return true;
        }
        self.graph_.noteHeard(heard, steadySeconds());
        // What the sink takes of the queue, or, when it has played past the write index, what it
        // takes past the frame heard: the rewrite starts after it.
        const int64_t taken = queued > 0 ? std::min(queued, sinkTakes) : sinkTakes;
        // A crossfade's gain glide would go back over the queue faster than a busy machine renders
        // it, and the sink would find it empty: retunes wait while the queue is still written anew,
        // and go back again no sooner than twice the time the last rewrite took. A press goes back
        // at once, whatever is being written.
        const double retuneSpacing = self.writingOn_
            ? kRetunesWait
            : std::max(AudioGraph::kRetuneSpacing, 2.0 * self.rewriteSeconds_);
        const int64_t back = self.graph_.rewindForCommands(
            std::max(heard + taken, self.renderedFrom_), retuneSpacing);
        if (back > 0) {
            rewrite(self, stream, back, margin);
            return true;
        }
        if (!timing->write_index_corrupt)
            // Where a rewrite would have started: the lateness is learnt before a press needs it.
            self.checkRewrite(stream,
                timing->write_index / static_cast<int64_t>(kFrameBytes) - queued + taken, margin,
                false);
        return false;
    }

    // Writes the last `frames` of the queue anew and asks the server how late it took them.
    static void rewrite(PulseAudioOutput& self, pa_stream* stream, int64_t frames, int64_t margin)
    {
        const pa_timing_info* timing = pa_stream_get_timing_info(stream);
        const bool known = timing && !timing->write_index_corrupt;
        // The library moves its write index with every write, back and forth; the graph stands
        // unsent_ frames ahead of it (behind while a rewrite is still being written).
        const int64_t from = known
            ? timing->write_index / static_cast<int64_t>(kFrameBytes) + self.unsent_ - frames
            : 0;
        if (writeOver(self, stream, frames) && known)
            self.checkRewrite(stream, from, margin, true);
    }

    static void rewriteChecked(pa_stream* stream, int success, void* user)
    {
        auto& self = *static_cast<PulseAudioOutput*>(user);
        if (self.rewriteCheck_) {
            pa_operation_unref(self.rewriteCheck_);
            self.rewriteCheck_ = nullptr;
        }
        if (success)
            self.learnLateness(stream);
    }

    // The server wants `bytes` more: the graph renders straight into the server's memory. The
    // library sends what is written only once its thread is back in its loop, and rendering the
    // whole queue anew takes longer than the margin a rewrite leaves (a second of stretched stems,
    // 50-130 ms on a quiet machine): a rewrite's first piece goes out alone, and the rest of the
    // request in pieces, one each turn of the loop, each sent before the next is rendered.
    static void write(pa_stream* stream, std::size_t bytes, void* user)
    {
        auto& self = *static_cast<PulseAudioOutput*>(user);
        const auto frames = static_cast<int64_t>(bytes / kFrameBytes);
        // Held back, the output may belong to a graph that is gone: nothing of it is touched.
        if (self.isHeldBack()) {
            self.renderedFrom_ = -1;
            self.unsent_ = 0;
            writeSilence(self, stream, frames);
            return;
        }
        self.settleQueueLength(stream);
        if (replaceQueued(self, stream) || writeNextPiece(self, stream))
            writeOnNextTurns(self);
    }

    // PipeWire's PulseAudio server misplaces audio written back into its queue: holes of a block
    // turned up about a queue's length later. There the queue is only ever added to.
    static void serverInfo(pa_context*, const pa_server_info* info, void* user)
    {
        auto& self = *static_cast<PulseAudioOutput*>(user);
        self.queueWritable_
            = !(info && info->server_name && std::strstr(info->server_name, "PipeWire"));
        pa_threaded_mainloop_signal(self.loop_, 0);
    }

    // The server says when the sink found the queue empty: with a rewrite that the server took
    // after the sink had played into it (learnLateness()), that is every gap heard. How long the
    // library's thread was away says less: a queue longer than asked for bridges more.
    static void underflow(pa_stream*, void* user)
    {
        auto& self = *static_cast<PulseAudioOutput*>(user);
        self.dropouts_.onGap(!self.isHeldBack() && self.graph_.soundedLastBlock());
    }
};

const PulseAudioOutput::StreamWrites PulseAudioOutput::kServerWrites{
    [](pa_stream* stream, void** data, std::size_t* bytes) {
        return pa_stream_begin_write(stream, data, bytes);
    },
    [](pa_stream* stream, const void* data, std::size_t bytes, int64_t offset) {
        return pa_stream_write(stream, data, bytes, nullptr, offset, PA_SEEK_RELATIVE);
    }};

PulseAudioOutput::PulseAudioOutput(AudioGraph& graph, const StreamWrites& writes)
    : graph_(graph)
    , rate_(graph.sampleRate())
    , writes_(writes)
    , sent_(static_cast<std::size_t>(kKeptFrames) * kChannels, 0.0f)
{
}

PulseAudioOutput::~PulseAudioOutput()
{
    stop();
}

std::string PulseAudioOutput::lastError() const
{
    if (lost_.load(std::memory_order_acquire))
        return "PulseAudio: Verbindung zum Server verloren";
    return lastError_;
}

// On the library's thread with its lock held; during start() a failure is start()'s own to report.
void PulseAudioOutput::noticeLoss()
{
    if (playing_)
        lost_.store(true, std::memory_order_release);
}

void PulseAudioOutput::keep(const float* audio, int64_t at, int64_t frames)
{
    for (int64_t i = 0; i < frames; ++i) {
        const auto slot = static_cast<std::size_t>((at + i) % kKeptFrames) * kChannels;
        std::copy_n(
            audio + i * kChannels, kChannels, sent_.begin() + static_cast<std::ptrdiff_t>(slot));
    }
    sentUntil_ = std::max(sentUntil_, at + frames);
}

void PulseAudioOutput::copyKept(int64_t at, int64_t frames, float* into) const
{
    for (int64_t i = 0; i < frames; ++i) {
        const auto slot = static_cast<std::size_t>((at + i) % kKeptFrames) * kChannels;
        std::copy_n(
            sent_.begin() + static_cast<std::ptrdiff_t>(slot), kChannels, into + i * kChannels);
    }
}

int64_t PulseAudioOutput::rewriteMargin() const
{
    const int64_t least = std::lround(kRewriteMargin * rate_);
    if (steadySeconds() - latenessAt_ > kLatenessMemory)
        return least;
    return std::clamp(lateness_ + std::lround(kLatenessHeadroom * rate_), least,
        std::lround(mostMargin_ * rate_));
}

// Writes reach the server before a timing request sent after them, so the read index that
// answers is at least where the sink had read to when the rewrite was taken. One check at a time:
// a press seldom follows another within a round trip, and a later one is checked on its own.
void PulseAudioOutput::checkRewrite(pa_stream* stream, int64_t from, int64_t margin, bool written)
{
    if (rewriteCheck_)
        return;
    checkedFrom_ = from;
    checkedMargin_ = margin;
    checkedWritten_ = written;
    rewriteCheck_ = pa_stream_update_timing_info(stream, &Callbacks::rewriteChecked, this);
}

// The read index that answers is at least where the sink had read to when the server took the
// rewrite (or the rewrite's start, when the server had the sink take it again). The margin was
// meant to keep the start that far ahead of the sink: by how much it fell short, or came close, is
// how late the server was.
void PulseAudioOutput::learnLateness(pa_stream* stream)
{
    const pa_timing_info* timing = pa_stream_get_timing_info(stream);
    if (!timing || timing->read_index_corrupt)
        return;
    const int64_t read = timing->read_index / static_cast<int64_t>(kFrameBytes);
    // A read index at or past the start tells that the server was late, but not by how much: it
    // may have had the sink go back to the start. Twice what it shows gets ahead of it in a press
    // or two however late the server is.
    const bool readInto = read >= checkedFrom_;
    const int64_t late = (checkedMargin_ - (checkedFrom_ - read)) * (readInto ? 2 : 1);
    const double now = steadySeconds();
    if (late >= lateness_ || now - latenessAt_ > kLatenessMemory) {
        lateness_ = late;
        latenessAt_ = now;
    }
    // The sink had taken the rewrite's start before the server had it: the server has the sink
    // take it again from the start as far as the sink's own buffer goes back, and drops what the
    // sink had already played. Only that is heard, as a cut.
    const int64_t played = read - static_cast<int64_t>(timing->sink_usec) * rate_ / 1000000;
    if (checkedWritten_ && played >= checkedFrom_)
        dropouts_.onGap(true);
}

void PulseAudioOutput::settleQueueLength(pa_stream* stream)
{
    if (queueSettled_ || !realtime_.answered())
        return;
    queueSettled_ = true;
    if (!queueWritable_ || realtime_.wait().granted())
        return;
    const pa_buffer_attr* current = pa_stream_get_buffer_attr(stream);
    if (!current)
        return;
    mostMargin_ = kMostMarginWithoutRealtime;
    leastRefillFrames_ = std::lround(kLeastRefillWithoutRealtime * rate_);
    pa_buffer_attr longer = *current;
    longer.tlength = bytesFor(kLatencyWithoutRealtime, rate_);
    if (pa_operation* asked
        = pa_stream_set_buffer_attr(stream, &longer, &Callbacks::queueLengthened, this))
        pa_operation_unref(asked);
}

bool PulseAudioOutput::fail(const std::string& reason)
{
    lastError_ = "PulseAudio: " + reason;
    close();
    return false;
}

bool PulseAudioOutput::waitUntilReady()
{
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (!PA_CONTEXT_IS_GOOD(state))
            return false;
        if (state == PA_CONTEXT_READY) {
            if (!stream_)
                return true;
            const pa_stream_state_t streamState = pa_stream_get_state(stream_);
            if (!PA_STREAM_IS_GOOD(streamState))
                return false;
            if (streamState == PA_STREAM_READY)
                return true;
        }
        pa_threaded_mainloop_wait(loop_);
    }
}

bool PulseAudioOutput::start()
{
    if (isRunning())
        return true;
    close(); // what is left of a connection whose server went away
    lastError_.clear();
    loop_ = pa_threaded_mainloop_new();
    if (!loop_)
        return fail("kein Hauptschleifen-Thread");
    if (pa_threaded_mainloop_start(loop_) < 0)
        return fail("der Hauptschleifen-Thread startet nicht");
    pa_threaded_mainloop_lock(loop_);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    writeOnEvent_ = api->defer_new(api, &Callbacks::writeOn, this);
    api->defer_enable(writeOnEvent_, 0);
    writingOn_ = false;
    // The library's thread renders the graph: it asks for real-time scheduling as its next step,
    // before anything is due; the start goes on without waiting for it.
    queueSettled_ = false;
    pa_threaded_mainloop_once_unlocked(loop_, &Callbacks::raisePriority, this);

    if (!connectContext())
        return false;
    askServerInfo();
    if (!connectStream())
        return false;
    playing_ = true;
    pa_threaded_mainloop_unlock(loop_);
    return true;
}

bool PulseAudioOutput::failLocked(const std::string& reason)
{
    pa_threaded_mainloop_unlock(loop_);
    return fail(reason);
}

std::string PulseAudioOutput::contextError() const
{
    const int code = pa_context_errno(context_);
    return pulseAudioErrorText(code) + libraryWords(pa_strerror(code));
}

bool PulseAudioOutput::connectContext()
{
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Velvora");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, "velvora");
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "music");
    context_
        = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Velvora", properties);
    pa_proplist_free(properties);
    if (!context_)
        return failLocked("keine Verbindung möglich");
    pa_context_set_state_callback(context_, &Callbacks::contextState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0
        || !waitUntilReady())
        return failLocked(contextError());
    return true;
}

void PulseAudioOutput::askServerInfo()
{
    queueWritable_ = false;
    if (pa_operation* asked = pa_context_get_server_info(context_, &Callbacks::serverInfo, this)) {
        while (pa_operation_get_state(asked) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(asked);
    }
}

bool PulseAudioOutput::connectStream()
{
    const int rate = rate_;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(rate), kChannels};
    stream_ = pa_stream_new(context_, "Velvora", &spec, nullptr);
    if (!stream_)
        return failLocked(contextError());
    pa_stream_set_state_callback(stream_, &Callbacks::streamState, this);
    pa_stream_set_write_callback(stream_, &Callbacks::write, this);
    pa_stream_set_underflow_callback(stream_, &Callbacks::underflow, this);
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = bytesFor(kTargetLatency, rate);
    // A queue that ran dry plays again as soon as a request's worth is back, not only once it
    // is as long as before.
    attributes.prebuf = bytesFor(kRequestInterval, rate);
    attributes.minreq = bytesFor(kRequestInterval, rate);
    attributes.fragsize = static_cast<uint32_t>(-1);
    renderedFrom_ = -1;
    unsent_ = 0;
    pieceFrames_ = kLongestQueueFrames;
    sentUntil_ = 0;
    rewriting_ = false;
    rewriteSeconds_ = 0.0;
    lateness_ = 0;
    latenessAt_ = 0.0;
    mostMargin_ = kMostMargin;
    leastRefillFrames_ = 0;
    // Early requests keep the sink's own latency at one request and the rest of the target in
    // our stream's queue: a sink that takes a large block at once would find a late queue short
    // and play a gap as long as its block.
    // Timing updates tell which frame the sink plays, for the position shown and for replacing
    // the queue.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_EARLY_REQUESTS | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_playback(stream_, nullptr, &attributes, flags, nullptr, nullptr) < 0
        || !waitUntilReady())
        return failLocked(contextError());
    return true;
}

void PulseAudioOutput::close()
{
    if (!loop_)
        return;
    // Held back, the graph may be gone; one that lives on keeps decoding a little further ahead.
    if (DecodePool* pool = isHeldBack() ? nullptr : graph_.decodePool())
        pool->setRenderedAhead(0.0);
    pa_threaded_mainloop_lock(loop_);
    if (rewriteCheck_) {
        pa_operation_cancel(rewriteCheck_);
        pa_operation_unref(rewriteCheck_);
        rewriteCheck_ = nullptr;
    }
    if (writeOnEvent_) {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
        api->defer_free(writeOnEvent_);
        writeOnEvent_ = nullptr;
    }
    if (stream_) {
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    playing_ = false;
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    lost_.store(false, std::memory_order_release);
}

void PulseAudioOutput::stop()
{
    close();
}

} // namespace velvora
