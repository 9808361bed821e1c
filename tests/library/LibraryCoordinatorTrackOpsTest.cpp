#include "library/LibraryCoordinatorFixture.h"
#include "library/LibraryManager.h"
#include "support/FakeTools.h"

#include <QFile>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <atomic>

using namespace velvora;
using namespace velvora::test;

namespace {

class LibraryCoordinatorTrackOpsTest : public LibraryCoordinatorFixture {
protected:
    std::int64_t storedPlayCount(const QUuid& id) { return repository->track(id)->playCount; }

    // What the database's queue was handed has been done, and its answers have reached the model.
    void settle()
    {
        read([](DatabaseConnection&) {});
        (void)runUntil([] { return false; }, std::chrono::milliseconds(30));
    }
};

TEST_F(LibraryCoordinatorTrackOpsTest, AppleMusicSongsAreStoredOnceByTheirID)
{
    LibraryCoordinator& m = model();
    const Track song
        = appleTrack(QStringLiteral("Song"), QStringLiteral("A"), QStringLiteral("77"));
    const std::optional<Track> first = m.addAppleMusicTrack(song);
    Track again = song;
    again.id = QUuid::createUuid(); // a new value for the same catalogue song
    const std::optional<Track> second = m.addAppleMusicTrack(again);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->fileHash, QStringLiteral("am:77"));
    EXPECT_EQ(second->id, first->id);
    EXPECT_EQ(m.tracks().size(), 1);
    EXPECT_FALSE(m.addAppleMusicTrack(memoryTrack(QStringLiteral("No id"))));
    EXPECT_EQ(m.tracks().size(), 1);
}

// A song of the system library whose content the library stores under another row (a copy added
// before the song was first played) stays listed as the teacher knows it when it is played: the
// copy's row never takes its place.
TEST_F(LibraryCoordinatorTrackOpsTest, MaterializingReplacesTheElementAndKeepsTheChosenSong)
{
    const Track fresh = memoryTrack(QStringLiteral("Fresh"));
    Track original = memoryTrack(QStringLiteral("Sonne Nacht 050"), QStringLiteral("Ana"));
    original.comment = QStringLiteral("Langsamer Walzer");
    // What the fake store gives the original's file as its hash.
    const QString content = QStringLiteral("hash:") + original.sourcePath.text();
    (void)stored(QStringLiteral("kopie050"), content);
    LibraryCoordinator& m = model();
    m.mergeLibraryTracks({fresh, original});

    waitFor(m.materializeTrack(fresh));
    const qsizetype at = 1;
    EXPECT_EQ(m.tracks().at(at).id, fresh.id);
    EXPECT_EQ(m.tracks().at(at).fileHash, QStringLiteral("hash:") + fresh.sourcePath.text());
    EXPECT_TRUE(repository->track(fresh.id).has_value());

    // The store answers with the copy's row, which is listed already.
    waitFor(m.materializeTrack(original));
    EXPECT_EQ(titles(m.tracks()),
        (QStringList{QStringLiteral("kopie050"), QStringLiteral("Fresh"),
            QStringLiteral("Sonne Nacht 050")}));
    const Track& played = m.tracks().at(2);
    EXPECT_EQ(played.id, original.id);
    EXPECT_EQ(played.artist, original.artist);
    EXPECT_EQ(played.comment, original.comment);
    EXPECT_EQ(played.fileHash, content);

    // A failed store changes nothing.
    service.materializer = [](const Track&) { return std::nullopt; };
    waitFor(m.materializeTrack(memoryTrack(QStringLiteral("Unstored"))));
    EXPECT_EQ(m.tracks().size(), 3);
}

TEST_F(LibraryCoordinatorTrackOpsTest, PlayCountsInMemoryAndInTheDatabase)
{
    const Track storedTrack = stored(QStringLiteral("Stored"), QStringLiteral("h1"));
    LibraryCoordinator& m = model();
    const Track inMemory = memoryTrack(QStringLiteral("Memory"));
    m.mergeLibraryTracks({inMemory});

    m.markPlayed(storedTrack.id);
    m.markPlayed(storedTrack.id);
    m.markPlayed(inMemory.id);
    EXPECT_EQ(m.tracks().at(0).playCount, 2);
    EXPECT_EQ(m.tracks().at(1).playCount, 1);
    EXPECT_TRUE(m.tracks().at(1).lastPlayedAt.has_value());
    EXPECT_EQ(storedPlayCount(storedTrack.id), 2);

    m.resetPlayCount(storedTrack.id);
    EXPECT_EQ(m.tracks().at(0).playCount, 0);
    EXPECT_FALSE(m.tracks().at(0).lastPlayedAt.has_value());
    EXPECT_EQ(storedPlayCount(storedTrack.id), 0);
    EXPECT_FALSE(repository->track(storedTrack.id)->lastPlayedAt.has_value());
}

