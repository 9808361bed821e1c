/*
 * Runs an analysis script through the interpreter at pythonPath_ and turns the one JSON object it
 * prints into an Analysis. analyze fails its future at once when the script file is absent.
 * Otherwise it waits for the process environment of that interpreter, starts the process through
 * ProcessRunner, and in the continuation turns a nonzero exit into processFailed or hands standard
 * output to parse. One shared promise is carried through both nested continuations and is finished
 * on every path those continuations take. parse insists on bpm and a complete key, and leaves
 * malformed optional members unset.
 */
#include "processing/AudioAnalyzer.h"

#include "processing/ProcessRunner.h"
#include "processing/PythonEnvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPromise>
#include <cmath>
#include <memory>

namespace velvora {

namespace {

// Gives a value only for a finite JSON number. A missing member or a string such as "120" gives
// none, and the caller decides whether that is an error (bpm) or just an unset field (the loop
// values).
std::optional<double> finiteNumber(const QJsonObject& object, const char* name)
{
    const QJsonValue value = object.value(QLatin1String(name));
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        return std::nullopt;
    return value.toDouble();
}

// The number's integer part (a boolean counts as 0 or 1), only when it is an energy level.
std::optional<std::int64_t> energyLevel(const QJsonValue& value)
{
    double number = 0;
    if (value.isBool())
        number = value.toBool() ? 1 : 0;
    else if (value.isDouble())
        number = value.toDouble();
    else
        return std::nullopt;
    if (!std::isfinite(number))
        return std::nullopt;
    // Truncation before the range check: 4.9 becomes 4 and 5.5 becomes 5, both kept, while 0.9
    // becomes 0 and is dropped; true becomes 1.
    const double level = std::trunc(number);
    if (level < 1 || level > 5)
        return std::nullopt;
    return static_cast<std::int64_t>(level);
}

// A number or a missing member gives none without reaching fromRawValue; only string members are
// handed on for conversion to E.
template <typename E> std::optional<E> rawText(const QJsonObject& object, const char* name)
{
    const QJsonValue value = object.value(QLatin1String(name));
    if (!value.isString())
        return std::nullopt;
    return fromRawValue<E>(value.toString());
}

} // namespace

AudioAnalyzer::AnalyzerError::AnalyzerError(Kind kind, QString text)
    : kind_(kind)
    , text_(std::move(text))
    , what_(description().toUtf8())
{
}

AudioAnalyzer::AnalyzerError AudioAnalyzer::AnalyzerError::processFailed(const QString& text)
{
    return AnalyzerError(Kind::processFailed, text);
}

AudioAnalyzer::AnalyzerError AudioAnalyzer::AnalyzerError::scriptMissing()
{
    return AnalyzerError(Kind::scriptMissing, {});
}

AudioAnalyzer::AnalyzerError AudioAnalyzer::AnalyzerError::parseFailed()
{
    return AnalyzerError(Kind::parseFailed, {});
}

// Only processFailed carries text, such as "Exit 2" from a failed run, appended to the fixed
// prefix.
QString AudioAnalyzer::AnalyzerError::description() const
{
    switch (kind_) {
    case Kind::processFailed:
        return QStringLiteral("Analyse fehlgeschlagen: ") + text_;
    case Kind::scriptMissing:
        return QStringLiteral("analyze.py wurde nicht im App-Bundle gefunden.");
    case Kind::parseFailed:
        return QStringLiteral("Analyse-Ergebnis konnte nicht gelesen werden.");
    }
    // Reached only for a Kind value outside the three enumerators.
    return {};
}

AudioAnalyzer::AudioAnalyzer(QString pythonPath, std::optional<QString> scriptPath)
    : pythonPath_(std::move(pythonPath))
    , scriptPath_(std::move(scriptPath))
{
}

// The paths are relative to the program's folder, tried in order, and canonicalFilePath resolves
// any links in the match.
std::optional<QString> AudioAnalyzer::locateScript()
{
    const QDir programFolder(QCoreApplication::applicationDirPath());
    for (const QString& relative :
        {QStringLiteral("../share/velvora/analyze.py"), QStringLiteral("resources/analyze.py")}) {
        const QFileInfo candidate(programFolder.filePath(relative));
        if (candidate.isFile())
            return candidate.canonicalFilePath();
    }
    return std::nullopt;
}

QFuture<AudioAnalyzer::Analysis> AudioAnalyzer::analyze(const QString& audioPath,
    const std::optional<QString>& vocalsPath, std::optional<double> trackDuration) const
{
    // Held by shared_ptr because copies are captured by two nested continuations that run after
    // analyze has returned.
    auto promise = std::make_shared<QPromise<Analysis>>();
    promise->start();
    QFuture<Analysis> future = promise->future();
    // Checked again at call time because the file may have gone since construction; the returned
    // future is then already failed.
    if (!scriptPath_ || !QFileInfo(*scriptPath_).isFile()) {
        promise->setException(std::make_exception_ptr(AnalyzerError::scriptMissing()));
        promise->finish();
        return future;
    }

    // The script receives the audio file first and the vocals stem, when given, as its second
    // argument.
    QStringList arguments{*scriptPath_, audioPath};
    if (vocalsPath)
        arguments << *vocalsPath;
    // Copied so that the continuations capture plain values and never refer to this analyzer.
    const QString python = pythonPath_;
    PythonEnvironment::processEnvironment(python).then(
        [promise, python, arguments, trackDuration](const ProcessRunner::Environment& environment) {
            ProcessRunner::run(python, arguments, environment)
                .then([promise, trackDuration](QFuture<ProcessResult> finished) {
                    try {
                        // result() rethrows whatever the runner failed with, for example a start
                        // failure, and the catch below passes it on unchanged.
                        const ProcessResult result = finished.result();
                        if (result.exitCode != 0)
                            throw AnalyzerError::processFailed(
                                QStringLiteral("Exit ") + QString::number(result.exitCode));
                        // A parseFailed thrown by parse reaches the same catch, so a bad output
                        // fails the future rather than escaping the continuation.
                        promise->addResult(parse(result.standardOutput.toUtf8(), trackDuration));
                    } catch (...) {
                        promise->setException(std::current_exception());
                    }
                    promise->finish();
                });
        });
    return future;
}

AudioAnalyzer::Analysis AudioAnalyzer::parse(
    const QByteArray& output, std::optional<double> trackDuration)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(output, &error);
    // Both invalid JSON and valid JSON whose top level is an array or a value end here.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw AnalyzerError::parseFailed();
    const QJsonObject object = document.object();

