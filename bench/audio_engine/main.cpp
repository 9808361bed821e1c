// Cost of the audio graph against its references, measured in one run on the same file:
//   (a) one voice stretched at 1.12 with the default engine, rendered offline
//   (b) the rubberband command line, same engine and ratio, real-time mode like ours
//   (c) ffmpeg decoding the file to nowhere
//   (d) the worst case, an ambient bridge: two stretching stem voices and the bed at 1.0, every
//       chain at work
//   (g) a crossfade between two files over the bed: two stretching file voices and the bed at
//       1.0, against (a): the graph's cost is that of its parts
//   (e) one stem voice (four stems, chain at work) at 1.12 against (a)
//   (f) the same stem voice over a silent tail against music, where denormals would show
//   (d) against (e): what a transition (outgoing and incoming stem track plus the bed) costs
//       against one stem track playing alone
//   (h) seeking both stretching stem voices and the bed to the middle of 10-minute MP3s while a
//       render thread runs at the pace of a device, with the real decoding threads: the frames
//       of silence from the seek until the last of the three is heard, against one output block
//       plus the lead with which a seek starts
// and the peak resident memory while two 6-minute files play.
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/DecodeCache.h"
#include "platform/audio/DecodePool.h"
#include "platform/audio/OfflineOutput.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <vector>

extern char** environ;

using namespace velvora;
using Voice = AudioGraph::VoiceId;
namespace fs = std::filesystem;

namespace {

constexpr int kRate = 48000;
constexpr float kRate112 = 1.12f;

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Music-like material: a few chords, a beat of clicks and a little noise, 16-bit stereo WAV.
void writeMusic(const fs::path& path, double lengthSeconds)
{
    const auto frames = static_cast<uint32_t>(lengthSeconds * kRate);
    std::ofstream out(path, std::ios::binary);
    auto put = [&](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.put(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    out.write("RIFF", 4);
    put(36 + frames * 4, 4);
    out.write("WAVEfmt ", 8);
    put(16, 4);
    put(1, 2);
    put(2, 2);
    put(kRate, 4);
    put(kRate * 4, 4);
    put(4, 2);
    put(16, 2);
    out.write("data", 4);
    put(frames * 4, 4);
    std::mt19937 random(3);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    const double chords[4][3]
        = {{220, 277.2, 329.6}, {246.9, 311.1, 370}, {196, 246.9, 293.7}, {174.6, 220, 261.6}};
    std::vector<int16_t> block;
    block.reserve(8192);
    for (uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const auto& chord = chords[static_cast<int>(t / 2.0) % 4];
        double left = 0.0;
        for (const double f : chord)
            left += 0.12 * std::sin(2 * M_PI * f * t);
        const double beat = std::fmod(t, 0.5);
        if (beat < 0.03)
            left += 0.5 * std::exp(-beat * 150) * std::sin(2 * M_PI * 60 * beat)
                + 0.1 * noise(random);
        const double right = left * 0.9 + 0.02 * noise(random);
        block.push_back(static_cast<int16_t>(std::lrint(std::clamp(left, -1.0, 1.0) * 32000)));
        block.push_back(static_cast<int16_t>(std::lrint(std::clamp(right, -1.0, 1.0) * 32000)));
        if (block.size() == 8192 || i + 1 == frames) {
            out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * 2));
            block.clear();
        }
    }
}

// Wall time of a child process; the arguments go as a list, never through a shell.
// With `cpuSeconds`, also the processor time the child used (user and system).
double runTimed(const std::vector<std::string>& arguments, double* cpuSeconds = nullptr)
{
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const auto started = std::chrono::steady_clock::now();
    // The tools' progress lines would garble the figures.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        return -1.0;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double elapsed = seconds(started);
    if (cpuSeconds)
        *cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
            + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0]);
        return -1.0;
    }
    return elapsed;
}

std::unique_ptr<DecodeCache> open(const fs::path& path, DecodePool* pool)
{
    return std::make_unique<DecodeCache>(
        std::make_unique<AudioDecoder>(path.string(), kRate), pool);
}

// Renders until every started voice has ended or `frames` frames are out; returns the wall time.
double renderTimed(AudioGraph& graph, int64_t frames)
{
    OfflineOutput output(graph);
    std::vector<float> block(8192 * 2);
    const auto started = std::chrono::steady_clock::now();
    for (int64_t done = 0; done < frames; done += 8192)
        output.render(block.data(), std::min<int64_t>(8192, frames - done));
    return seconds(started);
}

