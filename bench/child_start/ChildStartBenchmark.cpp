// How long a trivial child (/bin/true) takes from its start to its end through ProcessRunner,
// against a plain QProcess of the same program in the same run. The runner's child runs under
// its guardian, which every child pays for. Each side runs several times and the median counts.
// Prints "ratio child_start_s" (the runner, in seconds), "reference child_start_s" (the plain
// QProcess) and "ratio child_start_over_reference".
#include "app/RootModel.h"
#include "processing/ProcessRunner.h"
#include "support/Median.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <cstdio>
#include <vector>

namespace {

constexpr int runs = 21;
const QString trivial = QStringLiteral("/bin/true");

double seconds(const QElapsedTimer& timer)
{
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

// Nothing but the start, the run and the end of /bin/true.
double plainStart()
{
    QElapsedTimer timer;
    timer.start();
    QProcess process;
    process.start(trivial, {});
    if (!process.waitForFinished(30'000) || process.exitCode() != 0)
        std::fprintf(stderr, "plain start failed\n");
    return seconds(timer);
}

double runnerStart()
{
    QElapsedTimer timer;
    timer.start();
    QFuture<velvora::ProcessResult> future = velvora::ProcessRunner::run(trivial, {});
    future.waitForFinished();
    if (future.resultCount() == 0 || future.result().exitCode != 0)
        std::fprintf(stderr, "runner start failed\n");
    return seconds(timer);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    // Loads what the program loads, so that the process that starts the children is as large as
    // the program's (a fork copies its mappings).
    std::printf("children started by a process that links %s, as the program does\n",
        velvora::RootModel::staticMetaObject.className());
    // The first of each pays for loading what it needs once.
    plainStart();
    runnerStart();
    std::vector<double> plain;
    std::vector<double> runner;
    for (int i = 0; i < runs; ++i) {
        plain.push_back(plainStart());
        runner.push_back(runnerStart());
        // The runner's log entries wait for the main thread.
        QCoreApplication::processEvents();
    }
    const double ours = velvora::bench::median(runner);
    const double reference = velvora::bench::median(plain);
    std::printf("ratio child_start_s = %.4f\n", ours);
    std::printf("reference child_start_s = %.4f\n", reference);
    std::printf("ratio child_start_over_reference = %.1f\n", ours / reference);
    return 0;
}
