// velvora-guard: runs one program so that nothing it starts outlives it or the program that
// started the guard.
//
//     velvora-guard [--parent PID] [--report FD] [--] PROGRAM [ARGUMENT...]
//
// PROGRAM is a path (no search path is used); its exit is the guard's: its exit code, or the
// signal that ended it. The guard's own failures end it with 125, a PROGRAM that cannot be run
// with 126, one that is missing with 127 (as env(1) does); with --report the reason goes to that
// descriptor as text ("execve: No such file or directory"), else to the error stream. A report
// that no one reads is lost, and the guard ends as it would have (it ignores SIGPIPE). Arguments
// it cannot use end it with 125 and the reason and its usage on the error stream: among them a
// --report of a standard stream (0, 1, 2), which the child must have. --parent names the process
// whose end ends the guard and the child's whole tree (the guard's parent by default); one that
// is not the guard's parent, or no longer, ends it with 125 and a reason that names the process
// and says whether it has ended or is another's.
//
// SIGTERM to the guard ends the child's tree, and once all of it has ended, the guard by SIGTERM,
// with a PID namespace and without: whoever sent it may count on the tree being gone when the
// guard is. SIGINT and SIGHUP (a terminal's Ctrl+C and hangup) do the same and end the guard by
// themselves, unless the guard was started with them ignored (as nohup(1) and a shell's
// background jobs start programs), when they are ignored as before. A child that had ended before
// makes the guard's end its own.
//
// A process that leaves the child's group (setpgid, setsid) is out of reach of a kill of that
// group, so the guard keeps the child and all that it starts in a PID namespace of their own.
// The namespace's first process waits for the child; when it ends, the system ends everything in
// the namespace, and nothing can leave a namespace. The guard ends with its parent, the first
// process with the guard (both by their parent-death signal, SIGKILL), and the first process with
// the child: so the child's tree ends whichever of them ends or is killed, in any order, also all
// at once. The namespace has a mount namespace of its own with its own /proc, so that a child
// finds itself under its id there.
//
// Where the system gives no PID namespace (it refuses user namespaces to programs), or lets the
// namespace mount no /proc of its own (a child would read another process's entry as its own),
// the guard is a child subreaper instead: descendants whose parents end are handed to it, so it
// finds every one of them, and it kills them all when its parent ends (its parent-death signal is
// then SIGTERM, which it waits for), when it gets a signal to end (SIGTERM, SIGINT, SIGHUP), or
// when the child has ended. That holds only while the guard lives: a guard that is killed leaves
// the child to its own parent-death signal, and what the child started runs on.
//
// The child gets the guard's environment, working folder, signal mask, SIGPIPE's disposition and
// standard streams, and no other descriptor. The guard is one thread, so its copies made by fork
// and clone may call anything.
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

enum {
    guardFailed = 125,
    cannotRun = 126,
    notFound = 127,
};

// Why the child did not start, sent from where it failed to the guard.
struct Failure {
    int step; // an index into stepNames
    int error; // errno
};

enum { stepExec, stepFork, stepDescriptors, stepCount };
static const char* const stepNames[stepCount] = {"execve", "fork", "close_range"};

static int reportDescriptor = -1;
static const char* programName = "";
// What SIGPIPE did when the guard started, which is what it does in the child.
static struct sigaction pipeSignal;

// Says why the child could not start: to the one who asked for reports, else on the error stream.
// A report that no one reads is lost (SIGPIPE is ignored), and the guard ends as it would have.
static void reportText(const char* text)
{
    if (reportDescriptor >= 0)
        (void)!write(reportDescriptor, text, strlen(text));
    else
        fprintf(stderr, "velvora-guard: %s: %s\n", programName, text);
}

static void report(const char* step, int error)
{
    char text[256];
    snprintf(text, sizeof text, "%s: %s", step, strerror(error));
    reportText(text);
}

static _Noreturn void fail(const char* step, int error)
{
    report(step, error);
    _exit(guardFailed);
}

