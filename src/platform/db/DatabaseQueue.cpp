#include "platform/db/DatabaseQueue.h"

#include "platform/db/DatabaseError.h"
#include "platform/sched/ThreadStart.h"

#include <QPromise>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <sqlite3.h>
#include <thread>
#include <vector>

namespace velvora {

namespace {

using Clock = std::chrono::steady_clock;

const QString inMemoryPath = QStringLiteral(":memory:");
constexpr int sqliteBusy = 5;
// How often a statement that met another connection's lock asks again.
constexpr std::chrono::milliseconds busyPoll{5};

QString nextConnectionName()
{
    static std::atomic<int> counter{0};
    return QStringLiteral("velvora-db-%1").arg(++counter);
}

// Configuration and transaction control; not routed through DatabaseConnection so that the
// read-only switch can be turned off again after a failed read.
void control(QSqlDatabase& database, const QString& sql, DatabaseError::Kind kind)
{
    QSqlQuery query(database);
    if (!query.exec(sql)) {
        const QSqlError error = query.lastError();
        QString text = error.databaseText();
        if (text.isEmpty())
            text = error.driverText();
        bool ok = false;
        const int code = error.nativeErrorCode().toInt(&ok);
        if (ok && (code & 0xff) == sqliteBusy)
            kind = DatabaseError::Kind::busy;
        throw DatabaseError(kind, QStringLiteral("%1 (SQL: %2)").arg(text, sql), ok ? code : 0);
    }
    while (query.next()) { }
}

void configure(QSqlDatabase& database, bool inMemory)
{
    using Kind = DatabaseError::Kind;
    // Reading the schema first makes a file that is no database fail here.
    control(database, QStringLiteral("SELECT count(*) FROM sqlite_master"), Kind::open);
    control(database, QStringLiteral("PRAGMA foreign_keys = ON"), Kind::open);
    if (!inMemory) {
        control(database, QStringLiteral("PRAGMA journal_mode = WAL"), Kind::open);
        control(database, QStringLiteral("PRAGMA synchronous = NORMAL"), Kind::open);
    }
    QSqlQuery check(database);
    if (!check.exec(QStringLiteral("PRAGMA foreign_keys")) || !check.next()
        || check.value(0).toInt() != 1)
        throw DatabaseError(Kind::open, QStringLiteral("foreign keys could not be enabled"));
}

} // namespace

struct DatabaseQueue::Worker {
    // Lives on the caller's stack. A failure travels back as a fresh DatabaseError made on the
    // caller's thread, or as the caller's own exception; the worker keeps no reference to it
    // once `done` is set, so the caller alone owns (and frees) whatever it throws.
    struct Job {
        bool write;
        const std::function<void(DatabaseConnection&)>* function;
        bool finished = false; // guarded by Worker::mutex
        std::optional<DatabaseError> error;
        std::exception_ptr foreignError;
        // A job nobody waits for (writeLater, readLater) owns its function and is freed by the
        // worker; its outcome goes to the promise.
        std::function<void(DatabaseConnection&)> owned;
        bool detached = false;
        QPromise<void> outcome;
        Change change; // a detached write's, with its number given
    };

    QString path;
    // Read by the busy handler on the queue's thread; set from any thread.
    std::atomic<std::chrono::milliseconds::rep> busyTimeout{defaultBusyTimeout.count()};
    // No statement waits any more for another connection: set when the waiting writes are given up.
    std::atomic<bool> givingUp{false};
    std::atomic<std::uint64_t> lastChange{0};
    // Once the queue closes, the writes still waiting share what is left of the closing grace.
    std::atomic<Clock::rep> closingDeadline{0};
    Clock::time_point busySince; // the queue's thread only
    std::thread thread;
    std::thread::id threadId;
    std::mutex mutex;
    std::condition_variable wake;
    // Signalled under `mutex` when a job has finished, so that the caller cannot free its job
    // (it lives on the caller's stack) while the worker still touches it.
    std::condition_variable finished;
    std::deque<Job*> jobs;
    bool stopping = false;
    // The writes handed to writeLater() that have neither committed nor been refused, in order.
    std::deque<const Job*> waiting;

