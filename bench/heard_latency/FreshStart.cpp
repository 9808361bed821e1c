/*
 * Measures how long a freshly started program takes from a play press to the first sound heard, by
 * running this same executable as a child in its own data folder. measureFreshStarts prepares the
 * library, starts the child through FreshProgram, polls its output lines until "ready", sends
 * "press" and times the first sound from the child's press timestamp. runFreshProgram is the
 * child's side: it builds the program as main() does, says "ready" once the window is shown and
 * the sound device plays, and answers each press with its timestamp and whether stems took over.
 * The two sides talk only in text lines over the child's standard input and output.
 */
#include "heard_latency/FreshStart.h"

#include "app/MainWindow.h"
#include "app/RootModel.h"
#include "app/Startup.h"
#include "core/Database.h"
#include "core/DebugLog.h"
#include "core/TrackRepository.h"
#include "heard_latency/TrackFiles.h"
#include "platform/audio/SteadyClock.h"
#include "playback/MixSequencer.h"
#include "playback/PlaybackCoordinator.h"
#include "ui/shell/Icons.h"
#include "ui/shell/QtTranslations.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace velvora::bench {

namespace {

constexpr double kStartLimit = 60.0; // seconds a program may take to say its device plays
constexpr double kFirstPressAfter = 1.0; // seconds heard between "ready" and the press
// Compared with sincePress.elapsed(), so it is in milliseconds; the check runs every 5 ms until
// then.
constexpr int kStemsLimitMs = 5000;

void say(const char* line)
{
    // The parent reads whole lines from a pipe, where stdout is block-buffered, so without the
    // flush "ready" could stay in the buffer and the parent would time out.
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Whether the last word of the log on the sound output is that the device plays.
bool devicePlays()
{
    const QString log = DebugLog::shared().text();
    // lastIndexOf makes only the latest sound-output entry count, so a device that played and then
    // fell back to "ohne Ton" gives false; no entry at all (-1) also gives false.
    const qsizetype at = log.lastIndexOf(QStringLiteral("Tonausgabe: "));
    return at >= 0 && !log.mid(at).startsWith(QStringLiteral("Tonausgabe: ohne Ton"));
}

// The program's library in a data folder of its own: the stem track and its stems.
bool prepareDataFolder(const QString& dataHome, const QString& stemCache, const Track& stemTrack)
{
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    // Database opens its file under XDG_DATA_HOME, so the variable points at the fresh folder only
    // while the library is written; it is restored below, after an exception as well.
    qputenv("XDG_DATA_HOME", dataHome.toUtf8());
    bool prepared = false;
    try {
        Database database;
        TrackRepository repository(database);
        const Track stored = repository.save(stemTrack);
        if (const std::optional<Stems> stems = placeStems(stemCache, stored.id)) {
            repository.saveStems(*stems);
            // The child looks the track up by stemTrack.id, so a save that stores it under another
            // id does not count as prepared.
            prepared = stored.id == stemTrack.id;
        }
    } catch (const std::exception& error) {
        std::printf("  the library could not be prepared: %s\n", error.what());
    }
    qputenv("XDG_DATA_HOME", saved);
    return prepared;
}

// The program started afresh, and what it said.
class FreshProgram final {
public:
    FreshProgram(const QString& dataHome, const QUuid& trackId)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
        // No window on a developer's screen.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process_.setProcessEnvironment(environment);
        process_.setStandardErrorFile(QProcess::nullDevice());
        // The child is this executable with the option and the id without braces, which
        // runFreshProgram parses with QUuid::fromString; its standard error is discarded, so
        // said() only ever holds stdout lines.
        process_.start(QCoreApplication::applicationFilePath(),
            {QString::fromLatin1(kFreshProgramOption), trackId.toString(QUuid::WithoutBraces)});
    }
    ~FreshProgram()
    {
        // Sends "quit" and also closes the child's input, whose end of file quits it too; after 10
        // s without an end it is killed.
        if (process_.state() == QProcess::NotRunning)
            return;
        send("quit");
        process_.closeWriteChannel();
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished(3000);
        }
    }
    FreshProgram(const FreshProgram&) = delete;
    FreshProgram& operator=(const FreshProgram&) = delete;

    void send(const char* command)
    {
        process_.write(command);
        process_.write("\n");
        // Blocks up to 1 s so the command reaches the pipe at once instead of waiting in
        // QProcess's buffer.
        process_.waitForBytesWritten(1000);
    }
    // Reads what the program said since the last call.
    void read()
    {
        // canReadLine only sees complete lines, so a half-written line waits for the next call;
        // read() has to be polled, as the waitUntil predicates do.
        while (process_.canReadLine()) {
            const QByteArray line = process_.readLine().trimmed();
            if (line == "ready")
                ready_ = true;
            else if (line.startsWith("pressed "))
                pressedAt_ = line.mid(8).toDouble();
            else if (line.startsWith("stems "))
                stems_ = line.mid(6) == "1";
            else if (!line.isEmpty())
                said_ = QString::fromUtf8(line);
        }
    }
    [[nodiscard]] bool ended() const { return process_.state() == QProcess::NotRunning; }
    [[nodiscard]] bool ready() const { return ready_; }
    [[nodiscard]] const std::optional<double>& pressedAt() const { return pressedAt_; }
    [[nodiscard]] const std::optional<bool>& stems() const { return stems_; }
    [[nodiscard]] const QString& said() const { return said_; }

private:
    QProcess process_;
    bool ready_ = false;
    std::optional<double> pressedAt_;
    std::optional<bool> stems_;
    QString said_;
};

} // namespace

