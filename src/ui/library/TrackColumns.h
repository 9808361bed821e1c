#pragma once

#include <QString>
#include <array>
#include <optional>

namespace velvora {

// The library table's columns in their default order. The numbers are the model's column
// indexes; the user's layout never changes them, it only moves and hides the header's sections.
enum class TrackColumn {
    controls,
    title,
    artist,
    album,
    source,
    bpm,
    dance,
    key,
    description,
    duration,
    comment,
    energy,
    year,
    tags,
    lastPlayed,
    playCount,
    status,
};

inline constexpr int trackColumnCount = 17;

// The column's index in the model and the header.
[[nodiscard]] constexpr int col(TrackColumn column) noexcept
{
    return static_cast<int>(column);
}

struct TrackColumnSpec {
    TrackColumn column;
    // Names the column in the stored layout, so it must never change.
    const char* id;
    const char* title; // UTF-8
    // Points. A flexible column has no limits of its own beyond the header's smallest section.
    int minWidth;
    int idealWidth;
    int maxWidth;
    bool flexible;
    bool hidable;
    // Only the controls column is fixed: it can be neither moved, resized nor sorted by.
    bool fixed;

    [[nodiscard]] QString titleText() const { return QString::fromUtf8(title); }
    [[nodiscard]] QString idText() const { return QString::fromLatin1(id); }
    [[nodiscard]] bool sortable() const noexcept { return !fixed; }
    // A width the column accepts, nearest to the one asked for.
    [[nodiscard]] int clampWidth(int width) const noexcept;
};

[[nodiscard]] const std::array<TrackColumnSpec, trackColumnCount>& trackColumns();
[[nodiscard]] const TrackColumnSpec& columnSpec(TrackColumn column);
[[nodiscard]] std::optional<TrackColumn> columnWithID(const QString& id);

// The title that a double-click on the comment column reports; the double-click decides by it.
[[nodiscard]] QString commentColumnTitle();

} // namespace velvora
