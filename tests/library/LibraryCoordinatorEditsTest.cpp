// Edits from the window against a database that another connection holds, or refuses: they return
// at once, keep their order, and a refusal is told and undone on the screen.

#include "core/RawValue.h"
#include "core/TrackRepository.h"
#include "library/LibraryCoordinatorFixture.h"
#include "support/OtherConnection.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QPromise>
#include <chrono>
#include <functional>

using namespace velvora;
using namespace velvora::test;
using namespace std::chrono_literals;

namespace {

qsizetype firstIndex(const LibraryCoordinator& library, const QUuid& id)
{
    for (qsizetype i = 0; i < library.tracks().size(); ++i) {
        if (library.tracks().at(i).id == id)
            return i;
    }
    return -1;
}

// Runs the event loop for this long.
void runFor(std::chrono::milliseconds span)
{
    (void)runUntil([] { return false; }, span);
}

class LibraryCoordinatorEditsTest : public LibraryCoordinatorFixture {
protected:
    void SetUp() override
    {
        LibraryCoordinatorFixture::SetUp();
        reopenWithBusyTimeout(shortBusyTimeout);
        service.materializer = storingInto(*repository);
    }

    // Every write handed on before has been done once this returns.
    void drainQueue()
    {
        read([](DatabaseConnection&) {});
    }

    // The stores of tracks new to the library wait in heldStores until the test finishes them:
    // those of imported files whole, the first stores of listed songs while their files are
    // prepared (their rows are written in the database's queue, which waits for them).
    void holdStores()
    {
        const auto hold = [this](bool prepared) {
            return [this, prepared](const Track& track) {
                auto promise = std::make_shared<QPromise<Track>>();
                promise->start();
                heldStores.push_back({track, prepared, promise});
                return promise->future();
            };
        };
        service.laterMaterializer = hold(false);
        service.laterPreparer = hold(true);
    }

    // Finishes the held stores, the last one begun first, each storing its track.
    void finishStoresLastFirst()
    {
        const auto store = storingInto(*repository);
        for (auto it = heldStores.rbegin(); it != heldStores.rend(); ++it) {
            Track track = it->track;
            if (track.fileHash.isEmpty())
                track.fileHash = QStringLiteral("hash:") + track.sourcePath.text();
            it->promise->addResult(it->prepared ? track : *store(track));
            it->promise->finish();
            QCoreApplication::processEvents();
        }
    }

    struct HeldStore {
        Track track;
        bool prepared;
        std::shared_ptr<QPromise<Track>> promise;
    };
    std::vector<HeldStore> heldStores;
};

// The three clean-ups as their sheets hand them over, each over stored tracks with a playlist
// place: a duplicate, an Apple Music entry with a local version, and an Apple Music entry
// replaced in one playlist only.
class LibraryCoordinatorCleanUpsTest : public LibraryCoordinatorEditsTest {
protected:
    struct CleanUp {
        const char* name;
        QString action;
        std::function<QFuture<void>()> apply;
        Track goes; // the track that gives up its place
        Track takes; // the track that takes it
        QUuid playlist; // the place
        bool deletes; // whether `goes` leaves the library
        bool showsAtOnce; // whether the screen shows it done before it is stored
    };

