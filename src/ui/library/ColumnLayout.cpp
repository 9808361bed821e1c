/*
 * Builds, reads, writes and repairs the library table's column layout. fromJson is strict about
 * the JSON's shape but lenient about its content. It adds any columns the stored list lacks, then
 * runs normalize, so each layout it returns holds each column once with the controls first. toJson
 * writes every entry, including hidden ones with their widths.
 */
#include "ui/library/ColumnLayout.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <algorithm>
#include <stdexcept>

namespace velvora {

namespace {

const QString columnsKey = QStringLiteral("columns");
const QString idKey = QStringLiteral("id");
const QString visibleKey = QStringLiteral("visible");
const QString widthKey = QStringLiteral("width");

} // namespace

ColumnLayout ColumnLayout::defaults()
{
    ColumnLayout layout;
    for (const TrackColumnSpec& spec : trackColumns())
        layout.entries.append({spec.column, true, spec.idealWidth});
    return layout;
}

std::optional<ColumnLayout> ColumnLayout::fromJson(const QByteArray& bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonValue columns = document.object().value(columnsKey);
    if (!columns.isArray())
        return std::nullopt;
    ColumnLayout layout;
    QSet<TrackColumn> seen;
    for (const QJsonValue& value : columns.toArray()) {
        if (!value.isObject())
            return std::nullopt;
        const QJsonObject object = value.toObject();
        const QJsonValue id = object.value(idKey);
        const QJsonValue visible = object.value(visibleKey);
        const QJsonValue width = object.value(widthKey);
        // A missing visible or width is allowed and takes a default below. A present value of the
        // wrong type, or an id that is not a string, rejects the whole layout.
        if (!id.isString() || !(visible.isBool() || visible.isUndefined())
            || !(width.isDouble() || width.isUndefined()))
            return std::nullopt;
        const std::optional<TrackColumn> column = columnWithID(id.toString());
        // An unknown id, or a repeat of a column already read, is skipped, so the first occurrence
        // wins.
        if (!column || seen.contains(*column))
            continue;
        seen.insert(*column);
        const TrackColumnSpec& spec = columnSpec(*column);
        // An absent width becomes the ideal width. For example, with limits 40 and 400, a stored
        // -5 becomes 40 and 1e12 becomes 400.
        const double stored = width.toDouble(spec.idealWidth);
        // Clamped as a double first: a huge or negative stored number must not overflow int.
        layout.entries.append({*column, visible.toBool(true),
            static_cast<int>(std::clamp(stored, double(spec.minWidth), double(spec.maxWidth)))});
    }
    // Columns the stored list lacks are appended, shown and at their ideal width, in table order.
    for (const TrackColumnSpec& spec : trackColumns()) {
        if (!seen.contains(spec.column))
            layout.entries.append({spec.column, true, spec.idealWidth});
    }
    layout.normalize();
    return layout;
}

QByteArray ColumnLayout::toJson() const
{
    QJsonArray columns;
    for (const Entry& e : entries) {
        columns.append(QJsonObject{
            {idKey, columnSpec(e.column).idText()}, {visibleKey, e.visible}, {widthKey, e.width}});
    }
    return QJsonDocument(QJsonObject{{columnsKey, columns}}).toJson(QJsonDocument::Compact);
}

const ColumnLayout::Entry& ColumnLayout::entry(TrackColumn column) const
{
    const auto found = std::find_if(
        entries.cbegin(), entries.cend(), [&](const Entry& e) { return e.column == column; });
    // Asking for a column that is not in entries throws std::out_of_range instead of returning a
    // default entry.
    if (found == entries.cend())
        throw std::out_of_range("column missing from the layout");
    return *found;
}

void ColumnLayout::normalize()
{
    const auto controls = std::find_if(entries.begin(), entries.end(),
        [](const Entry& e) { return e.column == TrackColumn::controls; });
    // Moves the controls entry to the front while the others keep their order: [title, controls,
    // artist] becomes [controls, title, artist].
    if (controls != entries.begin())
        std::rotate(entries.begin(), controls, controls + 1);
    for (Entry& e : entries) {
        const TrackColumnSpec& spec = columnSpec(e.column);
        // A column that may not be hidden is forced visible, whatever was stored.
        if (!spec.hidable)
            e.visible = true;
        e.width = spec.clampWidth(e.width);
    }
}

} // namespace velvora
