/*
 * Decodes one result row by column index: a shared list of column names beside a list of QVariant
 * values. The strict getters throw DatabaseError(decode) naming the column, the expected type and
 * the type found. The optional getters return nullopt for NULL or an index outside the row and
 * otherwise apply the strict rule. The IfAny getters return nullopt instead of throwing on a type
 * mismatch.
 */
#include "platform/db/DatabaseRow.h"

#include "platform/db/DatabaseError.h"

#include <cmath>

namespace velvora {

namespace {

bool isText(const QVariant& v)
{
    return !v.isNull() && v.typeId() == QMetaType::QString;
}

bool isInteger(const QVariant& v)
{
    // Both Int and LongLong count as an integer.
    return !v.isNull() && (v.typeId() == QMetaType::LongLong || v.typeId() == QMetaType::Int);
}

bool isReal(const QVariant& v)
{
    return !v.isNull() && v.typeId() == QMetaType::Double;
}

// A real read into an integer field must be whole and inside the int64 range; anything else
// would be silently altered by a cast.
std::optional<std::int64_t> exactInteger(double d) noexcept
{
    // For example, 3.0 becomes 3, while 3.5, NaN and infinity give nullopt.
    if (!std::isfinite(d) || d != std::trunc(d))
        return std::nullopt;
    // 2^63 is exactly representable; the range is [-2^63, 2^63).
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return std::nullopt;
    // Inside the checked range, so the cast is exact and well defined.
    return static_cast<std::int64_t>(d);
}

} // namespace

DatabaseRow::DatabaseRow(std::shared_ptr<const QStringList> columns, QList<QVariant> values)
    : columns_(std::move(columns))
    , values_(std::move(values))
{
}

int DatabaseRow::columnIndex(QLatin1StringView name) const noexcept
{
    // Exact comparison; when two columns share a name, the first one wins.
    for (qsizetype i = 0; i < columns_->size(); ++i) {
        if (columns_->at(i) == name)
            return static_cast<int>(i);
    }
    return -1;
}

int DatabaseRow::requiredColumnIndex(QLatin1StringView name) const
{
    const int index = columnIndex(name);
    if (index < 0)
        throw DatabaseError(
            DatabaseError::Kind::decode, QStringLiteral("column not found: %1").arg(QString(name)));
    return index;
}

const QVariant& DatabaseRow::value(int index) const
{
    // An index outside the row yields a reference to one shared null value, so callers fall into
    // the decode failure instead of reading past the list.
    static const QVariant null;
    if (index < 0 || index >= values_.size())
        return null;
    return values_.at(index);
}

bool DatabaseRow::isNull(int index) const
{
    // An index outside the row counts as NULL, so an optional getter given -1 from columnIndex
    // returns nullopt.
    return index < 0 || index >= values_.size() || values_.at(index).isNull();
}

QString DatabaseRow::columnName(int index) const
{
    // An index without a name is shown as "#" plus the number, e.g. "#5".
    if (index < 0 || index >= columns_->size())
        return QStringLiteral("#%1").arg(index);
    return columns_->at(index);
}

void DatabaseRow::failDecode(int index, const char* expected) const
{
    const QVariant& v = value(index);
    // NULL is reported as "NULL", since a null QVariant has no useful type name here.
    const QString found = v.isNull() ? QStringLiteral("NULL") : QString::fromUtf8(v.typeName());
    throw DatabaseError(DatabaseError::Kind::decode,
        QStringLiteral("could not decode column %1 as %2 (found %3)")
            .arg(columnName(index), QString::fromUtf8(expected), found));
}

QString DatabaseRow::text(int index) const
{
    const QVariant& v = value(index);
    if (!isText(v))
        failDecode(index, "text");
    return v.toString();
}

std::optional<QString> DatabaseRow::optionalText(int index) const
{
    if (isNull(index))
        return std::nullopt;
    return text(index);
}

std::int64_t DatabaseRow::int64(int index) const
{
    const QVariant& v = value(index);
    if (isInteger(v))
        return v.toLongLong();
    // A real is accepted only when it is whole and in range: 42.0 decodes as 42, 42.5 fails.
    if (isReal(v)) {
        if (const auto exact = exactInteger(v.toDouble()))
            return *exact;
    }
    failDecode(index, "integer");
}

std::optional<std::int64_t> DatabaseRow::optionalInt64(int index) const
{
    if (isNull(index))
        return std::nullopt;
    return int64(index);
}

double DatabaseRow::real(int index) const
{
    const QVariant& v = value(index);
    // Integers are accepted and converted to double. Text fails even when it reads as a number.
    if (isReal(v) || isInteger(v))
        return v.toDouble();
    failDecode(index, "real");
}

std::optional<double> DatabaseRow::optionalReal(int index) const
{
    if (isNull(index))
        return std::nullopt;
    return real(index);
}

bool DatabaseRow::boolean(int index) const
{
    const QVariant& v = value(index);
    // Any nonzero number is true, e.g. 2 or 0.5. Text and NULL fail.
    if (isInteger(v))
        return v.toLongLong() != 0;
    if (isReal(v))
        return v.toDouble() != 0;
    failDecode(index, "boolean");
}

std::optional<bool> DatabaseRow::optionalBoolean(int index) const
{
    if (isNull(index))
        return std::nullopt;
    return boolean(index);
}

std::optional<double> DatabaseRow::numberIfAny(int index) const noexcept
{
    const QVariant& v = value(index);
    // Accepts the same types as real(), but gives nullopt for text, NULL or an index outside the
    // row.
    if (isReal(v) || isInteger(v))
        return v.toDouble();
    return std::nullopt;
}

std::optional<QString> DatabaseRow::textIfAny(int index) const
{
    const QVariant& v = value(index);
    // Only a text value counts. A number is not converted, and gives nullopt.
    if (isText(v))
        return v.toString();
    return std::nullopt;
}

} // namespace velvora
