#pragma once

#include "platform/db/DatabaseConnection.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

namespace velvora {

class DatabaseQueue;

// Named migrations, run once each in registration order. The names of the migrations that have
// run are recorded in the database's own bookkeeping table (grdb_migrations); each migration
// and its record are written in one transaction, so a failing migration leaves neither.
class DatabaseMigrator final {
public:
    using Migration = std::function<void(DatabaseConnection&)>;

    // Throws DatabaseError(migration) when the name is already registered.
    void registerMigration(const QString& identifier, Migration migration);

    // Runs every registered migration that has not run yet.
    void migrate(DatabaseQueue& queue) const;
    // Runs the pending migrations up to and including `upTo`; throws DatabaseError(migration)
    // for a name that is not registered.
    void migrate(DatabaseQueue& queue, const QString& upTo) const;

    [[nodiscard]] QStringList registeredIdentifiers() const;
    // The names recorded in the database, in the order they ran.
    [[nodiscard]] static QStringList appliedIdentifiers(DatabaseQueue& queue);

private:
    void migrate(DatabaseQueue& queue, std::size_t count) const;

    struct Entry {
        QString identifier;
        Migration migration;
    };
    std::vector<Entry> migrations_;
};

} // namespace velvora
