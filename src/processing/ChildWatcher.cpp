#include "processing/ChildWatcher.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velvora::ChildWatcher {

namespace {

// The argument that makes the program a watcher, with the socket at descriptor 3.
constexpr char modeArgument[] = "--velvora-process-watcher";
constexpr int socketDescriptor = 3;

// One announced child: its group id, its pidfd, and whether the child itself has ended.
struct Group {
    pid_t id;
    int handle;
    bool leaderEnded;
};

constexpr int capacity = 1024;
Group groups[capacity];
pollfd waits[capacity + 1];
int groupCount = 0;

[[noreturn]] void killAllAndExit()
{
    for (int index = 0; index < groupCount; ++index)
        ::kill(-groups[index].id, SIGKILL);
    ::_exit(0);
}

// Drops the groups in which no process is left; their ids are then free for others.
void forgetEmptyGroups()
{
    for (int index = 0; index < groupCount;) {
        const Group& group = groups[index];
        if (group.leaderEnded && ::kill(-group.id, 0) != 0 && errno == ESRCH) {
            ::close(group.handle);
            groups[index] = groups[--groupCount];
        } else {
            ++index;
        }
    }
}

// One message to the watcher: a child's id, and a pidfd of it as the message's one descriptor.
// Points into itself, so it is neither copied nor moved.
struct Announcement {
    pid_t id = 0;
    iovec part{&id, sizeof id};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{nullptr, 0, &part, 1, control, sizeof control, 0};

    Announcement() = default;
    Announcement(const Announcement&) = delete;
    Announcement& operator=(const Announcement&) = delete;
};

// Takes one announcement; exits with the kill when the program's end of the socket is closed.
void receive(int socket)
{
    Announcement announcement;
    msghdr& message = announcement.message;
    const pid_t& id = announcement.id;
    const ssize_t length = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    if (length == 0 || (length < 0 && errno != EINTR && errno != EAGAIN))
        killAllAndExit();
    int handle = -1;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS
            && header->cmsg_len == CMSG_LEN(sizeof(int)))
            std::memcpy(&handle, CMSG_DATA(header), sizeof handle);
    }
    if (handle < 0)
        return;
    // A child may be announced twice: by itself, and by the program to a watcher that replaced
    // the one it told.
    const bool known = std::any_of(
        groups, groups + groupCount, [&id](const Group& group) { return group.id == id; });
    if (length != static_cast<ssize_t>(sizeof id) || id <= 1 || known || groupCount == capacity) {
        ::close(handle);
        return;
    }
    groups[groupCount++] = Group{id, handle, false};
}

[[noreturn]] void watch(int socket)
{
    // Holds no folder in use (a drive the program was started from can be unmounted), and shows
    // what it is in the process list.
    (void)::chdir("/");
    ::prctl(PR_SET_NAME, "velvora-watcher");

    for (;;) {
        waits[0] = pollfd{socket, POLLIN, 0};
        for (int index = 0; index < groupCount; ++index) {
            // A pidfd stays readable once its process has ended; poll ignores negative ones.
            waits[index + 1]
                = pollfd{groups[index].leaderEnded ? -1 : groups[index].handle, POLLIN, 0};
        }
        if (::poll(waits, static_cast<nfds_t>(groupCount) + 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            killAllAndExit();
        }
        for (int index = 0; index < groupCount; ++index) {
            if (waits[index + 1].revents != 0)
                groups[index].leaderEnded = true;
        }
        if (waits[0].revents != 0)
            receive(socket);
        forgetEmptyGroups();
    }
}

// A watcher takes over before main() and before the program's own static objects are made, so
// none of the program's code runs in it but this. The C library hands the arguments to the
// functions that run at load time. It must stay in this file: a static library's object is
// linked into a program only for a function the program calls, here spawn() and announce().
[[gnu::constructor(101)]] void enterWatcherMode(int argc, char** argv, char** /*environment*/)
{
    if (argc != 2 || std::strcmp(argv[1], modeArgument) != 0)
        return;
    int type = 0;
    socklen_t size = sizeof type;
    if (::getsockopt(socketDescriptor, SOL_SOCKET, SO_TYPE, &type, &size) != 0
        || type != SOCK_SEQPACKET)
        ::_exit(2); // started by hand, not by the program
    // Tells the program that this start worked: one that fails at once (the program's file
    // started through a loader, say) is not started again and again.
    const char ready = 1;
    ::send(socketDescriptor, &ready, sizeof ready, MSG_NOSIGNAL);
    watch(socketDescriptor);
}

} // namespace

std::optional<Started> spawn()
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return std::nullopt;
    // Duplicating a descriptor onto itself would leave it to be closed at the start.
    if (ends[1] == socketDescriptor) {
        const int moved = ::fcntl(ends[1], F_DUPFD_CLOEXEC, socketDescriptor + 1);
        ::close(ends[1]);
        ends[1] = moved;
    }
    pid_t id = -1;
    int error = ends[1] < 0 ? EMFILE : 0;
    if (error == 0) {
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
        ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
        ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
        ::posix_spawn_file_actions_adddup2(&actions, ends[1], socketDescriptor);
        ::posix_spawn_file_actions_addclosefrom_np(&actions, socketDescriptor + 1);
        // The program's blocked and caught signals are not the watcher's.
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        sigset_t none;
        sigset_t all;
        ::sigemptyset(&none);
        ::sigfillset(&all);
        ::posix_spawnattr_setsigmask(&attributes, &none);
        ::posix_spawnattr_setsigdefault(&attributes, &all);
        ::posix_spawnattr_setflags(
            &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        char name[] = "velvora-watcher";
        char mode[sizeof modeArgument];
        std::memcpy(mode, modeArgument, sizeof mode);
        char* arguments[] = {name, mode, nullptr};
        // The link names the file the program was started from even when it has been replaced
        // or removed since (an update while the program runs).
        error = ::posix_spawn(&id, "/proc/self/exe", &actions, &attributes, arguments, environ);
        ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
    }
    if (error != 0) {
        ::close(ends[0]);
        return std::nullopt;
    }
    return Started{ends[0], id};
}

void announce(int socket, pid_t child)
{
    Announcement announcement;
    announcement.id = child;
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, child, 0U));
    if (handle < 0)
        return;
    msghdr& message = announcement.message;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &handle, sizeof handle);
    ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(handle);
}

} // namespace velvora::ChildWatcher
