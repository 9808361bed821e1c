/*
 * Listens on a Unix socket in a temporary folder and gives its address in D-Bus form. Taking
 * everyone, a thread accepts each connection and keeps it open without reading or writing. Taking
 * nobody, the listener never accepts, and its own connection fills the queue. A pipe wakes the
 * accepting thread so that the destructor can join it before it closes every descriptor.
 */
#include "support/SilentBus.h"

#include "platform/sched/ThreadPriority.h"

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace velvora::test {

SilentBus::SilentBus(Takes takes)
{
    const std::string path = dir_.filePath(QStringLiteral("bus")).toStdString();
    address_ = "unix:path=" + path;
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    // sun_path needs room for the path and its terminating zero. On any failure here listener_
    // stays -1, and listening() reports it.
    if (path.size() >= sizeof(where.sun_path) || ::pipe(wake_) != 0)
        return;
    std::memcpy(where.sun_path, path.c_str(), path.size() + 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        return;
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&where), sizeof(where)) != 0
        || ::listen(listener_, takes == Takes::nobody ? 0 : 16) != 0) {
        ::close(listener_);
        listener_ = -1;
        return;
    }
    if (takes == Takes::nobody) {
        // One waiting connection fills a queue of none: every later connect() waits for room.
        queued_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (queued_ < 0
            || ::connect(queued_, reinterpret_cast<const sockaddr*>(&where), sizeof(where)) != 0) {
            ::close(listener_);
            listener_ = -1;
        }
        return;
    }
    // Waits on both the listener and the wake pipe. A byte on the pipe, or a failed poll, ends the
    // thread.
    accepting_ = std::thread([this] {
        for (;;) {
            pollfd watched[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0 || (watched[1].revents & POLLIN) != 0)
                return;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            // The lock keeps the vector consistent with this thread. taken_ is atomic, so taken()
            // reads it from any thread without the lock.
            std::lock_guard lock(mutex_);
            connections_.push_back(connection);
            ++taken_;
        }
    });
}

SilentBus::~SilentBus()
{
    if (accepting_.joinable()) {
        (void)!::write(wake_[1], "x", 1);
        accepting_.join();
    }
    for (const int connection : connections_)
        ::close(connection);
    for (const int end : {listener_, queued_, wake_[0], wake_[1]})
        if (end >= 0)
            ::close(end);
}

void SilentBus::takeEveryRaise(std::chrono::milliseconds timeout) const
{
    setPriorityAsking({.kernel = false, .busAddress = address_, .timeout = timeout});
}

} // namespace velvora::test
