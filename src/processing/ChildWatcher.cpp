#include "processing/ChildWatcher.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velvora::ChildWatcher {

namespace {

// The arguments that make the program a guardian or a namespace's first process.
constexpr char guardianMode[] = "--velvora-guardian";
constexpr char namespaceMode[] = "--velvora-namespace";
// Both show under this name in the process list.
constexpr char processName[] = "velvora-guard";

// What the guardian waits for. Blocked from the child's start on, so that the program's end is
// not missed between the start and the wait.
sigset_t guardianSignals()
{
    sigset_t signals;
    ::sigemptyset(&signals);
    ::sigaddset(&signals, SIGTERM);
    ::sigaddset(&signals, SIGCHLD);
    return signals;
}

// A decimal number without allocating; `text` holds at least 24 characters.
const char* formatNumber(long value, char* text)
{
    char digits[24];
    int count = 0;
    const bool negative = value < 0;
    unsigned long rest
        = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[count++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    int length = 0;
    if (negative)
        text[length++] = '-';
    while (count > 0)
        text[length++] = digits[--count];
    text[length] = '\0';
    return text;
}

bool parseNumber(const char* text, long* value)
{
    char* end = nullptr;
    errno = 0;
    *value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

bool writeFile(const char* path, const char* text)
{
    const int descriptor = ::open(path, O_WRONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const auto length = static_cast<ssize_t>(std::strlen(text));
    const bool written = ::write(descriptor, text, static_cast<size_t>(length)) == length;
    ::close(descriptor);
    return written;
}

// Starts the program's own file again in a mode, with the null device as its standard streams
// and nothing else of the program's open but `keep`. Returns only when that failed.
void startMode(const char* const* arguments, int keep)
{
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        return;
    for (int stream = 0; stream <= 2; ++stream)
        ::dup2(null, stream);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (keep >= 0)
        ::fcntl(keep, F_SETFD, 0);
    // The link names the file the program was started from even when it has been replaced or
    // removed since (an update while the program runs).
    ::execve("/proc/self/exe", const_cast<char* const*>(arguments), environ);
}

// In a namespace's first process, made by clone() with `flags`: gives the namespace its user,
// reports that it stands, and starts the child. Returns in the child.
void runNamespace(unsigned long flags, uid_t user, gid_t group, int report, const sigset_t& mask)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The guardian may have ended before that was armed; then no one reads the report.
    pollfd reader{report, 0, 0};
    if (::poll(&reader, 1, 0) != 0)
        ::_exit(1);
    if ((flags & CLONE_NEWUSER) != 0) {
        // The namespace's user is the program's user, as it is outside.
        char line[64];
        char number[24];
        std::strcpy(line, formatNumber(user, number));
        std::strcat(line, " ");
        std::strcat(line, number);
        std::strcat(line, " 1\n");
        if (!writeFile("/proc/self/setgroups", "deny") || !writeFile("/proc/self/uid_map", line))
            ::_exit(1);
        std::strcpy(line, formatNumber(group, number));
        std::strcat(line, " ");
        std::strcat(line, number);
        std::strcat(line, " 1\n");
        if (!writeFile("/proc/self/gid_map", line))
            ::_exit(1);
    }
    // The namespace's own /proc: the one outside lists processes by their ids outside, so a child
    // that read /proc/<its id> would read another process. What is mounted here stays here, and a
    // shared mount (as the system's are) that is unmounted outside is unmounted here too, so the
    // namespace keeps no drive in use. Without its own /proc the child is better off in no PID
    // namespace at all, where its id is the one that /proc knows.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0
        || ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        ::_exit(1);
    const char ready = 1;
    if (::write(report, &ready, 1) != 1)
        ::_exit(1);
    const pid_t child = ::_Fork();
    if (child == 0) {
        ::close(report);
        ::sigprocmask(SIG_SETMASK, &mask, nullptr);
        return;
    }
    if (child > 0) {
        char childText[24];
        char reportText[24];
        const char* const arguments[] = {processName, namespaceMode, formatNumber(child, childText),
            formatNumber(report, reportText), nullptr};
        startMode(arguments, report);
    }
    ::_exit(1); // the namespace ends, and the child with it
}

// Makes the child's PID namespace, with a mount namespace for its /proc: as the program's user
// where that may make them, else in a user namespace of the program's user alone. Returns 0 in the
// child, the namespace's first process in the caller (with the read end of its report in
// `report`), or -1 when the system makes none or lets it mount no /proc of its own.
pid_t startNamespace(const sigset_t& mask, int* report)
{
    const uid_t user = ::geteuid();
    const gid_t group = ::getegid();
    for (const unsigned long flags :
        {CLONE_NEWPID | CLONE_NEWNS, CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS}) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return -1;
        // Without CLONE_VM, clone() copies the caller like fork(), here into a new namespace.
        const long first
            = ::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
        if (first == 0) {
            ::close(ends[0]);
            runNamespace(flags, user, group, ends[1], mask);
            return 0;
        }
        ::close(ends[1]);
        char ready = 0;
        ssize_t length = -1;
        while (first > 0 && (length = ::read(ends[0], &ready, 1)) < 0 && errno == EINTR) { }
        if (length == 1) {
            *report = ends[0];
            return static_cast<pid_t>(first);
        }
        ::close(ends[0]);
        while (
            first > 0 && ::waitpid(static_cast<pid_t>(first), nullptr, 0) < 0 && errno == EINTR) { }
    }
    return -1;
}

// Kills every child of this process; the caller reaps them.
void killChildren()
{
    char path[64] = "/proc/self/task/";
    char number[24];
    std::strcat(path, formatNumber(::getpid(), number));
    std::strcat(path, "/children");
    if (FILE* list = std::fopen(path, "re")) {
        long child = 0;
        while (std::fscanf(list, "%ld", &child) == 1)
            ::kill(static_cast<pid_t>(child), SIGKILL);
        std::fclose(list);
        return;
    }
    // A kernel without that list: every process's parent is read instead.
    DIR* processes = ::opendir("/proc");
    if (!processes)
        return;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(processes)) {
        long id = 0;
        if (!parseNumber(entry->d_name, &id))
            continue;
        char statPath[64] = "/proc/";
        std::strcat(statPath, entry->d_name);
        std::strcat(statPath, "/stat");
        FILE* stat = std::fopen(statPath, "re");
        if (!stat)
            continue;
        char line[1024];
        const bool read = std::fgets(line, sizeof line, stat) != nullptr;
        std::fclose(stat);
        // The parent follows the name in parentheses (which may hold anything) and the state.
        const char* close = read ? std::strrchr(line, ')') : nullptr;
        long parent = 0;
        if (close && std::sscanf(close + 1, " %*c %ld", &parent) == 1 && parent == self)
            ::kill(static_cast<pid_t>(id), SIGKILL);
    }
    ::closedir(processes);
}

// Ends this process as `status` says the child ended: with its exit code, or by its signal.
[[noreturn]] void endAs(int status)
{
    if (WIFEXITED(status))
        ::_exit(WEXITSTATUS(status));
    const int number = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(number, SIG_DFL);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, number);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), number);
    ::_exit(128 + number); // a signal whose default is not to end a process
}