    std::vector<CleanUp> storeCleanUps()
    {
        const Track keeper = stored(QStringLiteral("Walzer"), QStringLiteral("k"));
        const Track copy = stored(QStringLiteral("walzer"), QStringLiteral("c"));
        const Track apple = storedApple(QStringLiteral("Tango"), QStringLiteral("1"));
        const Track local = stored(QStringLiteral("Tango"), QStringLiteral("l"));
        const Track replaced = storedApple(QStringLiteral("Rumba"), QStringLiteral("2"));
        const Track replacement = stored(QStringLiteral("Rumba"), QStringLiteral("r"));
        const QUuid copyList = storedPlaylist(QStringLiteral("Walzer"), {copy.id});
        const QUuid appleList = storedPlaylist(QStringLiteral("Tango"), {apple.id});
        const QUuid replaceList = storedPlaylist(QStringLiteral("Rumba"), {replaced.id});
        LibraryCoordinator& m = model();
        // Already stored: the stores answer at once and touch no database.
        service.materializer = [](const Track& track) { return track; };
        const auto entry = [](const Track& track, bool remove) {
            return DuplicateEntry{QUuid::createUuid(), track, remove, {}};
        };
        const DuplicateReport report{QUuid::createUuid(),
            {DuplicateGroup{QUuid::createUuid(), QStringLiteral("Walzer"),
                {entry(keeper, false), entry(copy, true)}}}};
        const LibraryCoordinator::LocalMatch appleMatch{QUuid::createUuid(), apple, local, true};
        const LibraryCoordinator::LocalMatch replaceMatch{
            QUuid::createUuid(), replaced, replacement, true};
        return {
            {"duplicates", QStringLiteral("Duplikate entfernen"),
                [&m, report] { return m.applyDuplicateRemoval(report); }, copy, keeper, copyList,
                true, true},
            {"apple music", QStringLiteral("Apple-Music-Dubletten bereinigen"),
                [&m, appleMatch] { return m.applyAppleMusicCleanup({appleMatch}); }, apple, local,
                appleList, true, false},
            {"local versions", QStringLiteral("Lokale Versionen übernehmen"),
                [&m, replaceMatch, replaceList] {
                    return m.applyLocalReplacements(replaceList, {replaceMatch});
                },
                replaced, replacement, replaceList, false, false},
        };
    }