static int parseNumber(const char* text, long* value)
{
    char* end = NULL;
    errno = 0;
    *value = strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

// Closes every descriptor from `first` on but `keep` (-1: none). Returns 0, or -1 with errno when
// some could not be closed. close_range is missing from kernels before 5.9; the list in /proc is
// read instead, and where no /proc is mounted, every number up to the limit is closed.
static int closeFrom(int first, int keep)
{
    int closed = 0;
    if (keep >= first) {
        closed = (keep == first ? 0 : close_range((unsigned)first, (unsigned)keep - 1, 0))
            | close_range((unsigned)keep + 1, ~0U, 0);
    } else {
        closed = close_range((unsigned)first, ~0U, 0);
    }
    if (closed == 0)
        return 0;
    DIR* list = opendir("/proc/self/fd");
    if (list) {
        // Closing while reading would close the list's own descriptor and could skip entries, so
        // the list is read again until nothing is left to close.
        for (int again = 1; again;) {
            again = 0;
            rewinddir(list);
            for (struct dirent* entry; (entry = readdir(list)) != NULL;) {
                long number = 0;
                if (!parseNumber(entry->d_name, &number) || number < first || number == keep
                    || number == dirfd(list))
                    continue;
                if (close((int)number) != 0 && errno != EINTR) {
                    closedir(list);
                    return -1;
                }
                again = 1;
            }
        }
        closedir(list);
        return 0;
    }
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    const long last = limit.rlim_cur == RLIM_INFINITY ? 65536 : (long)limit.rlim_cur;
    for (long number = first; number < last; ++number) {
        if (number != keep)
            (void)close((int)number);
    }
    return 0;
}

// Reads the state and the parent of the process `id` from /proc. Returns 0, or -1 with errno when
// that has no entry for it (ENOENT: it has been reaped) or none that can be read.
static int readStat(long id, char* state, long* parent)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/stat", id);
    FILE* stat = fopen(path, "re");
    if (!stat)
        return -1;
    char line[1024];
    const int read = fgets(line, sizeof line, stat) != NULL;
    fclose(stat);
    // The state and the parent follow the name in parentheses, which may hold anything.
    const char* close = read ? strrchr(line, ')') : NULL;
    if (!close || sscanf(close + 1, " %c %ld", state, parent) != 2) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

static int writeFile(const char* path, const char* text)
{
    const int descriptor = open(path, O_WRONLY | O_CLOEXEC);
    if (descriptor < 0)
        return -1;
    const ssize_t length = (ssize_t)strlen(text);
    const int written = write(descriptor, text, (size_t)length) == length ? 0 : -1;
    close(descriptor);
    return written;
}

static void sendFailure(int descriptor, int step, int error)
{
    const struct Failure failure = {step, error};
    (void)!write(descriptor, &failure, sizeof failure);
}

// In the starting child: keeps nothing open but the standard streams and `started` (which closes
// when the program runs), and starts the program; on failure, says why on `started`.
static _Noreturn void runChild(char** program, const sigset_t* mask, int started)
{
    if (started != 3 && dup3(started, 3, O_CLOEXEC) < 0) {
        sendFailure(started, stepDescriptors, errno);
        _exit(guardFailed);
    }
    if (closeFrom(4, -1) != 0) {
        sendFailure(3, stepDescriptors, errno);
        _exit(guardFailed);
    }
    sigaction(SIGPIPE, &pipeSignal, NULL);
    sigprocmask(SIG_SETMASK, mask, NULL);
    execv(program[0], program);
    sendFailure(3, stepExec, errno);
    _exit(notFound);
}

// What the namespace's first process needs, made before it is cloned.
struct Namespace {
    int flags;
    uid_t user;
    gid_t group;
    int ready[2]; // the first process says that the namespace stands, then how the child ended
    int started; // the write end on which the child says why it did not start
    char** program;
    const sigset_t* mask;
};

// The namespace's first process: gives the namespace its user and its own /proc, starts the child
// and waits for it. Its end ends everything else in the namespace.
static _Noreturn void runNamespace(const struct Namespace* space)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(space->ready[0]);
    if (reportDescriptor >= 0)
        close(reportDescriptor);
    const int toGuard = space->ready[1];
    // The guard may have ended before that was armed; then no one reads the report.
    struct pollfd reader = {toGuard, 0, 0};
    if (poll(&reader, 1, 0) != 0)
        _exit(1);
    if ((space->flags & CLONE_NEWUSER) != 0) {
        // The namespace's user is the guard's user, as it is outside.
        char line[64];
        snprintf(line, sizeof line, "%ld %ld 1\n", (long)space->user, (long)space->user);
        if (writeFile("/proc/self/setgroups", "deny") != 0
            || writeFile("/proc/self/uid_map", line) != 0)
            _exit(1);
        snprintf(line, sizeof line, "%ld %ld 1\n", (long)space->group, (long)space->group);
        if (writeFile("/proc/self/gid_map", line) != 0)
            _exit(1);
    }
    // The namespace's own /proc: the one outside lists processes by their ids outside, so a child
    // that read /proc/<its id> would read another process. What is mounted here stays here, and a
    // shared mount (as the system's are) that is unmounted outside is unmounted here too, so the
    // namespace keeps no drive in use. Without its own /proc the child is better off in no PID
    // namespace at all, where its id is the one that /proc knows.
    if (mount(NULL, "/", NULL, MS_REC | MS_SLAVE, NULL) != 0
        || mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL) != 0)
        _exit(1);
    const char ready = 1;
    if (write(toGuard, &ready, 1) != 1)
        _exit(1);
    const pid_t child = fork();
    if (child == 0) {
        close(toGuard);
        runChild(space->program, space->mask, space->started);
    }
    if (child < 0)
        sendFailure(space->started, stepFork, errno);
    close(space->started);
    if (child < 0)
        _exit(1);
    (void)!chdir("/");
    for (;;) {
        int status = 0;
        const pid_t id = waitpid(-1, &status, 0);
        if (id == child) {
            (void)!write(toGuard, &status, sizeof status);
            _exit(0);
        }
        if (id < 0 && errno != EINTR)
            _exit(1);
    }
}

