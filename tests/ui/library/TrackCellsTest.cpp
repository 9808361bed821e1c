/*
 * Table tests for how a track becomes table-cell text and which playback controls it gets. Each
 * cell case starts from plainTrack(), applies its edit, formats one column against the fixed time
 * now, and compares the text, help text, tone and both style flags. Relative play times and their
 * help texts depend on now, so a fixed time keeps them repeatable.
 */
#include "ui/library/TrackCells.h"

#include <functional>
#include <gtest/gtest.h>

using namespace velvora;

namespace {

// The mark for a missing value; a zero duration uses the shorter dash "–" instead.
const QString dash = QStringLiteral("—");
// A local time, so the help texts show dates as given: three days back reads 11.03.2024, 18:05.
const QDateTime now = QDateTime(QDate(2024, 3, 14), QTime(18, 5), Qt::LocalTime);

// A local file with a title and a 200 s duration and everything else at its default, so each
// case's edit is the only difference.
Track plainTrack()
{
    Track track;
    track.id = QUuid::createUuid();
    track.title = QStringLiteral("Lied");
    track.sourcePath = Location::fromLocalFile(QStringLiteral("/music/Lied.mp3"));
    track.duration = 200;
    return track;
}

// current is passed to trackCell alongside now; only the last case sets it, and that case expects
// the title semibold in accent tone.
struct CellCase {
    const char* name;
    std::function<void(Track&)> edit;
    TrackColumn column;
    CellText expected;
    bool current = false;
};

using T = CellTone;

} // namespace