// Four stems of one track on a stem voice, with the low-pass and the hall of the ambient bed at
// work so that their cost counts.
struct StemSet {
    std::array<std::unique_ptr<DecodeCache>, AudioGraph::kStemCount> caches;

    StemSet(AudioGraph& graph, Voice voice, const fs::path& path, float rate)
    {
        AudioGraph::StemSources sources{};
        AudioGraph::StemFrameCounts counts{};
        for (std::size_t stem = 0; stem < caches.size(); ++stem) {
            caches[stem] = open(path, nullptr);
            sources[stem] = caches[stem].get();
            counts[stem] = caches[stem]->lengthFrames();
        }
        graph.setRate(voice, rate);
        graph.ambientEffects(voice).setCutoff(800.0f);
        graph.ambientEffects(voice).setWet(0.6f);
        graph.scheduleStems(voice, sources, counts, 1, 0);
    }
};

constexpr int kDeviceBlock = 512;
constexpr double kSeekLeadSeconds = 0.10; // a stem player's seek starts this far ahead

// Ten minutes of the music above as an MP3 (a minute repeated), made by ffmpeg.
bool writeTenMinuteMp3(const fs::path& dir, const fs::path& mp3)
{
    const fs::path minute = dir / "minute.wav";
    writeMusic(minute, 60.0);
    return runTimed({"ffmpeg", "-nostdin", "-v", "error", "-y", "-stream_loop", "9", "-i",
               minute.string(), "-c:a", "libmp3lame", "-b:a", "192k", mp3.string()})
        > 0;
}

// Frames from each seek until all three voices are heard again, for seeks to a few places around
// the middle of the file; rendered block by block at the pace of a device, as the output thread
// does, while the decoding threads fill the caches.
std::vector<int64_t> seekGaps(const fs::path& mp3, StretcherEngine engine)
{
    AudioGraph graph(AudioGraph::Config{kRate, kDeviceBlock, engine, true});
    const std::array<Voice, 3> voices{Voice::stemA, Voice::stemB, Voice::bed};
    const std::array<float, 3> rates{kRate112, kRate112, 1.0f};
    std::vector<std::unique_ptr<DecodeCache>> caches;
    std::array<AudioGraph::StemSources, 3> sources{};
    for (std::size_t v = 0; v < voices.size(); ++v) {
        for (std::size_t stem = 0; stem < AudioGraph::kStemCount; ++stem) {
            caches.push_back(open(mp3, graph.decodePool()));
            sources[v][stem] = caches.back().get();
        }
        graph.setRate(voices[v], rates[v]);
    }
    graph.ambientEffects(Voice::bed).setCutoff(800.0f);
    graph.ambientEffects(Voice::bed).setWet(0.6f);
    const int64_t length = caches.front()->lengthFrames();
    int64_t generation = 0;
    const auto scheduleAll = [&](int64_t start, double leadSeconds) {
        ++generation;
        AudioGraph::StemFrameCounts counts{};
        counts.fill(length - start);
        const int64_t at = graph.deviceFrame() + std::llround(leadSeconds * kRate);
        AudioGraph::Batch batch(graph);
        for (std::size_t v = 0; v < voices.size(); ++v)
            graph.scheduleStems(voices[v], sources[v], counts, generation, start, at);
    };

    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(kDeviceBlock) / kRate));
    std::vector<float> block(kDeviceBlock * 2);
    auto due = Clock::now();
    const auto renderBlock = [&] {
        graph.render(block.data(), kDeviceBlock);
        due += period;
        if (due < Clock::now() - 8 * period)
            due = Clock::now(); // after a stall, do not race to catch up
        std::this_thread::sleep_until(due);
    };
    const auto play = [&](double seconds) {
        for (int64_t done = 0; done < std::llround(seconds * kRate); done += kDeviceBlock)
            renderBlock();
    };

    scheduleAll(0, 0.15);
    play(2.0);
    std::vector<int64_t> gaps;
    for (const double minutes : {5.0, 4.5, 5.5, 4.75, 5.25}) {
        const int64_t target = std::llround(minutes * 60.0 * kRate);
        scheduleAll(target, kSeekLeadSeconds);
        const int64_t seekFrame = graph.deviceFrame();
        std::array<int64_t, 3> heardAt{-1, -1, -1};
        const auto waiting = [&] {
            return std::any_of(heardAt.begin(), heardAt.end(), [](int64_t at) { return at < 0; });
        };
        for (int64_t waited = 0; waiting() && waited < 3 * kRate; waited += kDeviceBlock) {
            const int64_t blockStart = graph.deviceFrame();
            renderBlock();
            for (std::size_t v = 0; v < voices.size(); ++v) {
                const VoiceSnapshot snapshot = graph.snapshot(voices[v]);
                if (heardAt[v] >= 0 || snapshot.generation != generation
                    || snapshot.heardFrame <= static_cast<double>(target))
                    continue;
                // The voice sounded for the end of this block; its position moved at its rate.
                const auto sounded = static_cast<int64_t>(std::ceil(
                    (snapshot.heardFrame - static_cast<double>(target)) / rates[v] - 1e-6));
                heardAt[v] = blockStart + kDeviceBlock - sounded;
            }
        }
        int64_t gap = 0;
        for (const int64_t at : heardAt)
            gap = std::max(gap, at < 0 ? 3 * int64_t{kRate} : at - seekFrame);
        gaps.push_back(gap);
        play(1.0);
    }
    return gaps;
}

