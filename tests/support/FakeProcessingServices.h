#pragma once

// Stand-ins for storing, separating and analysing a track, for tests of the processing queue.
// Header-only: velvora_test_support does not link the processing library.

#include "core/Stems.h"
#include "core/Track.h"
#include "processing/DemucsProcessor.h"
#include "processing/ProcessingServices.h"

#include <QDir>
#include <QException>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velvora::test {

// A failure whose what() is the text, as the real tools' errors carry their description.
class FakeToolError final : public QException {
public:
    explicit FakeToolError(const QString& text)
        : what_(text.toUtf8())
    {
    }
    [[nodiscard]] const char* what() const noexcept override { return what_.constData(); }
    void raise() const override { throw *this; }
    [[nodiscard]] FakeToolError* clone() const override { return new FakeToolError(*this); }

private:
    QByteArray what_;
};

template <typename T> QFuture<T> finishedFuture(T value)
{
    QPromise<T> promise;
    promise.start();
    promise.addResult(std::move(value));
    promise.finish();
    return promise.future();
}

template <typename T> QFuture<T> failedFuture(const QString& text)
{
    QPromise<T> promise;
    promise.start();
    promise.setException(FakeToolError(text));
    promise.finish();
    return promise.future();
}

// Records every call as "materialize|separate|analyze <file base name>" in `events`, so that a
// test can read the order of the steps across jobs. Tracks are expected at "/.../<title>.mp3".
class FakeProcessingServices final : public ProcessingServices {
public:
    struct SeparationCall {
        QString pythonPath;
        QString audioPath;
        QUuid trackId;
        ProgressHandler onProgress;
        std::shared_ptr<QPromise<Stems>> promise; // held separations only
    };

    struct AnalysisCall {
        QString pythonPath;
        QString audioPath;
        std::optional<QString> vocalsPath;
        std::shared_ptr<QPromise<TrackRepository::Analysis>> promise; // held analyses only
    };

    // --- Behaviour ---
    // What storing returns; throw FakeToolError to fail. Default: the track unchanged.
    std::function<Track(const Track&)> store = [](const Track& track) { return track; };
    // Held separations wait for finishSeparation/failSeparation; the others end at once.
    bool holdSeparations = false;
    // Held analyses wait for finishAnalysis; the others end at once.
    bool holdAnalyses = false;
    std::optional<QString> separationError;
    std::optional<QString> analysisError;
    TrackRepository::Analysis analysis = defaultAnalysis();

    // --- Record ---
    QStringList events;
    std::vector<SeparationCall> separations;
    std::vector<AnalysisCall> analyses;

    [[nodiscard]] static TrackRepository::Analysis defaultAnalysis()
    {
        TrackRepository::Analysis result;
        result.bpm = 62;
        result.key = MusicalKey{QStringLiteral("A"), MusicalKey::Mode::minor, QStringLiteral("8A")};
        result.instrumental = false;
        result.voice = VoiceGender::female;
        result.mood = Mood::lebendig;
        result.energy = 4;
        result.loopStart = 30;
        result.loopLength = 8;
        return result;
    }

    // Writes four stem files into the track's stems folder and returns them.
    static Stems writeStems(const QUuid& trackId)
    {
        const QDir folder(DemucsProcessor::outputFolder(trackId) + QStringLiteral("/htdemucs"));
        folder.mkpath(QStringLiteral("."));
        auto file = [&](const char* stem) {
            const QString path = folder.filePath(QString::fromLatin1(stem) + ".mp3");
            QFile out(path);
            if (out.open(QIODevice::WriteOnly))
                out.write("stem");
            return Location::fromLocalFile(path);
        };
        return Stems{trackId, file("drums"), file("bass"), file("vocals"), file("other"),
            QString::fromLatin1(DemucsProcessor::modelVersion)};
    }

    void finishSeparation(std::size_t index)
    {
        SeparationCall& call = separations.at(index);
        call.promise->addResult(writeStems(call.trackId));
        call.promise->finish();
    }

    void finishAnalysis(std::size_t index)
    {
        AnalysisCall& call = analyses.at(index);
        call.promise->addResult(analysis);
        call.promise->finish();
    }

    void failSeparation(std::size_t index, const QString& text)
    {
        SeparationCall& call = separations.at(index);
        call.promise->setException(FakeToolError(text));
        call.promise->finish();
    }

    [[nodiscard]] QFuture<Track> materialize(const Track& track) override
    {
        events.append(QStringLiteral("materialize ") + name(track.sourcePath.localPath()));
        try {
            return finishedFuture(store(track));
        } catch (const FakeToolError& error) {
            return failedFuture<Track>(QString::fromUtf8(error.what()));
        }
    }

    [[nodiscard]] QFuture<Stems> separate(const QString& pythonPath, const QString& audioPath,
        const QUuid& trackId, ProgressHandler onProgress) override
    {
        events.append(QStringLiteral("separate ") + name(audioPath));
        separations.push_back({pythonPath, audioPath, trackId, std::move(onProgress), nullptr});
        if (holdSeparations) {
            auto promise = std::make_shared<QPromise<Stems>>();
            promise->start();
            separations.back().promise = promise;
            return promise->future();
        }
        if (separationError)
            return failedFuture<Stems>(*separationError);
        return finishedFuture(writeStems(trackId));
    }

    [[nodiscard]] QFuture<TrackRepository::Analysis> analyze(const QString& pythonPath,
        const QString& audioPath, const std::optional<QString>& vocalsPath,
        std::optional<double>) override
    {
        events.append(QStringLiteral("analyze ") + name(audioPath));
        analyses.push_back({pythonPath, audioPath, vocalsPath, nullptr});
        if (holdAnalyses) {
            auto promise = std::make_shared<QPromise<TrackRepository::Analysis>>();
            promise->start();
            analyses.back().promise = promise;
            return promise->future();
        }
        if (analysisError)
            return failedFuture<TrackRepository::Analysis>(*analysisError);
        return finishedFuture(analysis);
    }

private:
    static QString name(const QString& path) { return QFileInfo(path).completeBaseName(); }
};

} // namespace velvora::test
