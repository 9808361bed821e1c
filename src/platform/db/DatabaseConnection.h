#pragma once

#include "platform/db/DatabaseRow.h"

#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace velvora {

// The open connection inside one transaction of a DatabaseQueue; valid only for the duration
// of the function handed to read() or write(). Every statement is one SQL text with positional
// `?` arguments; QSQLITE runs exactly one statement per call and refuses a text with more.
//
// Arguments: an invalid QVariant() binds NULL; a QString binds text (a null QString binds the
// empty text, never NULL, so that "absent" is always said explicitly); bool binds 0 or 1.
// Every failure throws DatabaseError.
class DatabaseConnection final {
public:
    using Arguments = QList<QVariant>;
    using RowFunction = std::function<void(const DatabaseRow&)>;

    void execute(const QString& sql, const Arguments& arguments = {});
    // Rows inserted, updated or deleted by the last execute().
    [[nodiscard]] std::int64_t changes() const noexcept { return changes_; }

    // The first column of the first row: nullopt when there is no row, a null QVariant for NULL.
    [[nodiscard]] std::optional<QVariant> fetchValue(
        const QString& sql, const Arguments& arguments = {});
    [[nodiscard]] QList<QVariant> fetchColumn(const QString& sql, const Arguments& arguments = {});
    [[nodiscard]] std::optional<DatabaseRow> fetchFirst(
        const QString& sql, const Arguments& arguments = {});
    [[nodiscard]] std::vector<DatabaseRow> fetchAll(
        const QString& sql, const Arguments& arguments = {});
    // Streams the rows without collecting them; the row object is reused between calls.
    void forEachRow(const QString& sql, const Arguments& arguments, const RowFunction& function);

    [[nodiscard]] bool isReadOnly() const noexcept { return readOnly_; }

    DatabaseConnection(const DatabaseConnection&) = delete;
    DatabaseConnection& operator=(const DatabaseConnection&) = delete;

private:
    friend class DatabaseQueue;
    DatabaseConnection(QSqlDatabase database, bool readOnly);

    QSqlDatabase database_;
    bool readOnly_;
    std::int64_t changes_ = 0;
};

} // namespace velvora
