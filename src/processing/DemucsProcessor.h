#pragma once

#include "core/Stems.h"
#include "processing/ProcessRunner.h"

#include <QException>
#include <QFuture>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <functional>
#include <optional>

namespace velvora {

// Splits one track's audio into drums, bass, vocals and other with the Demucs tool of the private
// Python environment: ffmpeg turns the file into 16-bit WAV, Demucs runs on "cuda" when the
// environment's torch reports a usable CUDA device and, when that run fails or there is none, on
// "cpu", and the four MP3 files end up in the track's folder under the Stems folder. One instance
// serves one separation.
class DemucsProcessor final {
public:
    class DemucsError final : public QException {
    public:
        enum class Kind { processFailed, outputMissing, pythonNotFound };

        static DemucsError processFailed(int exitCode, const QString& standardError);
        static DemucsError outputMissing(const QString& stem);
        static DemucsError pythonNotFound();

        [[nodiscard]] Kind kind() const noexcept { return kind_; }
        [[nodiscard]] int exitCode() const noexcept { return exitCode_; }
        [[nodiscard]] const QString& standardError() const noexcept { return standardError_; }
        [[nodiscard]] const QString& stem() const noexcept { return stem_; }
        [[nodiscard]] QString description() const;
        [[nodiscard]] const char* what() const noexcept override { return what_.constData(); }
        void raise() const override { throw *this; }
        [[nodiscard]] DemucsError* clone() const override { return new DemucsError(*this); }

    private:
        DemucsError(Kind kind, int exitCode, QString standardError, QString stem);
        Kind kind_;
        int exitCode_ = 0;
        QString standardError_;
        QString stem_;
        QByteArray what_;
    };

    // A folder of the Stems area could not be made, cleared or moved into place.
    class FileError final : public QException {
    public:
        explicit FileError(QString description);
        [[nodiscard]] const QString& description() const noexcept { return description_; }
        [[nodiscard]] const char* what() const noexcept override { return what_.constData(); }
        void raise() const override { throw *this; }
        [[nodiscard]] FileError* clone() const override { return new FileError(*this); }

    private:
        QString description_;
        QByteArray what_;
    };

    using ProgressHandler = std::function<void(double)>;

    static constexpr const char* modelVersion = "htdemucs-v4";

    // `converterPath`: the ffmpeg program; by default the one on PATH, else /usr/bin/ffmpeg.
    explicit DemucsProcessor(QString pythonPath, QString converterPath = defaultConverterPath());

    [[nodiscard]] const QString& pythonPath() const noexcept { return pythonPath_; }
    [[nodiscard]] static QString defaultConverterPath();

    // The track's stems folder: Stems/<track id as upper-case UUID text>.
    [[nodiscard]] static QString outputFolder(const QUuid& trackId);

    // Separates `audioPath`. The new stems are built in a folder of their own beside the track's
    // folder and replace it only when complete, so a failed separation leaves earlier stems
    // working. `onProgress` gets fractions (0.45 for 45 %) on the runner's thread. The future
    // fails with DemucsError, ProcessRunner::RunError or FileError.
    [[nodiscard]] QFuture<Stems> separate(
        const QString& audioPath, const QUuid& trackId, ProgressHandler onProgress = {}) const;

    // Removes the work folders ("<track id>.partial" in the Stems folder) of separations that a
    // killed or crashed program left behind; a link there is removed as a link. Called once at
    // start, before any separation runs.
    static void clearLeftovers();

    // The devices to try in order, from the answer of the environment's device probe (which
    // prints "cuda" or "cpu" as its last line); none when the probe could not be started.
    [[nodiscard]] static QStringList devicesFromProbe(const std::optional<ProcessResult>& probe);

    // The fraction shown by the first "<digits>%|" in a chunk of tool output, if any.
    [[nodiscard]] static std::optional<double> parseProgress(const QString& chunk);

    // The four stem files in `folder`/htdemucs or in its first subfolder; throws outputMissing.
    [[nodiscard]] static Stems collectStems(const QString& folder, const QUuid& trackId);

private:
    QString pythonPath_;
    QString converterPath_;
};

} // namespace velvora
