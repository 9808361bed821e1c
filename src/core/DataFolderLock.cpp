#include "core/DataFolderLock.h"

#include "core/DebugLog.h"
#include "core/LibraryFolders.h"

#include <QDir>
#include <QLockFile>

namespace velvora {

const QString DataFolderLock::heldMessage = QStringLiteral(
    "Velvora läuft bereits mit dieser Mediathek. Bitte verwende das geöffnete Fenster.");

DataFolderLock::Held::Held()
    : std::runtime_error(heldMessage.toStdString())
{
}

DataFolderLock::DataFolderLock(const QString& folder)
{
    const QString where = folder.isEmpty() ? LibraryFolders::applicationSupport() : folder;
    auto file = std::make_unique<QLockFile>(QDir(where).filePath(QStringLiteral("velvora.lock")));
    // Only a holder that has ended makes a lock stale, never its age: a program may run for weeks.
    file->setStaleLockTime(0);
    if (file->tryLock(0)) {
        file_ = std::move(file);
        return;
    }
    if (file->error() == QLockFile::LockFailedError)
        throw Held();
    DebugLog::shared().log(
        QStringLiteral("⚠️ Mediathek konnte nicht für dieses Programm reserviert werden: ")
        + where);
}

DataFolderLock::~DataFolderLock() = default;

} // namespace velvora
