/*
 * Asks the desktop's RealtimeKit service on the system bus for its limits, and for a thread's
 * real-time priority or nice level. Each public call opens its own private connection through
 * connect() and builds a method call. It then hands that call to call(), which takes ownership of
 * the message and blocks until a reply comes or kTimeoutMs runs out. property() reads one numeric
 * property of the service through the standard Properties interface. makeThreadRealtime caps
 * RLIMIT_RTTIME with limitRealtimeRun before it asks, while makeThreadHighPriority asks directly.
 * Failures along the way come back as nullopt or false.
 */
#include "platform/audio/RealtimeKit.h"

#include <algorithm>
#include <dbus/dbus.h>
#include <memory>
#include <sys/resource.h>

namespace velvora::realtimekit {

namespace {
constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";
// Each blocking call waits at most this long, and limits() makes three calls in a row on one
// connection.
constexpr int kTimeoutMs = 1000;

struct CloseConnection {
    void operator()(DBusConnection* connection) const
    {
        // A private connection has to be closed by its owner before its last reference is dropped,
        // so the close comes first.
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};
struct UnrefMessage {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Connection = std::unique_ptr<DBusConnection, CloseConnection>;
using Message = std::unique_ptr<DBusMessage, UnrefMessage>;

// A private connection: the process's shared one (if another part of it has one) keeps its own
// state, and this one goes away with the question.
Connection connect()
{
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    // Only whether a connection came back matters; the error details are dropped.
    dbus_error_free(&error);
    if (!connection)
        return nullptr;
    // Without this, libdbus would end the whole process when the system bus goes away.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    return Connection(connection);
}

// Takes over `message` in every case: it is unreferenced on return, so callers must not touch it
// after passing it. The result is null on a send error, a timeout or an error reply.
Message call(DBusConnection* connection, DBusMessage* message)
{
    if (!message)
        return nullptr;
    Message asked(message);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply
        = dbus_connection_send_with_reply_and_block(connection, message, kTimeoutMs, &error);
    dbus_error_free(&error);
    return Message(reply);
}

std::optional<int64_t> property(DBusConnection* connection, const char* name)
{
    // Properties.Get with the interface name and the property name; the reply's only argument is a
    // variant.
    DBusMessage* message
        = dbus_message_new_method_call(kService, kPath, "org.freedesktop.DBus.Properties", "Get");
    if (!message)
        return std::nullopt;
    const char* interface = kService;
    if (!dbus_message_append_args(
            message, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        // The message has not reached call() yet, so it is released here.
        dbus_message_unref(message);
        return std::nullopt;
    }
    const Message reply = call(connection, message);
    DBusMessageIter top;
    if (!reply || !dbus_message_iter_init(reply.get(), &top)
        || dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_VARIANT)
        return std::nullopt;
    DBusMessageIter value;
    dbus_message_iter_recurse(&top, &value);
    // 32-bit and 64-bit integers are both widened to int64_t; any other type counts as no answer.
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

bool succeeds(DBusConnection* connection, DBusMessage* message)
{
    const Message reply = call(connection, message);
    return reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
}

// The service grants real time only to a process whose threads the kernel stops once they run
// longer than its limit without blocking, so that a runaway thread cannot freeze the desktop.
bool limitRealtimeRun(int64_t usecMax)
{
    rlimit limit{};
    // A limit of zero or less ends here with false, so makeThreadRealtime does not ask the
    // service.
    if (usecMax <= 0 || getrlimit(RLIMIT_RTTIME, &limit) != 0)
        return false;
    const auto most = static_cast<rlim_t>(usecMax);
    // For example, with usecMax 200000 and both limits RLIM_INFINITY, both become 200000; with
    // rlim_cur 50000 already, the soft limit stays 50000 and only the hard one drops.
    limit.rlim_max = limit.rlim_max == RLIM_INFINITY ? most : std::min(limit.rlim_max, most);
    limit.rlim_cur = limit.rlim_cur == RLIM_INFINITY ? limit.rlim_max
                                                     : std::min(limit.rlim_cur, limit.rlim_max);
    return setrlimit(RLIMIT_RTTIME, &limit) == 0;
}
// Calls one of the service's methods that change a thread: the thread, then the level asked for,
// of the D-Bus type `levelType`.
bool askForThread(const char* method, pid_t thread, int levelType, const void* level)
{
    const Connection connection = connect();
    if (!connection)
        return false;
    // The service's interface has the same name as the service itself.
    DBusMessage* message = dbus_message_new_method_call(kService, kPath, kService, method);
    if (!message)
        return false;
    // The thread id travels as an unsigned 64-bit first argument, followed by the level.
    const dbus_uint64_t id = static_cast<dbus_uint64_t>(thread);
    if (!dbus_message_append_args(
            message, DBUS_TYPE_UINT64, &id, levelType, level, DBUS_TYPE_INVALID)) {
        dbus_message_unref(message);
        return false;
    }
    return succeeds(connection.get(), message);
}

} // namespace

std::optional<Limits> limits()
{
    const Connection connection = connect();
    if (!connection)
        return std::nullopt;
    // All three properties are asked on one connection; if any is missing, the result is none.
    const auto priority = property(connection.get(), "MaxRealtimePriority");
    const auto nice = property(connection.get(), "MinNiceLevel");
    const auto rttime = property(connection.get(), "RTTimeUSecMax");
    if (!priority || !nice || !rttime)
        return std::nullopt;
    return Limits{static_cast<int>(*priority), static_cast<int>(*nice), *rttime};
}

bool makeThreadRealtime(const Limits& limits, pid_t thread, int priority)
{
    // The run-time limit has to be in place before the service is asked, as the note above
    // limitRealtimeRun explains.
    if (!limitRealtimeRun(limits.rttimeUsecMax))
        return false;
    // No range check is done here; the caller keeps `priority` within the limits.
    const dbus_uint32_t level = static_cast<dbus_uint32_t>(priority);
    return askForThread("MakeThreadRealtime", thread, DBUS_TYPE_UINT32, &level);
}

bool makeThreadHighPriority(pid_t thread, int nice)
{
    const dbus_int32_t level = nice;
    return askForThread("MakeThreadHighPriority", thread, DBUS_TYPE_INT32, &level);
}

} // namespace velvora::realtimekit
