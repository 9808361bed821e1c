#pragma once

// Set-up shared by the fuzz targets: one per process, made in LLVMFuzzerInitialize.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace velvora::fuzz {

inline QTemporaryDir& scratch()
{
    static QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/velvora-fuzz-XXXXXX"));
    return folder;
}

// Removes `folder` once this process has ended, however it ends. libFuzzer leaves with _Exit
// after a crash, a timeout or an out-of-memory report, past every exit handler and destructor, and
// a killed run runs none at all; so a small process waits for the end of a pipe that only this
// process holds and then removes the folder. It is started through a middle process that ends at
// once: it is then nobody's child here, and in a session of its own, so a Ctrl+C for the fuzzer
// does not end it first. Called while the process has no threads yet.
inline void removeAfterProcess(const QString& folder)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::abort();
    }
    const std::string path = QFile::encodeName(folder).toStdString();
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::setsid();
        if (::fork() == 0) {
            ::close(ends[1]);
            (void)::chdir("/");
            const int nothing = ::open("/dev/null", O_RDWR);
            for (int standard = 0; standard < 3; ++standard)
                ::dup2(nothing, standard);
            char byte = 0;
            for (ssize_t got = 1; got != 0;) {
                got = ::read(ends[0], &byte, 1);
                if (got < 0 && errno != EINTR)
                    ::_exit(1); // the fuzzer's end cannot be seen: the folder stays
            }
            std::error_code error;
            std::filesystem::remove_all(path, error);
        }
        ::_exit(0);
    }
    ::close(ends[0]);
    if (middle < 0) {
        std::perror("fork");
        std::abort();
    }
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) { }
    // ends[1] stays open until the process ends; that end is the watcher's signal.
}

// A path inside the process's scratch folder.
inline QString scratchPath(const QString& name)
{
    return scratch().filePath(name);
}

// A private scratch folder that is also the data folder (XDG_DATA_HOME), so that artwork or a
// database written by the code under test never lands in the developer's own; an application
// object for the code that posts work to the main thread; and Qt's messages silenced, because a
// warning per input would drown libFuzzer's status lines and slow every run.
inline void setUp()
{
    if (!scratch().isValid()) {
        std::fprintf(stderr, "no scratch folder: %s\n", qPrintable(scratch().errorString()));
        std::abort();
    }
    removeAfterProcess(scratch().path());
    const QString data = scratchPath(QStringLiteral("data"));
    QDir().mkpath(data);
    qputenv("XDG_DATA_HOME", QFile::encodeName(data));
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});

    static int argc = 1;
    static char name[] = "velvora-fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
}

inline void writeFile(const QString& path, const std::uint8_t* data, std::size_t size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size))
            != static_cast<qint64>(size)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::abort();
    }
}

// The input as bytes, without a copy.
inline QByteArray bytes(const std::uint8_t* data, std::size_t size)
{
    return QByteArray::fromRawData(
        reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

// Lines that worker threads handed to the main thread (the debug log) are delivered here, so
// that they do not pile up over millions of runs.
inline void deliverPostedEvents()
{
    QCoreApplication::sendPostedEvents();
}

// A broken promise of the code under test: reported like a crash, so that libFuzzer keeps the
// input.
[[noreturn]] inline void fail(const char* what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

} // namespace velvora::fuzz