    void main(std::promise<void> opened);
    static int onBusy(void* worker, int attempt);
    void waitForOthers(QSqlDatabase& database);
    void runJob(QSqlDatabase& database, Job& job);
    void runDetached(QSqlDatabase& database, Job& job);
};

void DatabaseQueue::Worker::main(std::promise<void> opened)
{
    const QString name = nextConnectionName();
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        bool ready = false;
        try {
            database.setDatabaseName(path);
            if (!database.open())
                throw DatabaseError(DatabaseError::Kind::open,
                    QStringLiteral("%1: %2").arg(path, database.lastError().text()),
                    database.lastError().nativeErrorCode().toInt());
            waitForOthers(database);
            configure(database, path == inMemoryPath);
            ready = true;
            opened.set_value();
        } catch (...) {
            opened.set_exception(std::current_exception());
        }

        while (ready) {
            Job* job = nullptr;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || !jobs.empty(); });
                if (jobs.empty())
                    break;
                job = jobs.front();
                jobs.pop_front();
            }
            // A waited-for job belongs to its caller, who may free it as soon as it is finished.
            if (job->detached) {
                const std::unique_ptr<Job> owned(job);
                runDetached(database, *job);
            } else {
                runJob(database, *job);
            }
        }
        database.close();
    }
    QSqlDatabase::removeDatabase(name);
}

// SQLite's own busy timeout sleeps through its whole wait; this one looks up between short sleeps
// whether the wait is still wanted, so that a quit never waits out another program's lock.
int DatabaseQueue::Worker::onBusy(void* context, int attempt)
{
    auto& worker = *static_cast<Worker*>(context);
    const Clock::time_point now = Clock::now();
    if (attempt == 0)
        worker.busySince = now;
    if (worker.givingUp.load())
        return 0;
    Clock::time_point limit
        = worker.busySince + std::chrono::milliseconds(worker.busyTimeout.load());
    if (const Clock::rep closing = worker.closingDeadline.load(); closing != 0)
        limit = std::min(limit, Clock::time_point(Clock::duration(closing)));
    if (now >= limit)
        return 0;
    std::this_thread::sleep_for(std::min<Clock::duration>(busyPoll, limit - now));
    return 1;
}

void DatabaseQueue::Worker::waitForOthers(QSqlDatabase& database)
{
    const QVariant handle = database.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        throw DatabaseError(DatabaseError::Kind::open,
            QStringLiteral("%1: the SQLite driver gives no connection handle").arg(path));
    sqlite3_busy_handler(*static_cast<sqlite3* const*>(handle.data()), &Worker::onBusy, this);
}

void DatabaseQueue::Worker::runJob(QSqlDatabase& database, Job& job)
{
    using Kind = DatabaseError::Kind;
    try {
        if (job.write) {
            control(database, QStringLiteral("BEGIN IMMEDIATE TRANSACTION"), Kind::statement);
        } else {
            control(database, QStringLiteral("PRAGMA query_only = 1"), Kind::statement);
            try {
                control(database, QStringLiteral("BEGIN DEFERRED TRANSACTION"), Kind::statement);
            } catch (...) {
                control(database, QStringLiteral("PRAGMA query_only = 0"), Kind::statement);
                throw;
            }
        }
        try {
            DatabaseConnection connection(database, !job.write);
            (*job.function)(connection);
            control(database, QStringLiteral("COMMIT TRANSACTION"), Kind::statement);
        } catch (...) {
            try {
                control(database, QStringLiteral("ROLLBACK TRANSACTION"), Kind::statement);
            } catch (const DatabaseError&) {
                // SQLite may already have rolled back on its own (after I/O errors, for one).
            }
            if (!job.write)
                control(database, QStringLiteral("PRAGMA query_only = 0"), Kind::statement);
            throw;
        }
        if (!job.write)
            control(database, QStringLiteral("PRAGMA query_only = 0"), Kind::statement);
    } catch (const DatabaseError& error) {
        job.error = error;
    } catch (...) {
        job.foreignError = std::current_exception();
    }
    std::lock_guard lock(mutex);
    job.finished = true;
    finished.notify_all();
}

void DatabaseQueue::Worker::runDetached(QSqlDatabase& database, Job& job)
{
    for (;;) {
        bool lastTry = false;
        {
            std::lock_guard lock(mutex);
            lastTry = stopping || givingUp.load();
        }
        runJob(database, job);
        if (!job.write || !job.error || job.error->kind() != DatabaseError::Kind::busy || lastTry)
            break;
        job.error.reset();
    }
    if (job.write) {
        // Before the write stops waiting: whoever waits for it waits for this too.
        if (job.change.settled)
            job.change.settled(!job.error && !job.foreignError);
        std::lock_guard lock(mutex);
        waiting.erase(std::find(waiting.begin(), waiting.end(), &job));
    }
    if (job.error)
        job.outcome.setException(std::make_exception_ptr(*job.error));
    else if (job.foreignError)
        job.outcome.setException(job.foreignError);
    job.outcome.finish();
}

