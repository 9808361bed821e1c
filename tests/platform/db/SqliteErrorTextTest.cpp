#include "platform/db/SqliteErrorText.h"

#include "platform/db/DatabaseError.h"
#include "platform/db/DatabaseQueue.h"

#include <QFuture>
#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace velvora;

namespace {

// SQLite's own English, which never reaches the user.
bool soundsLikeSqlite(const QString& text)
{
    return text.contains(QLatin1String("disk")) || text.contains(QLatin1String("database"))
        || text.contains(QLatin1String("SQL:"));
}

// A library whose connection may not grow its file: a row larger than a page fails as a full
// disk does.
void fillUp(DatabaseQueue& queue)
{
    queue.write([](DatabaseConnection& db) {
        db.execute(QStringLiteral("CREATE TABLE t (value TEXT)"));
        // The least the file can have is what it has.
        db.execute(QStringLiteral("PRAGMA max_page_count = 1"));
    });
}

const QString kLargeRow = QString(20'000, QLatin1Char('x'));

} // namespace

// Each of SQLite's result codes, primary or extended, is told in German; one it does not know
// still says that the library failed, and its number.
TEST(SqliteErrorTextTest, EachResultCodeIsToldInGerman)
{
    const struct {
        int code;
        const char* told;
    } cases[] = {
        {SQLITE_FULL, "Auf dem Datenträger ist kein Platz mehr frei."},
        {SQLITE_IOERR_WRITE, "Der Datenträger meldet einen Lese- oder Schreibfehler."},
        {SQLITE_IOERR, "Der Datenträger meldet einen Lese- oder Schreibfehler."},
        {SQLITE_BUSY, "Ein anderes Programm hält die Mediathek zu lange belegt."},
        {SQLITE_LOCKED, "Ein anderes Programm hält die Mediathek zu lange belegt."},
        {SQLITE_BUSY_SNAPSHOT, "Ein anderes Programm hält die Mediathek zu lange belegt."},
        {SQLITE_READONLY, "Die Mediathek ist schreibgeschützt."},
        {SQLITE_READONLY_DBMOVED, "Die Mediathek ist schreibgeschützt."},
        {SQLITE_PERM, "Velvora hat keine Berechtigung für die Datei der Mediathek."},
        {SQLITE_CORRUPT,
            "Die Datei der Mediathek ist beschädigt oder keine Mediathek von Velvora."},
        {SQLITE_NOTADB, "Die Datei der Mediathek ist beschädigt oder keine Mediathek von Velvora."},
        {SQLITE_CANTOPEN, "Die Datei der Mediathek lässt sich nicht öffnen."},
        {SQLITE_CONSTRAINT_UNIQUE, "Die Mediathek hat die Änderung abgelehnt."},
        {SQLITE_NOMEM, "Der Arbeitsspeicher reicht nicht aus."},
        {SQLITE_TOOBIG, "Der Eintrag ist zu groß für die Mediathek."},
        {SQLITE_INTERRUPT, "Der Zugriff auf die Mediathek wurde abgebrochen."},
        {SQLITE_SCHEMA, "Die Mediathek meldet einen Fehler (SQLite-Code 17)."},
        {999, "Die Mediathek meldet einen Fehler (SQLite-Code 999)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(sqliteErrorText(c.code), QString::fromUtf8(c.told));
    }
}

// A library write on a full disk fails with SQLite's code, waited for or not, and is told as a
// full disk; SQLite's words stay in the error's message for the debug log.
TEST(SqliteErrorTextTest, AWriteOnAFullDiskIsToldAsAFullDisk)
{
    const auto queue = DatabaseQueue::openInMemory();
    fillUp(*queue);
    const auto insert = [](DatabaseConnection& db) {
        db.execute(QStringLiteral("INSERT INTO t VALUES (?)"), {kLargeRow});
    };
    try {
        queue->write(insert);
        ADD_FAILURE() << "the write went through";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.resultCode() & 0xff, SQLITE_FULL);
        EXPECT_EQ(databaseErrorText(error), sqliteErrorText(SQLITE_FULL));
        EXPECT_TRUE(error.message().contains(QLatin1String("full")))
            << error.message().toStdString();
    }
    QFuture<void> later = queue->writeLater(insert);
    try {
        later.waitForFinished();
        ADD_FAILURE() << "the write went through";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.resultCode() & 0xff, SQLITE_FULL);
        EXPECT_FALSE(soundsLikeSqlite(databaseErrorText(error)));
    }
}

// An error raised without a code is told by its kind, or by SQLite's words for a full disk and
// a read-only file.
TEST(SqliteErrorTextTest, AnErrorWithoutACodeIsToldByItsKind)
{
    using Kind = DatabaseError::Kind;
    const struct {
        Kind kind;
        const char* message;
        const char* told;
    } cases[] = {
        {Kind::statement, "database or disk is full",
            "Auf dem Datenträger ist kein Platz mehr frei."},
        {Kind::statement, "attempt to write a readonly database",
            "Die Mediathek ist schreibgeschützt."},
        {Kind::busy, "database is locked",
            "Ein anderes Programm hält die Mediathek zu lange belegt."},
        {Kind::recordNotFound, "no row", "Der Eintrag ist nicht mehr in der Mediathek."},
        {Kind::statement, "something else", "Die Mediathek ließ sich nicht beschreiben."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(databaseErrorText(DatabaseError(c.kind, QString::fromUtf8(c.message))),
            QString::fromUtf8(c.told));
    }
}
