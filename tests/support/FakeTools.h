#pragma once

#include "core/DebugLog.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFuture>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace velvora::test {

// Writes an executable shell script `name` into `folder` and returns its path.
QString writeScript(const QString& folder, const QString& name, const QString& body);

// Runs the event loop until the future has ended (the runner's results and log lines arrive as
// queued calls), then once more so that work queued just before the end has run too. A generous
// cap keeps a broken test from hanging the suite.
template <typename T> QFuture<T> awaitFuture(QFuture<T> future)
{
    QElapsedTimer timer;
    timer.start();
    while (!future.isFinished() && timer.elapsed() < 120'000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(future.isFinished()) << "future did not end";
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    return future;
}

// The debug log's messages without their time stamps (a message may span several lines).
// Inline, so that the support library itself needs no link to the core library.
inline QStringList debugLogMessages()
{
    static const QRegularExpression stamp(QStringLiteral("(?m)^\\[\\d\\d:\\d\\d:\\d\\d\\] "));
    QStringList messages = DebugLog::shared().text().split(stamp, Qt::SkipEmptyParts);
    for (QString& message : messages) {
        if (message.endsWith(u'\n'))
            message.chop(1);
    }
    return messages;
}

// Sets (or, with nullopt, removes) an environment variable for the life of the object; children
// inherit it.
class ScopedEnvironmentVariable final {
public:
    ScopedEnvironmentVariable(const char* name, const std::optional<QByteArray>& value);
    ~ScopedEnvironmentVariable();
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    QByteArray name_;
    QByteArray previous_;
    bool hadPrevious_;
};

// A stand-in for a Python interpreter, as a shell script whose answers come from environment
// variables (all optional):
//   FAKE_CALLS           file that gets one line per call: the arguments joined by blanks
//   FAKE_VENV_PYTHON     "-m venv [--clear] DIR" copies this file to DIR/bin/python (the base
//                        interpreter); "--clear" first empties what DIR leads to, as the
//                        real module does (through a link too)
//   FAKE_VENV_EXIT       exit code of "-m venv"
//   FAKE_PIP_EXIT_<n>    exit code of the n-th pip step (1 upgrade, 2 demucs, 3 beat-this)
//   FAKE_PIP_ERROR_2     what the second pip step prints on stderr
//   FAKE_IMPORT_EXIT     exit code of the readiness test
//   FAKE_CERTIFI         what the certifi query prints; FAKE_CERTIFI_EXIT its exit code
//   FAKE_MODEL_EXIT      exit code of both model pre-downloads; FAKE_MODEL_ENV a file that gets
//                        "SSL_CERT_FILE|REQUESTS_CA_BUNDLE|PATH" of each download
//   FAKE_TORCH_DEVICE    what the device probe prints (default "cpu"); FAKE_TORCH_EXIT its
//                        exit code (a failing probe prints "No module named torch" on stderr)
//   FAKE_DEMUCS_EXIT_CUDA, FAKE_DEMUCS_EXIT_CPU  exit codes of the two devices
//   FAKE_DEMUCS_SUBDIR   subfolder of "htdemucs" to write into (default: none)
//   FAKE_DEMUCS_SKIP     stem not to write (e.g. "bass")
//   FAKE_DEMUCS_ENV      file that gets the PATH Demucs saw
//   FAKE_ANALYSIS_OUTPUT what the analysis script prints; FAKE_ANALYSIS_EXIT its exit code;
//   FAKE_ANALYSIS_ARGS   file that gets the script's argument count and arguments
// "-m pip --version" fails with "No module named pip" when a file "no-pip" lies beside the script.
// Every step prints a line naming itself on stdout, and failures then print "failed" there too;
// a failing Demucs run writes " 30%|#" and "demucs <device> failed" on stderr instead.
QString writeFakePython(const QString& folder, const QString& name);

// A stand-in for ffmpeg: writes the "file:" output given as its last argument unless
// FAKE_CONVERT_NOFILE is set; exits with FAKE_CONVERT_EXIT and prints FAKE_CONVERT_STDERR on
// standard error.
QString writeFakeConverter(const QString& folder);

} // namespace velvora::test
