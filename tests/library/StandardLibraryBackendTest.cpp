#include "library/StandardLibraryBackend.h"

#include "core/Database.h"
#include "core/LibraryFolders.h"
#include "core/TrackRepository.h"
#include "library/LibraryCoordinator.h"
#include "library/LibraryManager.h"
#include "library/MusicApp.h"
#include "platform/system/UnavailableScriptRunner.h"
#include "support/AudioFixtures.h"
#include "support/EventLoop.h"
#include "support/OtherConnection.h"
#include "support/TempDir.h"
#include "support/VirtualClock.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>
#include <memory>

using namespace velvora;

namespace {

// The library model over the program's own backend, reading a system-library export that the
// test writes next to the songs' files.
class LibraryOverItsBackend : public ::testing::Test {
protected:
    LibraryOverItsBackend()
        : manager_(iTunesLibraryAdapter(
                       {{folder("Library.xml")}, folder("stats.txt"), [](const QString&) {}}),
            repository_)
        , backend_(manager_, musicApp_)
    {
    }

    QString folder(const QString& name) const { return files_.filePath(name); }

    // A short tone; songs of equal length have files of equal size.
    QString song(const QString& name, double hertz) const
    {
        const QString path = folder(name);
        EXPECT_TRUE(test::writeWav(path, test::sineStereo(hertz, 0.25, 44100), 44100));
        return path;
    }

