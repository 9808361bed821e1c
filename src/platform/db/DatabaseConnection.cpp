/*
 * Runs SQL on a QSqlDatabase through QSqlQuery with positional arguments and turns each Qt SQL
 * error it detects into a thrown DatabaseError. Each public method builds its own forward-only
 * query and goes through run(), which prepares the statement, binds each argument after bindable()
 * adjusts it, and executes. The reading methods then step through the rows and check lastError()
 * afterwards. fail() sorts an error by SQLite's primary result code into constraint, busy or other
 * statement errors.
 */
#include "platform/db/DatabaseConnection.h"

#include "platform/db/DatabaseError.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

namespace velvora {

namespace {

// SQLite's primary result codes SQLITE_BUSY and SQLITE_CONSTRAINT.
constexpr int sqliteBusy = 5;
constexpr int sqliteConstraint = 19;

QVariant bindable(const QVariant& value)
{
    // An invalid QVariant is passed through unchanged.
    if (!value.isValid())
        return value;
    switch (value.typeId()) {
    case QMetaType::QString:
        // QSQLITE binds a null QString as NULL; an empty text must stay an empty text.
        if (value.toString().isNull())
            return QVariant(QStringLiteral(""));
        return value;
    case QMetaType::Bool:
        // Booleans bind as the integers 1 and 0.
        return QVariant(static_cast<qlonglong>(value.toBool() ? 1 : 0));
    default:
        return value;
    }
}

[[noreturn]] void fail(const QSqlError& error, const QString& sql)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    // Extended result codes carry the primary code in the low byte.
    const int primary = ok ? (code & 0xff) : -1;
    // The database's text is preferred; the driver's text is used only when that is empty.
    QString text = error.databaseText();
    if (text.isEmpty())
        text = error.driverText();
    // Example: SQLITE_CONSTRAINT_UNIQUE, 2067, has 19 in its low byte and so is a constraint
    // error. A code that is not a number gives -1, a statement error, and 0 as the exception's
    // code.
    const DatabaseError::Kind kind = primary == sqliteConstraint ? DatabaseError::Kind::constraint
        : primary == sqliteBusy                                  ? DatabaseError::Kind::busy
                                                                 : DatabaseError::Kind::statement;
    // simplified() collapses the SQL's line breaks and runs of whitespace into single spaces.
    throw DatabaseError(
        kind, QStringLiteral("%1 (SQL: %2)").arg(text, sql.simplified()), ok ? code : 0);
}

void run(QSqlQuery& query, const QString& sql, const DatabaseConnection::Arguments& arguments)
{
    // Forward-only, since each method here steps through its result once.
    query.setForwardOnly(true);
    if (!query.prepare(sql))
        fail(query.lastError(), sql);
    // Values bind in order to the statement's positional placeholders.
    for (const QVariant& argument : arguments)
        query.addBindValue(bindable(argument));
    if (!query.exec())
        fail(query.lastError(), sql);
}

} // namespace

DatabaseConnection::DatabaseConnection(QSqlDatabase database, bool readOnly)
    : database_(std::move(database))
    , readOnly_(readOnly)
{
}

void DatabaseConnection::execute(const QString& sql, const Arguments& arguments)
{
    QSqlQuery query(database_);
    run(query, sql, arguments);
    // A SELECT sets changes_ to 0; other statements record numRowsAffected().
    changes_ = query.isSelect() ? 0 : query.numRowsAffected();
}

std::optional<QVariant> DatabaseConnection::fetchValue(
    const QString& sql, const Arguments& arguments)
{
    QSqlQuery query(database_);
    run(query, sql, arguments);
    // No row and no error means an empty result and gives nullopt; a NULL in the first column
    // still comes back as a value.
    if (!query.next()) {
        if (query.lastError().isValid())
            fail(query.lastError(), sql);
        return std::nullopt;
    }
    // Only the first column of the first row is read.
    return query.value(0);
}

QList<QVariant> DatabaseConnection::fetchColumn(const QString& sql, const Arguments& arguments)
{
    QSqlQuery query(database_);
    run(query, sql, arguments);
    QList<QVariant> values;
    while (query.next())
        values.append(query.value(0));
    // Checked after the loop, because next() returning false does not tell the end of the rows
    // from an error.
    if (query.lastError().isValid())
        fail(query.lastError(), sql);
    return values;
}

std::optional<DatabaseRow> DatabaseConnection::fetchFirst(
    const QString& sql, const Arguments& arguments)
{
    std::optional<DatabaseRow> first;
    QSqlQuery query(database_);
    run(query, sql, arguments);
    if (query.next()) {
        const QSqlRecord record = query.record();
        // Column names are taken from the record of the row just reached.
        auto names = std::make_shared<QStringList>();
        QList<QVariant> values;
        for (int i = 0; i < record.count(); ++i) {
            names->append(record.fieldName(i));
            values.append(query.value(i));
        }
        first.emplace(std::move(names), std::move(values));
    } else if (query.lastError().isValid()) {
        fail(query.lastError(), sql);
    }
    return first;
}

std::vector<DatabaseRow> DatabaseConnection::fetchAll(
    const QString& sql, const Arguments& arguments)
{
    std::vector<DatabaseRow> rows;
    // push_back copies each row, because forEachRow refills the same object for every row.
    forEachRow(sql, arguments, [&](const DatabaseRow& row) { rows.push_back(row); });
    return rows;
}

void DatabaseConnection::forEachRow(
    const QString& sql, const Arguments& arguments, const RowFunction& function)
{
    QSqlQuery query(database_);
    run(query, sql, arguments);
    // The record is read before stepping, so the names are known even when no row follows.
    const QSqlRecord record = query.record();
    const int count = record.count();
    auto names = std::make_shared<QStringList>();
    names->reserve(count);
    for (int i = 0; i < count; ++i)
        names->append(record.fieldName(i));
    // One row object, refilled in place, so that stepping allocates nothing per row.
    DatabaseRow row(std::move(names), QList<QVariant>(count));
    while (query.next()) {
        for (int i = 0; i < count; ++i)
            row.values_[i] = query.value(i);
        function(row);
    }
    // Checked after the loop for the same reason as in fetchColumn: the loop also ends on an
    // error.
    if (query.lastError().isValid())
        fail(query.lastError(), sql);
}

} // namespace velvora