int runFreshProgram(int argc, char** argv)
{
    // As the program's main() starts.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velvora"));
    QApplication::setOrganizationDomain(QStringLiteral("velvora.app"));
    QGuiApplication::setDesktopFileName(QStringLiteral("velvora"));
    installQtGermanTranslations(app);
    icons::install();
    QApplication::setWindowIcon(icons::applicationIcon());
    const QStringList arguments = QCoreApplication::arguments();
    // Without the option, indexOf gives -1 and the value at 0 is the program path, which parses as
    // a null id, so the track lookup later finds nothing.
    const QUuid trackId = QUuid::fromString(
        arguments.value(arguments.indexOf(QString::fromLatin1(kFreshProgramOption)) + 1));
    // As main() builds the program (app/Startup.h); "ready" needs the window on screen as well
    // as the sound device playing, as a teacher's first press does.
    std::unique_ptr<Startup> start;
    std::optional<Track> track;
    bool shown = false;
    bool told = false;
    // Called both on every log change and from the shown callback, as either condition may come
    // last; told makes it say its line at most once.
    const auto tellWhenReady = [&] {
        if (told || !shown || !devicePlays())
            return;
        told = true;
        track = start->root().trackRepository().track(trackId);
        // A missing track leaves track empty, so every later "press" is ignored and the parent
        // reports this line as the failure.
        say(track ? "ready" : "the track is not in the library");
    };
    QObject::connect(&DebugLog::shared(), &DebugLog::textChanged, &app, tellWhenReady);
    try {
        start = std::make_unique<Startup>(Platform{}, [&](RootModel&, MainWindow&) {
            shown = true;
            tellWhenReady();
        });
    } catch (const std::exception& error) {
        std::printf("the program did not start: %s\n", error.what());
        return 1;
    }

    QTimer stemsCheck;
    stemsCheck.setInterval(5);
    QElapsedTimer sincePress;
    // Started by each press; stops at the first poll that finds stems or once the limit has
    // passed, so exactly one "stems" line follows each press.
    QObject::connect(&stemsCheck, &QTimer::timeout, [&] {
        const bool stems = start->root().playback().usingStems();
        if (stems || sincePress.elapsed() > kStemsLimitMs) {
            say(stems ? "stems 1" : "stems 0");
            stemsCheck.stop();
        }
    });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // A count of 0 is the end of input, as closeWriteChannel in the parent gives; an error
        // ends it the same way.
        if (count <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        // Reads may split or join commands, so bytes gather in pending and only complete lines are
        // handled; unknown commands are dropped.
        pending.append(buffer, static_cast<std::size_t>(count));
        for (std::size_t end = pending.find('\n'); end != std::string::npos;
             end = pending.find('\n')) {
            const std::string command = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (command == "press" && track) {
                // Stamped before playNow, so the measured time includes playNow's own work; the
                // parent subtracts it from the heard time on the same steady clock.
                const double at = steadySeconds();
                // What a double click on the track's row in the library asks for.
                start->root().sequencer().playNow(*track);
                std::printf("pressed %.9f\n", at);
                std::fflush(stdout);
                sincePress.start();
                stemsCheck.start();
            } else if (command == "quit") {
                QCoreApplication::quit();
            }
        }
    });
    return QApplication::exec();
}

FreshStarts measureFreshStarts(
    Session& session, const QString& stemCache, const Track& stemTrack, const Options& options)
{
    FreshStarts result;
    const auto fail = [&](int start, const QString& why) {
        ++result.failures;
        std::printf("  fresh start %d: %s\n", start, qPrintable(why));
    };
    for (int start = 1; start <= options.freshStarts; ++start) {
        // program is declared after dataHome and so is destroyed first: the child quits before its
        // data folder is removed.
        QTemporaryDir dataHome;
        if (!prepareDataFolder(dataHome.path(), stemCache, stemTrack)) {
            fail(start, QStringLiteral("the library could not be prepared"));
            continue;
        }
        // Starting only once the sink is silent keeps sound left from the previous start out of
        // this measurement.
        if (!session.waitForSilence(0.2)) {
            fail(start, QStringLiteral("the sink did not fall silent"));
            continue;
        }
        FreshProgram program(dataHome.path(), stemTrack.id);
        session.waitUntil(
            [&] {
                program.read();
                return program.ready() || program.ended();
            },
            kStartLimit);
        // Not ready means the limit passed or the child ended; its last other line, such as a
        // failed start, becomes the reason.
        if (!program.ready()) {
            fail(start,
                program.said().isEmpty() ? QStringLiteral("the program's sound device did not play")
                                         : program.said());
            continue;
        }
        // A new user finds the track first.
        session.waitHeard(kFirstPressAfter);
        const auto press = session.request([&] { program.send("press"); });
        SoundWatch sound(press.frame, MonitorRecording::kSilence);
        const std::optional<int64_t> first = session.waitFor(sound, kWaitLimit);
        // Waits for the stems line even after sound was heard, because a fresh start counts only
        // if the track played as stems.
        session.waitUntil(
            [&] {
                program.read();
                return program.stems().has_value() || program.ended();
            },
            kWaitLimit);
        if (!first || !program.pressedAt()) {
            fail(start, QStringLiteral("nothing heard after the press"));
            continue;
        }
        if (!program.stems().value_or(false)) {
            fail(start, QStringLiteral("the stem track did not play as stems"));
            continue;
        }
        // Both sides are steady seconds, e.g. heard at 100.430 after a press stamped 100.250 gives
        // 0.180 s.
        result.heard.push_back(
            session.recording().heardAt(static_cast<double>(*first)) - *program.pressedAt());
        if (options.verbose)
            std::fprintf(stderr,
                "  fresh start %d: first stem start %.3f s (press taken %.1f ms "
                "after it was sent)\n",
                start, result.heard.back(), 1000 * (*program.pressedAt() - press.at));
    }
    return result;
}

} // namespace velvora::bench
