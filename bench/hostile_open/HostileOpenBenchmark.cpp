// Every reader of an added audio file (the length, the container's tags, the whole intake, the
// playback decoder) on hostile files, each once, with its wall time and its peak resident memory
// above what the process held before. Without arguments it reads the WAV whose LIST chunk claims
// 1.2 GB; given paths, it reads those. The same readers on a plain WAV of the first file's size,
// written here, are the reference of the same run. Prints per file and reader the figures, then
//   ratio hostile_open_memory = the largest peak above baseline / 50 MB   (goal: at most 1)
//   reference hostile_open_memory = the same for the plain WAV
//   ratio hostile_open_time = the longest read / 0.2 s                    (goal: at most 1)
//   reference hostile_open_time = the same for the plain WAV
#include "library/LibraryManager.h"
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/ContainerMetadata.h"
#include "support/PeakMemory.h"
#include "support/ToneFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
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

// The largest peak memory above baseline and the longest time of the reads so far.
struct Worst {
    double megabytes = 0;
    double seconds = 0;

    void add(const Worst& other)
    {
        megabytes = std::max(megabytes, other.megabytes);
        seconds = std::max(seconds, other.seconds);
    }
};

// Reads `path` with every reader once, printing each one's figures.
Worst readEach(const QString& path)
{
    Worst worst;
    for (const Reader& reader : readers) {
        const bench::PeakMemory memory;
        const Clock::time_point start = Clock::now();
        reader.read(path);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double aboveMB = memory.aboveKB() / 1024.0;
        std::printf("%s %s: %.3f s, peak above baseline %.1f MB\n",
            QFile::encodeName(path).constData(), reader.name, seconds, aboveMB);
        worst.add({aboveMB, seconds});
    }
    return worst;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    av_log_set_level(AV_LOG_QUIET);
    QStringList paths = app.arguments().mid(1);
    if (paths.isEmpty())
        paths << QStringLiteral(VELVORA_HOSTILE_LIST_INFO_WAV);

    // A valid WAV of about the first file's size (16-bit mono at 8 kHz after a 44-byte header),
    // at most ten minutes long so that a large file given does not make writing it the run.
    QTemporaryDir folder;
    const QString plain = folder.filePath(QStringLiteral("plain.wav"));
    const double bytes = static_cast<double>(QFile(paths.first()).size());
    bench::writeTone(plain, std::clamp((bytes - 44) / 16000.0, 0.001, 600.0));
    if (!QFile::exists(plain)) {
        std::fprintf(stderr, "could not write the reference WAV\n");
        return 1;
    }

    // The first use of each library loads and sets up more than any one file costs.
    for (const Reader& reader : readers) {
        reader.read(paths.first());
        reader.read(plain);
    }

    Worst hostile;
    for (const QString& path : std::as_const(paths))
        hostile.add(readEach(path));

    const Worst reference = readEach(plain);

    std::printf("ratio hostile_open_memory = %.3f\n", hostile.megabytes / 50.0);
    std::printf("reference hostile_open_memory = %.3f\n", reference.megabytes / 50.0);
    std::printf("ratio hostile_open_time = %.3f\n", hostile.seconds / 0.2);
    std::printf("reference hostile_open_time = %.3f\n", reference.seconds / 0.2);
    return 0;
}
