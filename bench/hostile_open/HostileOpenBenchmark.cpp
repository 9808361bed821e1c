// Every reader of an added audio file (the length, the container's tags, the whole intake, the
// playback decoder) on hostile files, each once, with its wall time and its peak resident memory
// above what the process held before. Without arguments it reads the WAV whose LIST chunk claims
// 1.2 GB; given paths, it reads those. Prints per file and reader the figures, then
//   ratio hostile_open_memory = the largest peak above baseline / 50 MB   (goal: at most 1)
//   ratio hostile_open_time = the longest read / 0.2 s                    (goal: at most 1)
#include "library/LibraryManager.h"
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/ContainerMetadata.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

extern "C" {
#include <libavutil/log.h>
}

using namespace velvora;

namespace {

using Clock = std::chrono::steady_clock;

// kB of a "Vm..." line of /proc/self/status.
long statusKB(const char* field)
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

// Lets VmHWM start again from the current resident size.
bool resetPeak()
{
    QFile clear("/proc/self/clear_refs");
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

struct Reader {
    const char* name;
    std::function<void(const QString&)> read;
};

void decodeABlock(const QString& path)
{
    try {
        AudioDecoder decoder(QFile::encodeName(path).toStdString(), 48000);
        float block[2 * 1024];
        (void)decoder.read(block, 1024);
    } catch (const DecodeError&) {
        // a refusal is a valid answer
    }
}

const Reader readers[] = {
    {"audioDuration", [](const QString& path) { (void)LibraryManager::audioDuration(path); }},
    {"ContainerMetadata",
        [](const QString& path) {
            (void)ContainerMetadata::read(QFile::encodeName(path).toStdString());
        }},
    {"trackFromAudioFile",
        [](const QString& path) { (void)LibraryManager::trackFromAudioFile(path).result(); }},
    {"AudioDecoder", decodeABlock},
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    av_log_set_level(AV_LOG_QUIET);
    QStringList paths = app.arguments().mid(1);
    if (paths.isEmpty())
        paths << QStringLiteral(VELVORA_HOSTILE_LIST_INFO_WAV);

    // The first use of each library loads and sets up more than any one file costs.
    for (const Reader& reader : readers)
        reader.read(paths.first());

    double worstMB = 0;
    double worstSeconds = 0;
    for (const QString& path : std::as_const(paths)) {
        for (const Reader& reader : readers) {
            const bool peakReset = resetPeak();
            const long baseline = statusKB("VmRSS:");
            const Clock::time_point start = Clock::now();
            reader.read(path);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            const long peak = peakReset ? statusKB("VmHWM:") : -1;
            const double aboveMB = peak >= 0 ? (peak - baseline) / 1024.0 : 0.0;
            std::printf("%s %s: %.3f s, peak above baseline %.1f MB\n",
                QFile::encodeName(path).constData(), reader.name, seconds, aboveMB);
            worstMB = std::max(worstMB, aboveMB);
            worstSeconds = std::max(worstSeconds, seconds);
        }
    }
    std::printf("ratio hostile_open_memory = %.3f\n", worstMB / 50.0);
    std::printf("ratio hostile_open_time = %.3f\n", worstSeconds / 0.2);
    return 0;
}