    static QByteArray contents(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QString copyOf(const QString& path, const QString& name) const
    {
        const QString copy = folder(name);
        EXPECT_TRUE(QFile::copy(path, copy));
        return copy;
    }

    struct ExportSong {
        int id;
        QString title;
        QString artist;
        QString comment;
        QString path;
    };

    void writeExport(const QList<ExportSong>& songs) const
    {
        QByteArray xml = R"(<?xml version="1.0"?><plist><dict><key>Tracks</key><dict>)";
        for (const ExportSong& s : songs) {
            xml += QStringLiteral("<key>%1</key><dict><key>Persistent ID</key><string>%1</string>"
                                  "<key>Name</key><string>%2</string>"
                                  "<key>Artist</key><string>%3</string>"
                                  "<key>Comments</key><string>%4</string>"
                                  "<key>Location</key><string>%5</string></dict>")
                       .arg(s.id)
                       .arg(s.title, s.artist, s.comment,
                           QString::fromUtf8(QUrl::fromLocalFile(s.path).toEncoded()))
                       .toUtf8();
        }
        xml += "</dict></dict></plist>";
        QFile out(folder("Library.xml"));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(xml);
    }

    void waitFor(const QFuture<void>& future)
    {
        ASSERT_TRUE(test::runUntil(clock_, [&] { return future.isFinished(); }));
    }

    const Track* listed(const QString& title) const { return listed(library_, title); }

    static const Track* listed(const LibraryCoordinator& model, const QString& title)
    {
        for (const Track& track : model.tracks()) {
            if (track.title == title)
                return &track;
        }
        return nullptr;
    }

    // A new model on the same database, as after a restart, with the export read again.
    std::unique_ptr<LibraryCoordinator> restartedModel()
    {
        auto model = std::make_unique<LibraryCoordinator>(backend_, repository_, clock_);
        model->setStatsFilePath(folder("stats2.txt"));
        waitFor(model->load());
        return model;
    }

    QStringList searched(const QString& text)
    {
        library_.setSearchText(text);
        QStringList found;
        for (const Track& track : library_.filteredTracks())
            found.append(track.title + u'|' + track.artist.value_or(QString()) + u'|'
                + track.comment.value_or(QString()));
        return found;
    }

    // The media folder's files, by name.
    static QStringList mediaFiles()
    {
        return QDir(LibraryFolders::media()).entryList(QDir::Files, QDir::Name);
    }

    QStringList notices_;

    test::ScopedDataHome home_;
    QTemporaryDir files_;
    // Waits on a database another connection holds for a short while only, as the cases that
    // hold it need; the others never meet a held database.
    Database database_{DatabaseQueue::open(Database::defaultPath(), test::shortBusyTimeout)};
    TrackRepository repository_{database_};
    LibraryManager manager_;
    UnavailableScriptRunner scripts_;
    MusicApp musicApp_{scripts_};
    StandardLibraryBackend backend_;
    test::VirtualClock clock_;
    LibraryCoordinator library_{backend_, repository_, clock_};
    const QMetaObject::Connection noticed_ = QObject::connect(&library_,
        &LibraryCoordinator::editNotStored, [this](const QString& text) { notices_.append(text); });
};

// A song of the system library that was never played has no content hash yet; a byte copy of its
// file added under another name is still recognised, refused and named by the song's title, and
// playing the song afterwards keeps it in the table with what the export says of it. A file of
// the same size with other bytes is no copy.
TEST_F(LibraryOverItsBackend, ACopyOfAnUnplayedLibrarySongIsRefusedAndNeverReplacesIt)
{
    const QString original = song("Sonne Nacht 050.wav", 440);
    const QString neighbour = song("Sonne Nacht 051.wav", 660);
    writeExport({{50, "Sonne Nacht 050", "Ana", "Langsamer Walzer", original},
        {51, "Sonne Nacht 051", "Ben", "Tango", neighbour}});
    waitFor(library_.load());
    ASSERT_EQ(library_.tracks().size(), 2);

    const QString copy = copyOf(original, "kopie050.wav");
    const QString sameSize = song("gleich gross.wav", 550);
    ASSERT_EQ(contents(sameSize).size(), contents(original).size());
    QSignalSpy notes(&library_, &LibraryCoordinator::importsAlreadyInLibrary);
    waitFor(library_.importFiles({copy, sameSize}));

    using Known = LibraryCoordinator::KnownImport;
    ASSERT_EQ(notes.size(), 1);
    EXPECT_EQ(notes[0][0].value<QList<Known>>(), (QList<Known>{{copy, "Sonne Nacht 050"}}));
    EXPECT_EQ(listed("kopie050"), nullptr);
    ASSERT_NE(listed("gleich gross"), nullptr);
    // The refused copy left nothing behind: no row, no file in Media.
    ASSERT_EQ(repository_.allTracks().size(), 1);
    EXPECT_EQ(repository_.allTracks().first().title, "gleich gross");
    EXPECT_EQ(QDir(LibraryFolders::media()).entryList(QDir::Files).size(), 1);

    // Played from the table: stored under its own id, still listed.
    const Track played = *listed("Sonne Nacht 050");
    waitFor(library_.materializeTrack(played));
    const Track* after = listed("Sonne Nacht 050");
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->id, played.id);
    EXPECT_TRUE(repository_.track(played.id).has_value());
    EXPECT_EQ(searched("sonne nacht 050"), QStringList{"Sonne Nacht 050|Ana|Langsamer Walzer"});
    EXPECT_EQ(library_.tracks().size(), 3);
}

// A copy of a listed song dropped again after the library learnt the song's content (from the
// first drop, or because a stored file has its size): the note names the song each time, and
// what is stored agrees with it, also after a restart: no row, one listing, a play counts once.
TEST_F(LibraryOverItsBackend, ACopyDroppedAgainStoresNothingAndAgreesAfterARestart)
{
    const QString original = song("Sonne Nacht 060.wav", 440);
    (void)song("gleich gross gespeichert.wav", 550);
    writeExport({{60, "Sonne Nacht 060", "Ana", "", original}});
    waitFor(library_.importFiles({folder("gleich gross gespeichert.wav")}));
    waitFor(library_.load());
    const qsizetype listedBefore = library_.tracks().size();
    const qsizetype rowsBefore = repository_.allTracks().size();

    using Known = LibraryCoordinator::KnownImport;
    QSignalSpy notes(&library_, &LibraryCoordinator::importsAlreadyInLibrary);
    for (const char* name : {"kopie060.wav", "kopie060 nochmal.wav"}) {
        SCOPED_TRACE(name);
        const QString copy = copyOf(original, name);
        notes.clear();
        waitFor(library_.importFiles({copy}));
        ASSERT_EQ(notes.size(), 1);
        EXPECT_EQ(notes[0][0].value<QList<Known>>(), (QList<Known>{{copy, "Sonne Nacht 060"}}));
        EXPECT_EQ(repository_.allTracks().size(), rowsBefore);
        EXPECT_EQ(library_.tracks().size(), listedBefore);
    }

    const std::unique_ptr<LibraryCoordinator> restarted = restartedModel();
    EXPECT_EQ(restarted->tracks().size(), listedBefore);
    const Track* listedSong = listed(*restarted, "Sonne Nacht 060");
    ASSERT_NE(listedSong, nullptr);
    restarted->markPlayed(listedSong->id);
    qsizetype played = 0;
    for (const Track& track : restarted->tracks())
        played += track.playCount;
    EXPECT_EQ(played, 1);
}

// A file is imported, and later the system library lists a byte copy of it under a title of its
// own. Played and edited from the table, the song keeps what was done to it in the row that
// stores its content, and shows it again after a restart, once it is played again.
TEST_F(LibraryOverItsBackend, PlaysAndEditsOfAListedCopyOfAStoredFileAreKeptInItsRow)
{
    const QString imported = song("Erste Liebe.wav", 440);
    waitFor(library_.importFiles({imported}));
    const QList<Track> rows = repository_.allTracks();
    ASSERT_EQ(rows.size(), 1);
    const QUuid row = rows.first().id;

    const QString copy = copyOf(imported, "Mediathek Erste Liebe.wav");
    writeExport({{7, "Erste Liebe (Mediathek)", "Ana", "", copy}});
    waitFor(library_.load());
    ASSERT_NE(listed("Erste Liebe (Mediathek)"), nullptr);
    const QUuid songID = listed("Erste Liebe (Mediathek)")->id;

    // Started from the table: stored on first use, then counted once it has played long enough.
    waitFor(library_.materializeTrack(*listed("Erste Liebe (Mediathek)")));
    library_.markPlayed(songID);
    library_.setComment(songID, QStringLiteral("Für die Anfänger"));
    library_.setTags(songID, {QStringLiteral("Kurs")});
    library_.setDanceStyle(songID, DanceStyle::rumba);

    const Track* song = listed("Erste Liebe (Mediathek)");
    ASSERT_NE(song, nullptr);
    EXPECT_EQ(song->id, songID);
    EXPECT_EQ(song->playCount, 1);
    const std::optional<Track> stored = repository_.track(row);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->playCount, 1);
    EXPECT_TRUE(stored->lastPlayedAt.has_value());
    EXPECT_EQ(stored->comment, QStringLiteral("Für die Anfänger"));
    EXPECT_EQ(stored->tags, QStringList{QStringLiteral("Kurs")});
    EXPECT_EQ(stored->danceStyle, DanceStyle::rumba);
    EXPECT_EQ(repository_.allTracks().size(), 1);
    // The imported file's own listing shows the same row.
    const Track* file = listed("Erste Liebe");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->playCount, 1);
    EXPECT_EQ(file->tags, QStringList{QStringLiteral("Kurs")});

    // A restart: a new model on the same database reads the export again.
    const std::unique_ptr<LibraryCoordinator> restarted = restartedModel();
    const auto find = [&](const QString& title) { return listed(*restarted, title); };
    ASSERT_NE(find("Erste Liebe"), nullptr);
    EXPECT_EQ(find("Erste Liebe")->playCount, 1);
    ASSERT_NE(find("Erste Liebe (Mediathek)"), nullptr);
    waitFor(restarted->materializeTrack(*find("Erste Liebe (Mediathek)")));
    const Track* again = find("Erste Liebe (Mediathek)");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->playCount, 1);
    EXPECT_EQ(again->comment, QStringLiteral("Für die Anfänger"));
    EXPECT_EQ(again->tags, QStringList{QStringLiteral("Kurs")});
    EXPECT_EQ(again->danceStyle, DanceStyle::rumba);
    restarted->markPlayed(again->id);
    EXPECT_EQ(repository_.track(row)->playCount, 2);
    EXPECT_EQ(repository_.allTracks().size(), 1);
}

