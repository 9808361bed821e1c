#pragma once

#include <QString>
#include <stdexcept>

namespace velvora {

// The one failure type of the database access layer. Callers that must tell failures apart
// look at `kind`; everything else passes the error on unchanged.
class DatabaseError final : public std::runtime_error {
public:
    enum class Kind {
        open, // the file cannot be opened or is no database
        statement, // a statement failed (syntax, I/O, read-only transaction, ...)
        busy, // another connection held the database's lock for longer than the busy timeout
        constraint, // a constraint refused the change (UNIQUE, NOT NULL, FOREIGN KEY, ...)
        decode, // a row holds no value, or a value of the wrong type, for a required field
        recordNotFound, // an update by primary key found no row
        reentrant, // a transaction was started from inside a transaction of the same queue
        migration, // the migrator was asked for a migration it does not know
    };

    // `message` in SQLite's (English) words, for the debug log; `resultCode` is SQLite's
    // (extended) result code where an SQLite call failed, else 0. SqliteErrorText.h tells the
    // user what it means.
    DatabaseError(Kind kind, const QString& message, int resultCode = 0);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] QString message() const { return QString::fromUtf8(what()); }
    [[nodiscard]] int resultCode() const noexcept { return resultCode_; }

private:
    Kind kind_;
    int resultCode_;
};

} // namespace velvora
