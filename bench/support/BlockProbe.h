#pragma once

#include <QElapsedTimer>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace velvora::bench {

// Notes the longest gap between two ticks of a timer on the thread that starts it, the first gap
// from start(), and the gaps of at least `noteworthy` with the time the thread itself ran in
// each: a gap it ran through is work of its own, one it hardly ran in is the machine giving it no
// processor.
class BlockProbe final : public QObject {
public:
    struct Gap {
        qint64 end = 0; // ns from start()
        qint64 length = 0; // ns
        qint64 ran = 0; // ns the thread ran in it
        qint64 clockEnd = 0; // ns on the steady clock, comparable between probes
    };

    explicit BlockProbe(qint64 noteworthyNs)
        : noteworthyNs_(noteworthyNs)
    {
        timer_.setParent(this); // moves with the probe to another thread
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(2);
        connect(&timer_, &QTimer::timeout, this, [this] { note(); });
    }

    void start()
    {
        clock_.start();
        last_ = longest_ = longestEnd_ = longestAfterBuilt_ = longestPlain_ = 0;
        lastRan_ = threadTime();
        builtAt_ = -1;
        gaps_.clear();
        timer_.start();
    }
    // The window is built and shown: later gaps are those of the running program.
    void markBuilt() { builtAt_ = clock_.nsecsElapsed(); }
    void note()
    {
        const qint64 now = clock_.nsecsElapsed();
        const qint64 ran = threadTime();
        if (now - last_ > longest_) {
            longest_ = now - last_;
            longestEnd_ = now;
        }
        if (builtAt_ >= 0 && last_ >= builtAt_)
            longestAfterBuilt_ = std::max(longestAfterBuilt_, now - last_);
        if (now - last_ >= noteworthyNs_)
            gaps_.push_back({now, now - last_, ran - lastRan_, steadyNow()});
        else
            longestPlain_ = std::max(longestPlain_, now - last_);
        last_ = now;
        lastRan_ = ran;
    }
    void stop()
    {
        note();
        timer_.stop();
    }
    [[nodiscard]] qint64 elapsed() const { return clock_.nsecsElapsed(); }
    [[nodiscard]] double longestSeconds() const { return static_cast<double>(longest_) / 1e9; }
    [[nodiscard]] double longestEndSeconds() const
    {
        return static_cast<double>(longestEnd_) / 1e9;
    }
    [[nodiscard]] double longestAfterBuiltSeconds() const
    {
        return static_cast<double>(longestAfterBuilt_) / 1e9;
    }
    // The noteworthy gaps, longest first.
    [[nodiscard]] std::vector<Gap> gaps() const
    {
        std::vector<Gap> sorted = gaps_;
        std::sort(sorted.begin(), sorted.end(),
            [](const Gap& a, const Gap& b) { return a.length > b.length; });
        return sorted;
    }
    // The longest gap once the time in which `reference` stood still too is taken out of each:
    // what remains is the time this thread alone could not run its timer.
    [[nodiscard]] double longestOwnSeconds(const BlockProbe& reference) const
    {
        qint64 longest = longestPlain_;
        for (const Gap& gap : gaps_) {
            qint64 shared = 0;
            for (const Gap& stall : reference.gaps_) {
                const qint64 from
                    = std::max(gap.clockEnd - gap.length, stall.clockEnd - stall.length);
                const qint64 to = std::min(gap.clockEnd, stall.clockEnd);
                shared += std::max<qint64>(0, to - from);
            }
            longest = std::max(longest, gap.length - shared);
        }
        return static_cast<double>(longest) / 1e9;
    }

    static qint64 steadyNow()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

private:
    qint64 noteworthyNs_;

    static qint64 threadTime()
    {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<qint64>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }

    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 lastRan_ = 0;
    qint64 longest_ = 0;
    qint64 longestEnd_ = 0;
    qint64 builtAt_ = -1;
    qint64 longestAfterBuilt_ = 0;
    qint64 longestPlain_ = 0; // the longest gap below noteworthyNs_
    std::vector<Gap> gaps_;
};

// The reference: the same probe on a thread of its own that does nothing else, beside what is
// measured. Its gaps are the machine's own stalls of a thread that is always ready.
class IdleProbe {
public:
    IdleProbe()
        : probe_(machineStallNs)
    {
        probe_.moveToThread(&thread_);
        thread_.start();
        QMetaObject::invokeMethod(
            &probe_,
            [this] {
                tid_ = ::gettid();
                probe_.start();
            },
            Qt::BlockingQueuedConnection);
    }
    ~IdleProbe() { stop(); }
    double stop()
    {
        if (thread_.isRunning()) {
            QMetaObject::invokeMethod(
                &probe_, [this] { probe_.stop(); }, Qt::BlockingQueuedConnection);
            thread_.quit();
            thread_.wait();
        }
        return probe_.longestSeconds();
    }
    [[nodiscard]] const BlockProbe& probe() const { return probe_; }
    [[nodiscard]] pid_t tid() const { return tid_; }

private:
    // Twice the timer's interval and more: a tick the machine held back.
    static constexpr qint64 machineStallNs = 5'000'000;

    BlockProbe probe_;
    QThread thread_;
    pid_t tid_ = 0;
};

} // namespace velvora::bench