// The same song edited before it was ever played, and a restart that plays nothing: the listed
// copy is linked to the row of its content as soon as the export is read, so its edits reach the
// row, and after the restart it shows them at once; a file of the same size with other bytes
// stays a song of its own.
TEST_F(LibraryOverItsBackend, AListedCopyShowsItsRowsPlaysAndEditsAfterARestart)
{
    const QString imported = song("Zweite Liebe.wav", 440);
    waitFor(library_.importFiles({imported}));
    ASSERT_EQ(repository_.allTracks().size(), 1);
    const QUuid row = repository_.allTracks().first().id;

    const QString copy = copyOf(imported, "Mediathek Zweite Liebe.wav");
    const QString sameSize = song("Gleich lang.wav", 550);
    writeExport({{7, "Zweite Liebe (Mediathek)", "Ana", "", copy},
        {8, "Gleich lang", "Ben", "", sameSize}});
    waitFor(library_.load());
    ASSERT_NE(listed("Zweite Liebe (Mediathek)"), nullptr);
    const QUuid songID = listed("Zweite Liebe (Mediathek)")->id;
    library_.setDanceStyle(songID, DanceStyle::chaChaCha);
    library_.setComment(songID, QStringLiteral("Für die Fortgeschrittenen"));
    library_.markPlayed(songID);
    library_.markPlayed(songID);
    const std::optional<Track> stored = repository_.track(row);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->playCount, 2);
    EXPECT_EQ(stored->danceStyle, DanceStyle::chaChaCha);
    EXPECT_EQ(stored->comment, QStringLiteral("Für die Fortgeschrittenen"));

    // A restart: a new model on the same database reads the same export and plays nothing.
    const std::unique_ptr<LibraryCoordinator> restarted = restartedModel();
    const auto find = [&](const QString& title) { return listed(*restarted, title); };
    const Track* again = find("Zweite Liebe (Mediathek)");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->playCount, 2);
    EXPECT_EQ(again->danceStyle, DanceStyle::chaChaCha);
    EXPECT_EQ(again->comment, QStringLiteral("Für die Fortgeschrittenen"));
    const Track* other = find("Gleich lang");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->playCount, 0);
    EXPECT_FALSE(other->danceStyle.has_value());
    // What is done to it now goes to the same row, and nothing is stored twice.
    restarted->markPlayed(again->id);
    EXPECT_EQ(repository_.track(row)->playCount, 3);
    EXPECT_EQ(repository_.allTracks().size(), 1);
}

