#pragma once

#include "ui/library/TrackColumns.h"

#include <QByteArray>
#include <QList>
#include <optional>

namespace velvora {

// The user's arrangement of the library table: every column in display order with its
// visibility and width. Stored as our own JSON keyed by column id, so that a width survives
// while its column is hidden and a layout survives a change of the column set.
struct ColumnLayout {
    struct Entry {
        TrackColumn column = TrackColumn::title;
        bool visible = true;
        int width = 0;

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    QList<Entry> entries; // display order; every column once, the controls first

    // All columns in table order at their ideal widths.
    [[nodiscard]] static ColumnLayout defaults();
    // Nothing when the bytes are not a layout (not JSON, another shape, wrong value types).
    // Unknown column ids are skipped and missing columns added at the end, so a layout written
    // by another version still reads; the fixed rules (controls first, shown and at its width;
    // "Titel" shown; widths within their limits) always hold afterwards.
    [[nodiscard]] static std::optional<ColumnLayout> fromJson(const QByteArray& bytes);
    [[nodiscard]] QByteArray toJson() const;

    [[nodiscard]] const Entry& entry(TrackColumn column) const;

    friend bool operator==(const ColumnLayout&, const ColumnLayout&) = default;

private:
    void normalize();
};

} // namespace velvora
