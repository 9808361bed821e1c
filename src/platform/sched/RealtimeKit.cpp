#include "platform/sched/RealtimeKit.h"

#include "platform/sched/ThreadStart.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <dbus/dbus.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>

namespace velvora::realtimekit {

namespace {
constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";
// Where DBUS_SYSTEM_BUS_ADDRESS is not set.
constexpr const char* kSystemBus = "unix:path=/run/dbus/system_bus_socket";

struct UnrefMessage {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, UnrefMessage>;

// Sends `message` and waits at most `timeoutMs` for its reply. libdbus's own blocking call waits
// for the authentication of a new connection without any limit, so the connection's socket is
// read and written here, within the time.
Message call(DBusConnection* connection, DBusMessage* message, int timeoutMs)
{
    if (!message)
        return nullptr;
    const Message asked(message);
    DBusPendingCall* pending = nullptr;
    if (!dbus_connection_send_with_reply(connection, message, &pending, timeoutMs) || !pending)
        return nullptr;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!dbus_pending_call_get_completed(pending)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0 || !dbus_connection_read_write_dispatch(connection, static_cast<int>(left)))
            break;
    }
    DBusMessage* reply = dbus_pending_call_get_completed(pending)
        ? dbus_pending_call_steal_reply(pending)
        : nullptr;
    if (!reply)
        dbus_pending_call_cancel(pending);
    dbus_pending_call_unref(pending);
    return Message(reply);
}

bool succeeds(DBusConnection* connection, DBusMessage* message, int timeoutMs)
{
    const Message reply = call(connection, message, timeoutMs);
    return reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
}

void closeConnection(DBusConnection* connection)
{
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
}

// A socket connect() to a bus that listens but takes nobody (its queue of waiting connections
// full) blocks without any limit, and libdbus has no connect with a deadline. So the socket is
// connected on a thread of its own, which the session gives up on after its time; that thread
// closes what it gets once it is back. While one hangs no other is started: a bus stuck so costs
// one thread however often it is asked, and every session meanwhile is refused at once.
struct Opening {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool givenUp = false;
    DBusConnection* connection = nullptr;
};

std::atomic<bool>& anOpeningHangs()
{
    static std::atomic<bool> hangs{false};
    return hangs;
}

DBusConnection* openWithin(const std::string& address, int timeoutMs)
{
    if (anOpeningHangs().load())
        return nullptr;
    auto opening = std::make_shared<Opening>();
    try {
        startThread<std::thread>(QStringLiteral("den Echtzeitdienst"), [opening, address] {
            pthread_setname_np(pthread_self(), "Velvora bus");
            DBusError error;
            dbus_error_init(&error);
            DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
            dbus_error_free(&error);
            std::lock_guard lock(opening->mutex);
            if (opening->givenUp) {
                if (connection)
                    closeConnection(connection);
                anOpeningHangs().store(false);
            } else {
                opening->connection = connection;
            }
            opening->done = true;
            opening->finished.notify_all();
        }).detach();
    } catch (const ThreadRefused&) {
        return nullptr; // the service cannot be asked: refused like a bus that is not there
    }
    std::unique_lock lock(opening->mutex);
    if (!opening->finished.wait_for(
            lock, std::chrono::milliseconds(timeoutMs), [&] { return opening->done; })) {
        opening->givenUp = true;
        anOpeningHangs().store(true);
        return nullptr;
    }
    return opening->connection;
}

// A private connection: the process's shared one (if another part of it has one) keeps its own
// state, and this one goes away with the conversation. The bus's own handshake (libdbus's
// dbus_bus_register) would wait for the bus's greeting for as long as the library's default, so
// the greeting is asked here, within the session's time: opening the connection only connects the
// socket, and the authentication rides on the first message.
DBusConnection* connect(const std::string& address, int timeoutMs)
{
    DBusConnection* connection = openWithin(address, timeoutMs);
    if (!connection)
        return nullptr;
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    if (!succeeds(connection,
            dbus_message_new_method_call(
                "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello"),
            timeoutMs)) {
        closeConnection(connection);
        return nullptr;
    }
    return connection;
}

std::optional<int64_t> property(DBusConnection* connection, const char* name, int timeoutMs)
{
    DBusMessage* message
        = dbus_message_new_method_call(kService, kPath, "org.freedesktop.DBus.Properties", "Get");
    if (!message)
        return std::nullopt;
    const char* interface = kService;
    if (!dbus_message_append_args(
            message, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        dbus_message_unref(message);
        return std::nullopt;
    }
    const Message reply = call(connection, message, timeoutMs);
    DBusMessageIter top;
    if (!reply || !dbus_message_iter_init(reply.get(), &top)
        || dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_VARIANT)
        return std::nullopt;
    DBusMessageIter value;
    dbus_message_iter_recurse(&top, &value);
    switch (dbus_message_iter_get_arg_type(&value)) {
    case DBUS_TYPE_INT32: {
        dbus_int32_t number = 0;
        dbus_message_iter_get_basic(&value, &number);
        return number;
    }
    case DBUS_TYPE_INT64: {
        dbus_int64_t number = 0;
        dbus_message_iter_get_basic(&value, &number);
        return number;
    }
    default:
        return std::nullopt;
    }
}

// The service grants real time only to a process whose threads the kernel stops once they run
// longer than its limit without blocking, so that a runaway thread cannot freeze the desktop.
bool limitRealtimeRun(int64_t usecMax)
{
    rlimit limit{};
    if (usecMax <= 0 || getrlimit(RLIMIT_RTTIME, &limit) != 0)
        return false;
    const auto most = static_cast<rlim_t>(usecMax);
    limit.rlim_max = limit.rlim_max == RLIM_INFINITY ? most : std::min(limit.rlim_max, most);
    limit.rlim_cur = limit.rlim_cur == RLIM_INFINITY ? limit.rlim_max
                                                     : std::min(limit.rlim_cur, limit.rlim_max);
    return setrlimit(RLIMIT_RTTIME, &limit) == 0;
}
} // namespace

std::string systemBusAddress()
{
    const char* set = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return set && *set ? std::string(set) : std::string(kSystemBus);
}

void Session::Close::operator()(DBusConnection* connection) const
{
    closeConnection(connection);
}

Session::Session(const std::string& address, std::chrono::milliseconds timeout)
    : timeoutMs_(static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
        timeout.count(), 1, std::chrono::milliseconds::rep{1} << 30)))
{
    connection_.reset(connect(address, timeoutMs_));
}