[[noreturn]] void guard(pid_t program, pid_t below, int report)
{
    // Holds no folder in use (a drive the program was started from can be unmounted), and shows
    // what it is in the process list.
    (void)::chdir("/");
    ::prctl(PR_SET_NAME, processName);
    // Blocked since the child's start; SIGTERM only where this process must end the tree itself.
    const sigset_t signals = guardianSignals();
    // The program may have ended before its parent-death signal was armed.
    bool ending = ::getppid() != program;
    bool belowEnded = false;
    int status = 0;
    while (!ending && !belowEnded) {
        siginfo_t information;
        ending = ::sigwaitinfo(&signals, &information) == SIGTERM;
        // Descendants whose parents have ended are this process's children too.
        int ended = 0;
        for (pid_t id; (id = ::waitpid(-1, &ended, WNOHANG)) > 0;) {
            if (id == below) {
                status = ended;
                belowEnded = true;
            }
        }
    }
    // What is left below ends with the child. Killing a process hands its children to this one,
    // and it is reaped only after that, so once none is left to reap, none is left at all. In a
    // namespace, the first process is the only child, and it is reaped once its namespace is
    // empty.
    for (;;) {
        killChildren();
        int ended = 0;
        const pid_t id = ::waitpid(-1, &ended, 0);
        if (id < 0 && errno == EINTR)
            continue;
        if (id < 0)
            break;
        if (id == below && !belowEnded) {
            status = ended;
            belowEnded = true;
        }
    }
    int childStatus = 0;
    if (report >= 0 && ::read(report, &childStatus, sizeof childStatus) == sizeof childStatus)
        status = childStatus;
    endAs(status);
}