std::unique_ptr<DatabaseQueue> DatabaseQueue::open(
    const QString& path, std::chrono::milliseconds busyTimeout)
{
    return std::unique_ptr<DatabaseQueue>(new DatabaseQueue(path, busyTimeout));
}

std::unique_ptr<DatabaseQueue> DatabaseQueue::openInMemory()
{
    return open(inMemoryPath);
}

DatabaseQueue::DatabaseQueue(const QString& path, std::chrono::milliseconds busyTimeout)
    : worker_(std::make_unique<Worker>())
{
    worker_->path = path;
    worker_->busyTimeout = busyTimeout.count();
    std::promise<void> opened;
    std::future<void> openedFuture = opened.get_future();
    worker_->thread = startThread<std::thread>(QStringLiteral("die Mediathek"),
        [worker = worker_.get(), p = std::move(opened)]() mutable { worker->main(std::move(p)); });
    worker_->threadId = worker_->thread.get_id();
    try {
        openedFuture.get();
    } catch (...) {
        worker_->thread.join();
        throw;
    }
}

DatabaseQueue::~DatabaseQueue()
{
    {
        std::lock_guard lock(worker_->mutex);
        worker_->stopping = true;
        worker_->closingDeadline = (Clock::now() + closingGrace).time_since_epoch().count();
    }
    worker_->wake.notify_one();
    if (worker_->thread.joinable())
        worker_->thread.join();
}

QString DatabaseQueue::path() const
{
    return worker_->path;
}

void DatabaseQueue::setBusyTimeout(std::chrono::milliseconds timeout) noexcept
{
    worker_->busyTimeout = timeout.count();
}

QFuture<void> DatabaseQueue::writeLater(
    std::function<void(DatabaseConnection&)> function, Change change)
{
    return later(true, std::move(function), std::move(change));
}

std::uint64_t DatabaseQueue::newChange() noexcept
{
    return ++worker_->lastChange;
}

QFuture<void> DatabaseQueue::readLater(std::function<void(DatabaseConnection&)> function)
{
    return later(false, std::move(function), {});
}

QStringList DatabaseQueue::waitingWrites() const
{
    QStringList names;
    std::vector<std::uint64_t> listed;
    std::lock_guard lock(worker_->mutex);
    for (const Worker::Job* job : worker_->waiting) {
        if (job->change.what.isEmpty()
            || std::find(listed.cbegin(), listed.cend(), job->change.number) != listed.cend())
            continue;
        listed.push_back(job->change.number);
        names.append(job->change.what);
    }
    return names;
}

void DatabaseQueue::giveUpWaitingWrites() noexcept
{
    worker_->givingUp = true;
}

QFuture<void> DatabaseQueue::later(
    bool write, std::function<void(DatabaseConnection&)> function, Change change)
{
    if (change.number == 0)
        change.number = newChange();
    auto job = std::make_unique<Worker::Job>(Worker::Job{
        write, nullptr, false, std::nullopt, {}, std::move(function), true, {}, std::move(change)});
    job->function = &job->owned;
    job->outcome.start();
    QFuture<void> future = job->outcome.future();
    std::lock_guard lock(worker_->mutex);
    if (write)
        worker_->waiting.push_back(job.get());
    worker_->jobs.push_back(job.release());
    worker_->wake.notify_one();
    return future;
}

void DatabaseQueue::perform(bool write, const std::function<void(DatabaseConnection&)>& function)
{
    if (std::this_thread::get_id() == worker_->threadId)
        throw DatabaseError(DatabaseError::Kind::reentrant,
            QStringLiteral("database transaction started inside a transaction of the same queue"));
    Worker::Job job{write, &function, false, std::nullopt, {}, {}, false, {}, {}};
    {
        std::unique_lock lock(worker_->mutex);
        worker_->jobs.push_back(&job);
        worker_->wake.notify_one();
        worker_->finished.wait(lock, [&] { return job.finished; });
    }
    if (job.error)
        throw *job.error;
    if (job.foreignError)
        std::rethrow_exception(job.foreignError);
}

} // namespace velvora
