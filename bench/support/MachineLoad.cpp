/*
 * Starts an optional background load on the machine: a stress-ng child running busy loops and a
 * child running a parallel cmake build in the folder's load-build subfolder, both with ccache
 * turned off. The compile only starts once configure() has written build.ninja there; otherwise
 * only the busy loops run. loadAverage reads the system's one-minute figure.
 */
#include "support/MachineLoad.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace velvora::bench {

namespace {

// The compile must load the machine, not fetch its objects from the cache.
QProcessEnvironment loadEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("CCACHE_DISABLE", "1");
    return env;
}

QString buildFolder(const QString& folder)
{
    return folder + "/load-build";
}

} // namespace

MachineLoad::MachineLoad(const QString& folder, Load load)
{
    if (load == Load::none)
        return;
    const int cores = std::max(1, QThread::idealThreadCount());
    const bool heavy = load == Load::heavy;
    // With 4 cores, usual gives 8 loops and 8 jobs; heavy always gives 32 loops and 8 jobs,
    // whatever the core count.
    const int loops = heavy ? 32 : 2 * cores;
    const int jobs = heavy ? 8 : 2 * cores;
    const QProcessEnvironment env = loadEnvironment();
    busy_ = std::make_unique<test::ChildProcess>("stress-ng",
        QStringList{"--cpu", QString::number(loops), "--timeout", "900s", "--quiet"}, env);
    // A missing stress-ng only prints a note; the compile below is still tried.
    if (!busy_->started())
        std::fprintf(stderr, "  stress-ng is missing: busy loops left out\n");
    const QString build = buildFolder(folder);
    // Without a configured build, compile_ stays empty and the load is the busy loops alone.
    if (!QFile::exists(build + "/build.ninja")) {
        std::fprintf(stderr, "  the project's compile is not configured: left out\n");
        return;
    }
    compile_ = std::make_unique<test::ChildProcess>(
        "cmake", QStringList{"--build", build, "-j", QString::number(jobs)}, env);
}

MachineLoad::~MachineLoad() = default;

void MachineLoad::configure(const QString& folder)
{
    QElapsedTimer timer;
    timer.start();
    QProcess cmake;
    cmake.setProgram("cmake");
    cmake.setArguments({"-S", VELVORA_SOURCE_DIR, "-B", buildFolder(folder), "-G", "Ninja",
        "-DCMAKE_BUILD_TYPE=RelWithDebInfo"});
    cmake.setProcessEnvironment(loadEnvironment());
    cmake.start();
    // Waits at most 900000 ms (15 minutes); a failure only prints and throws nothing.
    const bool configured = cmake.waitForFinished(900000)
        && cmake.exitStatus() == QProcess::NormalExit && cmake.exitCode() == 0;
    if (configured)
        std::fprintf(stderr, "the load's compile configured in %.0f s\n",
            static_cast<double>(timer.elapsed()) / 1000);
    else
        std::printf("the project's compile could not be configured: the load goes without\n");
}

double loadAverage()
{
    double average = 0.0;
    // getloadavg returns the number of samples it filled, so anything but 1 gives -1.
    return getloadavg(&average, 1) == 1 ? average : -1.0;
}

} // namespace velvora::bench