// Starts a process in the new namespaces that `flags` name, as fork() does: the new process goes
// on from here with a copy of this stack, and both return here (it with 0, the guard with its
// id). glibc's clone() wants a stack of its own for the new process, which would then call and
// end on memory that the address sanitizer does not know as a stack; the system call takes none.
static pid_t forkInto(int flags)
{
    const unsigned long request = (unsigned long)flags | SIGCHLD;
#if defined(__s390__) || defined(__CRIS__)
    // These take the new stack first.
    return (pid_t)syscall(SYS_clone, 0UL, request, NULL, NULL, 0UL);
#else
    return (pid_t)syscall(SYS_clone, request, 0UL, NULL, NULL, 0UL);
#endif
}

// Makes the child's PID namespace, with a mount namespace for its /proc: as the guard's user where
// that may make them, else in a user namespace of that user alone. Returns the namespace's first
// process, which starts the child (with the read end of its reports in `ready`), or -1 when the
// system makes none or lets it mount no /proc of its own.
static pid_t startNamespace(char** program, const sigset_t* mask, int started, int* ready)
{
    static const int tried[]
        = {CLONE_NEWPID | CLONE_NEWNS, CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS};
    for (size_t i = 0; i < sizeof tried / sizeof tried[0]; ++i) {
        struct Namespace space = {tried[i], geteuid(), getegid(), {-1, -1}, started, program, mask};
        if (pipe2(space.ready, O_CLOEXEC) != 0)
            return -1;
        const pid_t first = forkInto(tried[i]);
        if (first == 0)
            runNamespace(&space);
        close(space.ready[1]);
        char stands = 0;
        ssize_t length = -1;
        while (first > 0 && (length = read(space.ready[0], &stands, 1)) < 0 && errno == EINTR) { }
        if (length == 1) {
            *ready = space.ready[0];
            return first;
        }
        close(space.ready[0]);
        while (first > 0 && waitpid(first, NULL, 0) < 0 && errno == EINTR) { }
    }
    return -1;
}