// Our stretching voice against the Rubber Band tool doing the same work, the two run in turn so
// that a change in the machine's load falls on both alike. The tool's time includes its start and
// its file writing, ours the decoding of the file: both are what it takes to stretch the file.
// Processor time is the figure: on a shared machine the wall time of a run holds whatever else the
// machine did meanwhile, and it strays by a third between runs.
struct StretchTimes {
    std::vector<double> ours, tool; // processor seconds
    std::vector<double> oursWall, toolWall;
};

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

StretchTimes stretchAgainstTool(const fs::path& music, const fs::path& dir, StretcherEngine engine,
    double outputSeconds, int runs)
{
    // Without decoding threads the voice renders and decodes on this thread alone.
    StretchTimes times;
    const auto single = [&] {
        AudioGraph graph(AudioGraph::Config{kRate, 512, engine, false});
        auto source = open(music, nullptr);
        graph.setRate(Voice::single, kRate112);
        graph.schedule(Voice::single, source.get(), 1, 0, source->lengthFrames());
        const double cpu = threadCpuSeconds();
        times.oursWall.push_back(renderTimed(graph, static_cast<int64_t>(outputSeconds * kRate)));
        times.ours.push_back(threadCpuSeconds() - cpu);
    };
    std::vector<std::string> command = {"rubberband", "--quiet", "-R", "-T", "1.12"};
    if (engine == StretcherEngine::faster) {
        command.push_back("-2");
    } else {
        command.push_back("-3");
        if (engine == StretcherEngine::shortWindow)
            command.push_back("--window-short");
    }
    command.push_back(music.string());
    command.push_back((dir / "rubberband-out.wav").string());
    const auto tool = [&] {
        double cpu = -1.0;
        times.toolWall.push_back(runTimed(command, &cpu));
        times.tool.push_back(times.toolWall.back() > 0 ? cpu : -1.0);
    };
    for (int i = 0; i < runs; ++i) {
        // Which of the two goes first changes, so that neither always follows the other's traces.
        if (i % 2 == 0) {
            single();
            tool();
        } else {
            tool();
            single();
        }
    }
    return times;
}

