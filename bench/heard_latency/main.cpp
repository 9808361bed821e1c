// How long after a press the sound follows, and how far the shown position is from the heard one,
// through a real sound server, as a teacher meets it on every click.
//
// For each sound server (PulseAudio; PipeWire with the program's native PipeWire output) the
// benchmark starts the server with a null sink in a private runtime folder and records the sink's
// monitor through a pipe that a thread of ours reads in the pieces the recorder writes, stamping
// each on arrival (parec in 5 ms pieces on PulseAudio; pw-record on PipeWire, in cycles of the
// program's own length, so that the recorder does not shorten the cycle the program plays in).
// Every request below is stamped on the same clock just before it is made, at a random moment of
// the server's cycle (as a press comes), after the monitor has settled in silence or in sound.
//
// The reference first: a raw stream with a small queue, open all along, switched between a tone
// and silence (PulseAudio: 20 ms in all; PipeWire: a cycle as long as the program's). At each
// switch the stream notes when its server says the first sample after the switch will be played;
// the median difference between when the monitor's recorder delivered that sample and that time is
// the recorder's own delay, taken off every time heard that follows. So "heard" is when the sink
// plays a sample by the server's own clock (a real device adds its own delay to the program and the
// reference alike). PipeWire counts a null sink as playing a cycle from the start of the cycle in
// which the streams wrote it, although the sink takes it (and the monitor hands it out) a cycle
// later: counted from then, every PipeWire figure but the offset's spread and the seek's silence is
// one cycle longer. Printed as
//   reference <server>_start_heard_s, reference <server>_pause_heard_s
// (switch to tone to the first sound heard, switch to silence to the silence heard).
//
// Then the program's own objects, built as the composition root builds them: the audio graph with
// the output the program makes (GuardedOutput around the sound device, which takes PipeWire's own
// protocol where PipeWire runs and the PulseAudio protocol where only PulseAudio does), and a
// playback coordinator over a library database, with the tempo rule on (both tracks are known at
// 120 BPM, so they play at rate 1.0 until the target changes). Two tracks (TrackFiles.h):
// - a file track, a 60 s WAV: on the left a 440 Hz tone at 0.1 in the first half and at 0.4 in
//   the second; on the right a 2 ms click every 0.25 s, the first at 0.125 s;
// - a stem track as the library holds one: 240 s, its stems in the library database and on disk
//   as a separation leaves them (four 320 kbit/s MP3 files at 44.1 kHz of bare frames, without a
//   tag or an Info header, as the separation's encoder writes them, made here with the ffmpeg
//   command, in Stems/<track id>/htdemucs/ of the data folder), each stem a steady tone of its own
//   (drums 1500 Hz, bass 150 Hz, vocals 600 Hz, other 300 Hz, each at 0.125), so that every stem
//   sounds all along and each can be told apart.
// They are played, paused, resumed, sought and changed with the requests the views make. Per
// server, as medians over the repetitions unless said:
//   start_heard_file_s   play(track) of the file track to the first sound heard
//   start_heard_stem_s   play(track) of the stem track to the first sound heard: the database
//                        lookup of its stems and the opening of the four MP3 files on the worker
//                        are inside it (files in the page cache, as on a second play)
//   start_heard_stem_first_s
//                        the same for the first press after a fresh program start (FreshStart.h):
//                        the whole program (composition root and main window, offscreen) started
//                        as a process of its own on a new data folder holding the stem track, the
//                        track played as a double click on its row plays it, one second after the
//                        program's log says its sound device plays (--fresh-starts N programs,
//                        default 5; the stem files are in the page cache, which a benchmark cannot
//                        empty)
//   pause_heard_s        togglePlayPause() while playing to the silence heard
//   resume_heard_s       togglePlayPause() while paused to the first sound heard
//   seek_heard_s         seek() from the first half to three quarters, to the louder second half
//                        heard
//   gain_heard_s         the file engine's crossfade gain stepped 1.0 -> 0.3 and back (both
//                        pooled) to the level change heard: where the 440 Hz tone's level (a 20 ms
//                        Hann window) crosses half way between the level before and after
//   tempo_heard_s        setTargetBPM() (what the tempo stepper calls) 120 -> 134 (rate 1.0 ->
//                        1.117) and back (both pooled) to the change heard: the clicks heard in
//                        the second before the request lie on a line at the old spacing, those
//                        heard from 1 s to 3 s after it on one at the new spacing; the change is
//                        where the two lines meet (where the heard position turned from one rate
//                        to the other). The lines meet at a shallow angle: a shift of the heard
//                        clicks at the new rate moves the point by nine times the shift, so every
//                        click from a second before to 3 s after must lie within 3 ms of the two
//                        lines, else the change is counted as not placed (shown apart, and a
//                        failure); the worst distance is printed (about 1 ms, so the point is good
//                        to about 0.01 s)
//   pause_after_gain_heard_s
//                        togglePlayPause() during a volume crossfade into a queued track (the
//                        coordinator, pausing, undoes the fades: gain commands to the engines,
//                        then the pause) to the silence heard
//   stem_level_heard_s   setDrumsEnabled(false) and (true) (the stem switch, both pooled) to the
//                        change of the drums' 1500 Hz tone heard, found as for the gain; each
//                        level change (these and the gain's) is asked only once the last 0.3 s
//                        heard held no silence and a steady level, so that the level before it is
//                        known (--verbose shows a longer wait)
//   stem_seek_silence_s  the WORST over all seeks of the stem track (forward from the first half
//                        to 55-85 %, backward to 10-40 %, at rate 1.0, 1.117 and 0.9, each in every
//                        repetition) of the longest silence heard from the seek's press to 1 s
//                        after it: every stem sounds all along, so any silence is a hole. The
//                        reference stream plays beside them on the right channel alone (open
//                        through every measurement, sounding only for these seeks, the track
//                        changes and the queue's ends): a silence of the left that the right
//                        shares for half its length or more is the server's own lost cycle,
//                        counted apart and printed as
//                        reference <server>_stem_seek_server_silence_s (the longest)
//   track_change_silence_s
//                        the WORST over all track changes (play(track) while another plays: file
//                        to file, file to stems, stems to stems, stems to file, in every
//                        repetition) of the longest silence heard from the press to 1.5 s after
//                        it; the reference sounds beside them as beside the stem seeks, and the
//                        server's own lost cycles are counted apart, printed as
//                        reference <server>_track_change_server_silence_s
//   queue_follow_silence_s
//                        the WORST over the queue's natural ends (one track queued after another
//                        and played when it ends, without a transition: file to file, file to
//                        stems, stems to stems, stems to file, in every repetition) of the longest
//                        silence heard from 0.5 s after the first is sought to 2 s before its end
//                        until the second has played a second; beside the reference, as the track
//                        changes, the server's own printed as
//                        reference <server>_queue_follow_server_silence_s
//   resume_skip_frames   frames of the file track skipped past where the pause stopped, at the
//                        resume after pause_heard_s (resumeSkipFrames in HeardChanges.h: where
//                        the fade-out's and the fade-in's gain lines reach zero, placed in the
//                        track by the clicks and the tone), rounded to a frame; negative: played
//                        again
//   playhead_offset_s    the position the player view shows (the playhead's published positions,
//                        interpolated to the moment a click is heard) minus the click's own time in
//                        the track; over every click heard from 0.5 s after a start to the pause,
//                        also printed as a spread
//   loop_seek_heard_s, loop_seek_silence_s
//                        the WORST over seeks into a 1 s loop 8 s behind the position, 0.85 s into
//                        it, every other one from inside a 1 s loop where the voice plays
//                        (entered in turn at its start and, as a seek into a loop enters it,
//                        0.85 s into it) (LoopSeek.h; --loop-seeks N on a file voice and N on a
//                        stem voice) of the time from the press to the loop's tone heard, and of
//                        the longest silence heard from the press to 1 s after it (past the loop's
//                        first wrap)
// each as "ratio <server>_<name> = seconds" and as a plain line beside its goal: start <= 0.15 s
// (file) and <= 0.25 s (stems); pause, resume, seek, gain, pause after gain and stem level
// <= 0.08 s; tempo <= 0.15 s; loop seek heard <= 0.15 s,
// its silence <= 0.01 s; stem seek silence <= 0.01 s; track change silence <= 0.005 s;
// queue follow silence <= 0.005 s; resume skip 0 frames; |playhead offset| <= 0.03 s. The exit
// status is 1 when a figure misses its goal, a tempo change could not be placed or a server could
// not be measured; a server that is not installed is skipped, and said so.
//
// With PipeWire, also (SmallCycle.h): small_cycle_gaps, the silences of 5 ms or more in 30 s of a
// steady tone played by the graph through the PipeWire output while another client holds the
// server at a 256-frame cycle, goal 0, beside pw-play's in the same conditions as the reference.
//
// Options: --server pulseaudio|pipewire|both (default both), --runs N (repetitions, default 10),
// --request-delay-ms N (waits that long between stamping a request and making it, the event loop
// running meanwhile: every figure but the playhead offset and the seek's silence (a length, not a
// time from the press) must grow by as much, a check of the benchmark itself),
// --reference-latency-ms N (the PulseAudio reference's queue, default 20), --recorder-latency-ms N
// (parec's pieces, default 5), --fresh-starts N (see start_heard_stem_first_s; 0 leaves it out),
// --loop-seeks N (seeks per voice for loop_seek_*, default 20; 0 leaves them out),
// --pipewire-quantum N (the cycle the PipeWire recorder and reference ask for, default the
// program's own), --verbose (every repetition's figures on standard error), --load (the machine
// loaded beside each server's measurement as a busy teacher's laptop is: two busy loops of
// stress-ng per core and a compile of this project with two jobs per core; the one-minute load
// average is printed with the figures as <server>_load_average).
//
// Also, per server, change_heard_s: play(track) while another plays, from the file track to the
// stem track and back (the changes of track_change_silence_s), to the new track heard: the drums'
// 1500 Hz tone, or the file's 440 Hz tone, up to half its level; goal <= 0.25 s.
#include "heard_latency/FreshStart.h"
#include "heard_latency/HeardChanges.h"
#include "heard_latency/LoopSeek.h"
#include "heard_latency/ReferenceStream.h"
#include "heard_latency/Session.h"
#include "heard_latency/SmallCycle.h"
#include "heard_latency/StampedMonitor.h"
#include "heard_latency/TrackFiles.h"
#include "platform/audio/AudioOutput.h"
#include "support/MachineLoad.h"
#include "support/Median.h"
#include "support/PrivateSoundServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace velvora;
using namespace velvora::bench;

