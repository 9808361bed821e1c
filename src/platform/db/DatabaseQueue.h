#pragma once

#include "platform/db/DatabaseConnection.h"

#include <QFuture>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace velvora {

// One serial queue per database: a single SQLite connection that lives on the queue's own
// thread (a QtSql connection may only be used by the thread that made it). read() and write()
// hand their function to that thread and wait for it, so calls from the main thread and from
// background tasks are serialised and synchronous.
//
// read(): a transaction that cannot write (PRAGMA query_only). write(): commits when the
// function returns and rolls back when it throws (or when COMMIT fails). The function's
// exception, or the DatabaseError of the transaction, reaches the caller (a DatabaseError with
// its kind and message, thrown anew on the caller's thread).
//
// Calling read() or write() from inside a function running on the same queue would wait for
// itself; it throws DatabaseError(reentrant) instead.
//
// The connection is configured when opened: foreign keys on (outside any transaction), WAL
// journal with synchronous=NORMAL for files, a busy timeout. A file that is no database fails
// here, not at its first statement. A statement that meets another connection's lock waits for
// it up to the busy timeout and then fails with DatabaseError(busy).
//
// Edits from the window go through writeLater() and readLater() instead, which return at once:
// the story of one edit through busy, refused and quit is told in
// library/LibraryCoordinatorWrites.cpp.
class DatabaseQueue final {
public:
    static constexpr std::chrono::milliseconds defaultBusyTimeout{5000};
    // How long the writes still waiting when the queue closes may wait for another connection's
    // lock, all of them together: the program never outlives its window by more.
    static constexpr std::chrono::milliseconds closingGrace{1000};

    // Creates the file when it does not exist. Throws DatabaseError(open).
    [[nodiscard]] static std::unique_ptr<DatabaseQueue> open(
        const QString& path, std::chrono::milliseconds busyTimeout = defaultBusyTimeout);
    [[nodiscard]] static std::unique_ptr<DatabaseQueue> openInMemory();

    ~DatabaseQueue();
    DatabaseQueue(const DatabaseQueue&) = delete;
    DatabaseQueue& operator=(const DatabaseQueue&) = delete;

    // The file path, or ":memory:".
    [[nodiscard]] QString path() const;

    // From the next wait for another connection's lock on; any thread.
    void setBusyTimeout(std::chrono::milliseconds timeout) noexcept;

    template <typename F> auto read(F&& function) -> std::invoke_result_t<F, DatabaseConnection&>
    {
        return transaction(false, std::forward<F>(function));
    }

    template <typename F> auto write(F&& function) -> std::invoke_result_t<F, DatabaseConnection&>
    {
        return transaction(true, std::forward<F>(function));
    }

    // What a write handed to writeLater() is to the user, and what follows its end.
    struct Change {
        // Names the change for the user while it waits (waitingWrites()). A write without a name
        // is one the program makes on its own: it is written in its order all the same, but
        // nobody waits for it at a quit.
        QString what;
        // Writes handed on with the same number (newChange()) are parts of one change of the
        // user's and are listed once; 0 makes the write a change of its own.
        std::uint64_t number = 0;
        // Runs on the queue's thread once the write has committed (true) or has been refused for
        // good (false), also while the queue closes, when the caller's thread no longer listens:
        // for what must follow the outcome in any case (a file that only a stored row may keep).
        // It must not use the queue.
        std::function<void(bool committed)> settled;
    };

    // A write transaction that the caller does not wait for: the queue's thread runs it after
    // everything handed to the queue before it and before everything after it, also while it
    // waits for another connection's lock, and the queue runs it before it closes (the story:
    // library/LibraryCoordinatorWrites.cpp). The future finishes when it committed, or carries
    // the DatabaseError that refused it for good (or the function's own exception). `function`
    // may run more than once; it should only run statements.
    QFuture<void> writeLater(std::function<void(DatabaseConnection&)> function, Change change);
    QFuture<void> writeLater(
        std::function<void(DatabaseConnection&)> function, const QString& what = {})
    {
        return writeLater(std::move(function), Change{what, 0, {}});
    }
    // A number for the writes of one change of the user's (Change::number); never 0. Any thread.
    [[nodiscard]] std::uint64_t newChange() noexcept;
    // A read transaction in the same order, not waited for; the future as above.
    QFuture<void> readLater(std::function<void(DatabaseConnection&)> function);

    // The user's changes handed to writeLater() that have a write which has neither committed
    // nor been refused yet, by name, each once, in the order of its first waiting write; the
    // program's own writes (no name) are left out. Any thread.
    [[nodiscard]] QStringList waitingWrites() const;
    // Stops waiting for another connection's lock, now and from now on: each waiting write gets
    // one try and is refused at once when the lock is still held. For a quit that the user chose
    // over waiting; any thread.
    void giveUpWaitingWrites() noexcept;

private:
    struct Worker;
    DatabaseQueue(const QString& path, std::chrono::milliseconds busyTimeout);
    QFuture<void> later(
        bool write, std::function<void(DatabaseConnection&)> function, Change change);

    // Runs the function on the queue's thread inside one transaction and waits for it.
    void perform(bool write, const std::function<void(DatabaseConnection&)>& function);

    template <typename F>
    auto transaction(bool write, F&& function) -> std::invoke_result_t<F, DatabaseConnection&>
    {
        using Result = std::invoke_result_t<F, DatabaseConnection&>;
        if constexpr (std::is_void_v<Result>) {
            perform(write, [&](DatabaseConnection& c) { function(c); });
        } else {
            std::optional<Result> result;
            perform(write, [&](DatabaseConnection& c) { result.emplace(function(c)); });
            return std::move(*result);
        }
    }

    std::unique_ptr<Worker> worker_;
};

} // namespace velvora
