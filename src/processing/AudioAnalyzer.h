#pragma once

#include "core/TrackRepository.h"

#include <QByteArray>
#include <QException>
#include <QFuture>
#include <QString>
#include <optional>

namespace velvora {

// Finds a track's tempo, key, mood, energy, vocals and loop region by running the shipped
// analysis script with the private environment's interpreter and reading the one JSON object
// that it prints.
class AudioAnalyzer final {
public:
    // The result is what the repository stores for a track, so it passes on unchanged.
    using Analysis = TrackRepository::Analysis;

    class AnalyzerError final : public QException {
    public:
        enum class Kind { processFailed, scriptMissing, parseFailed };

        static AnalyzerError processFailed(const QString& text);
        static AnalyzerError scriptMissing();
        static AnalyzerError parseFailed();

        [[nodiscard]] Kind kind() const noexcept { return kind_; }
        [[nodiscard]] QString description() const;
        [[nodiscard]] const char* what() const noexcept override { return what_.constData(); }
        void raise() const override { throw *this; }
        [[nodiscard]] AnalyzerError* clone() const override { return new AnalyzerError(*this); }

    private:
        AnalyzerError(Kind kind, QString text);
        Kind kind_;
        QString text_;
        QByteArray what_;
    };

    // `scriptPath`: the analysis script; by default the one installed next to the program.
    explicit AudioAnalyzer(QString pythonPath, std::optional<QString> scriptPath = locateScript());

    [[nodiscard]] const QString& pythonPath() const noexcept { return pythonPath_; }

    // The script next to the program: share/velvora/analyze.py of the installation, or
    // resources/analyze.py beside the program in the build tree. Never the current directory.
    [[nodiscard]] static std::optional<QString> locateScript();

    // Runs the script on `audioPath` (and the vocals stem when given). With `trackDuration`, a
    // loop region that does not lie inside the track is dropped. The future fails with
    // AnalyzerError, or ProcessRunner::RunError when the interpreter cannot be started.
    [[nodiscard]] QFuture<Analysis> analyze(const QString& audioPath,
        const std::optional<QString>& vocalsPath = std::nullopt,
        std::optional<double> trackDuration = std::nullopt) const;

    // Reads the script's standard output; throws parseFailed. Optional values that are out of
    // range (not finite, energy outside 1 to 5, a loop region outside the track) are absent.
    [[nodiscard]] static Analysis parse(
        const QByteArray& output, std::optional<double> trackDuration = std::nullopt);

private:
    QString pythonPath_;
    std::optional<QString> scriptPath_;
};

} // namespace velvora