namespace {

constexpr int kRate = MonitorRecording::kRate;
constexpr float kLoudThreshold = 0.25f;
constexpr double kSeekFraction = 0.75;
constexpr double kPlaySeconds = 2.5; // heard after a start before the pause
constexpr double kSettleSeconds = 0.5; // clicks heard this soon after a start are left out
constexpr double kSilenceSeconds = 0.05; // a pause is heard once the silence lasts this long
constexpr double kChangedBPM = 134.0; // a rate of 1.117 for a track at 120 BPM
constexpr double kSlowerBPM = 108.0; // a rate of 0.9 for a track at 120 BPM
constexpr double kGainStep = 0.3;
constexpr double kCrossfadeFrom = 0.9; // of the file track: 6 s before its end, inside the lead
constexpr double kSeekWatchSeconds = 1.0; // a seek's silence is looked for this long
constexpr double kTempoBefore = 1.0; // seconds of clicks before a tempo request
constexpr double kTempoSettled = 1.0; // ... and from when after it they are at the new rate
constexpr double kTempoAfter = 3.0; // ... until when
constexpr double kTempoTolerance = 0.003;
constexpr double kSteadySeconds = 0.3; // heard steadily before a level change is asked
constexpr double kChangeWatchSeconds = 1.5; // a track change's silence is looked for this long
constexpr double kHeardBeforeChange = 1.0; // a track plays this long before another replaces it
constexpr double kQueueEndSeconds = 2.0; // a track sought this long before its end for the queue
constexpr double kQueueSettle = 0.5; // ... and its silences looked for from this long after that
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Track makeTrack(const QString& title, const QString& path, double seconds, double bpm)
{
    Track track;
    track.id = QUuid::createUuid();
    track.fileHash = title;
    track.title = title;
    track.duration = seconds;
    track.bpm = bpm;
    track.status = Track::ProcessingStatus::ready;
    track.createdAt = QDateTime::currentDateTimeUtc();
    track.sourcePath = Location::fromLocalFile(path);
    return track;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return kNaN;
    std::sort(values.begin(), values.end());
    const auto at
        = static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
    return values[at];
}

struct Shown {
    double at; // steady seconds
    double position;
};

// The published position at `t`, interpolated between the publications either side; none when
// they are further apart than a few ticks.
std::optional<double> shownAt(const std::vector<Shown>& shown, double t)
{
    const auto after = std::upper_bound(
        shown.begin(), shown.end(), t, [](double v, const Shown& s) { return v < s.at; });
    if (after == shown.begin() || after == shown.end())
        return std::nullopt;
    const Shown& before = *std::prev(after);
    if (after->at - before.at > 2.5 * PlaybackCoordinator::tickInterval)
        return std::nullopt;
    return before.position
        + (after->position - before.position) * (t - before.at) / (after->at - before.at);
}

struct Figures {
    std::vector<double> startFile, startStem, pause, resume, seek, offsets;
    std::vector<double> gain, tempo, pauseAfterGain, stemLevel;
    std::vector<double> startStemFirst, resumeSkip;
    SilenceTally stemSeekSilence, trackChangeSilence, queueFollowSilence;
    std::vector<double> referenceStart, referencePause, recorderDelays, changeHeard;
    int failures = 0;
    int clicksOutOfStep = 0;
    int tempoUnclear = 0;
    double tempoWorstResidual = 0.0;
    std::string device;
    std::string recorder;
    std::string reference;
};

void note(const Options& options, const char* what, double seconds)
{
    if (options.verbose)
        std::fprintf(stderr, "  %s %.3f s\n", what, seconds);
}

// The reference stream switched on and off; sets the recording's recorder delay from the
// server's own play times.
void measureReference(
    Session& session, const QString& kind, const Options& options, Figures& figures)
{
    auto reference = kind == QStringLiteral("pulseaudio")
        ? ReferenceStream::pulseAudio(options.referenceLatency)
        : ReferenceStream::pipeWire(options.pipeWireQuantum);
    figures.reference = reference->describe();
    if (!reference->start()) {
        std::printf("%s: reference not measured: %s; times are not corrected for the recorder\n",
            qPrintable(kind), reference->error().c_str());
        return;
    }
    session.waitHeard(0.3);
    MonitorRecording& recording = session.recording();
    struct Switch {
        Session::Request request;
        std::optional<int64_t> frame;
    };
    std::vector<Switch> switches;
    for (int run = 0; run < options.runs; ++run) {
        if (!session.waitForSilence(0.2)) {
            ++figures.failures;
            continue;
        }
        const auto on = session.request([&] { reference->setSounding(true); });
        SoundWatch sound(on.frame, MonitorRecording::kSilence);
        switches.push_back({on, session.waitFor(sound, kWaitLimit)});
        session.waitHeard(0.2);
        const auto off = session.request([&] { reference->setSounding(false); });
        SilenceWatch silence(off.frame, kSilenceSeconds);
        switches.push_back({off, session.waitFor(silence, kWaitLimit)});
    }
    session.waitHeard(0.1);
    const std::vector<ReferenceStream::Change> changes = reference->changes();
    reference.reset();
    // Each request made one change, in order, alternately on and off.
    for (std::size_t i = 0; i < switches.size() && i < changes.size(); ++i) {
        if (switches[i].frame && std::isfinite(changes[i].playsAt)
            && changes[i].sounding == (i % 2 == 0))
            figures.recorderDelays.push_back(
                recording.arrivalOf(static_cast<double>(*switches[i].frame)) - changes[i].playsAt);
    }
    if (!figures.recorderDelays.empty())
        recording.setRecorderDelay(median(figures.recorderDelays));
    for (std::size_t i = 0; i < switches.size(); ++i) {
        if (!switches[i].frame) {
            ++figures.failures;
            continue;
        }
        const double heard
            = session.heardAfter(static_cast<double>(*switches[i].frame), switches[i].request);
        (i % 2 == 0 ? figures.referenceStart : figures.referencePause).push_back(heard);
        note(options, i % 2 == 0 ? "reference start" : "reference pause", heard);
    }
}

// The clicks heard from `first` (the first sound of a start from the track's beginning) until
// `until`: for each, the shown position at the moment it was heard minus its time in the track.
void collectOffsets(const MonitorRecording& recording, int64_t first, double until,
    const std::vector<Shown>& shown, Figures& figures)
{
    using namespace fileTrack;
    const double firstHeard = recording.heardAt(static_cast<double>(first));
    for (const double centre : clickCentres(recording, first, recording.frames())) {
        const double heard = recording.heardAt(centre);
        if (heard >= until)
            break;
        // Heard from the track's start without a break, the click is the k-th.
        const double sinceStart = heard - firstHeard;
        const long k = std::lround((sinceStart - kFirstClick) / kClickPeriod);
        const double clickTime = kFirstClick + static_cast<double>(k) * kClickPeriod;
        if (std::abs(sinceStart - clickTime) > 0.02) {
            ++figures.clicksOutOfStep;
            continue;
        }
        if (sinceStart < kSettleSeconds)
            continue;
        if (const std::optional<double> position = shownAt(shown, heard))
            figures.offsets.push_back(*position - clickTime);
    }
}

// Until the last kSteadySeconds heard hold no silence and the tone's level in them stays within
// 10 % (a sound that broke off after a seek, say, would make the level before a change wrong);
// false when that does not come.
bool waitSteady(Session& session, double hertz, bool leftOnly, const Options& options)
{
    const MonitorRecording& recording = session.recording();
    const auto steady = [&] {
        const int64_t end = recording.frames();
        const int64_t from = end - std::lround(kSteadySeconds * kRate);
        if (from < 0 || longestSilence(recording, from, end) > 0.001)
            return false;
        double low = std::numeric_limits<double>::max(), high = 0;
        for (int64_t centre = from + kToneWindow / 2; centre + kToneWindow / 2 <= end;
             centre += kToneWindow) {
            const double level = toneLevel(recording, centre, hertz, leftOnly);
            low = std::min(low, level);
            high = std::max(high, level);
        }
        return high - low <= 0.1 * high + 0.005;
    };
    const double since = steadySeconds();
    const bool found = session.waitUntil(steady, kWaitLimit);
    if (options.verbose && steadySeconds() - since > 0.1)
        std::fprintf(stderr, "  %s after %.3f s\n", found ? "steady" : "never steady",
            steadySeconds() - since);
    return found;
}

// A request that changes the level of a tone, measured from the level heard just before it to
// `factor` times that (or to `target` when given): the time to the change heard, none when it did
// not come.
std::optional<double> measureToneChange(Session& session, const std::function<void()>& make,
    double hertz, bool leftOnly, double factor, std::optional<double> target = std::nullopt)
{
    const auto request = session.request(make);
    const double before
        = toneLevel(session.recording(), request.frame - kToneWindow / 2, hertz, leftOnly);
    const double after = target ? *target : before * factor;
    ToneWatch watch(request.frame, hertz, (before + after) / 2, after > before, leftOnly);
    const std::optional<double> frame = session.waitFor(watch, kWaitLimit);
    if (!frame)
        return std::nullopt;
    return session.heardAfter(*frame, request);
}

// setTargetBPM(bpm) while the file track plays: the time to the change of its click spacing
// heard; none when the change could not be placed (counted apart) or a wait failed.
std::optional<double> measureTempoChange(Session& session, PlaybackCoordinator& coordinator,
    double bpm, const Options& options, Figures& figures)
{
    MonitorRecording& recording = session.recording();
    session.waitHeard(kTempoBefore + 0.1);
    const double rateBefore = static_cast<double>(coordinator.playbackSpeed());
    const auto request = session.request([&] { coordinator.setTargetBPM(bpm); });
    const double rateAfter = static_cast<double>(coordinator.playbackSpeed());
    if (!session.waitForFrame(request.frame + std::lround((kTempoAfter + 0.1) * kRate)))
        return std::nullopt;
    std::vector<double> heard;
    for (const double centre :
        clickCentres(recording, request.frame - std::lround(kTempoBefore * kRate),
            request.frame + std::lround(kTempoAfter * kRate)))
        heard.push_back(recording.heardAt(centre));
    const TempoTurn turn = tempoTurn(heard, fileTrack::kClickPeriod, rateBefore, rateAfter,
        request.at, request.at + kTempoSettled, kTempoTolerance);
    figures.tempoWorstResidual = std::max(figures.tempoWorstResidual, turn.worstResidual);
    if (!turn.heard) {
        ++figures.tempoUnclear;
        if (options.verbose)
            std::fprintf(stderr, "  tempo %.3f -> %.3f: clicks off the lines by %.1f ms\n",
                rateBefore, rateAfter, 1000 * turn.worstResidual);
        return std::nullopt;
    }
    return *turn.heard - request.at;
}

// What went wrong in the program's own sound around a request: voices that ran dry, gaps the
// output counted.
struct Troubles {
    int64_t underruns = 0;
    int64_t dropouts = 0;
};
Troubles troubles(const Player& player)
{
    return {player.graph.underruns(), player.device ? player.device->dropouts() : 0};
}

// For --verbose: the longest of the program's own silences after a request, where it began
// (heard after the request) when it lasted a millisecond or more, the longest the reference
// beside shared, and what the program counted meanwhile.
std::string describeSilences(const Session& session, const Session::Request& request,
    const LeftSilences& silences, const Troubles& before, const Troubles& after)
{
    char from[64] = "";
    if (silences.own >= 0.001)
        std::snprintf(from, sizeof from, " from %.3f s after the request",
            session.heardAfter(static_cast<double>(silences.ownFrom), request));
    char text[200];
    std::snprintf(text, sizeof text,
        "silence %.4f s%s, the reference's too %.4f s (underruns +%lld, dropouts +%lld)",
        silences.own, from, silences.shared,
        static_cast<long long>(after.underruns - before.underruns),
        static_cast<long long>(after.dropouts - before.dropouts));
    return text;
}

// One repetition of the file track: started, played, paused, resumed, its tempo changed and back,
// sought, its gain stepped down and up, then paused during a volume crossfade into `next`. False
// when a condition did not come in time.
bool measureFileRun(Session& session, Player& player, const Track& file, const Track& next,
    const Options& options, Figures& figures)
{
    PlaybackCoordinator& coordinator = *player.coordinator;
    MonitorRecording& recording = session.recording();
    std::vector<Shown> shown;
    struct Watching {
        QMetaObject::Connection connection;
        ~Watching() { QObject::disconnect(connection); }
    } watching{QObject::connect(
        &coordinator.playhead(), &Playhead::positionChanged, [&shown](double seconds) {
            shown.push_back({steadySeconds(), seconds});
        })};
    const auto fail = [&] {
        coordinator.setQueue({});
        coordinator.setTargetBPM(fileTrack::kBPM);
        coordinator.stop();
        session.waitForSilence(0.2);
        return false;
    };
    if (!session.waitForSilence(0.2))
        return fail();

    const auto start = session.request([&] { coordinator.play(file); });
    SoundWatch firstSound(start.frame, MonitorRecording::kSilence);
    const std::optional<int64_t> first = session.waitFor(firstSound, kWaitLimit);
    if (!first)
        return fail();
    figures.startFile.push_back(session.heardAfter(static_cast<double>(*first), start));
    note(options, "start file", figures.startFile.back());
    session.waitForFrame(*first + std::lround(kPlaySeconds * kRate));

    const auto pause = session.request([&] { coordinator.togglePlayPause(); });
    SilenceWatch silence(pause.frame, kSilenceSeconds);
    const std::optional<int64_t> silent = session.waitFor(silence, kWaitLimit);
    if (!silent)
        return fail();
    figures.pause.push_back(session.heardAfter(static_cast<double>(*silent), pause));
    note(options, "pause", figures.pause.back());
    collectOffsets(recording, *first, pause.at, shown, figures);

    if (!session.waitForSilence(0.2))
        return fail();
    const auto resume = session.request([&] { coordinator.togglePlayPause(); });
    SoundWatch again(resume.frame, MonitorRecording::kSilence);
    const std::optional<int64_t> resumed = session.waitFor(again, kWaitLimit);
    if (!resumed)
        return fail();
    figures.resume.push_back(session.heardAfter(static_cast<double>(*resumed), resume));
    note(options, "resume", figures.resume.back());

    // Faster and back, each measured from clicks heard at the rate before it.
    for (const double bpm : {kChangedBPM, fileTrack::kBPM}) {
        const std::optional<double> tempo
            = measureTempoChange(session, coordinator, bpm, options, figures);
        if (tempo) {
            figures.tempo.push_back(*tempo);
            note(options, "tempo", *tempo);
        }
    }
    // By now more than a second after the resume has arrived, heard at rate 1.0.
    if (const std::optional<double> skipped = resumeSkipFrames(recording, pause.frame, resume.frame,
            fileTrack::kToneHertz, fileTrack::kFirstClick, fileTrack::kClickPeriod)) {
        figures.resumeSkip.push_back(*skipped);
        if (options.verbose)
            std::fprintf(stderr, "  resume skipped %.1f frames\n", *skipped);
    } else {
        std::printf("  the resume's skip could not be placed\n");
    }
    if (coordinator.playbackSpeed() != 1.0f)
        return fail();

    const auto seek = session.request([&] { coordinator.seek(kSeekFraction); });
    SoundWatch loud(seek.frame, kLoudThreshold, true);
    const std::optional<int64_t> moved = session.waitFor(loud, kWaitLimit);
    if (!moved)
        return fail();
    figures.seek.push_back(session.heardAfter(static_cast<double>(*moved), seek));
    note(options, "seek", figures.seek.back());
    session.waitHeard(0.2);

    for (const double factor : {kGainStep, 1.0 / kGainStep}) {
        const float gain = factor < 1 ? static_cast<float>(kGainStep) : 1.0f;
        if (!waitSteady(session, fileTrack::kToneHertz, true, options))
            return fail();
        const std::optional<double> heard = measureToneChange(
            session, [&] { coordinator.singleEngine().setCrossfadeGain(gain); },
            fileTrack::kToneHertz, true, factor);
        if (!heard)
            return fail();
        figures.gain.push_back(*heard);
        note(options, "gain", *heard);
        session.waitHeard(0.2);
    }

    // A volume crossfade starts at the next tick, the track being inside the lead before its end.
    coordinator.setQueue({next});
    coordinator.seek(kCrossfadeFrom);
    if (!session.waitUntil([&] { return coordinator.volumeCrossfading(); }, kWaitLimit))
        return fail();
    session.waitHeard(1.0);
    const auto crossPause = session.request([&] { coordinator.togglePlayPause(); });
    SilenceWatch crossSilence(crossPause.frame, kSilenceSeconds);
    const std::optional<int64_t> crossSilent = session.waitFor(crossSilence, kWaitLimit);
    if (!crossSilent)
        return fail();
    figures.pauseAfterGain.push_back(
        session.heardAfter(static_cast<double>(*crossSilent), crossPause));
    note(options, "pause after gain", figures.pauseAfterGain.back());
    coordinator.setQueue({});
    coordinator.stop();
    return session.waitForSilence(0.2);
}

// One repetition of the stem track: started, its drums switched off and on, then sought forward
// and back at rate 1.0 and at the changed tempo. False when a condition did not come in time.
bool measureStemRun(Session& session, Player& player, const Track& stems, ReferenceStream* beside,
    const Options& options, Figures& figures)
{
    PlaybackCoordinator& coordinator = *player.coordinator;
    MonitorRecording& recording = session.recording();
    const auto fail = [&] {
        if (beside)
            beside->setSounding(false);
        coordinator.setTargetBPM(stemTrack::kBPM);
        coordinator.setDrumsEnabled(true);
        coordinator.stop();
        session.waitForSilence(0.2);
        return false;
    };
    if (!session.waitForSilence(0.2))
        return fail();

    const auto start = session.request([&] { coordinator.play(stems); });
    SoundWatch sound(start.frame, MonitorRecording::kSilence);
    const std::optional<int64_t> first = session.waitFor(sound, kWaitLimit);
    if (!first || !coordinator.usingStems()) {
        if (first)
            std::printf("  the stem track did not play as stems\n");
        return fail();
    }
    figures.startStem.push_back(session.heardAfter(static_cast<double>(*first), start));
    note(options, "start stems", figures.startStem.back());
    session.waitHeard(0.5);

    if (!waitSteady(session, stemTrack::kDrumsHertz, false, options))
        return fail();
    const double drums
        = toneLevel(recording, recording.frames() - kToneWindow / 2, stemTrack::kDrumsHertz, false);
    for (const bool enabled : {false, true}) {
        if (!waitSteady(session, stemTrack::kDrumsHertz, false, options))
            return fail();
        const std::optional<double> heard = measureToneChange(
            session, [&] { coordinator.setDrumsEnabled(enabled); }, stemTrack::kDrumsHertz, false,
            0.0, enabled ? std::optional<double>(drums) : std::nullopt);
        if (!heard)
            return fail();
        figures.stemLevel.push_back(*heard);
        note(options, "stem level", *heard);
        session.waitHeard(0.3);
    }

    std::uniform_real_distribution<double> ahead(0.55, 0.85);
    std::uniform_real_distribution<double> behind(0.1, 0.4);
    if (beside) {
        beside->setSounding(true);
        session.waitHeard(0.2);
    }
    for (const double bpm : {stemTrack::kBPM, kChangedBPM, kSlowerBPM}) {
        if (bpm != stemTrack::kBPM) {
            coordinator.setTargetBPM(bpm);
            session.waitHeard(0.5);
        }
        for (const double fraction : {ahead(session.random()), behind(session.random())}) {
            const Troubles before = troubles(player);
            const auto seek = session.request([&] { coordinator.seek(fraction); });
            const int64_t end = seek.frame + std::lround(kSeekWatchSeconds * kRate);
            if (!session.waitForFrame(end))
                return fail();
            const LeftSilences silences
                = figures.stemSeekSilence.note(recording, seek.frame, end, beside != nullptr);
            if (options.verbose)
                std::fprintf(stderr, "  stem seek: %s\n",
                    describeSilences(session, seek, silences, before, troubles(player)).c_str());
        }
    }
    if (beside)
        beside->setSounding(false);
    coordinator.setTargetBPM(stemTrack::kBPM);
    coordinator.stop();
    return session.waitForSilence(0.2);
}

// From a press that changes between the file track and a stem track, the new track heard: its own
// tone (the drums', or the file's) up to half its level. None for a change that cannot be told
// by ear (between tracks of the same kind) or was not heard.
std::optional<double> changeHeard(
    Session& session, const Session::Request& change, const Track& from, const Track& to)
{
    const bool toStems = to.title.contains(QStringLiteral("stems"));
    if (from.title.contains(QStringLiteral("stems")) == toStems)
        return std::nullopt;
    const double hertz = toStems ? stemTrack::kDrumsHertz : fileTrack::kToneHertz;
    const double level = toStems ? stemTrack::kStemLevel : fileTrack::kQuietLevel;
    ToneWatch watch(change.frame, hertz, level / 2, true, !toStems);
    const std::optional<double> frame = watch.find(session.recording());
    if (!frame)
        return std::nullopt;
    return session.heardAfter(*frame, change);
}

// One repetition of track changes: each track of `order` after the first replaces the one playing
// (play(track), as the views ask), that one heard for kHeardBeforeChange; the longest silence
// heard from each press to kChangeWatchSeconds after it. The old track sounds until it fades and
// every track sounds all along, so any silence there is a hole between the two; the reference
// `beside` (when there is one) sounds on the right from the first track's start to the last
// change's end, and tells the server's lost cycles apart. False when a condition did not come in
// time.
bool measureTrackChanges(Session& session, Player& player, const std::vector<Track>& order,
    ReferenceStream* beside, const Options& options, Figures& figures)
{
    PlaybackCoordinator& coordinator = *player.coordinator;
    const auto sounding = [&](bool on) {
        if (beside)
            beside->setSounding(on);
    };
    const auto fail = [&] {
        sounding(false);
        coordinator.stop();
        session.waitForSilence(0.2);
        return false;
    };
    if (!session.waitForSilence(0.2))
        return fail();
    const auto start = session.request([&] { coordinator.play(order.front()); });
    SoundWatch sound(start.frame, MonitorRecording::kSilence);
    if (!session.waitFor(sound, kWaitLimit))
        return fail();
    sounding(true);
    for (std::size_t i = 1; i < order.size(); ++i) {
        session.waitHeard(kHeardBeforeChange);
        const Troubles before = troubles(player);
        const auto change = session.request([&] { coordinator.play(order[i]); });
        const int64_t end = change.frame + std::lround(kChangeWatchSeconds * kRate);
        if (!session.waitForFrame(end))
            return fail();
        const LeftSilences silences = figures.trackChangeSilence.note(
            session.recording(), change.frame, end, beside != nullptr);
        if (const std::optional<double> heard
            = changeHeard(session, change, order[i - 1], order[i])) {
            figures.changeHeard.push_back(*heard);
            note(options, "change heard", *heard);
        }
        if (options.verbose)
            std::fprintf(stderr, "  track change %s -> %s: %s\n", qPrintable(order[i - 1].title),
                qPrintable(order[i].title),
                describeSilences(session, change, silences, before, troubles(player)).c_str());
    }
    sounding(false);
    coordinator.stop();
    return session.waitForSilence(0.2);
}

// One repetition of the queue's natural ends: for each pair, the first track plays its last
// kQueueEndSeconds (sought there) with the second queued and no transition in the profile (one
// after the other); the longest silence heard from kQueueSettle after the seek until the second
// has played a second, the reference `beside` (when there is one) sounding on the right
// meanwhile, as for measureTrackChanges. False when a condition did not come in time.
bool measureQueueFollows(Session& session, Player& player,
    const std::vector<std::pair<Track, Track>>& pairs, ReferenceStream* beside,
    const Options& options, Figures& figures)
{
    PlaybackCoordinator& coordinator = *player.coordinator;
    const auto sounding = [&](bool on) {
        if (beside)
            beside->setSounding(on);
    };
    const CrossfadeProfile before = coordinator.profile();
    CrossfadeProfile sequential = before;
    sequential.enabled = false;
    sequential.volumeEnabled = false;
    coordinator.setProfile(sequential);
    const auto finish = [&](bool measured) {
        sounding(false);
        coordinator.setQueue({});
        coordinator.stop();
        coordinator.setProfile(before);
        return session.waitForSilence(0.2) && measured;
    };
    for (const auto& [first, second] : pairs) {
        if (!session.waitForSilence(0.2))
            return finish(false);
        const auto start = session.request([&] { coordinator.play(first); });
        SoundWatch sound(start.frame, MonitorRecording::kSilence);
        if (!session.waitFor(sound, kWaitLimit))
            return finish(false);
        sounding(true);
        session.waitHeard(0.5);
        coordinator.setQueue({second});
        const Troubles troublesBefore = troubles(player);
        const auto seek = session.request(
            [&] { coordinator.seek((first.duration - kQueueEndSeconds) / first.duration); });
        const int64_t from = seek.frame + std::lround(kQueueSettle * kRate);
        const int64_t end = seek.frame + std::lround((kQueueEndSeconds + 1.0) * kRate);
        if (!session.waitForFrame(end))
            return finish(false);
        const LeftSilences silences
            = figures.queueFollowSilence.note(session.recording(), from, end, beside != nullptr);
        if (options.verbose)
            std::fprintf(stderr, "  queue %s -> %s: %s%s\n", qPrintable(first.title),
                qPrintable(second.title),
                describeSilences(session, seek, silences, troublesBefore, troubles(player)).c_str(),
                coordinator.currentTitle() == second.title ? "" : " (the second did not play)");
        if (coordinator.currentTitle() != second.title)
            return finish(false);
        sounding(false);
        coordinator.stop();
    }
    return finish(true);
}

bool measureProgram(Session& session, const QString& kind, const QString& folder,
    const QString& stemCache, const Options& options, Figures& figures)
{
    Player player;
    if (!session.waitUntil([&] { return player.deviceRuns; }, kWaitLimit)) {
        std::printf(
            "%s: not measured: no sound device (%s)\n", qPrintable(kind), player.fallback.c_str());
        return false;
    }
    figures.device = player.device->name();

    const QString filePath = folder + QStringLiteral("/clicks.wav");
    writeFileTrack(filePath);
    const Track file
        = makeTrack(QStringLiteral("file"), filePath, fileTrack::kSeconds, fileTrack::kBPM);
    const Track next
        = makeTrack(QStringLiteral("next"), filePath, fileTrack::kSeconds, fileTrack::kBPM);
    const Track stemTrack = player.repository.save(makeTrack(
        QStringLiteral("stems"), stemTrackSong(stemCache), stemTrack::kSeconds, stemTrack::kBPM));
    const std::optional<Stems> stems = placeStems(stemCache, stemTrack.id);
    if (!stems) {
        std::printf("%s: not measured: the stems could not be stored\n", qPrintable(kind));
        return false;
    }
    player.repository.saveStems(*stems);
    // A second stem track, for a change from stems to stems.
    const Track otherStems = player.repository.save(makeTrack(QStringLiteral("other stems"),
        stemTrackSong(stemCache), stemTrack::kSeconds, stemTrack::kBPM));
    const std::optional<Stems> moreStems = placeStems(stemCache, otherStems.id);
    if (!moreStems) {
        std::printf("%s: not measured: the stems could not be stored\n", qPrintable(kind));
        return false;
    }
    player.repository.saveStems(*moreStems);
    const std::vector<Track> changes{file, next, stemTrack, otherStems, file};
    // The tempo rule on: a track at 120 BPM makes 120 the target, at rate 1.0.
    player.coordinator->setTargetBPMEnabled(true);
    // Open all along (silent but for the stem seeks, the track changes and the queue's ends), so
    // that its start does not change the server's graph at a measurement.
    std::unique_ptr<ReferenceStream> beside = kind == QStringLiteral("pulseaudio")
        ? ReferenceStream::pulseAudio(options.referenceLatency)
        : ReferenceStream::pipeWire(options.pipeWireQuantum);
    beside->setRightOnly(true);
    if (!beside->start()) {
        std::printf("%s: no reference beside the stem seeks, track changes and queue ends (%s): "
                    "their silences are not told apart\n",
            qPrintable(kind), beside->error().c_str());
        beside.reset();
    }

    const auto repetition = [&](const Options& asked, Figures& into) {
        const bool fileMeasured = measureFileRun(session, player, file, next, asked, into);
        const bool stemsMeasured
            = measureStemRun(session, player, stemTrack, beside.get(), asked, into);
        const bool queueMeasured = measureQueueFollows(session, player,
            {{file, next}, {next, stemTrack}, {stemTrack, otherStems}, {otherStems, file}},
            beside.get(), asked, into);
        return measureTrackChanges(session, player, changes, beside.get(), asked, into)
            && fileMeasured && stemsMeasured && queueMeasured;
    };
    // Once unmeasured, so that the first measured start finds the files in the cache.
    Figures warmUp;
    repetition(Options{}, warmUp);
    for (int run = 0; run < options.runs; ++run) {
        if (options.verbose) {
            const Troubles sofar = troubles(player);
            std::fprintf(stderr, "%s run %d (at %.1f s: underruns %lld, dropouts %lld so far)\n",
                qPrintable(kind), run + 1, steadySeconds(), static_cast<long long>(sofar.underruns),
                static_cast<long long>(sofar.dropouts));
        }
        if (!repetition(options, figures)) {
            ++figures.failures;
            std::printf("  run %d: a condition did not come within %.0f s\n", run + 1, kWaitLimit);
        }
    }
    player.coordinator->stop();
    session.waitForSilence(0.2);
    return true;
}

// Prints one figure beside its goal: the median of the values, or their worst when `worst`; true
// when it is in goal.
bool report(const QString& kind, const char* name, const std::vector<double>& values, double goal,
    bool absolute = false, bool worst = false)
{
    if (values.empty()) {
        std::printf("%s %s: not measured\n", qPrintable(kind), name);
        return false;
    }
    const double low = *std::min_element(values.begin(), values.end());
    const double high = *std::max_element(values.begin(), values.end());
    const double value = worst ? high : median(values);
    const bool inGoal = (absolute ? std::abs(value) : value) <= goal;
    if (worst)
        std::printf("%s %s = %.4f s (goal <= %g s: %s; worst of %zu, median %.4f, p90 %.4f)\n",
            qPrintable(kind), name, value, goal, inGoal ? "in goal" : "MISSED", values.size(),
            median(values), percentile(values, 0.9));
    else
        std::printf("%s %s = %.3f s (goal %s%.2f s: %s; median of %zu, range %.3f .. %.3f)\n",
            qPrintable(kind), name, value, absolute ? "|x| <= " : "<= ", goal,
            inGoal ? "in goal" : "MISSED", values.size(), low, high);
    std::printf("ratio %s_%s = %.*f\n", qPrintable(kind), name, worst ? 4 : 3, value);
    return inGoal;
}

// Prints the worst of the program's own silences of one kind of request (<name>_silence_s) beside
// its goal and, where the reference sounded beside them, the server's lost cycles left out
// (reference <server>_<name>_server_silence_s); true when it is in goal.
bool reportSilences(const QString& kind, const char* name, const SilenceTally& tally, double goal)
{
    const std::string figure = std::string(name) + "_silence_s";
    const bool inGoal = report(kind, figure.c_str(), tally.own(), goal, false, true);
    if (tally.beside() > 0) {
        std::printf("%s %s: the program's own silences; the reference beside %d of them (on the "
                    "right) fell silent with it in %d, longest %.4f s: the server's own lost "
                    "cycles, left out\n",
            qPrintable(kind), figure.c_str(), tally.beside(), tally.shared(),
            tally.longestShared());
        std::printf("reference %s_%s_server_silence_s = %.4f\n", qPrintable(kind), name,
            tally.longestShared());
    }
    return inGoal;
}

// Prints frames a resume skipped beside the goal of none: the median, rounded to a frame; true when
// it is in goal.
bool reportFrames(const QString& kind, const char* name, const std::vector<double>& values)
{
    if (values.empty()) {
        std::printf("%s %s: not measured\n", qPrintable(kind), name);
        return false;
    }
    const double rounded = std::round(median(values));
    const double value = rounded == 0.0 ? 0.0 : rounded; // no "-0"
    // A frame either way is what the fades' end points leave open (resumeSkipFrames).
    const bool inGoal = std::abs(value) <= 1.0;
    std::printf("%s %s = %.0f frames (goal 0, to within a frame: %s; median of %zu, range %.1f .. "
                "%.1f)\n",
        qPrintable(kind), name, value, inGoal ? "in goal" : "MISSED", values.size(),
        *std::min_element(values.begin(), values.end()),
        *std::max_element(values.begin(), values.end()));
    std::printf("ratio %s_%s = %.0f\n", qPrintable(kind), name, value);
    return inGoal;
}

bool measureServer(const QString& kind, const QString& stemCache, const Options& options)
{
    QTemporaryDir folder;
    Session session(kind, options, folder.path());
    if (!session.error().isEmpty()) {
        std::printf("%s: %s: %s\n", qPrintable(kind),
            session.missing() ? "skipped" : "not measured", qPrintable(session.error()));
        return session.missing();
    }
    std::optional<MachineLoad> load;
    if (!options.loadFolder.isEmpty()) {
        load.emplace(options.loadFolder, Load::usual);
        session.waitHeard(5.0); // the load reaches its height before anything is measured
    }
    Figures figures;
    figures.recorder = session.recorderName();
    measureReference(session, kind, options, figures);
    // Before this process plays anything itself: the program started afresh, in processes of its
    // own.
    const FreshStarts fresh = measureFreshStarts(session, stemCache,
        makeTrack(QStringLiteral("stems"), stemTrackSong(stemCache), stemTrack::kSeconds,
            stemTrack::kBPM),
        options);
    figures.startStemFirst = fresh.heard;
    figures.failures += fresh.failures;
    const bool measured = measureProgram(session, kind, folder.path(), stemCache, options, figures);
    LoopSeeks loopSeeks;
    const bool loopsMeasured = options.loopSeeks == 0
        || measureLoopSeeks(session, folder.path(), options.loopSeeks, options.verbose, loopSeeks);
    figures.failures += loopSeeks.failures;

    std::printf("%s: through %s; monitor recorded by %s", qPrintable(kind),
        figures.device.empty() ? "nothing" : figures.device.c_str(), figures.recorder.c_str());
    if (!figures.recorderDelays.empty())
        std::printf(", recorder delay %.1f ms taken off (median of %zu, range %.1f .. %.1f)\n",
            1000 * session.recording().recorderDelay(), figures.recorderDelays.size(),
            1000 * *std::min_element(figures.recorderDelays.begin(), figures.recorderDelays.end()),
            1000 * *std::max_element(figures.recorderDelays.begin(), figures.recorderDelays.end()));
    else
        std::printf(", recorder delay unknown (not taken off)\n");
    if (options.requestDelay > 0)
        std::printf("%s: every request made %.0f ms after it was stamped\n", qPrintable(kind),
            1000 * options.requestDelay);
    if (!figures.referenceStart.empty()) {
        std::printf("%s reference (%s): start %.3f s, pause %.3f s (medians of %zu)\n",
            qPrintable(kind), figures.reference.c_str(), median(figures.referenceStart),
            median(figures.referencePause), figures.referenceStart.size());
        std::printf("reference %s_start_heard_s = %.3f\n", qPrintable(kind),
            median(figures.referenceStart));
        std::printf("reference %s_pause_heard_s = %.3f\n", qPrintable(kind),
            median(figures.referencePause));
    }
    if (load)
        std::printf("%s_load_average = %.1f\n", qPrintable(kind), loadAverage());
    if (!measured)
        return false;
    bool inGoal = true;
    inGoal = report(kind, "change_heard_s", figures.changeHeard, 0.25) && inGoal;
    inGoal = report(kind, "start_heard_file_s", figures.startFile, 0.15) && inGoal;
    inGoal = report(kind, "start_heard_stem_s", figures.startStem, 0.25) && inGoal;
    inGoal = report(kind, "start_heard_stem_first_s", figures.startStemFirst, 0.25) && inGoal;
    inGoal = report(kind, "pause_heard_s", figures.pause, 0.08) && inGoal;
    inGoal = report(kind, "resume_heard_s", figures.resume, 0.08) && inGoal;
    inGoal = report(kind, "seek_heard_s", figures.seek, 0.08) && inGoal;
    inGoal = report(kind, "gain_heard_s", figures.gain, 0.08) && inGoal;
    inGoal = report(kind, "tempo_heard_s", figures.tempo, 0.15) && inGoal;
    if (figures.tempoUnclear > 0 || !figures.tempo.empty())
        std::printf("%s tempo_heard_s: %d changes not placed (clicks off the lines); clicks "
                    "lay up to %.1f ms off\n",
            qPrintable(kind), figures.tempoUnclear, 1000 * figures.tempoWorstResidual);
    inGoal = report(kind, "pause_after_gain_heard_s", figures.pauseAfterGain, 0.08) && inGoal;
    inGoal = report(kind, "stem_level_heard_s", figures.stemLevel, 0.08) && inGoal;
    inGoal = reportSilences(kind, "stem_seek", figures.stemSeekSilence, 0.01) && inGoal;
    inGoal = reportSilences(kind, "track_change", figures.trackChangeSilence, 0.005) && inGoal;
    inGoal = reportSilences(kind, "queue_follow", figures.queueFollowSilence, 0.005) && inGoal;
    inGoal = reportFrames(kind, "resume_skip_frames", figures.resumeSkip) && inGoal;
    if (options.loopSeeks > 0) {
        inGoal = report(kind, "loop_seek_heard_s", loopSeeks.heard, 0.15, false, true)
            && loopsMeasured && inGoal;
        inGoal
            = report(kind, "loop_seek_silence_s", loopSeeks.silence, 0.01, false, true) && inGoal;
    }
    inGoal = report(kind, "playhead_offset_s", figures.offsets, 0.03, true) && inGoal;
    if (!figures.offsets.empty())
        std::printf("%s playhead_offset_s spread: p10 %.3f s, p90 %.3f s over %zu clicks%s\n",
            qPrintable(kind), percentile(figures.offsets, 0.1), percentile(figures.offsets, 0.9),
            figures.offsets.size(),
            figures.clicksOutOfStep > 0 ? qPrintable(
                QStringLiteral(" (%1 clicks out of step left out)").arg(figures.clicksOutOfStep))
                                        : "");
    if (figures.failures > 0)
        std::printf("%s: %d repetitions failed\n", qPrintable(kind), figures.failures);
    std::fflush(stdout);
    return inGoal && figures.failures == 0 && figures.tempoUnclear == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == kFreshProgramOption)
        return runFreshProgram(argc, argv);
    QCoreApplication app(argc, argv);
    test::ChildProcess::endChildrenOnSignal();
    Options options;
    const QStringList arguments = app.arguments();
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments.at(i);
        const QString next = i + 1 < arguments.size() ? arguments.at(i + 1) : QString();
        const auto number = [&] {
            ++i;
            return next.toDouble();
        };
        if (a == "--server" && !next.isEmpty()) {
            options.servers
                = next == "both" ? QStringList{"pulseaudio", "pipewire"} : QStringList{next};
            ++i;
        } else if (a == "--runs" && !next.isEmpty()) {
            options.runs = std::max(1, static_cast<int>(number()));
        } else if (a == "--request-delay-ms" && !next.isEmpty()) {
            options.requestDelay = std::max(0.0, number() / 1000);
        } else if (a == "--reference-latency-ms" && !next.isEmpty()) {
            options.referenceLatency = std::max(0.002, number() / 1000);
        } else if (a == "--recorder-latency-ms" && !next.isEmpty()) {
            options.recorderLatency = std::max(0.001, number() / 1000);
        } else if (a == "--pipewire-quantum" && !next.isEmpty()) {
            options.pipeWireQuantum = std::max(32, static_cast<int>(number()));
        } else if (a == "--fresh-starts" && !next.isEmpty()) {
            options.freshStarts = std::max(0, static_cast<int>(number()));
        } else if (a == "--load") {
            options.loadFolder = QStringLiteral("load");
        } else if (a == "--loop-seeks" && !next.isEmpty()) {
            options.loopSeeks = std::max(0, static_cast<int>(number()));
        } else if (a == "--verbose") {
            options.verbose = true;
        } else {
            std::fprintf(stderr, "unknown option %s\n", qPrintable(a));
            return 2;
        }
    }
    // The library database and everything else the program stores stay in a folder of their own.
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    // The stem track's files are encoded once; each server's track gets a copy of its own.
    const QString stemCache = QDir(home.path()).filePath(QStringLiteral("encoded"));
    if (!QDir().mkpath(stemCache) || !encodeStemTrack(stemCache)) {
        std::printf("not measured: the ffmpeg command could not encode the stem track\n");
        return 1;
    }
    if (!options.loadFolder.isEmpty()) {
        options.loadFolder = home.filePath(options.loadFolder);
        MachineLoad::configure(options.loadFolder);
    }
    bool allInGoal = true;
    for (const QString& kind : options.servers)
        allInGoal = measureServer(kind, stemCache, options) && allInGoal;
    if (options.servers.contains("pipewire"))
        allInGoal = bench::measureSmallCycle(bench::SmallCycle{}) && allInGoal;
    return allInGoal ? 0 : 1;
}
