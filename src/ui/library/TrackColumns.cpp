/*
 * Holds the fixed table of the library's seventeen columns, checked at compile time to sit in
 * TrackColumn order so that a column's enum value indexes its row directly. Lookups by enum, by
 * stored id and for the comment column's title all read this one table.
 */
#include "ui/library/TrackColumns.h"

#include <algorithm>
#include <limits>

namespace velvora {

namespace {

// The header never lets a section shrink below this; flexible columns use it as their minimum.
constexpr int flexibleMin = 40;
// Flexible columns take the largest int as maximum, so clamping only ever raises their width to
// the minimum of 40.
constexpr int unlimited = std::numeric_limits<int>::max();

using C = TrackColumn;

// Rows follow TrackColumnSpec's field order; controls and title cannot be hidden, and controls
// alone is fixed, at 56 points.
constexpr std::array<TrackColumnSpec, trackColumnCount> columns{{
    {C::controls, "controls", "", 56, 56, 56, false, false, true},
    {C::title, "title", "Titel", flexibleMin, 240, unlimited, true, false, false},
    {C::artist, "artist", "Künstler", flexibleMin, 160, unlimited, true, true, false},
    {C::album, "album", "Album", flexibleMin, 150, unlimited, true, true, false},
    {C::source, "source", "Quelle", 80, 100, 140, false, true, false},
    {C::bpm, "bpm", "BPM", 44, 52, 70, false, true, false},
    {C::dance, "dance", "Tanzart", 110, 130, 170, false, true, false},
    {C::key, "key", "Tonart", 52, 60, 80, false, true, false},
    {C::description, "description", "Beschreibung", 120, 150, 220, false, true, false},
    {C::duration, "duration", "Dauer", 50, 56, 70, false, true, false},
    {C::comment, "comment", "Kommentar", flexibleMin, 180, unlimited, true, true, false},
    {C::energy, "energy", "Energie", 56, 64, 84, false, true, false},
    {C::year, "year", "Jahr", 48, 54, 70, false, true, false},
    {C::tags, "tags", "Tags", 90, 120, 200, false, true, false},
    {C::lastPlayed, "lastPlayed", "Zuletzt gespielt", 90, 110, 160, false, true, false},
    {C::playCount, "playCount", "Gespielt", 56, 64, 84, false, true, false},
    {C::status, "status", "Status", 60, 90, 120, false, true, false},
}};

constexpr bool inColumnOrder()
{
    // A row out of place fails the static_assert below, so a new column's row must go at its enum
    // position.
    for (int i = 0; i < trackColumnCount; ++i) {
        if (static_cast<int>(columns[i].column) != i)
            return false;
    }
    return true;
}
static_assert(inColumnOrder(), "the table is indexed by TrackColumn");

} // namespace

int TrackColumnSpec::clampWidth(int width) const noexcept
{
    // For BPM (44 to 70), 30 becomes 44 and 90 becomes 70.
    return std::clamp(width, minWidth, maxWidth);
}

const std::array<TrackColumnSpec, trackColumnCount>& trackColumns()
{
    return columns;
}

const TrackColumnSpec& columnSpec(TrackColumn column)
{
    // at() throws std::out_of_range for a value past the table instead of reading beyond it.
    return columns.at(static_cast<std::size_t>(column));
}

std::optional<TrackColumn> columnWithID(const QString& id)
{
    // An id matches only exactly, with case as stored; an unknown id gives nullopt.
    for (const TrackColumnSpec& spec : columns) {
        if (id == QLatin1String(spec.id))
            return spec.column;
    }
    return std::nullopt;
}

QString commentColumnTitle()
{
    return columnSpec(TrackColumn::comment).titleText();
}

} // namespace velvora