    Track storedApple(const QString& title, const QString& id)
    {
        Track track = appleTrack(title, std::nullopt, id);
        track.fileHash = QStringLiteral("am:") + id;
        return repository->save(track);
    }
};

TEST_F(
    LibraryCoordinatorEditsTest, SeveralTracksGoIntoAPlaylistInTheirOrderHoweverTheirStoresFinish)
{
    LibraryCoordinator& m = model();
    std::vector<Track> songs;
    for (int i = 1; i <= 10; ++i)
        songs.push_back(memoryTrack(QStringLiteral("Song %1").arg(i, 3, 10, QLatin1Char('0'))));
    m.mergeLibraryTracks(songs);
    const std::optional<Playlist> course = m.createPlaylist(QStringLiteral("Klasse"));
    ASSERT_TRUE(course);

    holdStores();
    const QList<Track> marked(songs.begin(), songs.end());
    const QFuture<void> added = m.addTracksToPlaylist(marked, course->id);
    ASSERT_EQ(heldStores.size(), 10U);
    finishStoresLastFirst();
    waitFor(added);

    QList<QUuid> expected;
    for (const Track& song : songs)
        expected.append(song.id);
    EXPECT_EQ(m.playlistTrackIDs().value(course->id), expected);
    EXPECT_EQ(m.playlists().first().trackCount, 10);
    drainQueue();
    EXPECT_EQ(playlistRows(course->id), expected);
}

// Each file is read in a second of its own, and the stores finish last file first; those that
// fail or that the library lists already drop out.
TEST_F(LibraryCoordinatorEditsTest, ImportedFilesLandInTheirOrderHoweverTheirStoresFinish)
{
    LibraryCoordinator& m = model();
    Track listed = memoryTrack(QStringLiteral("Gelistet"));
    listed.fileHash = QStringLiteral("content:gelistet");
    m.mergeLibraryTracks({listed});
    const QStringList names{QStringLiteral("e"), QStringLiteral("d"), QStringLiteral("kaputt"),
        QStringLiteral("c"), QStringLiteral("gelistet"), QStringLiteral("b"), QStringLiteral("a")};
    QStringList paths;
    for (const QString& name : names)
        paths.append(QStringLiteral("/in/%1.mp3").arg(name));
    qint64 readAt = 5000;
    service.fileReader = [&readAt](const QString& path) -> std::optional<Track> {
        const QString name = QFileInfo(path).completeBaseName();
        if (name == QStringLiteral("kaputt"))
            return std::nullopt;
        Track track = makeTrack(name, QStringLiteral("content:") + name, readAt++);
        track.sourcePath = Location::fromLocalFile(path);
        return track;
    };
    holdStores();

    const QFuture<void> imported = m.importFiles(paths);
    ASSERT_TRUE(runUntil([&] { return heldStores.size() == 5; }));
    finishStoresLastFirst();
    waitFor(imported);

    EXPECT_EQ(titles(m.tracks()).join(u' ').toStdString(), "Gelistet e d c b a");
    drainQueue();
    runFor(50ms);

    // As read back by the next start: the library's listing comes later, from its own read.
    LibraryCoordinator restarted(service, *repository, clock);
    ASSERT_TRUE(storedTracksIn(restarted));
    EXPECT_EQ(titles(restarted.tracks()).join(u' ').toStdString(), "e d c b a");
}

TEST_F(
    LibraryCoordinatorEditsTest, EditsReturnAtOnceWhileAnotherConnectionHoldsTheLockAndAreAllStored)
{
    Track a = makeTrack(QStringLiteral("A"), QStringLiteral("a"));
    a.rawBPM = 31;
    a = repository->save(a);
    const Track b = stored(QStringLiteral("B"), QStringLiteral("b"));
    const Track c = stored(QStringLiteral("C"), QStringLiteral("c"));
    const Track d = stored(QStringLiteral("D"), QStringLiteral("d"));
    exec(QStringLiteral("UPDATE tracks SET play_count = 7 WHERE id = ?"), {uuidText(c.id)});
    const QUuid old = storedPlaylist(QStringLiteral("Alt"), {d.id});
    LibraryCoordinator& m = model();
    // Already stored: the stores answer at once and touch no database.
    service.materializer = [](const Track& track) { return track; };
    int refused = 0;
    QObject::connect(&m, &LibraryCoordinator::editNotStored, [&] { ++refused; });

    OtherConnection other(Database::defaultPath());
    other.holdWriteLock();
    QElapsedTimer held;
    held.start();

    std::optional<Playlist> course;
    std::optional<SmartPlaylist> smart;
    const struct {
        const char* name;
        std::function<void()> edit;
    } edits[] = {
        {"dance style", [&] { m.setDanceStyle(a.id, DanceStyle::tango); }},
        {"play", [&] { m.markPlayed(a.id); }},
        {"comment", [&] { m.setComment(b.id, QStringLiteral("Für die Mittwochsklasse")); }},
        {"tags", [&] { m.setTags(b.id, {QStringLiteral("Kurs")}); }},
        {"reset plays", [&] { m.resetPlayCount(c.id); }},
        {"new playlist", [&] { course = m.createPlaylist(QStringLiteral("Kurs")); }},
        {"rename", [&] { m.renamePlaylist(course->id, QStringLiteral("Kurs B")); }},
        {"add",
            [&] {
                // The rows as the screen has them, with the edits above.
                (void)m.addTracksToPlaylist(
                    {m.tracks().at(firstIndex(m, a.id)), m.tracks().at(firstIndex(m, b.id)),
                        m.tracks().at(firstIndex(m, c.id))},
                    course->id);
            }},
        {"move", [&] { m.moveTrack(course->id, b.id, -1); }},
        {"remove", [&] { m.removeTrackFromPlaylist(course->id, c.id); }},
        {"smart playlist",
            [&] { smart = m.createSmartPlaylist(QStringLiteral("Tango"), SmartRules{}); }},
        {"smart rules",
            [&] {
                SmartPlaylist changed = *smart;
                changed.rules.danceStyles = {DanceStyle::tango};
                m.updateSmartPlaylist(changed);
            }},
        {"delete playlist", [&] { m.deletePlaylist(old); }},
        {"delete track", [&] { m.deleteTrack(d.id); }},
    };
    for (const auto& e : edits) {
        SCOPED_TRACE(e.name);
        QElapsedTimer took;
        took.start();
        e.edit();
        EXPECT_LT(took.elapsed(), 10) << e.name;
        QCoreApplication::processEvents();
    }
    ASSERT_LT(held.elapsed(), 1000) << "the edits took longer than the lock is held";

    // Shown at once.
    EXPECT_EQ(m.tracks().at(firstIndex(m, a.id)).danceStyle, DanceStyle::tango);
    EXPECT_EQ(m.tracks().at(firstIndex(m, a.id)).playCount, 1);
    EXPECT_EQ(m.playlistTrackIDs().value(course->id), (QList<QUuid>{b.id, a.id}));

    runFor(otherHoldsTheLock - std::chrono::milliseconds(held.elapsed()));
    other.releaseWriteLock();
    drainQueue();
    runFor(50ms);
    EXPECT_EQ(refused, 0);

    // Read back through a fresh connection.
    OtherConnection fresh(Database::defaultPath());
    const auto column = [&](const char* name, const Track& t) {
        return fresh.value(QStringLiteral("SELECT %1 FROM tracks WHERE id = '%2'")
                               .arg(QLatin1String(name), uuidText(t.id)));
    };
    EXPECT_EQ(column("dance_style", a).toString(), rawValue(DanceStyle::tango));
    EXPECT_EQ(column("play_count", a).toInt(), 1);
    EXPECT_EQ(column("comment", b).toString(), QStringLiteral("Für die Mittwochsklasse"));
    EXPECT_TRUE(column("tags", b).toString().contains(QStringLiteral("Kurs")));
    EXPECT_EQ(column("play_count", c).toInt(), 0);
    EXPECT_EQ(
        fresh
            .value(
                QStringLiteral("SELECT count(*) FROM tracks WHERE id = '%1'").arg(uuidText(d.id)))
            .toInt(),
        0);
    EXPECT_EQ(fresh
                  .value(QStringLiteral("SELECT name FROM playlists WHERE id = '%1'")
                             .arg(uuidText(course->id)))
                  .toString(),
        QStringLiteral("Kurs B"));
    EXPECT_EQ(fresh
                  .value(QStringLiteral("SELECT group_concat(track_id) FROM (SELECT track_id "
                                        "FROM playlist_tracks WHERE playlist_id = '%1' ORDER "
                                        "BY position)")
                             .arg(uuidText(course->id)))
                  .toString(),
        uuidText(b.id) + u',' + uuidText(a.id));
    EXPECT_EQ(
        fresh
            .value(
                QStringLiteral("SELECT count(*) FROM playlists WHERE id = '%1'").arg(uuidText(old)))
            .toInt(),
        0);
    EXPECT_TRUE(fresh
                    .value(QStringLiteral("SELECT rules FROM smart_playlists WHERE id = '%1'")
                               .arg(uuidText(smart->id)))
                    .toString()
                    .contains(rawValue(DanceStyle::tango)));
}

TEST_F(LibraryCoordinatorEditsTest, AnEditTheDatabaseRefusesIsToldAndTheScreenShowsWhatIsStored)
{
    const Track a = stored(QStringLiteral("A"), QStringLiteral("a"));
    LibraryCoordinator& m = model();
    QStringList notices;
    QObject::connect(
        &m, &LibraryCoordinator::editNotStored, [&](const QString& text) { notices << text; });
    OtherConnection other(Database::defaultPath());
    other.exec(QStringLiteral("CREATE TRIGGER refuse_tracks BEFORE UPDATE ON tracks "
                              "BEGIN SELECT RAISE(ABORT, 'schreibgeschützt'); END"));
    other.exec(QStringLiteral("CREATE TRIGGER refuse_playlists BEFORE INSERT ON playlists "
                              "BEGIN SELECT RAISE(ABORT, 'schreibgeschützt'); END"));

    m.setDanceStyle(a.id, DanceStyle::tango);
    const std::optional<Playlist> course = m.createPlaylist(QStringLiteral("Kurs"));
    ASSERT_TRUE(course);
    m.setSelection(LibraryCoordinator::Selection::playlist(course->id)); // as the sidebar does
    EXPECT_EQ(m.tracks().first().danceStyle, DanceStyle::tango);
    EXPECT_EQ(m.playlists().size(), 1);

    ASSERT_TRUE(runUntil([&] {
        return notices.size() == 2 && !m.tracks().first().danceStyle && m.playlists().isEmpty();
    })) << notices.join(u'\n').toStdString();
    EXPECT_TRUE(notices.at(0).startsWith(QStringLiteral("Die Änderung „Tanzstil“ konnte nicht "
                                                        "gespeichert werden")))
        << notices.at(0).toStdString();
    EXPECT_TRUE(notices.at(1).contains(QStringLiteral("„Playlist anlegen“")));
    // The cause in German; the database's own words only in the debug log.
    EXPECT_TRUE(
        notices.at(1).contains(QStringLiteral("Die Mediathek hat die Änderung abgelehnt.")));
    EXPECT_FALSE(notices.at(1).contains(QStringLiteral("schreibgeschützt")));
    clock.runPending();
    EXPECT_TRUE(
        DebugLog::shared().text().contains(QStringLiteral("⚠️ Tanzstil fehlgeschlagen")));
    EXPECT_TRUE(DebugLog::shared().text().contains(QStringLiteral("schreibgeschützt")));
    EXPECT_FALSE(m.playlistTrackIDs().contains(course->id));
    // The list that was never stored is not left on screen as an empty section.
    EXPECT_EQ(m.selection(),
        LibraryCoordinator::Selection::of(LibraryCoordinator::Selection::Kind::allTracks));
}

// A full disk refuses a change: the notice names the change and says that the disk is full, in
// German; SQLite's own words go to the debug log only.
TEST_F(LibraryCoordinatorEditsTest, AnEditOnAFullDiskIsToldInGerman)
{
    LibraryCoordinator& m = model();
    QStringList notices;
    QObject::connect(
        &m, &LibraryCoordinator::editNotStored, [&](const QString& text) { notices << text; });
    // The file may not grow: the least it can have is what it has.
    repository->database().dbQueue().write(
        [](DatabaseConnection& db) { db.execute(QStringLiteral("PRAGMA max_page_count = 1")); });

    // A name larger than a page: its row needs room.
    ASSERT_TRUE(m.createPlaylist(QString(20'000, u'K')));
    ASSERT_TRUE(runUntil([&] { return !notices.isEmpty() && m.playlists().isEmpty(); }));
    EXPECT_EQ(notices.at(0),
        QStringLiteral("Die Änderung „Playlist anlegen“ konnte nicht gespeichert werden: Auf dem "
                       "Datenträger ist kein Platz mehr frei. Einzelheiten stehen im Debug-Log.\n"
                       "Velvora zeigt wieder, was gespeichert ist."));
    clock.runPending();
    EXPECT_TRUE(DebugLog::shared().text().contains(QStringLiteral("database or disk is full")));
}

TEST_F(LibraryCoordinatorCleanUpsTest, CleanUpsReturnAtOnceWhileAnotherConnectionHoldsTheLock)
{
    const std::vector<CleanUp> cleanUps = storeCleanUps();
    LibraryCoordinator& m = model();
    int refused = 0;
    QObject::connect(&m, &LibraryCoordinator::editNotStored, [&] { ++refused; });

    OtherConnection other(Database::defaultPath());
    other.holdWriteLock();
    QElapsedTimer held;
    held.start();
    std::vector<QFuture<void>> applied;
    for (const CleanUp& c : cleanUps) {
        SCOPED_TRACE(c.name);
        QElapsedTimer took;
        took.start();
        applied.push_back(c.apply());
        EXPECT_LT(took.elapsed(), 10) << c.name;
        QCoreApplication::processEvents();
    }
    ASSERT_LT(held.elapsed(), 1000) << "the clean-ups took longer than the lock is held";
    // The duplicates' removal is shown at once, as every edit is; the Apple Music clean-ups
    // show nothing as done before it is stored.
    for (const CleanUp& c : cleanUps) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(firstIndex(m, c.goes.id) < 0, c.showsAtOnce);
        EXPECT_EQ(m.playlistTrackIDs().value(c.playlist),
            QList<QUuid>{c.showsAtOnce ? c.takes.id : c.goes.id});
    }

    runFor(otherHoldsTheLock - std::chrono::milliseconds(held.elapsed()));
    other.releaseWriteLock();
    for (const QFuture<void>& future : applied)
        waitFor(future);
    EXPECT_EQ(refused, 0);

    OtherConnection fresh(Database::defaultPath());
    for (const CleanUp& c : cleanUps) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fresh
                      .value(QStringLiteral("SELECT group_concat(track_id) FROM playlist_tracks "
                                            "WHERE playlist_id = '%1'")
                                 .arg(uuidText(c.playlist)))
                      .toString(),
            uuidText(c.takes.id));
        EXPECT_EQ(fresh
                      .value(QStringLiteral("SELECT count(*) FROM tracks WHERE id = '%1'")
                                 .arg(uuidText(c.goes.id)))
                      .toInt(),
            c.deletes ? 0 : 1);
        EXPECT_EQ(firstIndex(m, c.goes.id) < 0, c.deletes);
        EXPECT_EQ(m.playlistTrackIDs().value(c.playlist), QList<QUuid>{c.takes.id});
    }
}

TEST_F(LibraryCoordinatorCleanUpsTest, ACleanUpTheDatabaseRefusesIsToldAndChangesNothing)
{
    const std::vector<CleanUp> cleanUps = storeCleanUps();
    LibraryCoordinator& m = model();
    QStringList notices;
    QObject::connect(
        &m, &LibraryCoordinator::editNotStored, [&](const QString& text) { notices << text; });
    exec(QStringLiteral("CREATE TRIGGER refuse_places BEFORE UPDATE ON playlist_tracks "
                        "BEGIN SELECT RAISE(ABORT, 'schreibgeschützt'); END"));
    exec(QStringLiteral("CREATE TRIGGER refuse_deletes BEFORE DELETE ON tracks "
                        "BEGIN SELECT RAISE(ABORT, 'schreibgeschützt'); END"));

    for (const CleanUp& c : cleanUps) {
        SCOPED_TRACE(c.name);
        notices.clear();
        waitFor(c.apply());
        ASSERT_TRUE(runUntil(
            [&] { return m.playlistTrackIDs().value(c.playlist) == QList<QUuid>{c.goes.id}; }));
        ASSERT_FALSE(notices.isEmpty());
        EXPECT_TRUE(notices.first().startsWith(
            QStringLiteral("Die Änderung „%1“ konnte nicht gespeichert werden").arg(c.action)))
            << notices.first().toStdString();
        EXPECT_GE(firstIndex(m, c.goes.id), 0);
        EXPECT_EQ(playlistRows(c.playlist), QList<QUuid>{c.goes.id});
        EXPECT_TRUE(repository->track(c.goes.id));
    }
}

} // namespace

