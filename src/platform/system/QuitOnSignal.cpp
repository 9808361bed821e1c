#include "platform/system/QuitOnSignal.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <array>
#include <atomic>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace velvora {
namespace {

constexpr std::array kSignals{SIGINT, SIGTERM, SIGHUP};
int wakeFds[2] = {-1, -1};
bool askedBySignal = false;
// Only an event loop of the main thread reads the socket. Before the first runs, the start may be
// held where no loop hears of the signal (Qt's connection to a session bus that never answers
// waits without end), and nothing is stored yet that a quit would have to finish: a signal then
// ends the process at once.
std::atomic<bool> loopRuns{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void onSignal(int number)
{
    if (!loopRuns.load())
        ::_exit(128 + number);
    // Only async-signal-safe calls here: the main thread does the rest.
    for (const int each : kSignals)
        std::signal(each, SIG_DFL);
    const char byte = static_cast<char>(number);
    [[maybe_unused]] const auto written = ::write(wakeFds[0], &byte, 1);
}

} // namespace

bool quitAskedBySignal() noexcept
{
    return askedBySignal;
}

void quitOnTerminationSignals()
{
    if (wakeFds[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, wakeFds) != 0)
        return;
    auto* notifier
        = new QSocketNotifier(wakeFds[1], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier] {
        char byte = 0;
        [[maybe_unused]] const auto read = ::read(wakeFds[1], &byte, 1);
        notifier->setEnabled(false);
        askedBySignal = true;
        QCoreApplication::quit();
    });
    QMetaObject::invokeMethod(
        notifier, [] { loopRuns = true; }, Qt::QueuedConnection);
    struct sigaction action { };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int each : kSignals)
        sigaction(each, &action, nullptr);
}

} // namespace velvora
