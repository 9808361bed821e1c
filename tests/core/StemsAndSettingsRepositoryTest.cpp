/*
 * Tests how the track repository stores one set of stem files per track and one row of playback
 * settings, checking each through the fixture's repository and through raw SQL on the library
 * database. stemsIn builds the four stem locations inside a folder it creates, touch creates empty
 * files so that hasStems finds them on disk, and load reads the settings inside a read call. The
 * tests cover round trips, replacement on a second save, how hasStems depends on the files, which
 * rows the stem listing skips, and how unreadable or missing settings fall back to defaults.
 */
#include "core/TrackRecord.h"
#include "platform/db/DatabaseError.h"
#include "support/LibraryDatabaseFixture.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace velvora;

namespace {

class StemsAndSettingsRepositoryTest : public test::LibraryDatabaseFixture {
protected:
    // Every call gives the same four file names, so two Stems built for different folders differ
    // only in their folder and model.
    Stems stemsIn(const QUuid& trackId, const QString& folder, const QString& model = "htdemucs")
    {
        // The folder must exist before touch runs, because opening a file for writing creates the
        // file but not the folders above it.
        QDir().mkpath(folder);
        const auto at = [&](const char* name) {
            return Location::fromLocalFile(QDir(folder).filePath(QString::fromLatin1(name)));
        };
        return Stems{
            trackId, at("drums.wav"), at("bass.wav"), at("vocals.wav"), at("other.wav"), model};
    }