Session::~Session() = default;

// Calls one of the service's methods that change a thread: the thread, then the level asked for,
// of the D-Bus type `levelType`.
bool Session::askForThread(const char* method, pid_t thread, int levelType, const void* level)
{
    if (!connection_)
        return false;
    DBusMessage* message = dbus_message_new_method_call(kService, kPath, kService, method);
    if (!message)
        return false;
    const dbus_uint64_t id = static_cast<dbus_uint64_t>(thread);
    if (!dbus_message_append_args(
            message, DBUS_TYPE_UINT64, &id, levelType, level, DBUS_TYPE_INVALID)) {
        dbus_message_unref(message);
        return false;
    }
    return succeeds(connection_.get(), message, timeoutMs_);
}

std::optional<Limits> Session::limits()
{
    if (!connection_)
        return std::nullopt;
    const auto priority = property(connection_.get(), "MaxRealtimePriority", timeoutMs_);
    const auto nice = property(connection_.get(), "MinNiceLevel", timeoutMs_);
    const auto rttime = property(connection_.get(), "RTTimeUSecMax", timeoutMs_);
    if (!priority || !nice || !rttime)
        return std::nullopt;
    return Limits{static_cast<int>(*priority), static_cast<int>(*nice), *rttime};
}

bool Session::makeThreadRealtime(const Limits& limits, pid_t thread, int priority)
{
    if (!limitRealtimeRun(limits.rttimeUsecMax))
        return false;
    const dbus_uint32_t level = static_cast<dbus_uint32_t>(priority);
    return askForThread("MakeThreadRealtime", thread, DBUS_TYPE_UINT32, &level);
}

bool Session::makeThreadHighPriority(pid_t thread, int nice)
{
    const dbus_int32_t level = nice;
    return askForThread("MakeThreadHighPriority", thread, DBUS_TYPE_INT32, &level);
}

} // namespace velvora::realtimekit
