#include "heard_latency/TrackFiles.h"

#include "heard_latency/StampedMonitor.h"
#include "processing/DemucsProcessor.h"
#include "support/AudioFixtures.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

namespace velvora::bench {

namespace {

struct StemFile {
    const char* name;
    double hertz;
};
constexpr std::array<StemFile, 4> kStemFiles{{
    {"drums", stemTrack::kDrumsHertz},
    {"bass", stemTrack::kBassHertz},
    {"vocals", stemTrack::kVocalsHertz},
    {"other", stemTrack::kOtherHertz},
}};
constexpr double kSongHertz = 220.0;

QString encodedStem(const QString& cache, const char* name)
{
    return QDir(cache).filePath(QString::fromLatin1(name) + QStringLiteral(".mp3"));
}

} // namespace

void writeFileTrack(const QString& path)
{
    using namespace fileTrack;
    constexpr int kRate = MonitorRecording::kRate;
    const auto frames = static_cast<std::size_t>(kSeconds * kRate);
    std::vector<float> samples(2 * frames, 0.0f);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double level = t < kSeconds / 2 ? kQuietLevel : kLoudLevel;
        samples[2 * i] = static_cast<float>(level * std::sin(2 * M_PI * kToneHertz * t));
    }
    const int half = kRate / 1000; // a 2 ms click
    for (double centre = kFirstClick; centre < kSeconds; centre += kClickPeriod) {
        const auto middle = static_cast<int64_t>(std::lround(centre * kRate));
        for (int j = -half; j <= half; ++j) {
            const int64_t i = middle + j;
            if (i < 0 || i >= static_cast<int64_t>(frames))
                continue;
            const double window = 0.5 * (1 + std::cos(M_PI * j / half));
            samples[2 * static_cast<std::size_t>(i) + 1]
                = static_cast<float>(0.8 * window * std::sin(2 * M_PI * 3000.0 * j / kRate));
        }
    }
    test::writeWav(path, samples, kRate);
}

bool encodeStemTrack(const QString& cache)
{
    // The five encodings run side by side: a song's length takes a few seconds each.
    std::vector<std::unique_ptr<QProcess>> encoders;
    const auto encode = [&](double hertz, const QString& path, const QStringList& format) {
        QStringList arguments{QStringLiteral("-loglevel"), QStringLiteral("error"),
            QStringLiteral("-nostdin"), QStringLiteral("-y"), QStringLiteral("-f"),
            QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("sine=frequency=%1:duration=%2:sample_rate=44100")
                .arg(hertz)
                .arg(stemTrack::kSeconds),
            QStringLiteral("-ac"), QStringLiteral("2"), QStringLiteral("-c:a"),
            QStringLiteral("libmp3lame"), QStringLiteral("-b:a"), QStringLiteral("320k")};
        arguments << format << QStringLiteral("file:") + path;
        auto ffmpeg = std::make_unique<QProcess>();
        ffmpeg->start(QStringLiteral("ffmpeg"), arguments);
        encoders.push_back(std::move(ffmpeg));
    };
    // The separation's encoder (LAME through the separation's own Python binding, at its highest
    // quality) writes bare frames: no tag and no Xing/Info header, so a reader learns the
    // length only from the bitrate or by reading every frame.
    for (const StemFile& stem : kStemFiles)
        encode(stem.hertz, encodedStem(cache, stem.name),
            {QStringLiteral("-compression_level"), QStringLiteral("2"),
                QStringLiteral("-write_xing"), QStringLiteral("0"),
                QStringLiteral("-id3v2_version"), QStringLiteral("0")});
    // The song as a user's file comes: with its tag and its Info header.
    encode(kSongHertz, stemTrackSong(cache), {});
    bool encoded = true;
    for (const auto& ffmpeg : encoders) {
        encoded = ffmpeg->waitForFinished(120000) && ffmpeg->exitStatus() == QProcess::NormalExit
            && ffmpeg->exitCode() == 0 && encoded;
    }
    return encoded;
}

QString stemTrackSong(const QString& cache)
{
    return QDir(cache).filePath(QStringLiteral("song.mp3"));
}

std::optional<Stems> placeStems(const QString& cache, const QUuid& trackId)
{
    const QString folder = DemucsProcessor::outputFolder(trackId);
    const QDir model(QDir(folder).filePath(QStringLiteral("htdemucs")));
    if (!QDir().mkpath(model.path()))
        return std::nullopt;
    for (const StemFile& stem : kStemFiles) {
        // The library may hand back a track stored before (the same file), stems and all: new
        // stems replace those, as a new separation's do.
        const QString path
            = model.filePath(QString::fromLatin1(stem.name) + QStringLiteral(".mp3"));
        QFile::remove(path);
        if (!QFile::copy(encodedStem(cache, stem.name), path))
            return std::nullopt;
    }
    try {
        return DemucsProcessor::collectStems(folder, trackId);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace velvora::bench
