#pragma once

// Set-up shared by the fuzz targets: one per process, made in LLVMFuzzerInitialize.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace velvora::fuzz {

inline QTemporaryDir& scratch()
{
    static QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/velvora-fuzz-XXXXXX"));
    return folder;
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