// The export lists a byte copy of a stored file under another name, with a comment of its own.
// Nothing the teacher did changes the row: after a first read and after each of two restarts the
// row keeps its own comment, in the database and on screen; the copy shows the row's comment with
// the export's joined to it, kept in memory only.
TEST_F(LibraryOverItsBackend, AListedCopysCommentNeverReachesTheStoredRow)
{
    const QString imported = song("Dritte Liebe.wav", 440);
    waitFor(library_.importFiles({imported}));
    ASSERT_EQ(repository_.allTracks().size(), 1);
    const QUuid row = repository_.allTracks().first().id;
    library_.setComment(row, QStringLiteral("Eigener Kommentar"));
    const QString copy = copyOf(imported, "Mediathek Dritte Liebe.wav");
    writeExport({{7, "Dritte Liebe (Mediathek)", "Ben", "Fremder Kommentar", copy}});

    const auto expectRowKeepsItsComment = [&](const LibraryCoordinator& model) {
        ASSERT_NE(listed(model, "Dritte Liebe"), nullptr);
        EXPECT_EQ(listed(model, "Dritte Liebe")->comment, QStringLiteral("Eigener Kommentar"));
        ASSERT_NE(listed(model, "Dritte Liebe (Mediathek)"), nullptr);
        EXPECT_EQ(listed(model, "Dritte Liebe (Mediathek)")->comment,
            QStringLiteral("Eigener Kommentar\nFremder Kommentar"));
        EXPECT_EQ(repository_.track(row)->comment, QStringLiteral("Eigener Kommentar"));
        EXPECT_EQ(repository_.allTracks().size(), 1);
    };
    waitFor(library_.load());
    {
        SCOPED_TRACE("first read");
        expectRowKeepsItsComment(library_);
    }
    for (const char* start : {"first restart", "second restart"}) {
        SCOPED_TRACE(start);
        const std::unique_ptr<LibraryCoordinator> restarted = restartedModel();
        expectRowKeepsItsComment(*restarted);
        // The copy is linked all the same: its play is the row's.
        restarted->markPlayed(listed(*restarted, "Dritte Liebe (Mediathek)")->id);
        EXPECT_EQ(listed(*restarted, "Dritte Liebe")->playCount, repository_.track(row)->playCount);
    }
    EXPECT_EQ(repository_.track(row)->playCount, 2);
    EXPECT_EQ(notices_, QStringList());
}