double lowest(const std::vector<double>& values)
{
    return *std::min_element(values.begin(), values.end());
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

// The best of each is the figure: on a shared machine every other run is only slower. The median
// of the runs' own ratios tells how far a single pair may stray.
void printStretchAgainstTool(const StretchTimes& times, double outputSeconds)
{
    if (lowest(times.tool) <= 0) {
        std::printf("the rubberband tool did not run\n");
        return;
    }
    std::vector<double> ratios, wallRatios;
    for (std::size_t i = 0; i < times.ours.size(); ++i) {
        ratios.push_back(times.ours[i] / times.tool[i]);
        wallRatios.push_back(times.oursWall[i] / times.toolWall[i]);
    }
    std::printf("speed ours = %.1fx real time (wall %.1fx)\n", outputSeconds / lowest(times.ours),
        outputSeconds / lowest(times.oursWall));
    std::printf("speed rubberband_cli = %.1fx real time (wall %.1fx)\n",
        outputSeconds / lowest(times.tool), outputSeconds / lowest(times.toolWall));
    std::printf("runs %zu, each run's ratio: median %.3f, from %.3f to %.3f; in wall time best "
                "%.3f, median %.3f\n",
        ratios.size(), median(ratios), *std::min_element(ratios.begin(), ratios.end()),
        *std::max_element(ratios.begin(), ratios.end()),
        lowest(times.oursWall) / lowest(times.toolWall), median(wallRatios));
    std::printf("ratio rubberband_cli = %.3f\n", lowest(times.ours) / lowest(times.tool));
}

// The stretching voice alone, for a profiler that should see our process only, and what the graph
// costs per block around it: with every voice idle (history, commands, mix and output) and with
// the voice at rate 1 (decoding, reader and gain, without the stretcher). Processor time of this
// thread, as in (a).
void voiceAlone(const fs::path& music)
{
    constexpr int kBlock = 512;
    const double seconds = 180.0 / kRate112;
    const auto perBlock = [&](float rate, bool scheduled) {
        AudioGraph graph(AudioGraph::Config{kRate, kBlock, AudioGraph::Config{}.stretcher, false});
        auto source = open(music, nullptr);
        graph.setRate(Voice::single, rate);
        if (scheduled)
            graph.schedule(Voice::single, source.get(), 1, 0, source->lengthFrames());
        const auto frames = static_cast<int64_t>(seconds * kRate);
        const double cpu = threadCpuSeconds();
        renderTimed(graph, frames);
        return (threadCpuSeconds() - cpu) / (static_cast<double>(frames) / kBlock) * 1e6;
    };
    for (int run = 0; run < 3; ++run)
        std::printf("voice at %.2f, run %d: %.1f us per block of %d\n", kRate112, run,
            perBlock(kRate112, true), kBlock);
    double idle = 1e9;
    double bypass = 1e9;
    for (int run = 0; run < 3; ++run) {
        idle = std::min(idle, perBlock(1.0f, false));
        bypass = std::min(bypass, perBlock(1.0f, true));
    }
    // Tempo automation through a queue that the output writes anew (PulseAudio's): the voice plays
    // 30 s under a queue of 0.3 s refilled per device block, once at a steady rate and once while
    // its rate moves at the ramps' 60 Hz, so that the graph takes the queue back to retune it.
    const auto queued = [&](bool ramp) {
        AudioGraph graph(AudioGraph::Config{kRate, kBlock, AudioGraph::Config{}.stretcher, false});
        auto source = open(music, nullptr);
        graph.setRate(Voice::single, kRate112);
        graph.schedule(Voice::single, source.get(), 1, 0, source->lengthFrames());
        constexpr int64_t kQueue = kRate * 3 / 10;
        constexpr int64_t kSinkTakes = 1024; // what the server has taken past the frame heard
        std::vector<float> block(2 * kQueue);
        const int64_t frames = 30 * int64_t{kRate};
        const double cpu = threadCpuSeconds();
        int64_t nextStep = 0;
        for (int64_t heard = 0; heard < frames; heard += kBlock) {
            if (ramp && heard >= nextStep) {
                const double phase = std::fmod(static_cast<double>(heard) / kRate, 4.0) / 4.0;
                graph.setRate(Voice::single,
                    static_cast<float>(1.08 + 0.08 * (1.0 - std::abs(2.0 * phase - 1.0))));
                graph.publish();
                nextStep += kRate / 60;
            }
            graph.rewindForCommands(heard + kSinkTakes);
            const int64_t missing = heard + kQueue - graph.nextRenderFrame();
            if (missing > 0)
                graph.renderOffline(block.data(), static_cast<int>(missing));
        }
        return (threadCpuSeconds() - cpu) / (static_cast<double>(frames) / kBlock) * 1e6;
    };
    double steady = 1e9;
    double ramped = 1e9;
    for (int run = 0; run < 2; ++run) {
        steady = std::min(steady, queued(false));
        ramped = std::min(ramped, queued(true));
    }
    std::printf(
        "voice through a 0.3 s queue written anew: steady %.1f us, under a tempo ramp %.1f us "
        "per block (best of 2)\n",
        steady, ramped);
    std::printf("graph with every voice idle: %.2f us per block (best of 3)\n", idle);
    std::printf("voice at 1.00 (decoding, reader, gain; no stretcher): %.2f us per block (best of "
                "3)\n",
        bypass);
}

long residentKilobytes(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return 0;
}

} // namespace

