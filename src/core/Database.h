#pragma once

#include "platform/db/DatabaseMigrator.h"
#include "platform/db/DatabaseQueue.h"

#include <chrono>
#include <memory>

namespace velvora {

// The library database: the one serial queue through which every statement of the program
// runs, with its schema brought up to date by the twelve named migrations on construction.
// Both constructors throw DatabaseError when opening or a migration fails and keep nothing.
class Database final {
public:
    // "velvora.sqlite" in the program's data folder; the file is created when missing. A failure
    // throws with openFailureMessage(), or, when another program held the file's lock past
    // `busyTimeout`, with kind busy and busyMessage().
    explicit Database(std::chrono::milliseconds busyTimeout = DatabaseQueue::defaultBusyTimeout);
    // Over a queue the caller opened (the in-memory fallback at start-up, or a test's queue).
    explicit Database(std::unique_ptr<DatabaseQueue> queue);

    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    [[nodiscard]] DatabaseQueue& dbQueue() const noexcept { return *dbQueue_; }

    // The path of the library file in the data folder.
    [[nodiscard]] static QString defaultPath();
    // What the user is told when the library file at `path` cannot be opened, in German and
    // naming the path: that a folder stands in the file's place; that its folder or the file
    // itself cannot be written, when that is so;
    // that the drive is full; that the file is damaged, only when SQLite says so by its
    // `resultCode` (no database, malformed), or where it gave none, in the words it `reported`;
    // otherwise that the drive reported an error. The system's own words go to the debug log.
    [[nodiscard]] static QString openFailureMessage(
        const QString& path, const QString& reported, int resultCode = 0);
    // The same, with whether the drive has room left given (the one above asks the drive).
    [[nodiscard]] static QString openFailureMessage(
        const QString& path, const QString& reported, bool roomLeft, int resultCode = 0);
    // What the user is told while another program holds the library file at `path`.
    [[nodiscard]] static QString busyMessage(const QString& path);
    // A new migrator with the twelve migrations registered in order.
    [[nodiscard]] static DatabaseMigrator makeMigrator();

private:
    const std::unique_ptr<DatabaseQueue> dbQueue_;
};

} // namespace velvora
