/*
 * Exercises the database queue against a real SQLite file: SetUp opens a queue on a file in the
 * fixture's data home and creates three tables, then each test drives read and write transactions
 * through it and checks the effect with a separate counting read. Failures are judged by the
 * DatabaseError kind that reaches the caller, collected through kindOf. The later tests open a
 * second connection that holds the write lock, to see queued writes wait, get named for the user,
 * commit, or be refused as busy when the queue gives up or closes. The migrator tests check that
 * each registered migration runs once, inside one transaction with its record.
 */
#include "platform/db/DatabaseQueue.h"

#include "platform/db/DatabaseError.h"
#include "platform/db/DatabaseMigrator.h"
#include "support/OtherConnection.h"
#include "support/TempDir.h"

#include <QFile>
#include <QFuture>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

using namespace velvora;

namespace {

// Runs the action and returns the kind of the DatabaseError it throws; any other exception passes
// through to the test. When nothing is thrown it records a failure and returns statement, so a
// caller that expects statement still fails through ADD_FAILURE.
DatabaseError::Kind kindOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const DatabaseError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no DatabaseError thrown";
    return DatabaseError::Kind::statement;
}

class DatabaseQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The queue is opened once per test, before any test body runs, so every test starts from
        // these three empty tables.
        queue = DatabaseQueue::open(home.filePath(QStringLiteral("test.sqlite")));
        // child references parent with ON DELETE CASCADE for the foreign-key test; v declares
        // text, real and integer columns for the binding and typed-reader tests.
        queue->write([](DatabaseConnection& db) {
            db.execute(QStringLiteral("CREATE TABLE parent (id TEXT PRIMARY KEY)"));
            db.execute(QStringLiteral("CREATE TABLE child (id TEXT PRIMARY KEY, parent_id TEXT "
                                      "NOT NULL REFERENCES parent(id) ON DELETE CASCADE)"));
            db.execute(QStringLiteral("CREATE TABLE v (t TEXT, r DOUBLE, i INTEGER)"));
        });
    }

    // The count runs in its own read transaction, so it sees only committed rows: a rolled-back
    // write counts zero. fetchValue is dereferenced because COUNT(*) always yields one row.
    std::int64_t count(const QString& table)
    {
        return queue->read([&](DatabaseConnection& db) {
            return db.fetchValue(QStringLiteral("SELECT COUNT(*) FROM ") + table)->toLongLong();
        });
    }

    // Declared before queue, so the queue is destroyed first and the database is closed before the
    // data home goes away.
    test::ScopedDataHome home;
    std::unique_ptr<DatabaseQueue> queue;
};

} // namespace

TEST_F(DatabaseQueueTest, OpensWithForeignKeysWalAndNormalSync)
{
    // read hands back whatever the lambda returns, here a tuple unpacked straight into three
    // names.
    const auto [fk, journal, sync] = queue->read([](DatabaseConnection& db) {
        return std::tuple(db.fetchValue(QStringLiteral("PRAGMA foreign_keys"))->toInt(),
            db.fetchValue(QStringLiteral("PRAGMA journal_mode"))->toString(),
            db.fetchValue(QStringLiteral("PRAGMA synchronous"))->toInt());
    });
    EXPECT_EQ(fk, 1);
    EXPECT_EQ(journal, QStringLiteral("wal"));
    EXPECT_EQ(sync, 1); // NORMAL
}

