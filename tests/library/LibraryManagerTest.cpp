/*
 * Tests LibraryManager from the exported Music library through to the Media folder. makeTrack is
 * checked on hand-built records; loading is checked on a Library.xml written into a private data
 * home, including the places given to songs without a persistent id and the stats report.
 * materialize must hash a file and copy it into Media under the track's id, store one row per
 * content, keep files that already sit in Media, and keep the outside location when the copy
 * fails. contentHashes must hash listed files only when their size matches an added file. The
 * LibraryService fixture wires a Database, a TrackRepository and a manager whose adapter reads and
 * writes inside the scoped home.
 */
#include "library/LibraryManager.h"

#include "core/Database.h"
#include "core/FileHashing.h"
#include "core/LibraryFolders.h"
#include "core/TrackRepository.h"
#include "library/MusicApp.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velvora;

namespace {

TEST(MakeTrack, SystemLibrarySongsBecomeTracks)
{
    // Each persistent id is the record's number as 16 uppercase hex digits, e.g. 255 gives
    // 00000000000000FF and 3054 gives 0000000000000BEE. The "top bit set" row shows the number is
    // read unsigned. A cloud item's place is /VelvoraCloud/ followed by those digits. A year of 0
    // or -3 gives no year while 1987 is kept. " word  " is trimmed to "word", and a comment of
    // only whitespace gives none.
    const struct {
        const char* name;
        iTunesTrack record;
        QString sourcePath;
        std::optional<QString> persistentID;
        std::optional<std::int64_t> year;
        std::optional<QString> comment;
    } cases[] = {
        {"cloud item", {255, {}, "T", {}, {}, 1, false, {}, true, 0},
            "/VelvoraCloud/00000000000000FF", "00000000000000FF", {}, {}},
        {"local file", {255, "/m/a.mp3", "T", {}, {}, 1, false, {}, false, 1987}, "/m/a.mp3", {},
            1987, {}},
        {"top bit set", {0xFEDCBA9876543210ULL, {}, "T", {}, {}, 1, false, {}, true, -3},
            "/VelvoraCloud/FEDCBA9876543210", "FEDCBA9876543210", {}, {}},
        {"comment trimmed", {3054, {}, "T", {}, {}, 1, false, " word  ", true, 0},
            "/VelvoraCloud/0000000000000BEE", "0000000000000BEE", {}, "word"},
        {"blank comment", {1, "/m/b.m4a", "T", {}, {}, 1, true, " \n\t ", false, 0}, "/m/b.m4a", {},
            {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Track track = LibraryManager::makeTrack(c.record);
        // Whatever the record holds, the track gets a fresh non-null id, no hash yet, ready status
        // and zero plays.
        EXPECT_FALSE(track.id.isNull());
        EXPECT_TRUE(track.fileHash.isEmpty());
        EXPECT_EQ(track.sourcePath, Location::fromLocalFile(c.sourcePath));
        EXPECT_EQ(track.sourceType, Track::SourceType::itunes);
        EXPECT_EQ(track.status, Track::ProcessingStatus::ready);
        EXPECT_EQ(track.playCount, 0);
        EXPECT_EQ(track.musicPersistentID, c.persistentID);
        EXPECT_EQ(track.isCloud, c.record.isCloud);
        EXPECT_EQ(track.drmProtected, c.record.isProtected);
        EXPECT_EQ(track.year, c.year);
        EXPECT_EQ(track.comment, c.comment);
    }
}

// Unlike the comment, these fields keep their surrounding spaces, and the fractional duration
// survives unchanged.
TEST(MakeTrack, TitleArtistAlbumAndDurationPassUnchanged)
{
    const Track track = LibraryManager::makeTrack(
        {1, "/m/a.mp3", "  Libertango ", " Piazzolla", "Best of ", 245.5, false, {}, false, 0});
    EXPECT_EQ(track.title, "  Libertango ");
    EXPECT_EQ(track.artist, " Piazzolla");
    EXPECT_EQ(track.album, "Best of ");
    EXPECT_EQ(track.duration, 245.5);
}

// A library database and Media folder in a private data folder.
class LibraryService : public ::testing::Test {
protected:
    // home_ is declared before manager_, so it is constructed first and its paths already exist
    // when the adapter is built. The adapter reads Library.xml and writes stats.txt there, and is
    // given a callback that ignores its string.
    LibraryService()
        : database_(std::make_unique<Database>())
        , repository_(*database_)
        , manager_(iTunesLibraryAdapter({{home_.filePath("Library.xml")},
                       home_.filePath("stats.txt"), [](const QString&) {}}),
              repository_)
    {
    }

    // Missing parent folders are created first. A failed open is recorded as a test failure, yet
    // the path is still returned.
    QString write(const QString& relative, const QByteArray& bytes) const
    {
        const QString path = home_.filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }

    // An unreadable or missing file yields an empty array, so a copy that was never made compares
    // unequal to the bytes written.
    static QByteArray contents(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // The track has no hash and no original path, so materialize must compute the hash itself. The
    // fixed creation time keeps rows comparable.
    static Track fileTrack(const QString& path)
    {
        Track track;
        track.id = QUuid::createUuid();
        track.sourcePath = Location::fromLocalFile(path);
        track.title = QFileInfo(path).completeBaseName();
        track.status = Track::ProcessingStatus::ready;
        track.createdAt = QDateTime::fromSecsSinceEpoch(1'700'000'000);
        return track;
    }

    // Only top-level names are listed, subfolders included, so the count is of copies and folders
    // directly in Media.
    static QStringList mediaFiles()
    {
        return QDir(LibraryFolders::media()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    }

    // result() blocks until the task ends and rethrows an exception stored in the future, which is
    // how the EXPECT_THROW checks further down see MaterializeError.
    Track materialize(const Track& track) const { return manager_.materialize(track).result(); }

    test::ScopedDataHome home_;
    std::unique_ptr<Database> database_;
    TrackRepository repository_;
    LibraryManager manager_;
};

TEST_F(LibraryService, LoadingTwiceGivesTheSamePlacesWithNewIds)
{
    write("Library.xml",
        R"(<?xml version="1.0"?><plist><dict><key>Tracks</key><dict>
        <key>1</key><dict><key>Persistent ID</key><string>ff</string><key>Name</key><string>A</string></dict>
        <key>2</key><dict><key>Persistent ID</key><string>10</string><key>Podcast</key><true/></dict>
        </dict></dict></plist>)");
    // Persistent id "ff" becomes the padded, uppercased place 00000000000000FF. The podcast entry
    // is not a song and is not listed.
    const std::vector<Track> first = manager_.loadLibraryTracks();
    const std::vector<Track> second = manager_.loadLibraryTracks();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].sourcePath, Location::fromLocalFile("/VelvoraCloud/00000000000000FF"));
    EXPECT_EQ(first[0].sourcePath, second[0].sourcePath);
    // The place stays stable across loads while the id is new each time, so the id must not be
    // used to match tracks between loads.
    EXPECT_NE(first[0].id, second[0].id);

    QFile::remove(home_.filePath("Library.xml"));
    // Once the export file is gone, loading throws instead of returning an empty library.
    EXPECT_THROW((void)manager_.loadLibraryTracks(), iTunesLibraryAdapter::LibraryError);
}

// A song that the export gives no persistent id is listed and counted all the same, under its
// Track ID: with a file, by its path as any other; without one, under a name that no persistent
// id takes, never handed to the Music app. A persistent id of the same number stays apart.
TEST_F(LibraryService, ASongWithoutAPersistentIDIsListedUnderItsTrackID)
{
    const QString file = write("Musik/La Bicicleta.mp3", "ID3");
    write("Library.xml",
        R"(<?xml version="1.0"?><plist><dict><key>Tracks</key><dict>
        <key>519</key><dict><key>Track ID</key><integer>519</integer>
          <key>Name</key><string>La Bicicleta</string>
          <key>Location</key><string>file://)"
            + QUrl::toPercentEncoding(file, "/") + R"(</string></dict>
        <key>520</key><dict><key>Track ID</key><integer>520</integer>
          <key>Name</key><string>Wolke</string></dict>
        <key>521</key><dict><key>Track ID</key><integer>521</integer>
          <key>Persistent ID</key><string>0000000000000208</string>
          <key>Name</key><string>Nummer</string></dict>
        <key>522</key><dict><key>Track ID</key><integer>522</integer>
          <key>Persistent ID</key><string>kaputt</string>
          <key>Name</key><string>Kaputt</string></dict>
        <key>523</key><dict><key>Name</key><string>Ohne Nummer</string></dict>
        </dict></dict></plist>)");

    // Entry 523 has neither a Track ID nor a persistent id and is left out, so four tracks remain,
    // in the file's order.
    const std::vector<Track> first = manager_.loadLibraryTracks();
    const std::vector<Track> second = manager_.loadLibraryTracks();

    // "kaputt" is not a valid persistent id, so song 522 falls back to its Track ID place, just
    // like 520. Song 521's 16-digit id is valid and kept.
    const struct {
        QString title;
        QString sourcePath;
        std::optional<QString> persistentID;
    } expected[] = {
        {"La Bicicleta", file, {}},
        {"Wolke", "/VelvoraCloud/Track-ID-520", {}},
        {"Nummer", "/VelvoraCloud/0000000000000208", "0000000000000208"},
        {"Kaputt", "/VelvoraCloud/Track-ID-522", {}},
    };
    ASSERT_EQ(first.size(), std::size(expected));
    ASSERT_EQ(second.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(first[i].title, expected[i].title);
        EXPECT_EQ(first[i].sourcePath, Location::fromLocalFile(expected[i].sourcePath));
        // Only the song with a Location is a local file; every other song gets a /VelvoraCloud
        // place.
        EXPECT_EQ(first[i].isCloud, i != 0);
        EXPECT_EQ(first[i].musicPersistentID, expected[i].persistentID);
        EXPECT_EQ(second[i].sourcePath, first[i].sourcePath);
    }
    EXPECT_TRUE(contents(home_.filePath("stats.txt")).contains("\nSongs gesamt: 4\n"));
}

// Whatever stands in for a missing persistent id never passes for one: a song named by its Track
// ID keeps a place apart from the song whose persistent id is the same number, with or without a
// file, and offers the Music app nothing; a real persistent id keeps the place it always had. A
// song with neither is left out and counted so in the report.
TEST_F(LibraryService, IdsThatStandInForAPersistentIDNeverMeetARealOne)
{
    const QString withTrackID = write("Musik/Fünf.mp3", "ID3");
    const QString withPersistentID = write("Musik/Five.mp3", "ID3");
    const auto location = [](const QString& path) {
        return "<key>Location</key><string>file://" + QUrl::toPercentEncoding(path, "/")
            + "</string>";
    };
    const struct {
        const char* name;
        QByteArray pairs;
        QString sourcePath;
        std::optional<QString> persistentID;
    } cases[] = {
        {"Track ID 5, no file", "<key>Track ID</key><integer>5</integer>",
            "/VelvoraCloud/Track-ID-5", {}},
        {"persistent id 5, no file",
            "<key>Track ID</key><integer>6</integer>"
            "<key>Persistent ID</key><string>0000000000000005</string>",
            "/VelvoraCloud/0000000000000005", "0000000000000005"},
        {"Track ID 5 with a file",
            "<key>Track ID</key><integer>5</integer>" + location(withTrackID), withTrackID, {}},
        {"persistent id 5 with a file",
            "<key>Persistent ID</key><string>5</string>" + location(withPersistentID),
            withPersistentID, {}},
        {"a persistent id that is none",
            "<key>Track ID</key><integer>7</integer>"
            "<key>Persistent ID</key><string>Track-ID-7</string>",
            "/VelvoraCloud/Track-ID-7", {}},
    };
    // Every entry sits under dict key "0", so the loader must identify songs by the Track ID and
    // Persistent ID inside each dict, not by the key. Each case's name doubles as its title.
    QByteArray xml = R"(<?xml version="1.0"?><plist><dict><key>Tracks</key><dict>)";
    for (const auto& c : cases)
        xml += "<key>0</key><dict><key>Name</key><string>" + QByteArray(c.name) + "</string>"
            + c.pairs + "</dict>";
    // This entry has no id of either kind and is expected in the report's closing line. The
    // podcast entry after it is not a song and appears in neither the tracks nor that line.
    xml += "<key>0</key><dict><key>Name</key><string>ohne Kennung</string></dict>";
    xml += "<key>0</key><dict><key>Name</key><string>ohne Kennung, kein Song</string>"
           "<key>Podcast</key><true/></dict>";
    xml += "</dict></dict></plist>";
    write("Library.xml", xml);

    const std::vector<Track> tracks = manager_.loadLibraryTracks();

    ASSERT_EQ(tracks.size(), std::size(cases));
    QSet<QString> places;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tracks[i].title, QString::fromUtf8(c.name));
        EXPECT_EQ(tracks[i].sourcePath, Location::fromLocalFile(c.sourcePath));
        EXPECT_EQ(tracks[i].musicPersistentID, c.persistentID);
        // The cloud name of a song without a persistent id is no text the Music app is asked for.
        const QString cloudName = tracks[i].sourcePath.text().section(u'/', 2);
        // Local files are not cloud items, so for them the left side is false and they must have
        // no persistent id either.
        EXPECT_EQ(tracks[i].isCloud && MusicApp::isValidPersistentID(cloudName),
            c.persistentID.has_value());
        places.insert(tracks[i].sourcePath.text());
    }
    // A set as large as the case list proves that every place is distinct, e.g. Track-ID-5 and
    // 0000000000000005 never collide.
    EXPECT_EQ(places.size(), std::size(cases));
    const QByteArray report = contents(home_.filePath("stats.txt"));
    EXPECT_TRUE(report.contains("\nSongs gesamt: 5\n")) << report.toStdString();
    EXPECT_TRUE(report.endsWith("\n→ NICHT geladen (ohne Persistent ID und Track ID): 1"))
        << report.toStdString();
}

TEST_F(LibraryService, MaterializeCopiesOutsideFilesIntoMedia)
{
    const struct {
        const char* file;
        const char* copyExtension;
    } cases[] = {
        {"aussen/Tango.mp3", "mp3"}, {"aussen/Walzer.FLAC", "FLAC"}, {"aussen/ohne Endung", "mp3"},
        {"Velvora/MediaOld/alt.m4a", "m4a"}, // a neighbour of Media, not Media itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const QByteArray bytes = QByteArray("Audio ") + c.file;
        const QString source = write(c.file, bytes);
        Track track = fileTrack(source);
        track.originalPath = Location::fromLocalFile("/frueher/da.mp3");
        // A stale copy under the same id (an earlier, unrecorded attempt) is replaced.
        write("Velvora/Media/" + uuidText(track.id) + "." + c.copyExtension, "alt");

        const Track stored = materialize(track);

        const QString copy
            = LibraryFolders::media() + "/" + uuidText(track.id) + "." + c.copyExtension;
        EXPECT_EQ(stored.id, track.id);
        EXPECT_EQ(stored.fileHash, FileHashing::sha256Hex(source));
        EXPECT_EQ(stored.sourcePath, Location::fromLocalFile(copy));
        // The earlier original path is replaced by the file the copy was actually taken from, and
        // that source is left in place.
        EXPECT_EQ(stored.originalPath, Location::fromLocalFile(source));
        EXPECT_EQ(contents(copy), bytes);
        EXPECT_TRUE(QFile::exists(source));
        const std::optional<Track> row = repository_.track(track.id);
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->sourcePath, stored.sourcePath);
        EXPECT_EQ(row->originalPath, stored.originalPath);
    }
    // One file per case shows that each stale copy was overwritten rather than kept beside the new
    // one.
    EXPECT_EQ(mediaFiles().size(), std::size(cases));
}

TEST_F(LibraryService, FilesAlreadyInMediaStayWhereTheyAre)
{
    const QString inMedia = write("Velvora/Media/eigen.mp3", "schon da");
    const QString dotted = write("Velvora/Media/sub/x.mp3", "auch da");
    // The second path reaches x.mp3 through "sub/../sub". It must still be recognised as inside
    // Media, so it is neither copied nor renamed.
    for (const QString& path : {inMedia, LibraryFolders::media() + "/sub/../sub/x.mp3"}) {
        SCOPED_TRACE(path.toStdString());
        Track track = fileTrack(path);
        track.originalPath = Location::fromLocalFile("/frueher/da.mp3");
        const Track stored = materialize(track);
        EXPECT_EQ(stored.sourcePath, track.sourcePath);
        EXPECT_EQ(stored.originalPath, track.originalPath);
        EXPECT_TRUE(repository_.track(track.id).has_value());
    }
    // No copies appear: Media holds only the file and folder written above, and the nested file
    // keeps its bytes.
    EXPECT_EQ(mediaFiles(), QStringList({"eigen.mp3", "sub"}));
    EXPECT_EQ(contents(dotted), "auch da");
}

TEST_F(LibraryService, TheSameContentIsStoredOnce)
{
    const QString source = write("aussen/a.mp3", "gleich");
    const QString twin = write("aussen/b.mp3", "gleich");
    // Storing is keyed on content: the same file again and a twin with equal bytes both resolve to
    // the first track's id and copy.
    const Track first = materialize(fileTrack(source));
    const Track again = materialize(fileTrack(source));
    const Track copy = materialize(fileTrack(twin));
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(copy.id, first.id);
    EXPECT_EQ(copy.sourcePath, first.sourcePath);
    EXPECT_EQ(repository_.allTracks().size(), 1);
    EXPECT_EQ(mediaFiles().size(), 1);
}

TEST_F(LibraryService, ConcurrentMaterializationsOfOneFileLeaveOneRowAndOneCopy)
{
    // Eight materializations of one 256 KiB file are started before any result is read. Each uses
    // a fresh track id, yet all must agree on one id, one row and one copy named by it.
    const QString source = write("aussen/a.mp3", QByteArray(256 * 1024, 'x'));
    std::vector<QFuture<Track>> futures;
    for (int i = 0; i < 8; ++i)
        futures.push_back(manager_.materialize(fileTrack(source)));
    const QUuid id = futures.front().result().id;
    for (QFuture<Track>& future : futures)
        EXPECT_EQ(future.result().id, id);
    EXPECT_EQ(repository_.allTracks().size(), 1);
    EXPECT_EQ(mediaFiles(), QStringList{uuidText(id) + ".mp3"});
}

// Only listed files of an added file's size are read: the others of a large library are
// measured, never hashed. An added file is hashed only when such a file exists.
TEST_F(LibraryService, ContentHashesReadOnlyFilesOfAnAddedFilesSize)
{
    // Worked sizes: "sechs!" and "6 Byte" are 6 bytes, "sieben!" is 7, and "ganz anders lang" is
    // 16. So only kopie.mp3 finds a listed file of its size. Only the two 6-byte listed files are
    // hashed. The missing file and the fifo give no entry.
    const QString added = write("neu/kopie.mp3", "sechs!");
    const QString alone = write("neu/allein.mp3", "ganz anders lang");
    const QString fifo = home_.filePath("fifo.mp3");
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const velvora::LibraryBackend::UnhashedFile same{
        QUuid::createUuid(), write("m/a.mp3", "sechs!")};
    const velvora::LibraryBackend::UnhashedFile sameSize{
        QUuid::createUuid(), write("m/b.mp3", "6 Byte")};
    const velvora::LibraryBackend::UnhashedFile otherSize{
        QUuid::createUuid(), write("m/c.mp3", "sieben!")};
    const velvora::LibraryBackend::UnhashedFile missing{
        QUuid::createUuid(), home_.filePath("m/weg.mp3")};
    const velvora::LibraryBackend::UnhashedFile pipe{QUuid::createUuid(), fifo};

    const velvora::LibraryBackend::ContentHashes hashes = LibraryManager::contentHashes(
        {added, alone, fifo}, {same, sameSize, otherSize, missing, pipe});

    const QString copyHash = FileHashing::sha256Hex(added);
    EXPECT_EQ(hashes.added, (QHash<QString, QString>{{added, copyHash}}));
    EXPECT_EQ(hashes.listed,
        (QHash<QUuid, QString>{
            {same.id, copyHash}, {sameSize.id, FileHashing::sha256Hex(sameSize.path)}}));
    // With no listed file of its size, allein.mp3 is not hashed at all.
    EXPECT_TRUE(LibraryManager::contentHashes({alone}, {same, sameSize}).added.isEmpty());
}

TEST_F(LibraryService, FilesThatCannotBeHashedStoreNothing)
{
    const QString fifo = home_.filePath("fifo.mp3");
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // A missing file, a fifo, a directory and a cloud place all fail before anything is stored,
    // leaving no row and no Media file.
    for (const QString& path : {home_.filePath("fehlt.mp3"), fifo, home_.path(),
             QStringLiteral("/VelvoraCloud/00000000000000FF")}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_THROW((void)materialize(fileTrack(path)), LibraryManager::MaterializeError);
    }
    EXPECT_TRUE(repository_.allTracks().isEmpty());
    EXPECT_TRUE(mediaFiles().isEmpty());
}

TEST_F(LibraryService, AFailedCopyKeepsTheOutsideLocation)
{
    const QString source = write("aussen/a.mp3", "Audio");
    Track blocked = fileTrack(source);
    // The copy's name is taken by a folder, which no file can replace.
    QDir().mkpath(LibraryFolders::media() + "/" + uuidText(blocked.id) + ".mp3/inhalt");
    Track gone = fileTrack(home_.filePath("aussen/weg.mp3"));
    // This file does not exist, but unlike fehlt.mp3 above it carries a 64-character hash, so it
    // gets past hashing and fails only at the copy.
    gone.fileHash = QString(64, 'a');

    for (const Track& track : {blocked, gone}) {
        SCOPED_TRACE(track.sourcePath.text().toStdString());
        const Track stored = materialize(track);
        EXPECT_EQ(stored.sourcePath, track.sourcePath);
        // After a failed copy the row is still stored, under its outside location and with no
        // original path.
        EXPECT_EQ(stored.originalPath, std::nullopt);
        EXPECT_TRUE(repository_.track(track.id).has_value());
    }
    // The only Media entry is the folder that blocked the copy.
    EXPECT_EQ(mediaFiles(), QStringList{uuidText(blocked.id) + ".mp3"});
}

TEST_F(LibraryService, AReadOnlyMediaFolderKeepsTheOutsideLocation)
{
    // Root ignores the folder's write permission, so the copy would succeed and the test would
    // prove nothing.
    if (geteuid() == 0)
        GTEST_SKIP() << "the superuser writes into read-only folders";
    const QString source = write("aussen/a.mp3", "Audio");
    const QString media = LibraryFolders::media();
    ASSERT_EQ(chmod(QFile::encodeName(media).constData(), 0500), 0);
    const Track track = fileTrack(source);
    const Track stored = materialize(track);
    // Write permission is given back straight after the call, before any check runs.
    chmod(QFile::encodeName(media).constData(), 0700);
    EXPECT_EQ(stored.sourcePath, track.sourcePath);
    EXPECT_EQ(stored.originalPath, std::nullopt);
    EXPECT_TRUE(mediaFiles().isEmpty());
}

} // namespace