    Analysis analysis;
    const std::optional<double> bpm = finiteNumber(object, "bpm");
    if (!bpm)
        throw AnalyzerError::parseFailed();
    analysis.bpm = *bpm;

    const QJsonValue keyValue = object.value(QLatin1String("key"));
    if (!keyValue.isObject())
        throw AnalyzerError::parseFailed();
    const QJsonObject key = keyValue.toObject();
    // Every member of key must be a string, even unread ones:
    // {"root":"A","mode":"minor","camelot":"8A","x":1} fails because of x.
    for (auto it = key.begin(); it != key.end(); ++it) {
        if (!it.value().isString())
            throw AnalyzerError::parseFailed();
    }
    const QJsonValue root = key.value(QLatin1String("root"));
    const QJsonValue camelot = key.value(QLatin1String("camelot"));
    const auto mode = rawText<MusicalKey::Mode>(key, "mode");
    if (!root.isString() || !camelot.isString() || !mode)
        throw AnalyzerError::parseFailed();
    analysis.key = MusicalKey{root.toString(), *mode, camelot.toString()};

    // Anything but a boolean leaves instrumental at the Analysis default.
    const QJsonValue instrumental = object.value(QLatin1String("instrumental"));
    if (instrumental.isBool())
        analysis.instrumental = instrumental.toBool();
    analysis.voice = rawText<VoiceGender>(object, "voice");
    analysis.mood = rawText<Mood>(object, "mood");
    analysis.energy = energyLevel(object.value(QLatin1String("energy")));

    // Checks for a track 200 s long: start -1 is dropped; length 0 is dropped; start 200 is
    // dropped but its length kept; start 190 with length 20 ends at 210 and both go. Without a
    // duration only the sign checks apply.
    analysis.loopStart = finiteNumber(object, "loop_start");
    analysis.loopLength = finiteNumber(object, "loop_length");
    if (analysis.loopStart && *analysis.loopStart < 0)
        analysis.loopStart.reset();
    if (analysis.loopLength && *analysis.loopLength <= 0)
        analysis.loopLength.reset();
    if (analysis.loopStart && trackDuration && *analysis.loopStart >= *trackDuration)
        analysis.loopStart.reset();
    if (analysis.loopStart && analysis.loopLength && trackDuration
        && *analysis.loopStart + *analysis.loopLength > *trackDuration) {
        // A loop that runs past the end cannot be played as a loop at all.
        analysis.loopStart.reset();
        analysis.loopLength.reset();
    }
    return analysis;
}

} // namespace velvora
