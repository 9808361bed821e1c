/*
 * Reveals a file by sending the session bus's FileManager1 ShowItems call without waiting for the
 * reply. A watcher owned by this object waits for the reply instead. When there is no bus, or the
 * reply is an error, the file's folder is opened instead.
 */
#include "platform/system/DesktopFileRevealer.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>

namespace velvora {

DesktopFileRevealer::DesktopFileRevealer(QObject* parent)
    : QObject(parent)
{
}

void DesktopFileRevealer::reveal(const QString& path)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openFolder(path);
        return;
    }
    QDBusMessage call
        = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
            QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of file URIs and a startup id, and the empty string passes no startup
    // id.
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [watcher, path](QDBusPendingCallWatcher*) {
            // deleteLater keeps the watcher readable on the next line and frees it once control
            // returns to the event loop.
            watcher->deleteLater();
            if (watcher->isError())
                openFolder(path);
        });
}

void DesktopFileRevealer::openFolder(const QString& path)
{
    // For /music/a.flac this opens /music, the folder that holds the file, not the file itself.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

} // namespace velvora
