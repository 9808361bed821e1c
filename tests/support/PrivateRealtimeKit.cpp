/*
 * Starts a private system bus, polkitd and rtkit-daemon as child processes sharing one temporary
 * folder that holds the bus's socket, its configuration and one polkit rule. The constructor
 * writes the files, starts the bus, waits until it answers, then starts both services and waits
 * until each owns its bus name. Any step that fails stops the constructor and leaves a reason in
 * error_, with what the children printed once they have run. Children are stopped in reverse
 * order, so the bus ends last.
 */
#include "support/PrivateRealtimeKit.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QThread>
#include <dbus/dbus.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace velvora::test {

namespace {
// Fixed install paths; the constructor reports the service as missing when either program is not
// executable.
const QString kRtkit = QStringLiteral("/usr/libexec/rtkit-daemon");
const QString kPolkit = QStringLiteral("/usr/lib/polkit-1/polkitd");
const QString kPolicies = QStringLiteral("/usr/share/dbus-1/system.d/");
const QString kRulesFolder = QStringLiteral("/etc/polkit-1/rules.d");

// The system bus's own policy, as Debian's system.conf has it, with only the two services'.
const char* const kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <auth>EXTERNAL</auth>
  <listen>unix:path=%1</listen>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
  <include>%2org.freedesktop.RealtimeKit1.conf</include>
  <include>%2org.freedesktop.PolicyKit1.conf</include>
</busconfig>
)";

// %1 is the user granted every RealtimeKit action.
const char* const kRule = R"(polkit.addRule(function(action, subject) {
    if (action.id.indexOf("org.freedesktop.RealtimeKit1.") == 0 && subject.user == "%1")
        return polkit.Result.YES;
});
)";

// NewOnly makes the write fail when the file already exists; success needs every encoded byte
// written.
bool write(const QString& path, const QString& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::NewOnly)
        && file.write(text.toUtf8()) == text.toUtf8().size();
}

// Whether every one of `names` has an owner on the bus at `address`.
bool namesOwned(const QString& address, const QStringList& names)
{
    // A private connection that is registered and then closed on every path; with no names,
    // success means only that the bus answered.
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* bus = dbus_connection_open_private(address.toUtf8().constData(), &error);
    bool owned = bus && dbus_bus_register(bus, &error);
    for (const QString& name : names) {
        if (owned)
            owned = dbus_bus_name_has_owner(bus, name.toUtf8().constData(), &error);
    }
    dbus_error_free(&error);
    if (bus) {
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
    }
    return owned;
}
} // namespace

PrivateRealtimeKit::PrivateRealtimeKit(const QString& user)
{
    for (const QString& program : {kRtkit, kPolkit}) {
        if (!QFileInfo(program).isExecutable()) {
            missing_ = true;
            error_ = program + QStringLiteral(" is not installed");
            return;
        }
    }
    // The folder must exist before any file in it can be written.
    if (!dir_.isValid() || !writeFiles(user)) {
        error_ = QStringLiteral("the service's files cannot be written");
        return;
    }
    // Every child gets the bus address through its environment, so the bus is started first.
    QProcess& bus = start(QStringLiteral("dbus-daemon"),
        {QStringLiteral("--config-file=") + dir_.filePath(QStringLiteral("bus.conf")),
            QStringLiteral("--nofork"), QStringLiteral("--nopidfile")});
    if (!bus.waitForStarted(5000)) {
        missing_ = true;
        error_ = QStringLiteral("dbus-daemon does not start");
        return;
    }
    // The services give up at once when they find no bus.
    if (!waitForNames({})) {
        error_ = QStringLiteral("the bus does not answer: ") + said();
        return;
    }
    // polkitd reads the test's rule in place of the machine's, in a mount namespace of its own.
    start(kPolkit, {QStringLiteral("--no-debug")},
        [rules = dir_.filePath(QStringLiteral("rules")).toUtf8(), folder = kRulesFolder.toUtf8()] {
            // A private mount namespace with recursive private propagation keeps the bind mount
            // out of the host's view; exit code 125 marks a failed setup.
            if (::unshare(CLONE_NEWNS) != 0
                || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                || ::mount(rules.constData(), folder.constData(), nullptr, MS_BIND, nullptr) != 0)
                ::_exit(125);
        });
    // rtkit-daemon sets its own file-size limit to 0: what it says must go through a pipe.
    start(kRtkit, {QStringLiteral("--stderr")});
    // Both names must be owned; one service exiting ends the wait early.
    if (!waitForNames({QStringLiteral("org.freedesktop.RealtimeKit1"),
            QStringLiteral("org.freedesktop.PolicyKit1")}))
        error_ = QStringLiteral("the service does not answer: ") + said();
}

PrivateRealtimeKit::~PrivateRealtimeKit()
{
    // Reverse start order: rtkit, then polkitd, then the bus; each gets three seconds after
    // terminate, then is killed.
    for (auto child = children_.rbegin(); child != children_.rend(); ++child) {
        (*child)->terminate();
        if (!(*child)->waitForFinished(3000)) {
            (*child)->kill();
            (*child)->waitForFinished(3000);
        }
    }
}

QString PrivateRealtimeKit::address() const
{
    // The same socket path that the bus configuration's listen line names.
    return QStringLiteral("unix:path=") + dir_.filePath(QStringLiteral("bus"));
}

bool PrivateRealtimeKit::writeFiles(const QString& user)
{
    // The user the test's body runs as reaches the bus's socket through the folder.
    return QFile::setPermissions(dir_.path(),
               QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup
                   | QFile::ExeOther)
        && write(dir_.filePath(QStringLiteral("bus.conf")),
            QString::fromUtf8(kBusConfig).arg(dir_.filePath(QStringLiteral("bus")), kPolicies))
        && QDir(dir_.path()).mkdir(QStringLiteral("rules"))
        && write(dir_.filePath(QStringLiteral("rules/50-velvora-test.rules")),
            QString::fromUtf8(kRule).arg(user));
}

QProcess& PrivateRealtimeKit::start(
    const QString& program, const QStringList& arguments, const std::function<void()>& prepare)
{
    // Owned by children_ through unique_ptr, so the returned reference stays valid as the vector
    // grows.
    QProcess& child = *children_.emplace_back(std::make_unique<QProcess>());
    if (prepare)
        child.setChildProcessModifier(prepare);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address());
    child.setProcessEnvironment(environment);
    // Merged channels let said() read standard output and standard error together.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(program, arguments);
    return child;
}

bool PrivateRealtimeKit::waitForNames(const QStringList& names)
{
    // Polls every 20 ms for up to ten seconds; a child that has ended makes further waiting
    // pointless.
    const QDeadlineTimer deadline(10'000);
    while (!deadline.hasExpired()) {
        if (namesOwned(address(), names))
            return true;
        for (const auto& child : children_) {
            if (child->waitForFinished(0) || child->state() == QProcess::NotRunning)
                return false;
        }
        QThread::msleep(20);
    }
    return false;
}

QString PrivateRealtimeKit::said()
{
    QString text;
    for (const auto& child : children_) {
        // A zero wait pulls in whatever output is already pending without blocking.
        child->waitForReadyRead(0);
        text += QStringLiteral("\n%1 (%2): %3")
                    .arg(child->program(),
                        child->state() == QProcess::NotRunning ? QStringLiteral("ended")
                                                               : QStringLiteral("running"),
                        QString::fromUtf8(child->readAll()));
    }
    return text;
}

} // namespace velvora::test