TEST_F(LibraryCoordinatorTrackOpsTest, DeletingRemovesTheTrackEverywhere)
{
    const Track a = stored(QStringLiteral("A"), QStringLiteral("h1"));
    const Track b = stored(QStringLiteral("B"), QStringLiteral("h2"));
    giveStems(a.id);
    const QUuid playlist = storedPlaylist(QStringLiteral("P"), {a.id, b.id});
    LibraryCoordinator& m = model();
    Track asApple = a;
    asApple.appleMusicID = QStringLiteral("5");
    m.setAppleMusicTracks({asApple});

    m.deleteTrack(a.id);
    EXPECT_EQ(titles(m.tracks()), QStringList{QStringLiteral("B")});
    EXPECT_TRUE(m.appleMusicTracks().isEmpty());
    EXPECT_EQ(m.playlistTrackIDs().value(playlist), QList<QUuid>{b.id});
    EXPECT_EQ(playlistRows(playlist), QList<QUuid>{b.id});
    EXPECT_FALSE(m.stemTrackIDs().contains(a.id));
    EXPECT_FALSE(repository->track(a.id).has_value());
}

TEST_F(LibraryCoordinatorTrackOpsTest, ImportingAddsEachContentOnce)
{
    LibraryCoordinator& m = model();
    // Listed with its content hash but not stored: a copy of it is refused before it is stored.
    Track listed = memoryTrack(QStringLiteral("c listed"));
    listed.fileHash = QStringLiteral("content:c");
    m.mergeLibraryTracks({listed});
    service.fileReader = [](const QString& path) -> std::optional<Track> {
        if (path.endsWith(QStringLiteral("broken.mp3")))
            return std::nullopt;
        Track track = makeTrack(QFileInfo(path).completeBaseName(), QString());
        track.sourcePath = Location::fromLocalFile(path);
        // Two files with the same content hash alike.
        track.fileHash = QStringLiteral("content:") + QFileInfo(path).completeBaseName().left(1);
        return track;
    };
    QSignalSpy failures(&m, &LibraryCoordinator::importFailed);
    waitFor(m.importFile(QStringLiteral("/in/a1.mp3")));
    waitFor(m.importFile(QStringLiteral("/in/a2.mp3"))); // same content as a1
    waitFor(m.importFile(QStringLiteral("/in/broken.mp3")));
    waitFor(m.importFile(QStringLiteral("/in/b.mp3")));
    waitFor(m.importFile(QStringLiteral("/in/c.mp3"))); // same content as the listed track
    EXPECT_EQ(titles(m.tracks()),
        (QStringList{QStringLiteral("c listed"), QStringLiteral("a1"), QStringLiteral("b")}));
    EXPECT_EQ(repository->allTracks().size(), 2);

    // Neither the failure nor the file that added nothing passes unsaid.
    ASSERT_EQ(failures.size(), 1);
    EXPECT_EQ(failures[0][0].toString(), QStringLiteral("/in/broken.mp3"));
    EXPECT_EQ(failures[0][1].toString(), QStringLiteral("Datei nicht lesbar: fake failure"));
    clock.runPending();
    const QStringList log = debugLogMessages();
    EXPECT_TRUE(log.contains(
        QStringLiteral("❌ Import fehlgeschlagen: „broken.mp3“ – Datei nicht lesbar: fake failure")))
        << log.join(u'\n').toStdString();
    EXPECT_TRUE(log.contains(
        QStringLiteral("ℹ️ Import: „a2.mp3“ ist schon in der Mediathek („a1“)")));
}