    // It returns void because a gtest ASSERT may only be used in a function that returns void.
    static void touch(const Location& file)
    {
        QFile f(file.localPath());
        // Opening for writing is enough to create an empty file, and the file closes when f goes
        // out of scope.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }

    TrackRepository::PlaybackSettings load()
    {
        return read(
            [](DatabaseConnection& db) { return TrackRepository::loadPlaybackSettings(db); });
    }
};

} // namespace

TEST_F(StemsAndSettingsRepositoryTest, StemsRoundTripPlainPathsAndReplaceOnSecondSave)
{
    // Stems refer to a stored track, so a track row is created first.
    const Track track = stored("T", "h");
    EXPECT_EQ(repository->stems(track.id), std::nullopt);
    EXPECT_FALSE(repository->hasStems(track.id));

    // The folder name holds a space, a non-ASCII letter, '#' and "%20", so the checks below show
    // that the column keeps the plain local path and not a percent-encoded URL.
    const Stems first = stemsIn(track.id, home.filePath(QStringLiteral("Stems/mit Blank ä#%20")));
    repository->saveStems(first);
    EXPECT_EQ(repository->stems(track.id), first);
    EXPECT_EQ(scalar("SELECT vocals_path FROM stems").toString(), first.vocalsURL.localPath());
    EXPECT_TRUE(scalar("SELECT vocals_path FROM stems").toString().contains("ä#%20/vocals.wav"));

    // The second save uses a different folder and model, so reading back second and still finding
    // one row shows that the save replaced the first row.
    const Stems second = stemsIn(track.id, home.filePath(QStringLiteral("Stems/zwei")), "v2");
    repository->saveStems(second);
    EXPECT_EQ(repository->stems(track.id), second);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM stems").toInt(), 1);

    // A fresh id has no track row, so saving stems for it fails with DatabaseError.
    EXPECT_THROW(repository->saveStems(stemsIn(QUuid::createUuid(), home.path())), DatabaseError);

    // None of the stem files was created in this test, yet the track is still listed, so the
    // listing goes by rows alone and not by files on disk.
    const auto ids
        = read([](DatabaseConnection& db) { return TrackRepository::trackIDsWithStems(db); });
    EXPECT_EQ(ids, QSet<QUuid>{track.id});
}

TEST_F(StemsAndSettingsRepositoryTest, HasStemsNeedsAllFourFiles)
{
    const Track track = stored("T", "h");
    const Stems stems = stemsIn(track.id, home.filePath(QStringLiteral("Stems/x")));
    repository->saveStems(stems);
    // Three of the four files are created and vocals is left out on purpose.
    for (const Location* file : {&stems.drumsURL, &stems.bassURL, &stems.otherURL})
        touch(*file);
    EXPECT_FALSE(repository->hasStems(track.id)); // vocals missing
    touch(stems.vocalsURL);
    EXPECT_TRUE(repository->hasStems(track.id));

    // An empty path is never tested against the file system (it would be the working folder).
    Stems empty = stems;
    // This replaces the stored row, so hasStems turns false even though all four files still
    // exist.
    empty.drumsURL = Location::fromLocalFile(QString());
    repository->saveStems(empty);
    EXPECT_FALSE(repository->hasStems(track.id));

    // A damaged row is invisible to the listing.
    exec("INSERT INTO tracks (id, file_hash, source_path, source_type, title, duration, status, "
         "created_at) VALUES ('kein-uuid', 'h2', '/x', 'imported', 'X', 1, 'ready', 1)");
    // The values follow the table's column order: track id, then four paths, then the model.
    exec("INSERT INTO stems VALUES ('kein-uuid', 'd', 'b', 'v', 'o', 'm')");
    const auto ids
        = read([](DatabaseConnection& db) { return TrackRepository::trackIDsWithStems(db); });
    EXPECT_EQ(ids, QSet<QUuid>{track.id});
}

// Every field is set away from its default, so a field that the round trip drops would show up in
// the comparison.
TEST_F(StemsAndSettingsRepositoryTest, SettingsRoundTripWithoutPreloadOffset)
{
    TrackRepository::PlaybackSettings saved;
    CrossfadeProfile& p = saved.profile;
    p.enabled = false;
    p.ambientOffset = 12.5;
    p.fadeDuration = 4;
    p.ambientHold = 3;
    p.nextTrackPreloadOffset = 3;
    p.lowpassTargetHz = 650.5f;
    p.reverbTargetWet = 0.6f;
    p.ambientVolumePct = 0.15f;
    p.danceSchoolMode = true;
    p.queueMode = false;
    p.shuffle = true;
    p.repeatAll = true;
    p.volumeEnabled = false;
    p.overlapEnabled = false;
    p.transitionOrder = {TransitionKind::overlap, TransitionKind::ambient, TransitionKind::volume};
    saved.defaultSpeed = 1.05;
    saved.targetBPM = 124;
    saved.targetBPMEnabled = true;
    write([&](DatabaseConnection& db) {
        TrackRepository::savePlaybackSettings(
            db, saved.profile, saved.defaultSpeed, saved.targetBPM, saved.targetBPMEnabled);
    });

    TrackRepository::PlaybackSettings expected = saved;
    // The saved value of 3 comes back as 8, because the round trip leaves this field out.
    expected.profile.nextTrackPreloadOffset = 8;
    EXPECT_EQ(load(), expected);
    // The column holds the float 0.6f widened to double, which is not the same as the double 0.6,
    // so the comparison is exact against the widened value.
    EXPECT_EQ(scalar("SELECT reverb_target_wet FROM playback_settings").toDouble(),
        static_cast<double>(0.6f));
    // The order is stored as the kind names joined by commas, with no spaces.
    EXPECT_EQ(scalar("SELECT transition_order FROM playback_settings").toString(),
        QStringLiteral("overlap,ambient,volume"));
}

TEST_F(StemsAndSettingsRepositoryTest, UnreadableSettingsColumnsReadAsDefaults)
{
    // Columns are NOT NULL in the schema; a table without those constraints stands in for a
    // damaged file.
    exec("DROP TABLE playback_settings");
    exec("CREATE TABLE playback_settings (id INTEGER PRIMARY KEY, default_speed, "
         "crossfade_enabled, ambient_offset, queue_mode, volume_enabled, overlap_enabled, "
         "repeat_all, shuffle, dance_school_mode, target_bpm_enabled, transition_order, "
         "reverb_target_wet)");
    // With no row at all, load gives the default settings.
    EXPECT_EQ(load(), TrackRepository::PlaybackSettings{}); // no row
    exec("INSERT INTO playback_settings (id) VALUES (1)");
    // The table has no columns for several fields, such as the fade duration, and the columns it
    // does have are NULL here.
    EXPECT_EQ(load(), TrackRepository::PlaybackSettings{}); // NULLs and missing columns

    struct Case {
        const char* column;
        QVariant value;
        std::function<bool(const TrackRepository::PlaybackSettings&)> holds;
    };
    using S = TrackRepository::PlaybackSettings;
    // From these cases: non-zero numbers, 0.5 and the text "ja" read as true; text that is not a
    // number leaves the speed at 1.0; an order that is not text gives the default order; a partial
    // order is completed with the kinds it lacks; and a wet value outside the float range falls
    // back to 0.6f.
    const Case cases[] = {
        {"crossfade_enabled", 2, [](const S& s) { return s.profile.enabled; }},
        {"crossfade_enabled", 0, [](const S& s) { return !s.profile.enabled; }},
        {"queue_mode", "ja", [](const S& s) { return s.profile.queueMode; }},
        {"repeat_all", 0.5, [](const S& s) { return s.profile.repeatAll; }},
        {"default_speed", "schnell", [](const S& s) { return s.defaultSpeed == 1.0; }},
        {"target_bpm_enabled", 1, [](const S& s) { return s.targetBPMEnabled; }},
        {"transition_order", 7,
            [](const S& s) {
                return s.profile.transitionOrder == CrossfadeProfile{}.transitionOrder;
            }},
        {"transition_order", "volume,volume",
            [](const S& s) {
                return s.profile.transitionOrder
                    == QList{TransitionKind::volume, TransitionKind::volume,
                        TransitionKind::ambient, TransitionKind::overlap};
            }},
        {"reverb_target_wet", 0.25, [](const S& s) { return s.profile.reverbTargetWet == 0.25f; }},
        {"reverb_target_wet", 1e300, [](const S& s) { return s.profile.reverbTargetWet == 0.6f; }},
    };
    for (const Case& c : cases) {
        // Each case sets one column, and the next line resets it to NULL, so no case depends on
        // the one before it.
        exec(QStringLiteral("UPDATE playback_settings SET %1 = ?").arg(c.column), {c.value});
        EXPECT_TRUE(c.holds(load())) << c.column << " = " << c.value.toString().toStdString();
        exec(QStringLiteral("UPDATE playback_settings SET %1 = NULL").arg(c.column));
    }
}

TEST_F(StemsAndSettingsRepositoryTest, SaveRecreatesAMissingSettingsRow)
{
    // The settings row is deleted first, so the save has to insert the row and not just update it.
    exec("DELETE FROM playback_settings");
    TrackRepository::PlaybackSettings saved;
    saved.targetBPM = 98;
    write([&](DatabaseConnection& db) {
        TrackRepository::savePlaybackSettings(db, saved.profile, 1.0, saved.targetBPM, false);
    });
    EXPECT_EQ(load(), saved);
    // The count of one shows that the save created exactly one row.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM playback_settings").toInt(), 1);
}
