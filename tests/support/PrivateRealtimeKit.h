#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <vector>

namespace velvora::test {

// The desktop's real-time service as a test's own: a system bus of its own (dbus-daemon with the
// packaged RealtimeKit and PolicyKit bus policies), rtkit-daemon with its defaults (real-time
// priority 20 at most, nice -15 at most, only for a process that set RLIMIT_RTTIME) and polkitd
// with one rule of the test's: `user` may have everything RealtimeKit grants. The rule's folder is
// bound over /etc/polkit-1/rules.d in polkitd's own mount namespace, so nothing outside changes.
// Clients reach it through DBUS_SYSTEM_BUS_ADDRESS = address(). Needs root (the service changes
// other processes' scheduling, polkitd's namespace is mounted); ends with the object.
class PrivateRealtimeKit final {
public:
    explicit PrivateRealtimeKit(const QString& user);
    ~PrivateRealtimeKit();
    PrivateRealtimeKit(const PrivateRealtimeKit&) = delete;
    PrivateRealtimeKit& operator=(const PrivateRealtimeKit&) = delete;

    // Empty when the service answers; otherwise why not, with what its programs said.
    [[nodiscard]] const QString& error() const { return error_; }
    // Whether one of the programs is not installed (the package rtkit, polkitd or dbus-daemon).
    [[nodiscard]] bool missing() const { return missing_; }
    [[nodiscard]] QString address() const;

private:
    // `prepare` runs in the child before the program.
    QProcess& start(const QString& program, const QStringList& arguments,
        const std::function<void()>& prepare = {});
    bool writeFiles(const QString& user);
    // Whether the bus answers and every one of `names` has an owner on it, within ten seconds.
    bool waitForNames(const QStringList& names);
    QString said();

    QTemporaryDir dir_;
    QString error_;
    bool missing_ = false;
    std::vector<std::unique_ptr<QProcess>> children_; // ended last to first
};

} // namespace velvora::test
