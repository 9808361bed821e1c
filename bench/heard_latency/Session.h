#pragma once

#include "core/Database.h"
#include "core/TrackRepository.h"
#include "heard_latency/StampedMonitor.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/PipeWireOutput.h"
#include "playback/ParameterAutomation.h"
#include "playback/PlaybackCoordinator.h"
#include "support/FakeSystemVolume.h"
#include "support/PrivateSoundServer.h"

#include <QString>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

namespace velvora::bench {

constexpr double kWaitLimit = 5.0; // seconds any one condition may take

struct Options {
    QStringList servers{"pulseaudio", "pipewire"};
    int runs = 10;
    double requestDelay = 0.0;
    double referenceLatency = 0.02;
    double recorderLatency = 0.005;
    int pipeWireQuantum = PipeWireOutput::kLatencyFrames;
    int freshStarts = 5; // programs started afresh for the first stem start
    int loopSeeks = 20; // seeks into a loop behind the position, on each kind of voice
    bool verbose = false;
    // Where the load's compile is configured (--load): the machine is loaded beside every server's
    // measurement when set.
    QString loadFolder;
};

// The player the program makes, in the composition root's order: the graph with the guarded
// device output (opened on a worker), the automation, the coordinator over a library database.
struct Player {
    AudioGraph graph{AudioGraph::Config{}};
    const AudioOutput* device = nullptr;
    bool deviceRuns = false;
    std::string fallback = "no answer yet";
    std::unique_ptr<ParameterAutomation> automation;
    test::FakeSystemVolume volume{1.0f};
    Database database;
    TrackRepository repository{database};
    std::unique_ptr<PlaybackCoordinator> coordinator;

    Player();
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;
};

// One server with its monitor recorded; waits run the event loop until a condition holds or a
// time limit has passed.
class Session final {
public:
    Session(const QString& kind, const Options& options, const QString& folder);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    [[nodiscard]] const QString& error() const { return error_; }
    // Whether the server could not start because it is not installed.
    [[nodiscard]] bool missing() const { return server_.missing(); }
    [[nodiscard]] const std::string& recorderName() const { return recorderName_; }
    [[nodiscard]] MonitorRecording& recording() { return recording_; }
    [[nodiscard]] std::mt19937& random() { return random_; }

    bool waitUntil(const std::function<bool()>& condition, double limit);
    // Until the watch finds what it looks for in the recording (a frame), or the limit has passed.
    template <typename Watch> auto waitFor(Watch& watch, double limit)
    {
        decltype(watch.find(recording_)) found;
        waitUntil(
            [&] {
                found = watch.find(recording_);
                return found.has_value();
            },
            limit);
        return found;
    }
    // Until `seconds` more of the monitor have arrived.
    bool waitHeard(double seconds);
    // Until the recording reaches `frame`.
    bool waitForFrame(int64_t frame);
    bool waitForSilence(double seconds);

    struct Request {
        int64_t frame; // what had arrived before it: all of it was played before
        double at;
    };
    // Stamps the request, then makes it (after the deliberate delay, when one is asked for). The
    // waits end when a piece of the monitor arrives, in step with the server's cycle; a press
    // comes at any moment of it, so the request waits a random part of a cycle first.
    Request request(const std::function<void()>& make);
    [[nodiscard]] double heardAfter(double frame, const Request& request) const
    {
        return recording_.heardAt(frame) - request.at;
    }

private:
    const Options& options_;
    test::PrivateSoundServer server_;
    QTimer poke_; // wakes the waits' event loop
    std::unique_ptr<StampedMonitor> monitor_;
    MonitorRecording recording_;
    QString error_;
    std::string recorderName_;
    std::mt19937 random_{37};
};

} // namespace velvora::bench