// Another program holds the database longer than a write waits for it. Songs of the system library
// that were never stored are put into a playlist (one of them also into a playlist deleted right
// after), one of them is counted as played, and another playlist is deleted: all of it is shown at
// once and, once the database is free, stored in the order it was done, with each song's file
// copied once. A comment made meanwhile reaches its song's row too.
TEST_F(LibraryOverItsBackend, FirstStoresWaitForAHeldDatabaseAndKeepTheOrderOfTheEdits)
{
    writeExport({{1, "Alpha", "Ana", "", song("Alpha.wav", 330)},
        {2, "Beta", "Ben", "", song("Beta.wav", 440)},
        {3, "Gamma", "Cem", "", song("Gamma.wav", 550)}});
    waitFor(library_.load());
    const Playlist course = *library_.createPlaylist(QStringLiteral("Kurs"));
    const Playlist old = *library_.createPlaylist(QStringLiteral("Alt"));
    const Playlist brief = *library_.createPlaylist(QStringLiteral("Kurz"));
    const QList<Track> songs{*listed("Alpha"), *listed("Beta"), *listed("Gamma")};
    const QList<QUuid> ids{songs[0].id, songs[1].id, songs[2].id};

    test::OtherConnection other(Database::defaultPath());
    other.holdWriteLock();
    (void)library_.addTracksToPlaylist(songs, course.id);
    (void)library_.addTrackToPlaylist(songs[2], brief.id);
    library_.markPlayed(songs[1].id);
    library_.setComment(songs[0].id, QStringLiteral("Für die Mittwochsklasse"));
    library_.deletePlaylist(old.id);
    library_.deletePlaylist(brief.id);
    EXPECT_EQ(library_.playlistTrackIDs().value(course.id), ids);
    EXPECT_EQ(listed("Beta")->playCount, 1);
    // Every write waits out several busy timeouts.
    (void)test::runUntil([] { return false; }, test::otherHoldsTheLock);
    other.releaseWriteLock();

    ASSERT_TRUE(test::runUntil([&] { return listed("Gamma")->sourcePath != songs[2].sourcePath; }));
    QHash<QUuid, QList<QUuid>> stored;
    QStringList copies;
    QList<Track> rows;
    database_.dbQueue().read([&](DatabaseConnection& db) {
        stored = TrackRepository::playlistTrackIDs(db);
        rows = TrackRepository::allTracks(db);
    });
    EXPECT_EQ(stored.value(course.id), ids);
    EXPECT_FALSE(stored.contains(brief.id));
    EXPECT_EQ(repository_.track(songs[1].id)->playCount, 1);
    EXPECT_TRUE(repository_.track(songs[1].id)->lastPlayedAt.has_value());
    EXPECT_EQ(repository_.track(songs[0].id)->comment, QStringLiteral("Für die Mittwochsklasse"));
    const QList<Playlist> lists = database_.dbQueue().read(
        [](DatabaseConnection& db) { return TrackRepository::allPlaylists(db); });
    ASSERT_EQ(lists.size(), 1);
    EXPECT_EQ(lists.first().id, course.id);
    ASSERT_EQ(rows.size(), 3);
    for (const Track& row : std::as_const(rows))
        copies.append(QFileInfo(row.sourcePath.localPath()).fileName());
    copies.sort();
    EXPECT_EQ(mediaFiles(), copies);
    EXPECT_EQ(notices_, QStringList());
    EXPECT_EQ(library_.playlistTrackIDs().value(course.id), ids);
    EXPECT_EQ(listed("Beta")->playCount, 1);
}

// A store the database refuses for good is told, leaves no copy in the media folder and keeps
// nothing of the song in the playlist; the song put in beside it is stored and listed there.
TEST_F(LibraryOverItsBackend, AFirstStoreRefusedForGoodIsToldAndLeavesNoCopy)
{
    writeExport({{1, "Alpha", "Ana", "", song("Alpha.wav", 330)},
        {2, "Beta", "Ben", "", song("Beta.wav", 440)}});
    waitFor(library_.load());
    database_.dbQueue().write([](DatabaseConnection& db) {
        db.execute(QStringLiteral("CREATE TRIGGER refuse_alpha BEFORE INSERT ON tracks WHEN "
                                  "NEW.title = 'Alpha' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    });
    const Playlist course = *library_.createPlaylist(QStringLiteral("Kurs"));
    const Track alpha = *listed("Alpha");
    const Track beta = *listed("Beta");

    waitFor(library_.addTracksToPlaylist({alpha, beta}, course.id));
    ASSERT_TRUE(test::runUntil([&] {
        return library_.playlistTrackIDs().value(course.id) == QList<QUuid>{beta.id}
        && mediaFiles().size() == 1;
    })) << notices_.join(u'\n').toStdString();
    ASSERT_EQ(notices_.size(), 1);
    EXPECT_TRUE(notices_.first().contains(QStringLiteral("„Zu Playlist hinzufügen“")));
    EXPECT_TRUE(
        notices_.first().contains(QStringLiteral("Die Mediathek hat die Änderung abgelehnt.")));
    EXPECT_FALSE(repository_.track(alpha.id).has_value());
    EXPECT_EQ(mediaFiles(),
        QStringList{QFileInfo(repository_.track(beta.id)->sourcePath.localPath()).fileName()});
    EXPECT_EQ(database_.dbQueue().read([&](DatabaseConnection& db) {
        return TrackRepository::playlistTrackIDs(db).value(course.id);
    }),
        QList<QUuid>{beta.id});
}

} // namespace
