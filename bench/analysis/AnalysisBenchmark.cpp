// Analysis time of a 3-minute track with the script's fallback tempo estimator (Debian's Python
// with NumPy, SciPy and soundfile; no beat tracker), pinned to one core. The reference is the
// track's own duration: the goal is that the analysis takes at most 1 % of it (a 3-minute track
// in under 1.8 s). For scale, the same run also times a bare interpreter that only imports the
// modules and reads the file. Prints "ratio analysis = analysis time / track duration".
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <sched.h>
#include <sys/resource.h>

namespace {

constexpr int sampleRate = 44100;
constexpr double trackSeconds = 180.0;
constexpr int runs = 3;

// A steady 124 BPM groove: a kick on every beat, a hi-hat between, and a chord bed with a little
// noise, as a 16-bit stereo WAV file.
bool writeTrack(const QString& path)
{
    const auto frames = static_cast<qint64>(trackSeconds * sampleRate);
    QByteArray data(frames * 4, Qt::Uninitialized);
    const double beat = 60.0 / 124.0;
    const double chord[] = {261.63, 329.63, 392.0};
    quint32 noise = 12345;
    for (qint64 i = 0; i < frames; ++i) {
        const double t = double(i) / sampleRate;
        const double inBeat = std::fmod(t, beat);
        const double inHalf = std::fmod(t + beat / 2, beat);
        double value
            = 0.6 * std::sin(2 * std::numbers::pi * 55.0 * inBeat) * std::exp(-inBeat * 25.0);
        noise = noise * 1664525u + 1013904223u;
        const double white = (double(noise >> 8) / double(1 << 24)) * 2.0 - 1.0;
        value += 0.2 * white * std::exp(-inHalf * 60.0);
        for (double f : chord)
            value += 0.05 * std::sin(2 * std::numbers::pi * f * t);
        value += 0.01 * white;
        const auto sample
            = static_cast<qint16>(std::lround(std::clamp(value, -1.0, 1.0) * 32767.0));
        qToLittleEndian(sample, data.data() + i * 4);
        qToLittleEndian(sample, data.data() + i * 4 + 2);
    }
    QByteArray header(44, '\0');
    char* h = header.data();
    std::copy_n("RIFF", 4, h);
    qToLittleEndian<quint32>(36 + quint32(data.size()), h + 4);
    std::copy_n("WAVEfmt ", 8, h + 8);
    qToLittleEndian<quint32>(16, h + 16);
    qToLittleEndian<quint16>(1, h + 20);
    qToLittleEndian<quint16>(2, h + 22);
    qToLittleEndian<quint32>(sampleRate, h + 24);
    qToLittleEndian<quint32>(sampleRate * 4, h + 28);
    qToLittleEndian<quint16>(4, h + 32);
    qToLittleEndian<quint16>(16, h + 34);
    std::copy_n("data", 4, h + 36);
    qToLittleEndian<quint32>(quint32(data.size()), h + 40);
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(header) == header.size()
        && file.write(data) == data.size();
}

// The fastest of several runs, in seconds; negative when a run failed.
double fastestRun(const QStringList& arguments, QByteArray* output = nullptr)
{
    double best = -1;
    for (int run = 0; run < runs; ++run) {
        QProcess process;
        process.setStandardInputFile(QProcess::nullDevice());
        const auto start = std::chrono::steady_clock::now();
        process.start(QStringLiteral("/usr/bin/python3"), arguments);
        if (!process.waitForFinished(120'000) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0) {
            std::fprintf(stderr, "run failed: %s\n", process.readAllStandardError().constData());
            return -1;
        }
        const double seconds
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (output)
            *output = process.readAllStandardOutput();
        best = best < 0 ? seconds : std::min(best, seconds);
    }
    return best;
}

} // namespace

int main()
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    sched_setaffinity(0, sizeof(one), &one); // children inherit it

    QTemporaryDir dir;
    const QString track = dir.filePath(QStringLiteral("track.wav"));
    if (!dir.isValid() || !writeTrack(track)) {
        std::fprintf(stderr, "cannot write the test track\n");
        return 1;
    }
    const QString script
        = QDir(QStringLiteral(VELVORA_SOURCE_DIR)).filePath(QStringLiteral("resources/analyze.py"));

    QByteArray result;
    const double analysis = fastestRun({script, track}, &result);
    // The largest resident size of the analysis runs (the only children so far): the script
    // decodes and analyses in blocks, so this stays near the interpreter's own size whatever the
    // track's length.
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    const double residentMegabytes = double(children.ru_maxrss) / 1024.0;
    const double bare = fastestRun({QStringLiteral("-c"),
        QStringLiteral("import sys, numpy, scipy.signal, soundfile; soundfile.read(sys.argv[1])"),
        track});
    if (bare < 0 || analysis < 0)
        return 1;
    std::printf("result %s", result.constData());
    std::printf("info import-and-read = %.3f s, analysis = %.3f s\n", bare, analysis);
    std::printf("info analysis peak resident size = %.0f MB\n", residentMegabytes);
    std::printf("ratio analysis = %.4f\n", analysis / trackSeconds);
    return 0;
}