// A namespace's first process: waits for the child and passes on how it ended. Its end ends
// everything else in the namespace.
[[noreturn]] void waitInNamespace(pid_t child, int report)
{
    (void)::chdir("/");
    ::prctl(PR_SET_NAME, processName);
    for (;;) {
        int status = 0;
        const pid_t id = ::waitpid(-1, &status, 0);
        if (id == child) {
            (void)::write(report, &status, sizeof status);
            ::_exit(0);
        }
        if (id < 0 && errno != EINTR)
            ::_exit(1);
    }
}

// The modes take over before main() and before the program's own static objects are made, so
// none of the program's code runs in them but this. The C library hands the arguments to the
// functions that run at load time. It must stay in this file: a static library's object is
// linked into a program only for a function the program calls, here watchOver().
[[gnu::constructor(101)]] void enterMode(int argc, char** argv, char** /*environment*/)
{
    long numbers[3] = {};
    if (argc == 5 && std::strcmp(argv[1], guardianMode) == 0) {
        siginfo_t child{};
        // Started by hand, not by the program: `below` would be no child of this process.
        if (!parseNumber(argv[2], &numbers[0]) || !parseNumber(argv[3], &numbers[1])
            || !parseNumber(argv[4], &numbers[2]) || numbers[1] <= 0
            || ::waitid(P_PID, static_cast<id_t>(numbers[1]), &child, WEXITED | WNOHANG | WNOWAIT)
                != 0)
            ::_exit(2);
        guard(static_cast<pid_t>(numbers[0]), static_cast<pid_t>(numbers[1]),
            static_cast<int>(numbers[2]));
    }
    if (argc == 4 && std::strcmp(argv[1], namespaceMode) == 0) {
        if (::getpid() != 1 || !parseNumber(argv[2], &numbers[0])
            || !parseNumber(argv[3], &numbers[1]))
            ::_exit(2);
        waitInNamespace(static_cast<pid_t>(numbers[0]), static_cast<int>(numbers[1]));
    }
}

} // namespace

void watchOver(pid_t program)
{
    // Blocked until the guardian waits for them, so that none is lost before.
    const sigset_t signals = guardianSignals();
    sigset_t mask;
    ::sigprocmask(SIG_BLOCK, &signals, &mask);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A program that died before the signal was armed is seen by the new parent.
    if (::getppid() != program)
        ::_exit(127);
    const pid_t guardian = ::getpid();
    int report = -1;
    pid_t below = startNamespace(mask, &report);
    if (below == 0)
        return;
    if (below > 0) {
        // The namespace ends with its first process, and that with this one: the guardian need
        // not do anything to end the child's tree, it may simply end, also before it runs.
        sigset_t terminate;
        ::sigemptyset(&terminate);
        ::sigaddset(&terminate, SIGTERM);
        ::sigprocmask(SIG_UNBLOCK, &terminate, nullptr);
    } else {
        // Here only a guardian that lives on can end the tree: the program's end has to reach it
        // as a signal that it waits for.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != program)
            ::_exit(127);
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        below = ::_Fork();
        if (below == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != guardian)
                ::_exit(127);
            ::sigprocmask(SIG_SETMASK, &mask, nullptr);
            return;
        }
        if (below < 0)
            ::_exit(127);
    }
    char programText[24];
    char belowText[24];
    char reportText[24];
    const char* const arguments[] = {processName, guardianMode, formatNumber(program, programText),
        formatNumber(below, belowText), formatNumber(report, reportText), nullptr};
    startMode(arguments, report);
    // No child runs without its guardian.
    ::kill(below, SIGKILL);
    ::_exit(127);
}

} // namespace velvora::ChildWatcher
