#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <cstdint>
#include <memory>
#include <optional>

namespace velvora {

// One fetched row: its values by position plus the result's column names. The typed readers
// check what SQLite actually stored before converting, because QVariant converts text to 0
// without complaint; a required value that is NULL, missing or of the wrong type throws
// DatabaseError(decode) naming the column.
class DatabaseRow final {
public:
    DatabaseRow(std::shared_ptr<const QStringList> columns, QList<QVariant> values);

    [[nodiscard]] qsizetype count() const noexcept { return values_.size(); }
    [[nodiscard]] const QStringList& columnNames() const noexcept { return *columns_; }
    // -1 when the result has no column of that name.
    [[nodiscard]] int columnIndex(QLatin1StringView name) const noexcept;
    // Throws DatabaseError(decode) when the result has no column of that name.
    [[nodiscard]] int requiredColumnIndex(QLatin1StringView name) const;

    // The raw value; NULL is a null QVariant. An index of -1 (a missing column) reads as NULL.
    [[nodiscard]] const QVariant& value(int index) const;
    [[nodiscard]] bool isNull(int index) const;

    [[nodiscard]] QString text(int index) const;
    [[nodiscard]] std::optional<QString> optionalText(int index) const;
    [[nodiscard]] std::int64_t int64(int index) const;
    [[nodiscard]] std::optional<std::int64_t> optionalInt64(int index) const;
    [[nodiscard]] double real(int index) const;
    [[nodiscard]] std::optional<double> optionalReal(int index) const;
    // Integers and reals; any non-zero number is true.
    [[nodiscard]] bool boolean(int index) const;
    [[nodiscard]] std::optional<bool> optionalBoolean(int index) const;

    // Lenient readers for columns that fall back to a default: nullopt for a missing column,
    // NULL, or a value that is not a number (not a text, respectively).
    [[nodiscard]] std::optional<double> numberIfAny(int index) const noexcept;
    [[nodiscard]] std::optional<QString> textIfAny(int index) const;

private:
    friend class DatabaseConnection;

    [[nodiscard]] QString columnName(int index) const;
    [[noreturn]] void failDecode(int index, const char* expected) const;

    std::shared_ptr<const QStringList> columns_;
    QList<QVariant> values_;
};

} // namespace velvora