// Kills every child of this process; the caller reaps them.
static void killChildren(void)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%ld/children", (long)getpid());
    FILE* list = fopen(path, "re");
    if (list) {
        long child = 0;
        while (fscanf(list, "%ld", &child) == 1)
            kill((pid_t)child, SIGKILL);
        fclose(list);
        return;
    }
    // A kernel without that list: every process's parent is read instead.
    DIR* processes = opendir("/proc");
    if (!processes)
        return;
    const pid_t self = getpid();
    for (struct dirent* entry; (entry = readdir(processes)) != NULL;) {
        long id = 0;
        char state = 0;
        long parent = 0;
        if (parseNumber(entry->d_name, &id) && readStat(id, &state, &parent) == 0 && parent == self)
            kill((pid_t)id, SIGKILL);
    }
    closedir(processes);
}

// Ends this process as `status` says the child ended: with its exit code, or by its signal.
static _Noreturn void endAs(int status)
{
    if (WIFEXITED(status))
        _exit(WEXITSTATUS(status));
    const int number = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
    const struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    sigprocmask(SIG_UNBLOCK, &only, NULL);
    kill(getpid(), number);
    _exit(128 + number); // a signal whose default is not to end a process
}

// Waits until the child has ended (or the guard must end the tree), then ends what is left below
// and returns how the child ended. When the guard ended the tree first (on a signal to end, or
// without a namespace on its parent's end, which is SIGTERM), that is as if that signal had ended
// the child: the guard ends alike with a namespace and without, and only once nothing below it is
// left.
static int guard(pid_t parent, pid_t below, int ready, const sigset_t* signals)
{
    // The parent may have ended before the parent-death signal was armed.
    int ending = getppid() != parent ? SIGTERM : 0;
    int belowEnded = 0;
    int status = 0;
    while (!ending && !belowEnded) {
        siginfo_t information;
        const int number = sigwaitinfo(signals, &information);
        if (number > 0 && number != SIGCHLD)
            ending = number;
        // Descendants whose parents have ended are this process's children too.
        int ended = 0;
        for (pid_t id; (id = waitpid(-1, &ended, WNOHANG)) > 0;) {
            if (id == below) {
                status = ended;
                belowEnded = 1;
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
        const pid_t id = waitpid(-1, &ended, 0);
        if (id < 0 && errno == EINTR)
            continue;
        if (id < 0)
            break;
    }
    // In a namespace, the first process says how the child ended, unless it was killed before.
    int childStatus = 0;
    if (ready >= 0 && read(ready, &childStatus, sizeof childStatus) == sizeof childStatus)
        return childStatus;
    return belowEnded ? status : ending; // a signal number is the wait status of its end
}

// Whether the process `id` has ended: reaped, or a zombie whose parent has not reaped it yet.
static int hasEnded(long id)
{
    if (kill((pid_t)id, 0) != 0 && errno == ESRCH)
        return 1;
    char state = 0;
    long parent = 0;
    return readStat(id, &state, &parent) == 0 && (state == 'Z' || state == 'X');
}

// Ends the guard, saying why, unless `parent` is (still) its parent.
static void checkParent(long parent)
{
    const long actual = getppid();
    if (actual == parent)
        return;
    char text[128];
    if (hasEnded(parent))
        snprintf(text, sizeof text, "--parent %ld: has ended", parent);
    else
        snprintf(text, sizeof text, "--parent %ld: not the guard's parent (that is %ld)", parent,
            actual);
    reportText(text);
    _exit(guardFailed);
}

static _Noreturn __attribute__((format(printf, 1, 2))) void usage(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    fputs("velvora-guard: ", stderr);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
    fputs(
        "\nusage: velvora-guard [--parent PID] [--report FD] [--] PROGRAM [ARGUMENT...]\n", stderr);
    _exit(guardFailed);
}

// The number `text` after `option`, which must be `what`: from `least` on, and an int.
static int optionNumber(const char* option, const char* text, long least, const char* what)
{
    long value = 0;
    if (!parseNumber(text, &value) || value < least || value > INT_MAX)
        usage("%s %s: not %s", option, text, what);
    return (int)value;
}

int main(int argc, char** argv)
{
    // Blocked from the start on, so that the parent's end is not missed before the guard waits.
    // A blocked signal is kept even where it is ignored, so one that the guard was started with
    // ignored stays out.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGCHLD);
    static const int fromTerminal[] = {SIGINT, SIGHUP};
    for (size_t i = 0; i < sizeof fromTerminal / sizeof fromTerminal[0]; ++i) {
        struct sigaction given;
        if (sigaction(fromTerminal[i], NULL, &given) == 0 && given.sa_handler != SIG_IGN)
            sigaddset(&signals, fromTerminal[i]);
    }
    sigset_t mask;
    sigprocmask(SIG_BLOCK, &signals, &mask);
    // A closed report or error stream is then an error of a write, never the guard's end.
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &pipeSignal);

    long parent = getppid();
    int next = 1;
    for (; next < argc && strncmp(argv[next], "--", 2) == 0 && argv[next][2] != '\0'; next += 2) {
        const char* option = argv[next];
        if (strcmp(option, "--parent") != 0 && strcmp(option, "--report") != 0)
            usage("%s: no such option", option);
        if (next + 1 == argc)
            usage("%s: no value", option);
        const char* value = argv[next + 1];
        if (strcmp(option, "--parent") == 0) {
            parent = optionNumber(option, value, 1, "a process id");
        } else {
            reportDescriptor = optionNumber(option, value, 0, "a descriptor");
            // The guard closes its report, which the child's tree must not lack.
            if (reportDescriptor <= STDERR_FILENO)
                usage("%s %s: a standard stream, which is the child's", option, value);
            if (fcntl(reportDescriptor, F_GETFD) < 0)
                usage("%s %s: %s", option, value, strerror(errno));
        }
    }
    if (next < argc && strcmp(argv[next], "--") == 0)
        ++next;
    if (next >= argc)
        usage("no program");
    char** program = argv + next;
    programName = program[0];

    prctl(PR_SET_PDEATHSIG, SIGKILL);
    checkParent(parent);
    // What the parent left open for no one in particular stays out of the child's tree.
    if (closeFrom(3, reportDescriptor) != 0)
        fail(stepNames[stepDescriptors], errno);

    int started[2];
    if (pipe2(started, O_CLOEXEC) != 0)
        fail("pipe2", errno);
    int ready = -1;
    pid_t below = startNamespace(program, &mask, started[1], &ready);
    // With a namespace, the guard's end (by its parent's end, or by SIGKILL) ends the tree, as the
    // namespace ends with its first process and that with the guard. SIGTERM it waits for, as
    // without one, so that the tree has ended when the guard has.
    if (below <= 0) {
        // Here only a guard that lives on can end the tree: its parent's end has to reach it as a
        // signal that it waits for.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        checkParent(parent);
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        const pid_t guardian = getpid();
        below = fork();
        if (below == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != guardian)
                _exit(guardFailed);
            runChild(program, &mask, started[1]);
        }
        if (below < 0)
            fail(stepNames[stepFork], errno);
    }
    close(started[1]);
    struct Failure failure = {0, 0};
    ssize_t length = -1;
    while ((length = read(started[0], &failure, sizeof failure)) < 0 && errno == EINTR) { }
    close(started[0]);
    const int startFailed
        = length == sizeof failure && failure.step >= 0 && failure.step < stepCount;
    if (startFailed)
        report(stepNames[failure.step], failure.error);
    if (reportDescriptor >= 0)
        close(reportDescriptor);
    // Holds no folder in use, so that the drive the parent was started from can be unmounted.
    (void)!chdir("/");
    const int status = guard((pid_t)parent, below, ready, &signals);
    if (startFailed)
        _exit(failure.step != stepExec    ? guardFailed
                : failure.error == ENOENT ? notFound
                                          : cannotRun);
    endAs(status);
}
