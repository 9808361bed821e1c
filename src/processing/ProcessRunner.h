#pragma once

#include <QException>
#include <QFuture>
#include <QMap>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

namespace velvora {

// What a child left behind. `standardOutput`/`standardError` hold the whole stream decoded as
// UTF-8, or an empty text when the bytes were not valid UTF-8.
struct ProcessResult {
    int exitCode = 0; // 0 means success; a child ended by a signal reports the signal number
    QString standardOutput;
    QString standardError;
    // The child outran its time limit and was ended with all that it started; `exitCode` is then
    // that of the ended child.
    bool timedOut = false;
};

// How the program starts another program: one child with a fixed argument list (never a shell),
// both output streams captured, the command line and the outcome in the debug log. Each child
// runs under a guardian of its own, velvora-guard (Guardian.h says where a child starts and who
// ends it), so that what it starts in turn (an ffmpeg of a script, the build processes of an
// installer) ends with it when it ends, and with the program when the program quits, is killed or
// crashes.
//
// The children it starts:
// - the system's python3, to make the stem environment (`-m venv`, PythonEnvironment);
// - that environment's python: pip to install and check the packages, the import test and the
//   question for its certificates (PythonEnvironment), the analysis script
//   resources/analyze.py (AudioAnalyzer), the stem separation and its device probe
//   (DemucsProcessor), and what they start in turn;
// - ffmpeg, to convert a track for the separation (DemucsProcessor).
// Two children are started otherwise, on purpose:
// - pactl, the sound server's client that reads and sets the output volume, by
//   PactlSystemVolume's own QProcess: the volume is a platform stand-in, below the layer of this
//   runner (which logs through core's debug log); a dragged slider runs it up to twenty times a
//   second, and those log lines would push all else out of the debug log, which keeps only its
//   last characters; each run is held to a time limit and then killed. pactl starts nothing and
//   sends one request, so it ends on its own, and the volume's worker waits for it, at most that
//   limit, before the program ends.
// - the file manager, which the desktop starts when DesktopFileRevealer asks it over D-Bus or
//   opens a folder through QDesktopServices: a window the user opened outlives the player.
class ProcessRunner final {
public:
    // Variable name -> value; when given, it is the child's complete environment.
    using Environment = QMap<QString, QString>;
    // Called for every chunk of either stream that is valid UTF-8 by itself, on the runner's own
    // thread (never the caller's), one chunk at a time.
    using OutputHandler = std::function<void(const QString&)>;

    // The child could not be started at all. A non-zero exit is an ordinary result instead.
    class RunError final : public QException {
    public:
        static RunError launchFailed(const QString& reason);

        [[nodiscard]] const QString& reason() const noexcept { return reason_; }
        // "Prozess konnte nicht gestartet werden: " + the system's reason.
        [[nodiscard]] QString description() const;
        [[nodiscard]] const char* what() const noexcept override { return what_.constData(); }
        void raise() const override { throw *this; }
        [[nodiscard]] RunError* clone() const override { return new RunError(*this); }

    private:
        explicit RunError(QString reason);
        QString reason_;
        QByteArray what_;
    };

    // Starts `executable` (a file path) with `arguments`. Standard input is the null device, so a
    // child that asks a question gets end-of-file instead of hanging forever. The future ends
    // with the result once the child has ended, whatever its exit code, or with RunError when it
    // never started. No thread waits while the child runs. With a `timeLimit`, a child still
    // running when it has passed is ended together with all that it started, and its result
    // says so.
    [[nodiscard]] static QFuture<ProcessResult> run(const QString& executable,
        const QStringList& arguments, const std::optional<Environment>& environment = std::nullopt,
        OutputHandler onOutput = {},
        std::optional<std::chrono::milliseconds> timeLimit = std::nullopt);

    // Ends every child that still runs together with everything it started: each child's
    // guardian kills the child's whole tree. Their futures end with the signal's exit. Runs when
    // the application object goes away; callable before that too.
    static void endAll();

    // The program's own environment as a map.
    [[nodiscard]] static Environment currentEnvironment();

    // The last `count` user-perceived characters of `text` (all of it when shorter).
    [[nodiscard]] static QString lastCharacters(const QString& text, qsizetype count);
};

} // namespace velvora
