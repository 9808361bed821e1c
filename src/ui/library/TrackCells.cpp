/*
 * Turns a track into what each text column of the library table shows: the text, its tool tip, its
 * tone, and whether it is semibold or needs digits of even width. trackCell picks one rule per
 * column, with helpers for absent values, energy blocks, rounded BPM, the source tool tip and
 * German relative dates for the last-played column. controlsKind separately decides what the
 * controls cell offers.
 */
#include "ui/library/TrackCells.h"

#include "core/DanceStyle.h"
#include "core/TimeFormat.h"

#include <algorithm>
#include <cmath>

namespace velvora {

namespace {

const QString emDash = QStringLiteral("\u2014");

// An absent value shows the dash with no tool tip.
CellText dashed(const std::optional<QString>& value, CellTone tone)
{
    return {value.value_or(emDash), {}, tone};
}

QString energyBlocks(std::int64_t energy)
{
    // Stored energies run from 1 to 5; anything outside shows as the nearest end.
    const auto filled = static_cast<int>(std::clamp<std::int64_t>(energy, 0, 5));
    // The result is always five characters: 3 gives three filled and two empty, 7 gives five
    // filled, -2 gives five empty.
    return QString(filled, QChar(0x25AE)) + QString(5 - filled, QChar(0x25AF));
}

std::optional<QString> bpmText(const std::optional<double>& bpm)
{
    // llround is defined only where the result fits; analysis never yields such values.
    if (!bpm || !std::isfinite(*bpm) || std::fabs(*bpm) >= 9.2e18)
        return std::nullopt;
    // Rounding is half away from zero: 127.5 shows as 128 and 0.4 as 0.
    return QString::number(std::llround(*bpm));
}

// The first check that holds picks the text, so a DRM-protected track that is also in the cloud
// gets the DRM text.
QString sourceHelp(const Track& track)
{
    if (track.appleMusicID)
        return QStringLiteral("Apple Music – reine Wiedergabe (kein Time-Stretch/Stems)");
    if (track.drmProtected)
        return QStringLiteral("DRM-geschützt – nicht nutzbar");
    if (!track.isCloud)
        return QStringLiteral("Lokale Datei – voll nutzbar (Stems, Time-Stretch, Ambient)");
    return QStringLiteral("Nur in der iCloud – erst herunterladen, dann nutzbar");
}

// "vor" and "in" both take the dative: "vor 3 Tagen", "in 3 Tagen".
QString unitText(qint64 count, const char* one, const char* many)
{
    // Only a count of exactly 1 takes the singular: 1 gives "1 Tag", 0 and 2 give "Tagen".
    return QString::number(count) + u' ' + QString::fromUtf8(count == 1 ? one : many);
}

} // namespace

CellText trackCell(const Track& track, TrackColumn column, const CellContext& context)
{
    switch (column) {
    case TrackColumn::controls:
    case TrackColumn::status:
        return {};
    case TrackColumn::title: {
        // DRM and cloud tracks are dimmed even when current, so only a usable current track takes
        // the accent; semibold follows isCurrent either way.
        CellTone tone = CellTone::primary;
        if (track.drmProtected || track.isCloud)
            tone = CellTone::secondary;
        else if (context.isCurrent)
            tone = CellTone::accent;
        return {track.title, {}, tone, context.isCurrent};
    }
    case TrackColumn::artist:
        return dashed(track.artist, CellTone::secondary);
    case TrackColumn::album:
        return dashed(track.album, CellTone::secondary);
    case TrackColumn::source:
        return {track.sourceLabel(), sourceHelp(track),
            track.drmProtected ? CellTone::secondary : CellTone::primary};
    case TrackColumn::bpm:
        // The BPM, key, duration, year and play-count cells set the last flag, asking for digits
        // of even width so the numbers line up.
        return {bpmText(track.bpm).value_or(emDash), {}, CellTone::primary, false, true};
    case TrackColumn::dance:
        if (!track.danceStyle)
            return {emDash, {}, CellTone::secondary};
        return {displayName(*track.danceStyle), {}, CellTone::primary};
    case TrackColumn::key: {
        // An empty sort key stands for no key, so the dash shows.
        const QString code = track.camelotSortKey();
        return {code.isEmpty() ? emDash : code, {}, CellTone::primary, false, true};
    }
    case TrackColumn::description: {
        const std::optional<QString> summary = track.characterSummary();
        // The tool tip is the full summary, or empty (no tool tip) when there is none.
        return {summary.value_or(emDash), summary.value_or(QString()), CellTone::secondary};
    }
    case TrackColumn::duration:
        // A zero or negative duration shows a shorter dash instead of a time.
        return {track.duration > 0 ? formatTime(track.duration) : QStringLiteral("\u2013"), {},
            CellTone::secondary, false, true};
    case TrackColumn::comment:
        // Without a comment a tertiary placeholder shows; both cases carry the same double-click
        // hint.
        if (!track.comment)
            return {QStringLiteral("Kommentar …"), QStringLiteral("Doppelklick zum Bearbeiten"),
                CellTone::tertiary};
        return {*track.comment, QStringLiteral("Doppelklick zum Bearbeiten"), CellTone::primary};
    case TrackColumn::energy:
        if (!track.energy)
            return {emDash, QStringLiteral("Noch nicht analysiert"), CellTone::secondary};
        return {energyBlocks(*track.energy),
            QStringLiteral("Energie %1/5").arg(std::clamp<std::int64_t>(*track.energy, 0, 5)),
            CellTone::primary};
    case TrackColumn::year:
        return {track.year ? QString::number(*track.year) : emDash, {}, CellTone::secondary, false,
            true};
    case TrackColumn::tags:
        if (track.tags.isEmpty())
            return {emDash, QStringLiteral("Rechtsklick → Tags bearbeiten"), CellTone::secondary};
        return {track.tagsText(), track.tagsText(), CellTone::primary};
    case TrackColumn::lastPlayed:
        // An invalid stored date counts as never played.
        if (!track.lastPlayedAt || !track.lastPlayedAt->isValid())
            return {emDash, QStringLiteral("Noch nie gespielt"), CellTone::secondary};
        return {relativeDateText(*track.lastPlayedAt, context.now),
            lastPlayedHelp(*track.lastPlayedAt), CellTone::secondary};
    case TrackColumn::playCount:
        // A count below 1 shows the dash; any count from 1 shows the number followed by one suffix
        // character.
        if (track.playCount < 1)
            return {emDash, {}, CellTone::secondary, false, true};
        return {
            QString::number(track.playCount) + QChar(0x00D7), {}, CellTone::primary, false, true};
    }
    // Reached only for a column value outside the enum.
    return {};
}

QString relativeDateText(const QDateTime& date, const QDateTime& now)
{
    // Equal moments count as past, so a date equal to now reads "vor 0 Sek.".
    const bool past = date <= now;
    // Ordering the two moments keeps the difference non-negative, and local time makes the
    // calendar months follow the user's clock.
    const QDateTime earlier = (past ? date : now).toLocalTime();
    const QDateTime later = (past ? now : date).toLocalTime();
    const qint64 seconds = earlier.secsTo(later);
    QString amount;
    // Seconds, minutes and hours are cut to whole units: 3599 seconds gives "59 Min." and 86399
    // gives "23 Std.".
    if (seconds < 60) {
        amount = QStringLiteral("%1 Sek.").arg(seconds);
    } else if (seconds < 3600) {
        amount = QStringLiteral("%1 Min.").arg(seconds / 60);
    } else if (seconds < 86400) {
        amount = QStringLiteral("%1 Std.").arg(seconds / 3600);
    } else {
        const qint64 days = seconds / 86400;
        // Whole calendar months between the two moments.
        qint64 months = (later.date().year() - earlier.date().year()) * 12
            + (later.date().month() - earlier.date().month());
        // If stepping the earlier moment forward by the month difference passes the later one, the
        // last month is not complete: from 15 January to 10 February the difference of 1 drops to
        // 0.
        if (months > 0 && earlier.addMonths(static_cast<int>(months)) > later)
            --months;
        // Under 7 days counts days; weeks follow until a whole month has passed, then months up to
        // 11, then whole years, so 26 days within one month give "3 Wochen" and 13 months give "1
        // Jahr".
        if (days < 7)
            amount = unitText(days, "Tag", "Tagen");
        else if (months < 1)
            amount = unitText(days / 7, "Woche", "Wochen");
        else if (months < 12)
            amount = unitText(months, "Monat", "Monaten");
        else
            amount = unitText(months / 12, "Jahr", "Jahren");
    }
    return (past ? QStringLiteral("vor ") : QStringLiteral("in ")) + amount;
}

QString lastPlayedHelp(const QDateTime& date)
{
    return QStringLiteral("Zuletzt gespielt: ")
        + date.toLocalTime().toString(QStringLiteral("dd.MM.yyyy, HH:mm"));
}

ControlsKind controlsKind(const Track& track, bool downloading)
{
    // The cloud check comes first, so a cloud track offers its download, or the download in
    // progress, even when DRM-protected; only a local protected track is locked.
    if (track.isCloud)
        return downloading ? ControlsKind::downloading : ControlsKind::download;
    if (track.drmProtected)
        return ControlsKind::locked;
    return ControlsKind::playAndQueue;
}

} // namespace velvora
