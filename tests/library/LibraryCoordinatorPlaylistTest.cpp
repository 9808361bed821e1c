/*
 * Tests the playlist and smart playlist operations of LibraryCoordinator: naming and unique names,
 * deletion and what stays selected, moves within a playlist, adding tracks, importing Apple Music
 * playlists, removing tracks, editing rules, and writes the database refuses. Playlists are made
 * either through the model or written straight to the database with the fixture's storedPlaylist,
 * in which case reloadPlaylists lets the model see them. playlistRows reads the stored order from
 * the repository, so the checks see what was written and not only the model's copy.
 * countNotifications counts modelChanged signals to tell moves that wrote from moves that did
 * nothing.
 */
#include "core/TrackRepository.h"
#include "library/LibraryCoordinatorFixture.h"
#include "support/FakeTools.h"

#include <functional>

using namespace velvora;
using namespace velvora::test;
using Kind = LibraryCoordinator::Selection::Kind;
using Selection = LibraryCoordinator::Selection;

namespace {

class LibraryCoordinatorPlaylistTest : public LibraryCoordinatorFixture {
protected:
    // Counts modelChanged signals after countNotifications has connected to them.
    int notifications = 0;
    void countNotifications()
    {
        // Goes through model(), so the coordinator is built first if needed; only signals sent
        // after this call are counted.
        QObject::connect(&model(), &LibraryCoordinator::modelChanged, [this] { ++notifications; });
    }
};

TEST_F(LibraryCoordinatorPlaylistTest, NamesAreTrimmedAndBlankNamesStoreNothing)
{
    LibraryCoordinator& m = model();
    // Leading and trailing blanks, the newline included, are trimmed before storing.
    const std::optional<Playlist> salsa = m.createPlaylist(QStringLiteral("  Salsa \n"));
    ASSERT_TRUE(salsa);
    EXPECT_EQ(salsa->name, QStringLiteral("Salsa"));
    EXPECT_FALSE(m.createPlaylist(QStringLiteral(" \t\n ")));
    EXPECT_FALSE(m.createSmartPlaylist(QStringLiteral("  "), SmartRules{}));
    // A blank rename is ignored and the name stays "Salsa".
    m.renamePlaylist(salsa->id, QStringLiteral("   "));
    ASSERT_EQ(m.playlists().size(), 1);
    EXPECT_EQ(m.playlists().first().name, QStringLiteral("Salsa"));
    m.renamePlaylist(salsa->id, QStringLiteral(" Bachata "));
    EXPECT_EQ(m.playlists().first().name, QStringLiteral("Bachata"));
}

TEST_F(LibraryCoordinatorPlaylistTest, UniqueNamesCountOnFromTwo)
{
    // Case 1: "Salsa" and "Salsa (2)" are taken, so "(3)". Case 2: plain "Salsa" is free and kept
    // as it is. Case 3: "  salsa " trims to "salsa", which differs from "Salsa" in case and so is
    // free. Case 4: " Salsa" trims to the taken "Salsa", and the count starts at "(2)".
    const struct {
        QStringList existing;
        QString name;
        QString expected;
    } cases[] = {
        {{QStringLiteral("Salsa"), QStringLiteral("Salsa (2)")}, QStringLiteral("Salsa"),
            QStringLiteral("Salsa (3)")},
        {{QStringLiteral("Salsa (2)")}, QStringLiteral("Salsa"), QStringLiteral("Salsa")},
        {{QStringLiteral("Salsa")}, QStringLiteral("  salsa "), QStringLiteral("salsa")},
        {{QStringLiteral("Salsa")}, QStringLiteral(" Salsa"), QStringLiteral("Salsa (2)")},
    };
    for (const auto& c : cases) {
        // Clears stored playlists so each case sees only its own names.
        exec(QStringLiteral("DELETE FROM playlists"));
        for (const QString& name : c.existing)
            storedPlaylist(name, {});
        // The names were written behind the model's back and must be read again before asking for
        // a free name.
        model().reloadPlaylists();
        EXPECT_EQ(model().uniquePlaylistName(c.name), c.expected) << c.name.toStdString();
    }
}

TEST_F(LibraryCoordinatorPlaylistTest, DeletingTheShownListShowsAllTracks)
{
    LibraryCoordinator& m = model();
    const Playlist shown = *m.createPlaylist(QStringLiteral("Shown"));
    const Playlist other = *m.createPlaylist(QStringLiteral("Other"));
    m.setSelection(Selection::playlist(shown.id));

    m.deletePlaylist(other.id);
    EXPECT_EQ(m.selection(), Selection::playlist(shown.id));
    // A smart playlist with the same id does not match the shown ordinary playlist, so the
    // selection stays.
    m.deleteSmartPlaylist(shown.id); // same id, other kind
    EXPECT_EQ(m.selection(), Selection::playlist(shown.id));
    m.deletePlaylist(shown.id);
    // Deleting the playlist on screen falls back to all tracks.
    EXPECT_EQ(m.selection(), Selection::of(Kind::allTracks));
    EXPECT_TRUE(m.playlists().isEmpty());

    const SmartPlaylist smart = *m.createSmartPlaylist(QStringLiteral("Smart"), SmartRules{});
    m.setSelection(Selection::smartPlaylist(smart.id));
    m.deleteSmartPlaylist(smart.id);
    EXPECT_EQ(m.selection(), Selection::of(Kind::allTracks));
    EXPECT_TRUE(m.smartPlaylists().isEmpty());
}

TEST_F(LibraryCoordinatorPlaylistTest, MovesRewriteTheOrderOnlyWhenTheyCan)
{
    const Track a = stored(QStringLiteral("A"), QStringLiteral("h1"));
    const Track b = stored(QStringLiteral("B"), QStringLiteral("h2"));
    const Track c = stored(QStringLiteral("C"), QStringLiteral("h3"));
    const QUuid list = storedPlaylist(QStringLiteral("P"), {a.id, b.id, c.id});
    LibraryCoordinator& m = model();
    countNotifications();

    // None of these can move: A is already first, C already last, the playlist is unknown, the
    // track is unknown; nothing is written or announced.
    m.moveTrack(list, a.id, -1);
    m.moveTrack(list, c.id, +1);
    m.moveTrack(QUuid::createUuid(), a.id, +1);
    m.moveTrack(list, QUuid::createUuid(), +1);
    EXPECT_EQ(notifications, 0);

    // One step down swaps A with B.
    m.moveTrack(list, a.id, +1);
    EXPECT_EQ(playlistRows(list), (QList<QUuid>{b.id, a.id, c.id}));
    m.moveTrackToEdge(list, c.id, true);
    EXPECT_EQ(playlistRows(list), (QList<QUuid>{c.id, b.id, a.id}));
    m.moveTrackToEdge(list, c.id, true); // already first: written and announced all the same
    m.moveTrackToEdge(list, c.id, false);
    EXPECT_EQ(playlistRows(list), (QList<QUuid>{b.id, a.id, c.id}));
    // The model's cached playlist contents follow the stored order.
    EXPECT_EQ(m.playlistTrackIDs().value(list), (QList<QUuid>{b.id, a.id, c.id}));
    // Four announcements: the one step and the three moves to an edge, the no-op one included.
    EXPECT_EQ(notifications, 4);
}

TEST_F(LibraryCoordinatorPlaylistTest, AddingStoresTheTrackAndAppendsItOnce)
{
    LibraryCoordinator& m = model();
    const Playlist list = *m.createPlaylist(QStringLiteral("P"));
    const Track local = memoryTrack(QStringLiteral("Local"));
    // A memory-only track in the model, not yet in the database.
    m.mergeLibraryTracks({local});

    // Adding a memory-only track stores it through the fixture's materializer, which gives it the
    // hash "hash:" plus its path, and the stored copy takes its place in the model.
    waitFor(m.addTrackToPlaylist(local, list.id));
    // The same track again, now stored; it is not appended a second time.
    waitFor(m.addTrackToPlaylist(m.tracks().first(), list.id));
    const Track song = appleTrack(QStringLiteral("Song"), QStringLiteral("A"), QStringLiteral("9"));
    // The Apple Music song is stored as a new track and appended to both the model and the
    // playlist.
    waitFor(m.addTrackToPlaylist(song, list.id));

    ASSERT_EQ(m.tracks().size(), 2);
    EXPECT_FALSE(m.tracks().first().fileHash.isEmpty()); // the stored copy took its place
    // The stored copy keeps the memory track's id, which the playlist row refers to.
    EXPECT_EQ(playlistRows(list.id), (QList<QUuid>{local.id, m.tracks().at(1).id}));
    EXPECT_EQ(m.playlists().first().trackCount, 2);
}

TEST_F(LibraryCoordinatorPlaylistTest, ImportingAnApplePlaylist)
{
    LibraryCoordinator& m = model();
    // "Mix" is taken, so the import below must use "Mix (2)".
    m.createPlaylist(QStringLiteral("Mix"));
    const Track local = stored(QStringLiteral("Tango Uno"), QStringLiteral("h1"));
    m.mergeLibraryTracks({local});

    // Nothing of it can be stored: the playlist is still made, under a free name, and shown.
    m.importApplePlaylist(QStringLiteral("Mix"), {memoryTrack(QStringLiteral("No id"))});
    ASSERT_EQ(m.playlists().size(), 2);
    const auto imported = std::find_if(m.playlists().cbegin(), m.playlists().cend(),
        [](const Playlist& p) { return p.name == QStringLiteral("Mix (2)"); });
    ASSERT_NE(imported, m.playlists().cend());
    EXPECT_EQ(imported->trackCount, 0);
    EXPECT_EQ(m.selection(), Selection::playlist(imported->id));
    // No local track matched, so no replacement is offered.
    EXPECT_FALSE(m.pendingReplacement());

    const Selection before = m.selection();
    // A blank name creates nothing, stores no track and leaves the selection as it was.
    m.importApplePlaylist(
        QStringLiteral("  "), {appleTrack(QStringLiteral("X"), {}, QStringLiteral("1"))});
    EXPECT_EQ(m.playlists().size(), 2);
    EXPECT_EQ(m.selection(), before);
    EXPECT_EQ(m.tracks().size(), 1);

    // "TANGO  uno" meets the local "Tango Uno" despite case and the doubled blank, so a
    // replacement is offered; "Elsewhere" meets nothing.
    m.importApplePlaylist(QStringLiteral("Tango"),
        {appleTrack(QStringLiteral("TANGO  uno"), {}, QStringLiteral("2")),
            appleTrack(QStringLiteral("Elsewhere"), {}, QStringLiteral("3"))});
    ASSERT_TRUE(m.pendingReplacement());
    EXPECT_EQ(m.pendingReplacement()->playlistName, QStringLiteral("Tango"));
    ASSERT_EQ(m.pendingReplacement()->matches.size(), 1);
    EXPECT_EQ(m.pendingReplacement()->matches.first().localTrack.id, local.id);
    // While the replacement waits for an answer, the new playlist already holds both imported
    // songs.
    EXPECT_EQ(playlistRows(m.pendingReplacement()->playlistID).size(), 2);
}

TEST_F(LibraryCoordinatorPlaylistTest, ATrackLeavesAPlaylistAndASmartPlaylistIsRewritten)
{
    const Track a = stored(QStringLiteral("A"), QStringLiteral("a"));
    const Track b = stored(QStringLiteral("B"), QStringLiteral("b"));
    const QUuid course = storedPlaylist(QStringLiteral("Kurs"), {a.id, b.id});
    LibraryCoordinator& m = model();
    SmartRules rules;
    rules.danceStyles = {DanceStyle::tango};
    const SmartPlaylist smart = *m.createSmartPlaylist(QStringLiteral("Tango"), rules);

    EXPECT_TRUE(m.removeTrackFromPlaylist(course, a.id));
    EXPECT_EQ(playlistRows(course), QList<QUuid>{b.id});
    EXPECT_EQ(m.playlistTrackIDs().value(course), QList<QUuid>{b.id});
    EXPECT_EQ(m.playlists().first().trackCount, 1);
    // Removing from a playlist leaves the track itself in the repository.
    EXPECT_TRUE(repository->track(a.id)) << "the track stays in the library";

    SmartPlaylist changed = smart;
    changed.name = QStringLiteral("Rumba");
    changed.rules.danceStyles = {DanceStyle::rumba};
    // The update keeps the id and takes over both name and rules.
    EXPECT_TRUE(m.updateSmartPlaylist(changed));
    ASSERT_EQ(m.smartPlaylists().size(), 1);
    EXPECT_EQ(m.smartPlaylists().first().id, smart.id);
    EXPECT_EQ(m.smartPlaylists().first().name, QStringLiteral("Rumba"));
    EXPECT_EQ(m.smartPlaylists().first().rules, changed.rules);
    clock.runPending();
    // A successful write leaves nothing in the log once pending work on the clock has run.
    EXPECT_TRUE(DebugLog::shared().text().isEmpty());
}

// A refused write says why in the log, and the lists are read again all the same, so that the
// screen shows what is stored (here: what was written behind the model's back).
TEST_F(LibraryCoordinatorPlaylistTest, RefusedPlaylistWritesAreLoggedAndTheListsReadAgain)
{
    const Track a = stored(QStringLiteral("A"), QStringLiteral("a"));
    const Track b = stored(QStringLiteral("B"), QStringLiteral("b"));
    const QUuid course = storedPlaylist(QStringLiteral("Kurs"), {a.id});
    LibraryCoordinator& m = model();
    const SmartPlaylist smart = *m.createSmartPlaylist(QStringLiteral("Tango"), SmartRules{});
    // Written behind the model's back: B joins the playlist only in the database.
    write([&](DatabaseConnection& db) { TrackRepository::addTrack(db, course, b.id); });
    // The smart playlist is renamed only in the database.
    exec(QStringLiteral("UPDATE smart_playlists SET name = 'Walzer'"));
    // From here on, each removal from a playlist and each smart playlist update is aborted by the
    // database.
    exec(QStringLiteral("CREATE TRIGGER refuse_removal BEFORE DELETE ON playlist_tracks "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    exec(QStringLiteral("CREATE TRIGGER refuse_update BEFORE UPDATE ON smart_playlists "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));

    const struct {
        const char* name;
        std::function<bool()> write;
        QString logged;
        std::function<bool()> readAgain;
    } cases[] = {
        {"removal", [&] { return m.removeTrackFromPlaylist(course, a.id); },
            QStringLiteral("⚠️ Aus Playlist entfernen fehlgeschlagen: "),
            [&] {
                // The model can only know B if it read the playlist again after the refused write.
                return m.playlistTrackIDs().value(course) == QList<QUuid>{a.id, b.id};
            }},
        {"smart playlist",
            [&] {
                SmartPlaylist changed = smart;
                changed.name = QStringLiteral("Rumba");
                return m.updateSmartPlaylist(changed);
            },
            QStringLiteral("⚠️ Intelligente Playlist sichern fehlgeschlagen: "),
            [&] { return m.smartPlaylists().first().name == QStringLiteral("Walzer"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DebugLog::shared().setText(QString());
        // Shown at once; the refusal comes from the database's thread, and the lists are read
        // again after it.
        EXPECT_TRUE(c.write());
        EXPECT_TRUE(runUntil(c.readAgain));
        // Runs what is pending on the virtual clock before the log is read.
        clock.runPending();
        const QStringList log = debugLogMessages();
        // Each refused write leaves exactly one message that names the operation and carries the
        // database's reason.
        ASSERT_EQ(log.size(), 1) << log.join(u'\n').toStdString();
        EXPECT_TRUE(log.first().startsWith(c.logged)) << log.first().toStdString();
        EXPECT_TRUE(log.first().contains(QStringLiteral("refused")));
    }
}

} // namespace