// A full disk refuses an added file's store: the window is told so in German, and SQLite's own
// words go to the debug log only.
TEST_F(LibraryCoordinatorTrackOpsTest, AnImportOnAFullDiskIsToldInGerman)
{
    LibraryCoordinator& m = model();
    // The file is prepared as the service prepares it; the row is written in the model's order.
    service.laterPreparer = [](const Track& track) { return LibraryManager::prepareStore(track); };
    const QString path = home.filePath(QStringLiteral("walzer.mp3"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("RIFF");
    }
    service.fileReader = [](const QString& path) -> std::optional<Track> {
        // A row larger than a page: its store needs room.
        Track track = makeTrack(QString(20'000, u'W'), QStringLiteral("content:w"));
        track.sourcePath = Location::fromLocalFile(path);
        return track;
    };
    // The file may not grow: the least it can have is what it has.
    repository->database().dbQueue().write(
        [](DatabaseConnection& db) { db.execute(QStringLiteral("PRAGMA max_page_count = 1")); });

    QSignalSpy failures(&m, &LibraryCoordinator::importFailed);
    waitFor(m.importFile(path));
    ASSERT_EQ(failures.size(), 1);
    EXPECT_EQ(failures[0][1].toString(),
        QStringLiteral("nicht gespeichert: Auf dem Datenträger ist kein Platz mehr frei."));
    EXPECT_TRUE(runUntil([] {
        return DebugLog::shared().text().contains(QStringLiteral("database or disk is full"));
    })) << DebugLog::shared().text().toStdString();
    EXPECT_TRUE(repository->allTracks().isEmpty());
}

// Songs of the system library carry no hash until they are first used; whether an added file is
// a copy of one is asked once per import action, of the listed songs with a local file and no
// hash only, and the hashes the check computed are kept.
TEST_F(LibraryCoordinatorTrackOpsTest, CopiesOfSongsWithoutAHashAreFoundByOneCheckPerAction)
{
    (void)stored(QStringLiteral("Gespeichert"), QStringLiteral("content:s"));
    LibraryCoordinator& m = model();
    const Track unhashed = memoryTrack(QStringLiteral("Ungehasht"));
    Track cloud = memoryTrack(QStringLiteral("Wolke"));
    cloud.isCloud = true;
    m.mergeLibraryTracks({unhashed, cloud});
    service.fileReader = [](const QString& path) -> std::optional<Track> {
        Track track = makeTrack(QFileInfo(path).completeBaseName(), QString());
        track.sourcePath = Location::fromLocalFile(path);
        return track;
    };
    QList<LibraryBackend::UnhashedFile> offered;
    service.contentHasher
        = [&](const QStringList& added, const QList<LibraryBackend::UnhashedFile>& listed) {
              offered = listed;
              LibraryBackend::ContentHashes hashes;
              hashes.listed.insert(unhashed.id, QStringLiteral("content:u"));
              for (const QString& path : added) {
                  if (path.contains(QStringLiteral("kopie")))
                      hashes.added.insert(path, QStringLiteral("content:u"));
              }
              return hashes;
          };
    QSignalSpy notes(&m, &LibraryCoordinator::importsAlreadyInLibrary);

    waitFor(m.importFiles({QStringLiteral("/in/kopie.mp3"), QStringLiteral("/in/neu.mp3")}));
    EXPECT_EQ(service.contentChecks, 1);
    ASSERT_EQ(offered.size(), 1);
    EXPECT_EQ(offered[0].id, unhashed.id);
    EXPECT_EQ(offered[0].path, unhashed.sourcePath.localPath());
    EXPECT_EQ(titles(m.tracks()),
        (QStringList{QStringLiteral("Gespeichert"), QStringLiteral("Ungehasht"),
            QStringLiteral("Wolke"), QStringLiteral("neu")}));
    EXPECT_EQ(m.tracks().at(1).fileHash, QStringLiteral("content:u"));
    ASSERT_EQ(notes.size(), 1);
    EXPECT_EQ(notes[0][0].value<QList<LibraryCoordinator::KnownImport>>(),
        (QList<LibraryCoordinator::KnownImport>{
            {QStringLiteral("/in/kopie.mp3"), QStringLiteral("Ungehasht")}}));

    // Every local song has its hash now: the next action asks nothing.
    waitFor(m.importFiles({QStringLiteral("/in/anders.mp3")}));
    EXPECT_EQ(service.contentChecks, 1);
    EXPECT_EQ(m.tracks().size(), 5);
}

// A read of the system library links a listed copy of a stored song to its row from where the
// check for copies found it; a song deleted while the check ran moves the copy, which is found
// anew and linked all the same.
TEST_F(LibraryCoordinatorTrackOpsTest, AListedCopyIsLinkedAlsoWhenTheListChangedMeanwhile)
{
    const Track row = stored(QStringLiteral("Gespeichert"), QStringLiteral("content:s"));
    exec(QStringLiteral("UPDATE tracks SET play_count = 4 WHERE id = ?"), {uuidText(row.id)});
    LibraryCoordinator& m = model();
    const Track before = memoryTrack(QStringLiteral("Davor"));
    const Track copy = memoryTrack(QStringLiteral("Kopie"));
    service.libraryTracks = {before, copy};
    std::atomic<bool> asked = false;
    QSemaphore answer;
    service.contentHasher = [&](const QStringList&, const QList<LibraryBackend::UnhashedFile>&) {
        asked = true;
        answer.acquire();
        LibraryBackend::ContentHashes hashes;
        hashes.listed.insert(copy.id, QStringLiteral("content:s"));
        return hashes;
    };
    const auto released = qScopeGuard([&] { answer.release(); });

    const QFuture<void> loaded = m.load();
    ASSERT_TRUE(runUntil([&] { return asked.load(); }));
    m.deleteTrack(before.id);
    answer.release();
    waitFor(loaded);

    ASSERT_EQ(
        titles(m.tracks()), (QStringList{QStringLiteral("Gespeichert"), QStringLiteral("Kopie")}));
    EXPECT_EQ(m.tracks().at(1).playCount, 4);
    m.markPlayed(copy.id);
    settle();
    EXPECT_EQ(storedPlayCount(row.id), 5);
    EXPECT_EQ(m.tracks().at(0).playCount, 5);
}

TEST_F(LibraryCoordinatorTrackOpsTest, CommentsAndTagsAreCleaned)
{
    const Track t = stored(QStringLiteral("T"), QStringLiteral("h1"));
    LibraryCoordinator& m = model();

    m.setComment(t.id, QStringLiteral("  Gut für Kurs B \n"));
    EXPECT_EQ(m.tracks().first().comment, QStringLiteral("Gut für Kurs B"));
    m.setComment(t.id, QStringLiteral(" \t "));
    EXPECT_EQ(m.tracks().first().comment, std::nullopt);
    EXPECT_EQ(repository->track(t.id)->comment, std::nullopt);

    // Every Unicode space separator counts as a blank, in memory as in the database.
    m.setTags(t.id,
        {QStringLiteral(" Latin\t"), QStringLiteral("  "), QStringLiteral("Warm\nup"),
            QStringLiteral("\u00A0Kurs\u2009"), QStringLiteral("\u3000\u202F")});
    const QStringList expected{
        QStringLiteral("Latin"), QStringLiteral("Warm\nup"), QStringLiteral("Kurs")};
    EXPECT_EQ(m.tracks().first().tags, expected);
    EXPECT_EQ(repository->track(t.id)->tags, expected);
}

TEST_F(LibraryCoordinatorTrackOpsTest, DanceStyleSetsTheFoldedBPMOnlyWithARawBPM)
{
    Track withRaw = makeTrack(QStringLiteral("Raw"), QStringLiteral("h1"), 200);
    withRaw.rawBPM = 60; // tango folds it to 120
    withRaw.bpm = 60;
    withRaw.danceStyle = DanceStyle::tango;
    repository->save(withRaw);
    Track noRaw = makeTrack(QStringLiteral("NoRaw"), QStringLiteral("h2"), 100);
    noRaw.bpm = 99;
    repository->save(noRaw);
    LibraryCoordinator& m = model();

    m.setDanceStyle(noRaw.id, DanceStyle::tango);
    EXPECT_EQ(m.tracks().at(1).danceStyle, DanceStyle::tango);
    EXPECT_EQ(m.tracks().at(1).bpm, 99.0);

    m.setDanceStyle(withRaw.id, std::nullopt);
    EXPECT_EQ(m.tracks().at(0).danceStyle, std::nullopt);
    EXPECT_EQ(m.tracks().at(0).bpm, 60.0);
    m.setDanceStyle(withRaw.id, DanceStyle::tango);
    EXPECT_EQ(m.tracks().at(0).bpm, 120.0);
    EXPECT_EQ(repository->track(withRaw.id)->bpm, m.tracks().at(0).bpm);
}

TEST_F(LibraryCoordinatorTrackOpsTest, RefreshReadsTheStoredTrack)
{
    const Track t = stored(QStringLiteral("Before"), QStringLiteral("h1"));
    LibraryCoordinator& m = model();
    exec(QStringLiteral("UPDATE tracks SET title = 'After' WHERE id = ?"), {uuidText(t.id)});
    giveStems(t.id);
    m.refreshTrack(t.id);
    settle();
    EXPECT_EQ(m.tracks().first().title, QStringLiteral("After"));
    EXPECT_TRUE(m.stemTrackIDs().contains(t.id));
}

// Playback asks the library where a track's stems are on every press, so what it keeps must be
// what the database holds: from the start, after a separation (which ends in refreshTrack) and
// after a deletion.
TEST_F(LibraryCoordinatorTrackOpsTest, TheStoredStemsFollowTheDatabase)
{
    const Track early = stored(QStringLiteral("Early"), QStringLiteral("h1"));
    const Track late = stored(QStringLiteral("Late"), QStringLiteral("h2"));
    giveStems(early.id);
    LibraryCoordinator& m = model();
    const std::optional<Stems> found = m.stemsOfTrack(early.id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->drumsURL.localPath(), QStringLiteral("/d"));
    EXPECT_EQ(found->otherURL.localPath(), QStringLiteral("/o"));
    EXPECT_FALSE(m.stemsOfTrack(late.id));

    Stems separated;
    separated.trackId = late.id;
    separated.modelVersion = QStringLiteral("htdemucs");
    for (const QString& folder : {QStringLiteral("/first"), QStringLiteral("/second")}) {
        separated.drumsURL = Location::fromLocalFile(folder + QStringLiteral("/drums.mp3"));
        separated.bassURL = Location::fromLocalFile(folder + QStringLiteral("/bass.mp3"));
        separated.vocalsURL = Location::fromLocalFile(folder + QStringLiteral("/vocals.mp3"));
        separated.otherURL = Location::fromLocalFile(folder + QStringLiteral("/other.mp3"));
        repository->saveStems(separated);
        m.refreshTrack(late.id);
        settle();
        EXPECT_EQ(m.stemsOfTrack(late.id), separated) << folder.toStdString();
    }

    m.deleteTrack(early.id);
    EXPECT_FALSE(m.stemsOfTrack(early.id));
    EXPECT_EQ(m.stemsOfTrack(late.id), separated);
}

} // namespace

TEST_F(LibraryCoordinatorTrackOpsTest, ADecodedLengthReplacesTheStoredEstimateOnce)
{
    const Track local = stored(QStringLiteral("Local"), QStringLiteral("h1")); // 200 s stored
    Track song = appleTrack(QStringLiteral("Song"), QStringLiteral("A"), QStringLiteral("77"));
    song.fileHash = QStringLiteral("am:77");
    song = repository->save(song);

    LibraryCoordinator& m = model();
    const auto inMemory = [&m](const QUuid& id) {
        return std::find_if(m.tracks().cbegin(), m.tracks().cend(), [&id](const Track& t) {
            return t.id == id;
        })->duration;
    };
    int changes = 0;
    QObject::connect(&m, &LibraryCoordinator::tracksChanged, [&] { ++changes; });

    m.correctDuration(local.id, 6.03);
    settle();
    EXPECT_DOUBLE_EQ(repository->track(local.id)->duration, 6.03);
    EXPECT_DOUBLE_EQ(inMemory(local.id), 6.03);
    EXPECT_EQ(changes, 1);
    // The same length again, an unknown track, a track that is not a local file or a length that
    // is none change nothing.
    m.correctDuration(local.id, 6.0302);
    m.correctDuration(QUuid::createUuid(), 5.0);
    m.correctDuration(song.id, 5.0);
    m.correctDuration(local.id, -1.0);
    m.correctDuration(local.id, std::nan(""));
    settle();
    EXPECT_EQ(changes, 1);
    EXPECT_DOUBLE_EQ(repository->track(local.id)->duration, 6.03);
    EXPECT_DOUBLE_EQ(repository->track(song.id)->duration, 200.0);
    // Five milliseconds are more than two counts of one file's frames differ by.
    m.correctDuration(local.id, 6.035);
    settle();
    EXPECT_EQ(changes, 2);
    EXPECT_DOUBLE_EQ(repository->track(local.id)->duration, 6.035);

    // A file that decodes to nothing has no length, the first time a decode finds it out.
    m.correctDuration(local.id, 0.0);
    settle();
    EXPECT_EQ(changes, 3);
    EXPECT_DOUBLE_EQ(repository->track(local.id)->duration, 0.0);
    EXPECT_DOUBLE_EQ(inMemory(local.id), 0.0);
}

// The importer plays the first file of an action as it is, from where it was chosen, while the
// import copies it: a length learnt from that file goes to the track it becomes, whether the
// decode ends before the import or after it.
TEST_F(LibraryCoordinatorTrackOpsTest, ALengthDecodedFromAnImportedFileReachesItsTrack)
{
    LibraryCoordinator& m = model();
    service.fileReader = [](const QString& path) -> std::optional<Track> {
        Track track = makeTrack(QFileInfo(path).completeBaseName(), QString());
        track.sourcePath = Location::fromLocalFile(path);
        track.duration = 86400; // what a lying header says
        return track;
    };
    const auto storedLength = [this, &m](const QString& title) {
        const auto found = std::find_if(m.tracks().cbegin(), m.tracks().cend(),
            [&title](const Track& t) { return t.title == title; });
        EXPECT_NE(found, m.tracks().cend());
        EXPECT_DOUBLE_EQ(repository->track(found->id)->duration, found->duration);
        return found->duration;
    };

    const QFuture<void> early = m.importFile(QStringLiteral("/in/early.m4b"));
    m.correctDurationOfImportedFile(QStringLiteral("/in/early.m4b"), 0.0);
    waitFor(early);
    settle();
    EXPECT_DOUBLE_EQ(storedLength(QStringLiteral("early")), 0.0);

    waitFor(m.importFile(QStringLiteral("/in/late.m4b")));
    EXPECT_DOUBLE_EQ(storedLength(QStringLiteral("late")), 86400.0);
    m.correctDurationOfImportedFile(QStringLiteral("/in/late.m4b"), 12.5);
    settle();
    EXPECT_DOUBLE_EQ(storedLength(QStringLiteral("late")), 12.5);

    // A file this run did not import is none of the library's business.
    m.correctDurationOfImportedFile(QStringLiteral("/in/other.m4b"), 1.0);
    EXPECT_EQ(m.tracks().size(), 2);
}

// Files whose content the library holds add nothing; the user hears of them once per import
// action, by name and with the title the library lists them under, in the order chosen.
TEST_F(LibraryCoordinatorTrackOpsTest, AnImportActionNamesTheFilesTheLibraryHeldAlreadyOnce)
{
    LibraryCoordinator& m = model();
    Track listed = memoryTrack(QStringLiteral("Gelistet"));
    listed.fileHash = QStringLiteral("content:g");
    m.mergeLibraryTracks({listed});
    service.fileReader = [](const QString& path) -> std::optional<Track> {
        if (path.endsWith(QStringLiteral("kaputt.mp3")))
            return std::nullopt;
        Track track = makeTrack(QFileInfo(path).completeBaseName(), QString());
        track.sourcePath = Location::fromLocalFile(path);
        track.fileHash = QStringLiteral("content:") + QFileInfo(path).completeBaseName().left(1);
        return track;
    };
    QSignalSpy notes(&m, &LibraryCoordinator::importsAlreadyInLibrary);
    using Known = LibraryCoordinator::KnownImport;

    waitFor(m.importFiles({QStringLiteral("/in/kopie_a.mp3"), QStringLiteral("/in/kopie_b.mp3"),
        QStringLiteral("/in/gleich.mp3"), QStringLiteral("/in/Öl.mp3"),
        QStringLiteral("/in/kaputt.mp3")}));
    EXPECT_EQ(titles(m.tracks()),
        (QStringList{QStringLiteral("Gelistet"), QStringLiteral("kopie_a"), QStringLiteral("Öl")}));
    ASSERT_EQ(notes.size(), 1);
    EXPECT_EQ(notes[0][0].value<QList<Known>>(),
        (QList<Known>{{QStringLiteral("/in/kopie_b.mp3"), QStringLiteral("kopie_a")},
            {QStringLiteral("/in/gleich.mp3"), QStringLiteral("Gelistet")}}));

    // Nothing held already, or nothing at all: no note.
    waitFor(m.importFiles({QStringLiteral("/in/neu.mp3"), QStringLiteral("/in/kaputt.mp3")}));
    waitFor(m.importFiles({}));
    EXPECT_EQ(notes.size(), 1);
    EXPECT_EQ(m.tracks().size(), 4);
}
