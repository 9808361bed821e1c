/*
 * Keeps an ordered list of named migrations and applies the pending ones to a DatabaseQueue. Each
 * migrate() overload turns its request into a count of leading entries. It first reads the
 * recorded names in a read transaction and returns without any write when all of them are already
 * recorded. Otherwise it creates the bookkeeping table. It then runs each missing migration
 * together with its INSERT in a write transaction of its own, in registration order.
 */
#include "platform/db/DatabaseMigrator.h"

#include "platform/db/DatabaseError.h"
#include "platform/db/DatabaseQueue.h"

#include <QSet>
#include <algorithm>

namespace velvora {

namespace {

const QString createBookkeeping = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS grdb_migrations (identifier TEXT NOT NULL PRIMARY KEY)");

QStringList recordedIdentifiers(DatabaseConnection& db)
{
    // COUNT(*) always yields one row, so value_or(0) only covers an absent row. Checking
    // sqlite_master first means a database where no migration has run gives an empty list instead
    // of a failing SELECT.
    const bool exists = db.fetchValue(QStringLiteral("SELECT COUNT(*) FROM sqlite_master "
                                                     "WHERE type = 'table' AND name = ?"),
                              {QStringLiteral("grdb_migrations")})
                            .value_or(QVariant(0))
                            .toLongLong()
        > 0;
    if (!exists)
        return {};
    QStringList identifiers;
    // rowid order is insertion order, and each record is inserted in the transaction of its
    // migration, so this is the order they ran.
    for (const QVariant& v :
        db.fetchColumn(QStringLiteral("SELECT identifier FROM grdb_migrations ORDER BY rowid")))
        identifiers.append(v.toString());
    return identifiers;
}

} // namespace

void DatabaseMigrator::registerMigration(const QString& identifier, Migration migration)
{
    // A linear scan. Rejecting a repeated name keeps both the lookup in migrate(upTo) and the done
    // set unambiguous.
    for (const Entry& entry : migrations_) {
        if (entry.identifier == identifier)
            throw DatabaseError(DatabaseError::Kind::migration,
                QStringLiteral("migration registered twice: %1").arg(identifier));
    }
    migrations_.push_back({identifier, std::move(migration)});
}

void DatabaseMigrator::migrate(DatabaseQueue& queue) const
{
    migrate(queue, migrations_.size());
}

void DatabaseMigrator::migrate(DatabaseQueue& queue, const QString& upTo) const
{
    for (std::size_t i = 0; i < migrations_.size(); ++i) {
        // Finding upTo at index i runs the first i+1 entries. For example, with a, b, c registered
        // and upTo "b", count is 2, so a and b run and c does not.
        if (migrations_[i].identifier == upTo) {
            migrate(queue, i + 1);
            return;
        }
    }
    throw DatabaseError(
        DatabaseError::Kind::migration, QStringLiteral("unknown migration: %1").arg(upTo));
}

void DatabaseMigrator::migrate(DatabaseQueue& queue, std::size_t count) const
{
    // Read first: a library that is up to date is opened without a write, so that another
    // program writing to it at that moment does not hold up the start.
    const QStringList applied = appliedIdentifiers(queue);
    const QSet<QString> done(applied.begin(), applied.end());
    const auto end = migrations_.begin() + static_cast<std::ptrdiff_t>(count);
    // On an empty range all_of is true, so a count of 0 or no registrations writes nothing.
    if (std::all_of(migrations_.begin(), end,
            [&done](const Entry& entry) { return done.contains(entry.identifier); }))
        return;
    // A transaction of its own, before any migration. IF NOT EXISTS makes it harmless when the
    // table already exists.
    queue.write([](DatabaseConnection& db) { db.execute(createBookkeeping); });
    for (std::size_t i = 0; i < count; ++i) {
        const Entry& entry = migrations_[i];
        // A migration is matched by name, not by position, so a recorded name counts wherever it
        // stands in the recorded list.
        if (done.contains(entry.identifier))
            continue;
        // If a migration throws, its transaction rolls back and the exception leaves migrate().
        // Migrations committed before it stay, and the later ones do not run.
        queue.write([&](DatabaseConnection& db) {
            entry.migration(db);
            db.execute(QStringLiteral("INSERT INTO grdb_migrations (identifier) VALUES (?)"),
                {entry.identifier});
        });
    }
}

QStringList DatabaseMigrator::registeredIdentifiers() const
{
    QStringList identifiers;
    for (const Entry& entry : migrations_)
        identifiers.append(entry.identifier);
    return identifiers;
}

QStringList DatabaseMigrator::appliedIdentifiers(DatabaseQueue& queue)
{
    return queue.read([](DatabaseConnection& db) { return recordedIdentifiers(db); });
}

} // namespace velvora
