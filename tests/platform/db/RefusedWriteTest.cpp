/*
 * Checks refusedWrite, which turns a change's name and the exception its write failed with into
 * two texts: a notice for the user with a fixed German cause picked from the error, and a log line
 * that keeps the database's own message. The single test feeds it five exceptions, two raised by a
 * real in-memory queue and three built by hand, one of them not a DatabaseError.
 */
#include "platform/db/RefusedWrite.h"

#include "platform/db/DatabaseError.h"
#include "platform/db/DatabaseQueue.h"

#include <gtest/gtest.h>
#include <stdexcept>

using namespace velvora;

namespace {

// Returns whatever the action throws, of any type; when nothing is thrown it records a failure and
// returns an empty pointer.
std::exception_ptr thrownBy(const std::function<void()>& action)
{
    try {
        action();
    } catch (...) {
        return std::current_exception();
    }
    ADD_FAILURE() << "nothing thrown";
    return {};
}

// The user reads the cause in German; the database's own words stay in the debug log.
TEST(RefusedWrite, TellsTheCauseInGermanAndKeepsTheDatabasesWordsForTheLog)
{
    const auto queue = DatabaseQueue::openInMemory();
    // The row 'a' makes the second insert of 'a' below break the UNIQUE key.
    queue->write([](DatabaseConnection& db) {
        db.execute(QStringLiteral("CREATE TABLE t (id TEXT PRIMARY KEY)"));
        db.execute(QStringLiteral("INSERT INTO t VALUES ('a')"));
    });
    struct Case {
        const char* name;
        std::exception_ptr error;
        QString cause;
        QString detail;
    };
    const Case cases[] = {
        {"a read-only database",
            // A read transaction refuses writes exactly as a read-only file does.
            thrownBy([&] {
                queue->read([](DatabaseConnection& db) {
                    db.execute(QStringLiteral("INSERT INTO t VALUES ('b')"));
                });
            }),
            QStringLiteral("Die Mediathek ist schreibgeschützt."), QStringLiteral("readonly")},
        {"a constraint", thrownBy([&] {
             queue->write([](DatabaseConnection& db) {
                 db.execute(QStringLiteral("INSERT INTO t VALUES ('a')"));
             });
         }),
            QStringLiteral("Die Mediathek hat die Änderung abgelehnt."), QStringLiteral("UNIQUE")},
        {"a lock held too long",
            std::make_exception_ptr(
                DatabaseError(DatabaseError::Kind::busy, QStringLiteral("database is locked"))),
            QStringLiteral("Ein anderes Programm hält die Mediathek zu lange belegt."),
            QStringLiteral("database is locked")},
        {"a full disk",
            std::make_exception_ptr(DatabaseError(
                DatabaseError::Kind::statement, QStringLiteral("database or disk is full"))),
            QStringLiteral("Auf dem Datenträger ist kein Platz mehr frei."),
            QStringLiteral("disk is full")},
        {"no database error", std::make_exception_ptr(std::runtime_error("out of threads")),
            QStringLiteral("Die Mediathek ließ sich nicht beschreiben."),
            QStringLiteral("out of threads")},
    };
    // Every case uses the same change name, so only the cause in the notice and the detail in the
    // log line differ.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RefusedWrite refused = refusedWrite(QStringLiteral("Tanzstil"), c.error);
        EXPECT_TRUE(refused.logLine.startsWith(QStringLiteral("⚠️ Tanzstil fehlgeschlagen: ")))
            << refused.logLine.toStdString();
        EXPECT_TRUE(refused.logLine.contains(c.detail)) << refused.logLine.toStdString();
        EXPECT_EQ(refused.notice,
            QStringLiteral("Die Änderung „Tanzstil“ konnte nicht gespeichert werden: ") + c.cause
                + QStringLiteral(" Einzelheiten stehen im Debug-Log.\nVelvora zeigt wieder, was "
                                 "gespeichert ist."));
        // The database's own words must reach the log line only, never the notice.
        EXPECT_FALSE(refused.notice.contains(c.detail)) << refused.notice.toStdString();
    }
}

} // namespace