TEST(TrackCellsTest, EachColumnShowsItsValueOrItsDash)
{
    // Energy 3 of 5: three filled blocks and two empty ones.
    const QString blocks3 = QStringLiteral("▮▮▮▯▯");
    // Worked roundings: 61.5 s rounds up to 62 s and shows as 1:02; BPM 127.5 shows 128, while
    // 127.49 shows 127. A play count of 0 shows the dash like a missing value, and an unset
    // comment shows a placeholder in tertiary tone, unlike a comment set to empty text.
    const CellCase cases[] = {
        {"no artist", [](Track&) {}, TrackColumn::artist, {dash, {}, T::secondary}},
        {"no album", [](Track&) {}, TrackColumn::album, {dash, {}, T::secondary}},
        {"no dance style", [](Track&) {}, TrackColumn::dance, {dash, {}, T::secondary}},
        {"dance style", [](Track& t) { t.danceStyle = DanceStyle::tango; }, TrackColumn::dance,
            {displayName(DanceStyle::tango), {}, T::primary}},
        {"no key", [](Track&) {}, TrackColumn::key, {dash, {}, T::primary, false, true}},
        {"key without Camelot code",
            [](Track& t) {
                // A tonic and mode alone still show the dash, because the key column shows only
                // the Camelot code.
                t.key = MusicalKey{QStringLiteral("A"), MusicalKey::Mode::minor, {}};
            },
            TrackColumn::key, {dash, {}, T::primary, false, true}},
        {"key with Camelot code",
            [](Track& t) {
                t.key = MusicalKey{
                    QStringLiteral("A"), MusicalKey::Mode::minor, QStringLiteral("8A")};
            },
            TrackColumn::key, {QStringLiteral("8A"), {}, T::primary, false, true}},
        {"no year", [](Track&) {}, TrackColumn::year, {dash, {}, T::secondary, false, true}},
        {"year", [](Track& t) { t.year = 1987; }, TrackColumn::year,
            {QStringLiteral("1987"), {}, T::secondary, false, true}},
        {"no tags", [](Track&) {}, TrackColumn::tags,
            {dash, QStringLiteral("Rechtsklick → Tags bearbeiten"), T::secondary}},
        {"tags in stored order",
            [](Track& t) {
                // Tags are joined in stored order, b before a, not sorted.
                t.tags = {QStringLiteral("b"), QStringLiteral("a")};
            },
            TrackColumn::tags, {QStringLiteral("b, a"), QStringLiteral("b, a"), T::primary}},
        {"duration 0", [](Track& t) { t.duration = 0; }, TrackColumn::duration,
            {QStringLiteral("–"), {}, T::secondary, false, true}},
        {"duration rounds half up", [](Track& t) { t.duration = 61.5; }, TrackColumn::duration,
            {QStringLiteral("1:02"), {}, T::secondary, false, true}},
        {"no BPM", [](Track&) {}, TrackColumn::bpm, {dash, {}, T::primary, false, true}},
        {"BPM 127.5", [](Track& t) { t.bpm = 127.5; }, TrackColumn::bpm,
            {QStringLiteral("128"), {}, T::primary, false, true}},
        {"BPM 127.49", [](Track& t) { t.bpm = 127.49; }, TrackColumn::bpm,
            {QStringLiteral("127"), {}, T::primary, false, true}},
        {"no energy", [](Track&) {}, TrackColumn::energy,
            {dash, QStringLiteral("Noch nicht analysiert"), T::secondary}},
        {"energy 0", [](Track& t) { t.energy = 0; }, TrackColumn::energy,
            {QStringLiteral("▯▯▯▯▯"), QStringLiteral("Energie 0/5"), T::primary}},
        {"energy 3", [](Track& t) { t.energy = 3; }, TrackColumn::energy,
            {blocks3, QStringLiteral("Energie 3/5"), T::primary}},
        {"energy 5", [](Track& t) { t.energy = 5; }, TrackColumn::energy,
            {QStringLiteral("▮▮▮▮▮"), QStringLiteral("Energie 5/5"), T::primary}},
        {"play count 0", [](Track&) {}, TrackColumn::playCount,
            {dash, {}, T::secondary, false, true}},
        {"play count 12", [](Track& t) { t.playCount = 12; }, TrackColumn::playCount,
            {QStringLiteral("12×"), {}, T::primary, false, true}},
        {"never played", [](Track&) {}, TrackColumn::lastPlayed,
            {dash, QStringLiteral("Noch nie gespielt"), T::secondary}},
        {"played three days ago", [](Track& t) { t.lastPlayedAt = now.addDays(-3); },
            TrackColumn::lastPlayed,
            {QStringLiteral("vor 3 Tagen"), QStringLiteral("Zuletzt gespielt: 11.03.2024, 18:05"),
                T::secondary}},
        {"played five minutes ago", [](Track& t) { t.lastPlayedAt = now.addSecs(-300); },
            TrackColumn::lastPlayed,
            {QStringLiteral("vor 5 Min."), QStringLiteral("Zuletzt gespielt: 14.03.2024, 18:00"),
                T::secondary}},
        {"no description", [](Track&) {}, TrackColumn::description, {dash, {}, T::secondary}},
        {"description", [](Track& t) { t.instrumental = true; }, TrackColumn::description,
            {QStringLiteral("Instrumental"), QStringLiteral("Instrumental"), T::secondary}},
        {"no comment", [](Track&) {}, TrackColumn::comment,
            {QStringLiteral("Kommentar …"), QStringLiteral("Doppelklick zum Bearbeiten"),
                T::tertiary}},
        {"empty comment", [](Track& t) { t.comment = QString(); }, TrackColumn::comment,
            {QString(), QStringLiteral("Doppelklick zum Bearbeiten"), T::primary}},
        {"local source", [](Track&) {}, TrackColumn::source,
            {QStringLiteral("Lokal"),
                QStringLiteral("Lokale Datei – voll nutzbar (Stems, Time-Stretch, Ambient)"),
                T::primary}},
        {"DRM track with an Apple Music id",
            [](Track& t) {
                // A protected track with an Apple Music id shows DRM in secondary tone.
                t.drmProtected = true;
                t.appleMusicID = QStringLiteral("1234");
            },
            TrackColumn::source,
            {QStringLiteral("DRM"),
                QStringLiteral("Apple Music – reine Wiedergabe (kein Time-Stretch/Stems)"),
                T::secondary}},
        {"DRM title", [](Track& t) { t.drmProtected = true; }, TrackColumn::title,
            {QStringLiteral("Lied"), {}, T::secondary}},
        {"iCloud source", [](Track& t) { t.isCloud = true; }, TrackColumn::source,
            {QStringLiteral("iCloud"),
                QStringLiteral("Nur in der iCloud – erst herunterladen, dann nutzbar"),
                T::primary}},
        {"current title", [](Track&) {}, TrackColumn::title,
            {QStringLiteral("Lied"), {}, T::accent, true}, true},
    };
    for (const CellCase& c : cases) {
        // SCOPED_TRACE puts the failing case's name in the output.
        SCOPED_TRACE(c.name);
        Track track = plainTrack();
        c.edit(track);
        // current and now form the context the cell is formatted in.
        const CellText cell = trackCell(track, c.column, {c.current, now});
        EXPECT_EQ(cell.text, c.expected.text);
        EXPECT_EQ(cell.help, c.expected.help);
        EXPECT_EQ(cell.tone, c.expected.tone);
        EXPECT_EQ(cell.semibold, c.expected.semibold);
        EXPECT_EQ(cell.monospacedDigits, c.expected.monospacedDigits);
    }
}

// A cloud track gets download even when it is protected; the downloading flag comes from the
// caller, not from the track.
TEST(TrackCellsTest, TheControlsFollowTheKindOfTrack)
{
    const struct {
        const char* name;
        bool cloud;
        bool drm;
        bool downloading;
        ControlsKind expected;
    } cases[] = {
        {"local", false, false, false, ControlsKind::playAndQueue},
        {"protected", false, true, false, ControlsKind::locked},
        {"in the cloud", true, false, false, ControlsKind::download},
        {"downloading", true, false, true, ControlsKind::downloading},
        {"protected and in the cloud", true, true, false, ControlsKind::download},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Track track = plainTrack();
        track.isCloud = c.cloud;
        track.drmProtected = c.drm;
        EXPECT_EQ(controlsKind(track, c.downloading), c.expected);
    }
}