// With --stretch-only, only (a) against (b): on a shared machine a short run can be repeated.
// With --voice-only, only (a), three times, for a profiler that should see our process alone, and
// the graph's cost per block around it.
int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool stretchOnly = argc > 1 && std::strcmp(argv[1], "--stretch-only") == 0;
    const bool voiceOnly = argc > 1 && std::strcmp(argv[1], "--voice-only") == 0;
    const fs::path dir = fs::temp_directory_path() / ("velvora-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path music = dir / "three-minutes.wav";
    const fs::path longA = dir / "six-a.wav";
    const fs::path longB = dir / "six-b.wav";
    writeMusic(music, 180.0);
    if (voiceOnly) {
        voiceAlone(music);
        fs::remove_all(dir);
        return 0;
    }
    if (stretchOnly) {
        const double outputSeconds = 180.0 / kRate112;
        printStretchAgainstTool(
            stretchAgainstTool(music, dir, AudioGraph::Config{}.stretcher, outputSeconds, 9),
            outputSeconds);
        fs::remove_all(dir);
        return 0;
    }
    writeMusic(longA, 360.0);
    writeMusic(longB, 361.0);
    const StretcherEngine engine = AudioGraph::Config{}.stretcher;
    std::printf("default stretcher engine: %s\n", stretcherEngineName(engine));

    // Memory first, before the other phases leave their own traces in the process.
    {
        const long before = residentKilobytes("VmRSS:");
        AudioGraph graph(AudioGraph::Config{kRate, 512, engine, true});
        auto a = open(longA, graph.decodePool());
        auto b = open(longB, graph.decodePool());
        graph.setRate(Voice::single, kRate112);
        graph.setRate(Voice::secondary, kRate112);
        graph.schedule(Voice::single, a.get(), 1, 0, a->lengthFrames());
        graph.schedule(Voice::secondary, b.get(), 1, 0, b->lengthFrames());
        renderTimed(graph, static_cast<int64_t>(360.0 / kRate112 * kRate));
        const long peak = residentKilobytes("VmHWM:");
        std::printf(
            "peak resident memory of the audio layer, two 6-minute files played through: %.1f MB\n",
            (peak - before) / 1024.0);
        std::printf("ratio memory_mb_per_goal_150 = %.3f\n", (peak - before) / 1024.0 / 150.0);
    }

    const double outputSeconds = 180.0 / kRate112;
    const auto outputFrames = static_cast<int64_t>(outputSeconds * kRate);

    auto single = [&](StretcherEngine chosen) {
        AudioGraph graph(AudioGraph::Config{kRate, 512, chosen, false});
        auto source = open(music, nullptr);
        graph.setRate(Voice::single, kRate112);
        graph.schedule(Voice::single, source.get(), 1, 0, source->lengthFrames());
        return renderTimed(graph, outputFrames);
    };
    for (const StretcherEngine other :
        {StretcherEngine::finer, StretcherEngine::shortWindow, StretcherEngine::faster})
        std::printf("speed single_%s = %.1fx real time\n", stretcherEngineName(other),
            outputSeconds / single(other));
    // Each measurement is the best of three, so that a busy machine does not decide a ratio.
    auto best = [](auto measure) {
        double result = measure();
        for (int i = 0; i < 2; ++i) {
            const double again = measure();
            if (again > 0 && (result <= 0 || again < result))
                result = again;
        }
        return result;
    };
    const StretchTimes stretch = stretchAgainstTool(music, dir, engine, outputSeconds, 5);
    // In wall time, as the figures it is set against.
    const double a = lowest(stretch.oursWall);
    const double c = best([&] {
        return runTimed(
            {"ffmpeg", "-nostdin", "-v", "error", "-i", music.string(), "-f", "null", "-"});
    });

    const double d = best([&] {
        AudioGraph graph(AudioGraph::Config{kRate, 512, engine, false});
        const StemSet outgoing(graph, Voice::stemA, music, kRate112);
        const StemSet incoming(graph, Voice::stemB, music, kRate112);
        const StemSet bed(graph, Voice::bed, music, 1.0f);
        return renderTimed(graph, outputFrames);
    });
    const double e = best([&] {
        AudioGraph graph(AudioGraph::Config{kRate, 512, engine, false});
        const StemSet stems(graph, Voice::stemA, music, kRate112);
        return renderTimed(graph, outputFrames);
    });
    const double g = best([&] {
        AudioGraph graph(AudioGraph::Config{kRate, 512, engine, false});
        auto outgoing = open(music, nullptr);
        auto incoming = open(music, nullptr);
        graph.setRate(Voice::single, kRate112);
        graph.setRate(Voice::secondary, kRate112);
        graph.schedule(Voice::single, outgoing.get(), 1, 0, outgoing->lengthFrames());
        graph.schedule(Voice::secondary, incoming.get(), 1, 0, incoming->lengthFrames());
        const StemSet bed(graph, Voice::bed, music, 1.0f);
        return renderTimed(graph, outputFrames);
    });
    // The stems fall silent halfway, so the filter and the hall ring out into nothing.
    const double f = best([&] {
        AudioGraph graph(AudioGraph::Config{kRate, 512, engine, false});
        const StemSet stems(graph, Voice::stemA, music, kRate112);
        OfflineOutput output(graph);
        const int64_t half = outputFrames / 2;
        std::vector<float> block(8192 * 2);
        auto timed = [&] {
            const auto started = std::chrono::steady_clock::now();
            for (int64_t done = 0; done < half; done += 8192)
                output.render(block.data(), std::min<int64_t>(8192, half - done));
            return seconds(started);
        };
        const double withMusic = timed();
        for (int level = 0; level <= StemVoice::kBeatLevel; ++level)
            graph.setLevel(Voice::stemA, level, 0.0f);
        return timed() / withMusic;
    });

    printStretchAgainstTool(stretch, outputSeconds);
    if (c > 0)
        std::printf("speed ffmpeg_decode = %.1fx real time\n", 180.0 / c);
    std::printf("speed worst_case = %.1fx real time (goal >= 5)\n", outputSeconds / d);
    if (c > 0)
        std::printf("ratio decode = %.3f\n", a / c);
    std::printf("speed stem_voice = %.1fx real time\n", outputSeconds / e);
    std::printf("speed files_over_bed = %.1fx real time\n", outputSeconds / g);
    std::printf("ratio worst_vs_single = %.3f (goal <= 2.2)\n", g / a);
    std::printf("ratio stem_vs_file = %.3f (goal <= 1.5)\n", e / a);
    std::printf("ratio transition_vs_single = %.3f (goal <= 2.2)\n", d / e);
    std::printf("ratio silent_tail_vs_music = %.3f\n", f);

    const fs::path mp3 = dir / "ten-minutes.mp3";
    if (writeTenMinuteMp3(dir, mp3)) {
        const double budget = kDeviceBlock + kSeekLeadSeconds * kRate;
        // Like the other measurements, the best of three runs (each with new decoders, so each
        // has a first seek far into its files); a run counts with its worst seek.
        auto report = [&](StretcherEngine chosen) {
            std::vector<int64_t> best;
            for (int run = 0; run < 3; ++run) {
                const auto gaps = seekGaps(mp3, chosen);
                if (best.empty()
                    || *std::max_element(gaps.begin(), gaps.end())
                        < *std::max_element(best.begin(), best.end()))
                    best = gaps;
            }
            std::string list;
            for (const int64_t gap : best)
                list += " " + std::to_string(gap * 1000 / kRate);
            std::printf("seek gaps with the %s engine, ms:%s (lead %.0f ms, block %.1f ms)\n",
                stretcherEngineName(chosen), list.c_str(), kSeekLeadSeconds * 1000.0,
                kDeviceBlock * 1000.0 / kRate);
            return static_cast<double>(*std::max_element(best.begin(), best.end())) / budget;
        };
        if (engine != StretcherEngine::finer)
            std::printf("seek gap with the finer engine = %.3f of the budget\n",
                report(StretcherEngine::finer));
        std::printf("ratio seek_gap = %.3f (goal <= 1)\n", report(engine));
    }
    fs::remove_all(dir);
    return 0;
}
