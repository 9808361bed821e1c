// Runs the built program as a user would start it.
#include "app/RootModelFixture.h"
#include "core/DataFolderLock.h"
#include "core/TrackRepository.h"
#include "processing/DemucsProcessor.h"
#include "support/AsOtherUser.h"
#include "support/EventLoop.h"
#include "support/OtherConnection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

QString run(const QStringList& arguments, int* exitCode)
{
    QProcess program;
    program.start(QStringLiteral(VELVORA_PROGRAM), arguments);
    EXPECT_TRUE(program.waitForFinished(30'000));
    *exitCode = program.exitCode();
    return QString::fromUtf8(program.readAllStandardOutput());
}

TEST(ProgramTest, AnswersVersionAndHelp)
{
    int exitCode = -1;
    EXPECT_TRUE(
        run({QStringLiteral("--version")}, &exitCode).startsWith(QStringLiteral("Velvora ")));
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(run({QStringLiteral("--help")}, &exitCode)
                    .contains(QStringLiteral("--simulated-apple-music")));
    EXPECT_EQ(exitCode, 0);
}

// The program allocates with jemalloc, whose few large mappings keep the main thread from queuing
// behind workers for the address space's lock; asked to, it prints its statistics on leaving.
TEST(ProgramTest, RunsOnItsOwnAllocator)
{
#ifndef VELVORA_PROGRAM_ALLOCATOR
    GTEST_SKIP() << "the sanitizers bring their own malloc";
#endif
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MALLOC_CONF"), QStringLiteral("stats_print:true"));
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(VELVORA_PROGRAM), {QStringLiteral("--version")});
    ASSERT_TRUE(program.waitForFinished(30'000));
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_TRUE(program.readAllStandardError().contains("jemalloc statistics"));
}

class ProgramStartTest : public velvora::test::RootModelFixture {
protected:
    // The built program on this test's data folder, without a screen.
    void start(QProcess& program) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome_.path());
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(VELVORA_PROGRAM), QStringList{});
        ASSERT_TRUE(program.waitForStarted(10'000));
    }

    // Unfinished stems of a track, as a separation that still runs leaves them.
    static QString unfinishedStems(const QUuid& id)
    {
        const QString folder = velvora::DemucsProcessor::outputFolder(id) + ".partial";
        QDir().mkpath(folder);
        QFile part(QDir(folder).filePath(QStringLiteral("vocals.wav")));
        EXPECT_TRUE(part.open(QIODevice::WriteOnly));
        return folder;
    }

    static std::optional<velvora::Track::ProcessingStatus> status(const QUuid& id)
    {
        velvora::Database database;
        const auto track = velvora::TrackRepository(database).track(id);
        return track ? std::optional(track->status) : std::nullopt;
    }
};

// With a library export in a fresh data folder and the demo catalogue, the program builds its
// window and stays up; it quits cleanly when asked to.
TEST_F(ProgramStartTest, StartsOnALibraryExportAndStaysUp)
{
    writeLibraryExport(20);
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome_.path());
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(VELVORA_PROGRAM), {QStringLiteral("--simulated-apple-music")});
    ASSERT_TRUE(program.waitForStarted(10'000));
    EXPECT_FALSE(program.waitForFinished(4'000))
        << "the program ended at start: " << program.readAllStandardError().toStdString();
    EXPECT_TRUE(
        QFile::exists(QDir(dataHome_.path()).filePath(QStringLiteral("Velvora/velvora.sqlite"))));
    // A termination signal quits in order (the children's process groups are ended on the way
    // out) instead of killing the program where it stands.
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(10'000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
}

// A second start on the same data folder says so and leaves the first program's work alone: its
// unfinished stems and the track it is processing are no leftovers of an ended run.
TEST_F(ProgramStartTest, SecondProgramOnTheSameLibraryLeavesTheFirstOnesWorkAlone)
{
    // Stems left by an ended run: the first program's start-up removes them, which shows that it
    // has done its clean-up before it gets work of its own.
    const QString leftover = unfinishedStems(QUuid::createUuid());
    QProcess first;
    start(first);
    ASSERT_TRUE(velvora::test::runUntil([&] { return !QFileInfo::exists(leftover); }));

    velvora::Track working = localTrack(QStringLiteral("Walzer"));
    working.status = velvora::Track::ProcessingStatus::processing;
    {
        velvora::Database database;
        velvora::TrackRepository(database).save(working);
    }
    const QString stems = unfinishedStems(working.id);

    QProcess second;
    start(second);
    QString said;
    // Refused as running, or, should its window not show yet, as still opening the library.
    const bool refused = velvora::test::runUntil([&] {
        said += QString::fromUtf8(second.readAllStandardError());
        return said.contains(velvora::DataFolderLock::heldMessage)
            || said.contains(velvora::DataFolderLock::openingMessage);
    });
    // The message window waits for the user; a termination signal stands in for the click.
    second.terminate();
    EXPECT_TRUE(second.waitForFinished(10'000));
    EXPECT_TRUE(refused) << said.toStdString();
    EXPECT_TRUE(
        velvora::DataFolderLock::heldMessage.startsWith(QStringLiteral("Velvora läuft bereits")));

    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_TRUE(QFileInfo::exists(QDir(stems).filePath(QStringLiteral("vocals.wav"))));
    EXPECT_EQ(status(working.id), velvora::Track::ProcessingStatus::processing);

    first.terminate();
    EXPECT_TRUE(first.waitForFinished(10'000));
}

// A second start while the first still waits for a library that another program holds is told
// that the first is still opening it, not that a window is open.
TEST_F(ProgramStartTest, ASecondStartWhileTheFirstWaitsForTheLibraryIsToldSo)
{
    {
        velvora::Database created;
    }
    velvora::test::OtherConnection other(velvora::Database::defaultPath());
    other.exec(QStringLiteral("PRAGMA locking_mode = EXCLUSIVE"));
    other.exec(QStringLiteral("BEGIN EXCLUSIVE"));
    QProcess first;
    start(first);
    // The first holds the data folder: it has written its process id into the lock file.
    QFile lock(QDir(dataHome_.path()).filePath(QStringLiteral("Velvora/velvora.lock")));
    ASSERT_TRUE(velvora::test::runUntil([&] {
        if (!lock.open(QIODevice::ReadOnly))
            return false;
        const QByteArray holder = lock.readLine().trimmed();
        lock.close();
        return holder == QByteArray::number(first.processId());
    }));
    QProcess second;
    start(second);
    QString said;
    const bool told = velvora::test::runUntil([&] {
        said += QString::fromUtf8(second.readAllStandardError());
        return said.contains(velvora::DataFolderLock::openingMessage);
    });
    second.terminate();
    EXPECT_TRUE(second.waitForFinished(10'000));
    EXPECT_TRUE(told) << said.toStdString();
    EXPECT_FALSE(said.contains(velvora::DataFolderLock::heldMessage));
    EXPECT_EQ(first.state(), QProcess::Running);
    first.terminate();
    EXPECT_TRUE(first.waitForFinished(10'000));
}

// What a power cut or a stray copy leaves in the lock file's place never keeps the program from
// starting; a folder or a link there is named in the refusal and left where it is, and nothing is
// written through the link.
TEST_F(ProgramStartTest, ABrokenLockFileIsTakenOverAndAFolderOrLinkInItsPlaceIsNamed)
{
    const QString folder = QDir(dataHome_.path()).filePath(QStringLiteral("Velvora"));
    const QString lock = QDir(folder).filePath(QStringLiteral("velvora.lock"));
    const QString linked = QDir(dataHome_.path()).filePath(QStringLiteral("notes.txt"));
    enum class Form { file, folder, link };
    const struct {
        const char* name;
        Form form;
        QByteArray content; // written as the lock file, or as the file the link names
    } cases[] = {
        // First: nothing may have made the database yet.
        {"folder", Form::folder, QByteArray()},
        {"link", Form::link, QByteArray("a user's own text\n")},
        {"empty", Form::file, QByteArray()},
        {"garbage", Form::file, QByteArray("xyz")},
    };
    for (const auto& broken : cases) {
        SCOPED_TRACE(broken.name);
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile::remove(lock);
        QDir(lock).removeRecursively();
        if (broken.form == Form::folder) {
            ASSERT_TRUE(QDir().mkpath(lock));
        } else {
            QFile file(broken.form == Form::link ? linked : lock);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(broken.content);
            if (broken.form == Form::link) {
                ASSERT_TRUE(QFile::link(linked, lock));
            }
        }
        QProcess program;
        start(program);
        if (broken.form != Form::file) {
            QString said;
            const bool refused = velvora::test::runUntil([&] {
                said += QString::fromUtf8(program.readAllStandardError());
                return said.contains(QDir::toNativeSeparators(lock));
            });
            // The refusal waits for the user's click; a crash would have ended it already.
            EXPECT_EQ(program.state(), QProcess::Running);
            program.terminate();
            EXPECT_TRUE(program.waitForFinished(10'000));
            EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
            EXPECT_TRUE(refused) << said.toStdString();
            EXPECT_TRUE(said.contains(QStringLiteral("Velvora kann die Mediathek nicht öffnen")))
                << said.toStdString();
            if (broken.form == Form::folder) {
                EXPECT_TRUE(QFileInfo(lock).isDir());
            } else {
                EXPECT_TRUE(said.contains(QStringLiteral("Verknüpfung"))) << said.toStdString();
                EXPECT_TRUE(QFileInfo(lock).isSymLink());
                QFile file(linked);
                ASSERT_TRUE(file.open(QIODevice::ReadOnly));
                EXPECT_EQ(file.readAll(), broken.content);
            }
            EXPECT_FALSE(
                QFileInfo::exists(QDir(folder).filePath(QStringLiteral("velvora.sqlite"))));
            continue;
        }
        EXPECT_FALSE(program.waitForFinished(4'000))
            << "the program ended at start: " << program.readAllStandardError().toStdString();
        EXPECT_TRUE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("velvora.sqlite"))));
        program.terminate();
        EXPECT_TRUE(program.waitForFinished(10'000));
    }
}

// An X server of the test's own without a screen (Xvfb): there, unlike offscreen, Qt's windows
// reach the desktop as on a user's, its accessibility bridge through the session bus on a thread
// of Qt's D-Bus module.
class VirtualScreen {
public:
    VirtualScreen()
    {
        server_.start(QStringLiteral("Xvfb"),
            {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                QStringLiteral("1280x800x24")});
        // It writes the number of the display it took once it listens.
        while (server_.waitForReadyRead(10'000) && !server_.canReadLine()) { }
        if (server_.canReadLine())
            display_ = QLatin1Char(':') + QString::fromLatin1(server_.readLine()).trimmed();
    }
    ~VirtualScreen()
    {
        server_.terminate();
        server_.waitForFinished(5'000);
    }
    VirtualScreen(const VirtualScreen&) = delete;
    VirtualScreen& operator=(const VirtualScreen&) = delete;

    // Empty where the server did not start.
    [[nodiscard]] const QString& display() const { return display_; }
    // Why it did not.
    [[nodiscard]] std::string failure()
    {
        return (server_.errorString() + QLatin1Char('\n')
            + QString::fromLocal8Bit(server_.readAllStandardError()))
            .toStdString();
    }

private:
    QProcess server_;
    QString display_;
};

// The folders of a home for `user`, who may write only in them, and the program's environment on
// them, on `platform` (and the X display `display` for xcb), with a session bus that is not there.
class UserHome {
public:
    UserHome(const velvora::test::OtherUser& user, const QString& platform, const QString& display)
    {
        EXPECT_TRUE(home_.isValid());
        environment_.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        environment_.insert(QStringLiteral("DISPLAY"), display);
        environment_.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
            QStringLiteral("unix:path=") + home_.filePath(QStringLiteral("no-bus")));
        for (const auto& [name, variable] :
            {std::pair{QStringLiteral("data"), QStringLiteral("XDG_DATA_HOME")},
                {QStringLiteral("data"), QStringLiteral("HOME")},
                {QStringLiteral("config"), QStringLiteral("XDG_CONFIG_HOME")},
                {QStringLiteral("runtime"), QStringLiteral("XDG_RUNTIME_DIR")},
                {QStringLiteral("cache"), QStringLiteral("XDG_CACHE_HOME")}}) {
            const QString folder = home_.filePath(name);
            EXPECT_TRUE(QDir().mkpath(folder));
            if (user.root) {
                EXPECT_EQ(::chown(QFile::encodeName(folder).constData(), user.uid, user.gid), 0);
            }
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            environment_.insert(variable, folder);
        }
        QFile::setPermissions(home_.path(),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                | QFile::ExeOther);
    }

    [[nodiscard]] const QProcessEnvironment& environment() const { return environment_; }
    [[nodiscard]] QString filePath(const QString& name) const { return home_.filePath(name); }

private:
    QTemporaryDir home_;
    QProcessEnvironment environment_ = QProcessEnvironment::systemEnvironment();
};

// An ordinary user whose limit of processes and threads is reached: wherever the system refuses
// the program a thread, the program says so in German on its error stream and ends with code 1
// (once its message is closed, which a termination signal does too), or shows its window and
// ends at a termination signal with code 0; it never hangs, never crashes and never aborts. The
// limits go in small steps from room for the main thread and few more to room for everything,
// offscreen and on an X server, where Qt's windows need a thread of Qt's for the desktop's
// accessibility bridge.
TEST(ProgramThreadsTest, ARefusedThreadIsToldAndNeverHangsTheProgram)
{
    const auto user = velvora::test::otherUser();
    ASSERT_TRUE(user) << "no user nobody to run as";
    VirtualScreen screen;
    ASSERT_FALSE(screen.display().isEmpty()) << "Xvfb did not start: " << screen.failure();
    const QString refusal = QStringLiteral("Das System lässt keinen weiteren Thread zu");
    // The program's threads grow with the processors (its pools, the painter's helpers).
    const auto processors = static_cast<rlim_t>(QThread::idealThreadCount());
    const rlim_t everything = 2 * processors + 24;
    const rlim_t step = std::max<rlim_t>(1, everything / 12);
    std::vector<rlim_t> limits;
    for (rlim_t limit = 2; limit <= everything; limit += step)
        limits.push_back(limit);
    limits.push_back(2 * processors + 80);
    for (const QString& platform : {QStringLiteral("offscreen"), QStringLiteral("xcb")}) {
        bool refusedOnce = false;
        bool shownOnce = false;
        for (const rlim_t limit : limits) {
            SCOPED_TRACE(
                QStringLiteral("%1 with %2 threads").arg(platform).arg(limit).toStdString());
            const UserHome home(*user, platform, screen.display());
            QProcess program;
            program.setProcessEnvironment(home.environment());
            velvora::test::runsAsOrdinaryUser(program, *user, limit);
            program.start(QStringLiteral(VELVORA_PROGRAM), QStringList{});
            if (!program.waitForStarted(10'000)) {
                // The user's processes outside this test took every place the limit leaves.
                ASSERT_TRUE(program.errorString().contains(QStringLiteral("temporarily")))
                    << program.errorString().toStdString();
                continue;
            }

            // It ends by itself, or waits with its message (a crash would come while it is shown)
            // or its window.
            QString said;
            bool ended = false;
            for (int waited = 0; waited < 40 && !ended && !said.contains(refusal); ++waited) {
                ended = program.waitForFinished(100);
                said += QString::fromUtf8(program.readAllStandardError());
            }
            if (!ended)
                ended = program.waitForFinished(500);
            if (!ended) {
                program.terminate();
                ASSERT_TRUE(program.waitForFinished(3'000)) << "the program hangs at its end";
            }
            said += QString::fromUtf8(program.readAllStandardError());
            const bool refused = said.contains(refusal);
            EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << said.toStdString();
            EXPECT_FALSE(said.contains(QStringLiteral("terminate called"))) << said.toStdString();
            if (refused) {
                EXPECT_EQ(program.exitCode(), 1) << said.toStdString();
            } else {
                EXPECT_FALSE(ended) << "the program ended without a word: " << said.toStdString();
                EXPECT_EQ(program.exitCode(), 0) << said.toStdString();
            }
            refusedOnce |= refused;
            shownOnce |= !refused;
        }
        // The limits span both: a start the system refuses, and one it lets through.
        EXPECT_TRUE(refusedOnce) << platform.toStdString();
        EXPECT_TRUE(shownOnce) << platform.toStdString();
    }
}

// A start held before its event loop runs, here by a session bus that takes the connection and
// never answers, still ends at a termination signal, at once.
TEST(ProgramThreadsTest, ATerminationSignalEndsAStartHeldBeforeItsEventLoop)
{
    const auto user = velvora::test::otherUser();
    ASSERT_TRUE(user) << "no user nobody to run as";
    VirtualScreen screen;
    ASSERT_FALSE(screen.display().isEmpty()) << "Xvfb did not start: " << screen.failure();
    const UserHome home(*user, QStringLiteral("xcb"), screen.display());
    const QString busPath = home.filePath(QStringLiteral("silent-bus"));
    const int bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(bus, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(busPath);
    ASSERT_LT(std::size_t(encoded.size()), sizeof(address.sun_path));
    std::copy(encoded.begin(), encoded.end(), address.sun_path);
    ASSERT_EQ(::bind(bus, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::chmod(encoded.constData(), 0777), 0);
    ASSERT_EQ(::listen(bus, 8), 0); // connections wait in the backlog, never taken

    QProcess program;
    QProcessEnvironment environment = home.environment();
    environment.insert(
        QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + busPath);
    program.setProcessEnvironment(environment);
    velvora::test::runsAsOrdinaryUser(program, *user);
    program.start(QStringLiteral(VELVORA_PROGRAM), QStringList{});
    ASSERT_TRUE(program.waitForStarted(10'000)) << program.errorString().toStdString();
    EXPECT_FALSE(program.waitForFinished(2'000));
    program.terminate();
    const bool ended = program.waitForFinished(3'000);
    ::close(bus);
    if (!ended) {
        program.kill();
        program.waitForFinished(5'000);
    }
    EXPECT_TRUE(ended) << "the termination signal was not heard";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 128 + SIGTERM);
}

} // namespace
