#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace velvora {

// Measures how long the main thread takes to pick up a tiny task and reports delays over 400 ms
// (or a lower threshold set for a measurement) to the debug log; delays over 400 ms also go to a
// hang file that grows across runs. A probe thread of its own posts a
// probe five times a second and waits (up to 5 s) for the main thread to run it; the main-thread
// side only reads the clock unless it finds a block.
class MainThreadWatchdog final {
public:
    // A monotonic clock; the main-thread side of a probe compares its reading with the probe
    // thread's.
    using Clock = std::function<std::chrono::nanoseconds()>;

    struct Timing {
        std::chrono::milliseconds firstProbe{2000};
        std::chrono::milliseconds interval{200};
        std::chrono::milliseconds waitLimit{5000};
    };

    static constexpr double reportThresholdMs = 400;
    // The hang file keeps to this whatever the report threshold, so that a lowered threshold does
    // not fill it with short waits.
    static constexpr double hangFileThresholdMs = 400;
    static constexpr int buildNumber = 53;

    static QString defaultHangFilePath();
    static Clock steadyClock();

    // The production instance, started by the composition root and stopped when the
    // application object goes away.
    static MainThreadWatchdog& shared();

    // Production settings: steady clock, defaultHangFilePath(), 2 s / 200 ms / 5 s.
    MainThreadWatchdog();
    MainThreadWatchdog(Clock clock, QString hangFilePath, Timing timing);
    ~MainThreadWatchdog();
    MainThreadWatchdog(const MainThreadWatchdog&) = delete;
    MainThreadWatchdog& operator=(const MainThreadWatchdog&) = delete;

    // Starts probing (first probe after Timing::firstProbe); does nothing while already running
    // or when there is no application object whose thread could be probed.
    void start();
    // Ends probing and joins the probe thread, also while a probe still waits for the main
    // thread; a probe already posted may still report when the main thread gets to it.
    void stop();

    [[nodiscard]] bool isRunning() const;

    // Delays over this many milliseconds go to the debug log (reportThresholdMs unless set); may
    // be changed while probing.
    void setReportThreshold(double milliseconds);
    [[nodiscard]] double reportThreshold() const;

private:
    // What a probe hands to the main thread: shared, so that a probe that stopped waiting, or a
    // watchdog that is gone, leaves nothing dangling for a probe that runs late.
    struct Reporter;

    void run(std::stop_token stopToken);
    void probe(std::stop_token stopToken);

    std::shared_ptr<Reporter> reporter_;
    Timing timing_;
    mutable std::mutex mutex_;
    std::jthread thread_;
};

} // namespace velvora