// While another connection holds the lock, each change the user made is named once, in their
// words, however many writes it takes (a removal of a copy with a playlist place, an add of a
// track whose store comes first); what the model writes on its own (a year the system library's
// read merges into a stored row) is not named, and all of it is written in order once the lock
// is free.
TEST_F(LibraryCoordinatorCleanUpsTest, EachWaitingChangeIsNamedOnceAndTheModelsOwnWritesNotAtAll)
{
    const Track undated = stored(QStringLiteral("Foxtrott"), QStringLiteral("f"));
    const std::vector<CleanUp> cleanUps = storeCleanUps();
    LibraryCoordinator& m = model();
    // Prepared at once, as the service copies a file, without a write.
    service.laterPreparer = [](const Track& track) { return QtFuture::makeReadyFuture(track); };
    const std::optional<Playlist> course = m.createPlaylist(QStringLiteral("Kurs"));
    ASSERT_TRUE(course);
    drainQueue();

    OtherConnection other(Database::defaultPath());
    other.holdWriteLock();
    QElapsedTimer held;
    held.start();
    const QFuture<void> removed = cleanUps.front().apply(); // the duplicate
    ASSERT_TRUE(runUntil([&] { return !database->dbQueue().waitingWrites().isEmpty(); }));
    const QFuture<void> added
        = m.addTracksToPlaylist({m.tracks().at(firstIndex(m, undated.id))}, course->id);
    Track listed = memoryTrack(undated.title);
    listed.sourcePath = undated.sourcePath;
    listed.year = 1999;
    m.mergeLibraryTracks({listed});
    ASSERT_TRUE(runUntil([&] { return m.tracks().at(firstIndex(m, undated.id)).year == 1999; }));
    runFor(50ms);
    ASSERT_LT(held.elapsed(), 1000) << "the edits took longer than the lock is held";
    EXPECT_EQ(database->dbQueue().waitingWrites().join(u'|').toStdString(),
        "Duplikate entfernen|Zu Playlist hinzufügen");

    runFor(otherHoldsTheLock - std::chrono::milliseconds(held.elapsed()));
    other.releaseWriteLock();
    waitFor(removed);
    waitFor(added);
    drainQueue();
    EXPECT_TRUE(database->dbQueue().waitingWrites().isEmpty());
    EXPECT_EQ(playlistRows(course->id), QList<QUuid>{undated.id});
    EXPECT_EQ(repository->track(undated.id)->year, 1999);
}