TEST_F(DatabaseQueueTest, GarbageFileFailsToOpen)
{
    const QString path = home.filePath(QStringLiteral("garbage.sqlite"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // 4096 bytes of 'x' are no SQLite file, and open itself must report that as kind open.
    file.write(QByteArray(4096, 'x'));
    file.close();
    EXPECT_EQ(kindOf([&] { (void)DatabaseQueue::open(path); }), DatabaseError::Kind::open);
    // A path under directories that do not exist fails as open too, not as a statement.
    EXPECT_EQ(kindOf([&] { (void)DatabaseQueue::open(home.filePath("no/such/dir/x.sqlite")); }),
        DatabaseError::Kind::open);
}

TEST_F(DatabaseQueueTest, WriteRollsBackWhenALaterStatementFails)
{
    const auto kind = kindOf([&] {
        queue->write([](DatabaseConnection& db) {
            // The second insert repeats the primary key "A", so the constraint fails after the
            // first insert already succeeded; the count of 0 below shows that first insert was
            // undone.
            db.execute(QStringLiteral("INSERT INTO parent (id) VALUES (?)"), {QStringLiteral("A")});
            db.execute(QStringLiteral("INSERT INTO parent (id) VALUES (?)"), {QStringLiteral("A")});
        });
    });
    EXPECT_EQ(kind, DatabaseError::Kind::constraint);
    EXPECT_EQ(count(QStringLiteral("parent")), 0);

    // A failure of the caller's own code rolls back too.
    EXPECT_THROW(queue->write([](DatabaseConnection& db) {
        db.execute(QStringLiteral("INSERT INTO parent (id) VALUES ('B')"));
        // An exception that is not a DatabaseError reaches the caller unchanged, as EXPECT_THROW
        // on runtime_error shows, and the insert before it is still rolled back.
        throw std::runtime_error("caller failed");
    }),
        std::runtime_error);
    EXPECT_EQ(count(QStringLiteral("parent")), 0);
}

TEST_F(DatabaseQueueTest, ReadCannotWriteAndLeavesTheQueueWritable)
{
    EXPECT_EQ(kindOf([&] {
        queue->read([](DatabaseConnection& db) {
            // A write inside a read transaction fails as statement; the write that follows shows
            // the failed read left no transaction open.
            db.execute(QStringLiteral("INSERT INTO parent (id) VALUES ('A')"));
        });
    }),
        DatabaseError::Kind::statement);
    queue->write([](DatabaseConnection& db) {
        db.execute(QStringLiteral("INSERT INTO parent (id) VALUES ('A')"));
    });
    EXPECT_EQ(count(QStringLiteral("parent")), 1);
}

TEST_F(DatabaseQueueTest, ForeignKeysRefuseOrphansAndCascade)
{
    EXPECT_EQ(kindOf([&] {
        queue->write([](DatabaseConnection& db) {
            // No parent has id 'none', so with foreign_keys on the insert is refused as a
            // constraint.
            db.execute(QStringLiteral("INSERT INTO child (id, parent_id) VALUES ('c', 'none')"));
        });
    }),
        DatabaseError::Kind::constraint);
    queue->write([](DatabaseConnection& db) {
        db.execute(QStringLiteral("INSERT INTO parent (id) VALUES ('p')"));
        db.execute(QStringLiteral("INSERT INTO child (id, parent_id) VALUES ('c', 'p')"));
        db.execute(QStringLiteral("DELETE FROM parent WHERE id = ?"), {QStringLiteral("p")});
        // changes() counts only the row the DELETE removed directly, 1, not the child row the
        // cascade removed; the count of child afterwards shows the cascade ran.
        EXPECT_EQ(db.changes(), 1);
    });
    EXPECT_EQ(count(QStringLiteral("child")), 0);
}

TEST_F(DatabaseQueueTest, ReentrantTransactionFailsInsteadOfDeadlocking)
{
    const auto kind = kindOf([&] {
        // The read nested in the write targets the same queue; it is refused as reentrant, the
        // outer write rolls back, and the queue stays usable.
        queue->write([&](DatabaseConnection&) { queue->read([](DatabaseConnection&) {}); });
    });
    EXPECT_EQ(kind, DatabaseError::Kind::reentrant);
    EXPECT_EQ(count(QStringLiteral("parent")), 0); // the queue still works
}

TEST_F(DatabaseQueueTest, BindingKeepsEmptyTextApartFromNull)
{
    queue->write([](DatabaseConnection& db) {
        // A null QString is bound as text, an empty QVariant as NULL and true as the integer 1;
        // typeof(t) being "text" proves the null QString did not become NULL.
        db.execute(QStringLiteral("INSERT INTO v (t, r, i) VALUES (?, ?, ?)"),
            {QString(), QVariant(), true});
    });
    const auto row = queue->read([](DatabaseConnection& db) {
        return *db.fetchFirst(QStringLiteral("SELECT t, r, i, typeof(t) FROM v"));
    });
    EXPECT_EQ(row.value(3).toString(), QStringLiteral("text"));
    EXPECT_EQ(row.text(0), QString());
    EXPECT_TRUE(row.isNull(1));
    EXPECT_EQ(row.int64(2), 1);
}

TEST_F(DatabaseQueueTest, TypedReadersCheckTheStoredType)
{
    queue->write([](DatabaseConnection& db) {
        db.execute(QStringLiteral("INSERT INTO v (t, r, i) VALUES ('abc', 2.5, 7)"));
        db.execute(QStringLiteral("INSERT INTO v (t, r, i) VALUES (NULL, 4, 3.0)"));
    });
    const auto rows = queue->read([](DatabaseConnection& db) {
        return db.fetchAll(QStringLiteral("SELECT t, r, i FROM v ORDER BY rowid"));
    });
    ASSERT_EQ(rows.size(), 2u);
    const DatabaseRow& a = rows[0];
    const DatabaseRow& b = rows[1];
    // Columns are looked up by name in the query's order: i is the third column, index 2.
    EXPECT_EQ(a.requiredColumnIndex(QLatin1StringView("i")), 2);
    // columnIndex answers -1 for an unknown name, where requiredColumnIndex below throws decode.
    EXPECT_EQ(a.columnIndex(QLatin1StringView("nope")), -1);
    EXPECT_EQ(kindOf([&] { (void)a.real(0); }), DatabaseError::Kind::decode); // text as number
    EXPECT_EQ(kindOf([&] { (void)a.int64(1); }), DatabaseError::Kind::decode); // 2.5 as integer
    EXPECT_EQ(kindOf([&] { (void)a.text(2); }), DatabaseError::Kind::decode); // integer as text
    EXPECT_EQ(kindOf([&] { (void)b.text(0); }), DatabaseError::Kind::decode); // NULL required
    EXPECT_EQ(kindOf([&] { (void)a.requiredColumnIndex(QLatin1StringView("x")); }),
        DatabaseError::Kind::decode);
    EXPECT_EQ(b.optionalText(0), std::nullopt);
    EXPECT_EQ(b.real(1), 4.0); // integer into a real
    EXPECT_EQ(b.int64(2), 3); // whole real into an integer
    // The IfAny readers answer nullopt on a type mismatch instead of throwing decode.
    EXPECT_EQ(a.numberIfAny(0), std::nullopt);
    EXPECT_EQ(a.textIfAny(1), std::nullopt);
    // An index outside the row yields an empty QVariant rather than an error.
    EXPECT_EQ(a.value(-1), QVariant());
}

TEST(DatabaseMigratorTest, RunsEachMigrationOnceAndRecordsItAtomically)
{
    // In memory, so the migrator starts from a database with nothing applied.
    auto queue = DatabaseQueue::openInMemory();
    int runs = 0;
    DatabaseMigrator migrator;
    migrator.registerMigration(QStringLiteral("one"), [&](DatabaseConnection& db) {
        ++runs;
        db.execute(QStringLiteral("CREATE TABLE a (x INTEGER)"));
    });
    migrator.registerMigration(QStringLiteral("two"), [&](DatabaseConnection& db) {
        ++runs;
        db.execute(QStringLiteral("CREATE TABLE b (x INTEGER)"));
    });
    migrator.registerMigration(QStringLiteral("broken"), [&](DatabaseConnection& db) {
        db.execute(QStringLiteral("CREATE TABLE c (x INTEGER)"));
        db.execute(QStringLiteral("THIS IS NOT SQL"));
    });
    // A repeated identifier is refused at registration, before any migration runs.
    EXPECT_THROW(migrator.registerMigration(QStringLiteral("one"), {}), DatabaseError);

    // A target runs migrations in registration order up to and including that one, here only
    // "one".
    migrator.migrate(*queue, QStringLiteral("one"));
    EXPECT_EQ(DatabaseMigrator::appliedIdentifiers(*queue), QStringList{QStringLiteral("one")});
    EXPECT_EQ(kindOf([&] { migrator.migrate(*queue, QStringLiteral("nope")); }),
        DatabaseError::Kind::migration);

    // Migrating to the end skips "one", runs "two" and fails in "broken" at its second statement;
    // runs stays 2 and the applied list lacks "broken", so its table and its record were rolled
    // back together.
    EXPECT_THROW(migrator.migrate(*queue), DatabaseError);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(DatabaseMigrator::appliedIdentifiers(*queue),
        (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
    const auto tableC = queue->read([](DatabaseConnection& db) {
        return db.fetchValue(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name = 'c'"))
            ->toInt();
    });
    EXPECT_EQ(tableC, 0); // the failed migration left nothing behind

    // A target that is already applied runs nothing: runs is still 2.
    migrator.migrate(*queue, QStringLiteral("two"));
    EXPECT_EQ(runs, 2);
}

TEST_F(DatabaseQueueTest, ConcurrentCallersAreSerialised)
{
    constexpr int perThread = 200;
    std::atomic<bool> failed{false};
    // 200 writes from a second thread race 200 counting reads here; an exception on that thread
    // only sets failed, which is checked after join.
    std::thread writer([&] {
        try {
            for (int i = 0; i < perThread; ++i) {
                queue->write([&](DatabaseConnection& db) {
                    db.execute(QStringLiteral("INSERT INTO parent (id) VALUES (?)"),
                        {QStringLiteral("w%1").arg(i)});
                });
            }
        } catch (...) {
            failed = true;
        }
    });
    for (int i = 0; i < perThread; ++i) {
        const auto n = count(QStringLiteral("parent"));
        // Each read only has to succeed; the count it sees depends on how far the writer got.
        EXPECT_GE(n, 0);
    }
    writer.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(count(QStringLiteral("parent")), perThread);
}

namespace {

using Clock = std::chrono::steady_clock;

void insertParent(DatabaseConnection& db, const QString& id)
{
    db.execute(QStringLiteral("INSERT INTO parent (id) VALUES (?)"), {id});
}

// Waits for the future, at most `limit`; the kind of its refusal, or none when it committed.
std::optional<DatabaseError::Kind> outcome(QFuture<void> future)
{
    // waitForFinished rethrows the exception the future was finished with, so a refused write
    // shows up as its DatabaseError kind.
    try {
        future.waitForFinished();
    } catch (const DatabaseError& error) {
        return error.kind();
    }
    return std::nullopt;
}

} // namespace

// Another program holds the lock: the writes handed on wait behind it and all of them commit,
// in their order, once it lets go. While they wait, each change of the user's is named once,
// however many writes it has; the program's own writes (no name) are not named at all. Once a
// write is settled, its queue's thread hears how.
TEST_F(DatabaseQueueTest, WaitingWritesAreNamedOncePerChangeUntilTheyCommit)
{
    // With a 50 ms busy timeout, the 200 ms sleep below spans several timeouts while the writes
    // stay queued behind the held lock.
    queue->setBusyTimeout(std::chrono::milliseconds(50));
    test::OtherConnection other(queue->path());
    other.holdWriteLock();
    const auto insert = [](const QString& name) {
        return [name](DatabaseConnection& db) { insertParent(db, name); };
    };
    std::vector<QFuture<void>> writes;
    auto settled = std::make_shared<std::vector<bool>>(); // the queue's thread only
    // a and e carry the name "Tanzstil" with change 0; b has no name; c and d share the change
    // from newChange. The waiting list therefore reads Tanzstil, then the playlist change once for
    // c and d, then Tanzstil for e, with b absent.
    writes.push_back(queue->writeLater(insert(QStringLiteral("a")),
        {QStringLiteral("Tanzstil"), 0,
            [settled](bool committed) { settled->push_back(committed); }}));
    writes.push_back(queue->writeLater(insert(QStringLiteral("b"))));
    const std::uint64_t added = queue->newChange();
    for (const QString& name : {QStringLiteral("c"), QStringLiteral("d")})
        writes.push_back(
            queue->writeLater(insert(name), {QStringLiteral("Zu Playlist hinzufügen"), added, {}}));
    writes.push_back(queue->writeLater(insert(QStringLiteral("e")), QStringLiteral("Tanzstil")));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // several busy timeouts
    EXPECT_EQ(queue->waitingWrites().join(u'|').toStdString(),
        "Tanzstil|Zu Playlist hinzufügen|Tanzstil");
    // Nothing commits and no settled callback runs while the lock is held.
    EXPECT_FALSE(writes.front().isFinished());
    EXPECT_TRUE(settled->empty());

    // Once the lock is released every future finishes without error, all five rows are stored, and
    // settled holds a single true because only a passed a callback.
    other.releaseWriteLock();
    for (const QFuture<void>& write : writes)
        EXPECT_EQ(outcome(write), std::nullopt);
    EXPECT_TRUE(queue->waitingWrites().isEmpty());
    EXPECT_EQ(count(QStringLiteral("parent")), 5);
    EXPECT_EQ(*settled, std::vector<bool>{true});
}

// A quit that the user chose over waiting, and a quit that did not wait: neither sits out the
// other program's lock (with five seconds of busy timeout each, three writes took fifteen), and
// a write that could not be stored is refused as busy, never reported as stored.
TEST_F(DatabaseQueueTest, AQuitNeverWaitsOutAnotherProgramsLock)
{
    // First pass: the waiting writes are given up before the queue is closed; second pass: the
    // queue is simply destroyed.
    for (const bool givenUp : {true, false}) {
        SCOPED_TRACE(givenUp ? "given up" : "closed");
        // A second queue on the same file, so it can be destroyed without touching the fixture's
        // queue.
        auto held = DatabaseQueue::open(queue->path());
        test::OtherConnection other(queue->path());
        other.holdWriteLock();
        std::vector<QFuture<void>> writes;
        // Heard on the queue's thread, also while it closes.
        auto refused = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < 3; ++i) {
            writes.push_back(held->writeLater(
                [i](DatabaseConnection& db) { insertParent(db, QStringLiteral("q%1").arg(i)); },
                {QStringLiteral("Kommentar"), 0, [refused](bool committed) {
                     if (!committed)
                         ++*refused;
                 }}));
        }
        // The sleep leaves the first write waiting on the held lock when the quit starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the first one waits
        const Clock::time_point before = Clock::now();
        if (givenUp) {
            // Giving up settles every queued write as busy right away, before the queue is closed.
            held->giveUpWaitingWrites();
            for (const QFuture<void>& write : writes)
                EXPECT_EQ(outcome(write), DatabaseError::Kind::busy);
        }
        held.reset();
        // Closing may take at most closingGrace, with one second of slack for the test itself.
        EXPECT_LT(Clock::now() - before, DatabaseQueue::closingGrace + std::chrono::seconds(1));
        for (const QFuture<void>& write : writes)
            EXPECT_EQ(outcome(write), DatabaseError::Kind::busy);
        // 3 means each write's callback heard that it was not committed, including while the queue
        // was closing.
        EXPECT_EQ(refused->load(), 3);
        other.releaseWriteLock();
    }
    // Neither pass stored any row.
    EXPECT_EQ(count(QStringLiteral("parent")), 0);
}

// A library that is up to date opens without writing: another program's write at that moment
// does not hold up the start.
TEST_F(DatabaseQueueTest, MigratingAnUpToDateDatabaseWritesNothing)
{
    DatabaseMigrator migrator;
    migrator.registerMigration(QStringLiteral("one"),
        [](DatabaseConnection& db) { db.execute(QStringLiteral("CREATE TABLE one (x INTEGER)")); });
    migrator.migrate(*queue);
    // Closing here lets the file be reopened below while another connection holds its write lock.
    queue.reset();

    test::OtherConnection other(home.filePath(QStringLiteral("test.sqlite")));
    other.holdWriteLock();
    queue = DatabaseQueue::open(
        home.filePath(QStringLiteral("test.sqlite")), std::chrono::milliseconds(50));
    // With every migration already applied, migrate must finish within the 50 ms busy timeout
    // despite the held lock, so it may not start a write.
    EXPECT_NO_THROW(migrator.migrate(*queue));
    other.releaseWriteLock();
}
