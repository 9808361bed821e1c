#pragma once

#include <QByteArray>
#include <QFile>

namespace velvora::bench {

// The peak resident memory of a stretch of work above what the process held when it began: the
// kernel's high-water mark (VmHWM) starts again from the resident size here and is read at the
// end. Header-only.
class PeakMemory {
public:
    PeakMemory()
        : reset_(resetPeak())
        , baselineKB_(statusKB("VmRSS:"))
    {
    }

    // kB above the baseline so far; 0 where the kernel would not reset the mark.
    [[nodiscard]] long aboveKB() const
    {
        const long peak = reset_ ? statusKB("VmHWM:") : -1;
        return peak >= 0 ? peak - baselineKB_ : 0;
    }

private:
    // kB of a "Vm..." line of /proc/self/status.
    static long statusKB(const char* field)
    {
        QFile status("/proc/self/status");
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith(field))
                return line.mid(qstrlen(field)).trimmed().split(' ').first().toLong();
        }
        return -1;
    }

    static bool resetPeak()
    {
        QFile clear("/proc/self/clear_refs");
        return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
    }

    bool reset_;
    long baselineKB_;
};

} // namespace velvora::bench
