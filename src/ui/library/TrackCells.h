#pragma once

#include "core/Track.h"
#include "ui/library/TrackColumns.h"

#include <QDateTime>
#include <QString>
#include <optional>

namespace velvora {

// Colours of the cells' texts, resolved against the palette when painted.
enum class CellTone { primary, secondary, tertiary, accent };

// What one text cell of the library table shows for a track.
struct CellText {
    QString text;
    QString help; // the tool tip; empty for none
    CellTone tone = CellTone::primary;
    bool semibold = false;
    bool monospacedDigits = false;

    friend bool operator==(const CellText&, const CellText&) = default;
};

struct CellContext {
    bool isCurrent = false; // the mix sequencer's current entry
    QDateTime now;
};

// The cell of a text column for a track (the controls and status columns are painted from
// their own rules; they give an empty cell here). The comment column gives its cell when no
// editor is open on it.
[[nodiscard]] CellText trackCell(
    const Track& track, TrackColumn column, const CellContext& context);

// "vor 3 Tagen", "vor 5 Min.", "in 2 Std.": the date relative to now in the largest whole unit.
[[nodiscard]] QString relativeDateText(const QDateTime& date, const QDateTime& now);
// "Zuletzt gespielt: 14.03.2024, 18:05", in local time.
[[nodiscard]] QString lastPlayedHelp(const QDateTime& date);

// What the controls cell of a row offers.
enum class ControlsKind { download, downloading, locked, playAndQueue };
[[nodiscard]] ControlsKind controlsKind(const Track& track, bool downloading);

} // namespace velvora
