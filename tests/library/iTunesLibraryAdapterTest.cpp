/*
 * Tests the adapter that turns a plist music-library export into iTunesTrack records, writes a
 * diagnostic report to stats.txt and sends log lines to a callback. ExportFixture gives each test
 * its own temporary folder: helpers write an export around given track items, create files for
 * locations to point at, build an adapter whose log lines collect in logged_, and rebuild the
 * report text a read should produce. Each test first writes its files, then calls loadTracks, then
 * checks records, report and log. Together they cover field decoding, encodings, which items count
 * as songs, protection and cloud status, rejected exports, entity limits, memory cost, candidate
 * fallback and a sink that throws.
 */
#include "library/iTunesLibraryAdapter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QUrl>
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace velvora;

namespace {

// A temporary folder with an export file, a report file and the log lines of the reads.
class ExportFixture : public ::testing::Test {
protected:
    // Only resolves a name inside the temporary folder; nothing is created, so it also serves for
    // files that must stay missing.
    QString path(const QString& name) const { return dir_.filePath(name); }

    // A file that the export can point at.
    QString touch(const QString& relative) const
    {
        const QString file = path(relative);
        // The relative name may contain subfolders such as "Musik/Rock & Roll", and opening a
        // QFile does not create folders, so they are made first.
        QDir().mkpath(QFileInfo(file).path());
        QFile f(file);
        // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function that
        // returns void.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        // The file is left empty; the location checks only need a regular file to exist at this
        // path.
        return file;
    }

    // Every item gets the same key "1"; the tests identify tracks by Persistent ID and by the
    // order they were written, never by this key.
    static QString item(const QString& pairs) { return "<key>1</key><dict>" + pairs + "</dict>"; }

    void writeExport(const QString& items, const QString& name = "Library.xml") const
    {
        // Encodes the items as UTF-8 to match the encoding the fixed header declares.
        writeExport(items.toUtf8(), name);
    }
    void writeExport(const QByteArray& items, const QString& name = "Library.xml") const
    {
        QFile f(path(name));
        // ASSERT is allowed here because this overload returns void; a failed open ends the test.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The items go between a fixed head, which names an external document type, and a
        // Playlists array, so each export has content on both sides of the track list.
        f.write(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Major Version</key><integer>1</integer>
	<key>Music Folder</key><string>file:///Users/x/Music/</string>
	<key>Tracks</key>
	<dict>
)" + items + R"(
	</dict>
	<key>Playlists</key>
	<array><dict><key>Name</key><string>Mediathek</string><key>Playlist Items</key>
	<array><dict><key>Track ID</key><integer>1</integer></dict></array></dict></array>
</dict>
</plist>
)");
    }

    iTunesLibraryAdapter adapter(QStringList candidates = {})
    {
        // Empty candidates fall back to Library.xml in the temporary folder, which is the name
        // writeExport uses by default.
        if (candidates.isEmpty())
            candidates = {path("Library.xml")};
        // The log callback captures this, so an adapter built here must not outlive the fixture.
        return iTunesLibraryAdapter(iTunesLibraryAdapter::Options{
            candidates, path("stats.txt"), [this](const QString& text) { logged_.append(text); }});
    }

    QString report() const
    {
        QFile f(path("stats.txt"));
        // A missing stats.txt gives an empty string; tests that expect no report check for the
        // file itself.
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    static QString expectedReport(int songs, int local, int drm, int noLocation, int missing,
        int localComments, int cloudComments, int withoutID = 0)
    {
        // The sixth number is not passed in but is noLocation + missing; for example
        // expectedReport(11, 4, 3, 3, 4, 1, 1, 3) puts 7 on the "NICHT geladen (Cloud gesamt)"
        // line.
        QString text = QStringLiteral(
            "📊 Bibliotheks-Diagnose (Build 53)\n"
            "Songs gesamt: %1\n"
            "• lokal mit Datei (von Velvora geladen): %2  — davon DRM-markiert: %3\n"
            "• iCloud (keine location): %4\n"
            "• location vorhanden, Datei fehlt (nicht heruntergeladen): %5\n"
            "→ NICHT geladen (Cloud gesamt): %6\n"
            "iTunes-Kommentare: bei lokalen %7, bei Cloud-Titeln %8 (verpasst, da "
            "nicht geladen)")
                           .arg(songs)
                           .arg(local)
                           .arg(drm)
                           .arg(noLocation)
                           .arg(missing)
                           .arg(noLocation + missing)
                           .arg(localComments)
                           .arg(cloudComments);
        // The line about items without any id only appears when there is at least one, so a zero
        // report ends after the comments line.
        if (withoutID > 0)
            text += QStringLiteral("\n→ NICHT geladen (ohne Persistent ID und Track ID): %1")
                        .arg(withoutID);
        return text;
    }

    // Removed with its contents when the fixture is destroyed, so each test starts from an empty
    // folder.
    QTemporaryDir dir_;
    // Collects every text the adapter logs, in order; some tests clear it between reads.
    QStringList logged_;
};

TEST_F(ExportFixture, SongsBecomeRecordsWithCloudAndProtectionStatus)
{
    // Spaces and "&" in the path test decoding of percent escapes and XML entities in the
    // location.
    const QString plain = touch("Musik/Rock & Roll/a b.mp3");
    // The upper-case extension checks that the protected-extension match ignores case.
    const QString capitals = touch("Musik/B.M4P");
    const QString store = touch("Musik/apple music/c.m4a");
    const QString kind = touch("Musik/d.m4a");
    // Never created: a location that names no file.
    const QString missing = path("Musik/gelöscht.mp3");
    const QString pipe = path("Musik/pipe.mp3");
    // A FIFO exists at the path but is not a regular file; mkfifo returns 0 on success.
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    const QString folder = path("Musik/folder.mp3");
    // A directory whose name ends in .mp3, another existing thing that is no regular file.
    ASSERT_TRUE(QDir().mkpath(folder));
    // The "/" argument leaves the slashes unescaped, so only the other characters of the folder
    // path are percent-encoded, and "localhost" is written as the host.
    const QString url = "file://localhost"
        + QString::fromUtf8(QUrl::toPercentEncoding(QDir(path("")).absolutePath(), "/"));

    struct Row {
        QString pairs;
        // Brace order of these initialisers is id, location, title, artist, album, duration,
        // isProtected, comment, isCloud, year, matching the checks further down.
        iTunesTrack expected;
    };
    // Persistent IDs are read as hexadecimal: "00000000000000FF" gives 255, "a" 10, "b" 11 and "c"
    // 12. Total Time 245500 becomes a duration of 245.5.
    const Row rows[] = {
        // Entities, percent escapes and the "localhost" host are decoded; comments stay as given.
        {"<key>Persistent ID</key><string>00000000000000FF</string>"
         "<key>Name</key><string> Rock &amp; Roll </string><key>Artist</key><string>A</string>"
         "<key>Album</key><string>B</string><key>Total Time</key><integer>245500</integer>"
         "<key>Year</key><integer>1987</integer><key>Comments</key><string> Cha  </string>"
         "<key>Kind</key><string>MPEG-Audiodatei</string>"
         "<key>Location</key><string>"
                + url + "/Musik/Rock%20&amp;%20Roll/a%20b.mp3</string>",
            {255, plain, " Rock & Roll ", "A", "B", 245.5, false, " Cha  ", false, 1987}},
        {"<key>Persistent "
         "ID</key><string>fedcba9876543210</string><key>Name</key><string>X</string>"
         "<key>Location</key><string>file://"
                + QString::fromUtf8(QUrl::toPercentEncoding(capitals, "/")) + "</string>",
            {0xFEDCBA9876543210ULL, capitals, "X", {}, {}, 0, true, {}, false, 0}},
        {"<key>Persistent ID</key><string>3</string><key>Location</key><string>file://"
                + QString::fromUtf8(QUrl::toPercentEncoding(store, "/")) + "</string>",
            {3, store, "", {}, {}, 0, true, {}, false, 0}},
        {"<key>Persistent ID</key><string>4</string><key>Kind</key>"
         "<string>Geschützte AAC-Audiodatei</string><key>Location</key><string>file://"
                + QString::fromUtf8(QUrl::toPercentEncoding(kind, "/")) + "</string>",
            {4, kind, "", {}, {}, 0, true, {}, false, 0}},
        // A deleted file is a cloud item with a location (line 5); blank comments do not count.
        {"<key>Persistent ID</key><string>5</string><key>Comments</key><string> \n </string>"
         "<key>Kind</key><string>geschützt</string><key>Location</key><string>file://"
                + QString::fromUtf8(QUrl::toPercentEncoding(missing, "/")) + "</string>",
            {5, {}, "", {}, {}, 0, false, " \n ", true, 0}},
        // Something that is there but is no regular file counts as missing too.
        {"<key>Persistent ID</key><string>a</string><key>Location</key><string>file://"
                + QString::fromUtf8(QUrl::toPercentEncoding(pipe, "/")) + "</string>",
            {10, {}, "", {}, {}, 0, false, {}, true, 0}},
        {"<key>Persistent ID</key><string>b</string><key>Location</key><string>file://"
                + QString::fromUtf8(QUrl::toPercentEncoding(folder, "/")) + "</string>",
            {11, {}, "", {}, {}, 0, false, {}, true, 0}},
        {"<key>Persistent ID</key><string>c</string>"
         "<key>Location</key><string>file:///dev/null</string>",
            {12, {}, "", {}, {}, 0, false, {}, true, 0}},
        // No location, or one that is no local file URL: cloud items of line 4.
        {"<key>Persistent ID</key><string>6</string><key>Comments</key><string>x</string>"
         "<key>Track Type</key><string>Remote</string>",
            {6, {}, "", {}, {}, 0, false, "x", true, 0}},
        {"<key>Persistent ID</key><string>7</string>"
         "<key>Location</key><string>file://server/share/a.mp3</string>",
            {7, {}, "", {}, {}, 0, false, {}, true, 0}},
        {"<key>Persistent ID</key><string>8</string>"
         "<key>Location</key><string>https://example.com/a.mp3</string>",
            {8, {}, "", {}, {}, 0, false, {}, true, 0}},
    };
    // Rows come first, so the records returned must line up index by index with rows.
    QString items;
    for (const Row& row : rows)
        items += item(row.pairs);
    // Not songs, or without a usable id: left out; the songs among them are counted.
    for (const char* flag :
        {"Podcast", "Movie", "TV Show", "Music Video", "Has Video", "iTunes U", "Voice Memo"})
        items
            += item(QStringLiteral("<key>Persistent ID</key><string>9</string><key>%1</key><true/>")
                        .arg(QString::fromUtf8(flag)));
    // A URL track type makes the item no song, like the flags above.
    items += item("<key>Persistent ID</key><string>9</string>"
                  "<key>Track Type</key><string>URL</string>");
    // Not hexadecimal: no usable Persistent ID.
    items += item("<key>Persistent ID</key><string>XYZ</string>");
    // Seventeen digits do not fit the sixteen-digit limit, so this id is also unusable.
    items += item("<key>Persistent ID</key><string>10000000000000000</string>");
    // No id of either kind; with the two above this gives the three counted on the extra report
    // line.
    items += item("<key>Name</key><string>ohne ID</string>");
    writeExport(items);

    // The call with no arguments returns all records at once.
    const std::vector<iTunesTrack> tracks = adapter().loadTracks();

    // Only the eleven rows come back: the eight non-songs and the three items without a usable id
    // are left out.
    ASSERT_EQ(tracks.size(), std::size(rows));
    for (size_t i = 0; i < tracks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tracks[i].id, rows[i].expected.id);
        EXPECT_EQ(tracks[i].location, rows[i].expected.location);
        EXPECT_EQ(tracks[i].title, rows[i].expected.title);
        EXPECT_EQ(tracks[i].artist, rows[i].expected.artist);
        EXPECT_EQ(tracks[i].album, rows[i].expected.album);
        EXPECT_DOUBLE_EQ(tracks[i].duration, rows[i].expected.duration);
        EXPECT_EQ(tracks[i].isProtected, rows[i].expected.isProtected);
        EXPECT_EQ(tracks[i].comment, rows[i].expected.comment);
        EXPECT_EQ(tracks[i].isCloud, rows[i].expected.isCloud);
        EXPECT_EQ(tracks[i].year, rows[i].expected.year);
    }
    // Traced: 11 songs are the rows; 4 local are the first four rows, 3 of them protected; 3
    // without location are the last three rows; 4 missing are the deleted file, pipe, folder and
    // /dev/null; 1 local comment, 1 cloud comment ("x"), the blank comment not counting; 3 without
    // id.
    const QString expected = expectedReport(11, 4, 3, 3, 4, 1, 1, 3);
    EXPECT_EQ(report(), expected);
    // The log gets exactly two lines: which file was read, then the same report text that was
    // written to stats.txt.
    EXPECT_EQ(logged_,
        (QStringList{
            QStringLiteral("📚 Musikmediathek gelesen aus ") + path("Library.xml"), expected}));
    // The report is readable and writable by its owner only; Qt also reports the User flags
    // because the test process owns the file.
    EXPECT_EQ(QFileInfo(path("stats.txt")).permissions(),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
}

// Texts keep every character, whichever way the export writes it, and numbers and ids are read
// as before when they are written with white space, references or a sign.
TEST_F(ExportFixture, TextsAndNumbersAreReadWhicheverWayTheyAreWritten)
{
    // Non-ASCII letters and "&" in the path must survive percent-encoding and decoding of the
    // location.
    const QString file = touch("Musik/Ñandú & Tango/01 Típica.mp3");
    // The first item checks trimmed ids, character references, an astral character, CDATA kept as
    // text, an empty album, line ends folded to "\n", a reference inside a number and a leading
    // plus sign.
    writeExport(
        item("<key>Persistent ID</key><string> 0a\n</string>"
             "<key>Name</key><string>Orquesta T&#xED;pica &#x1F600; <![CDATA[<&>]]></string>"
             "<key>Artist</key><string>Ñandú</string>"
             "<key>Album</key><string></string>"
             "<key>Comments</key><string>eins\r\nzwei\rdrei</string>"
             "<key>Year</key><integer> &#x31;987 </integer>"
             "<key>Total Time</key><integer>+245500</integer>"
             "<key>Location</key><string>file://"
            + QString::fromUtf8(QUrl::toPercentEncoding(file, "/")).replace("&", "&amp;")
            + "</string>")
        + item("<key>Persistent ID</key><string>&#x42;</string><key>Name</key>"
               "<string>\u00a0B\u00a0</string><key>Year</key><integer>\u00a01999</integer>"
               "<key>Total Time</key><integer>12x</integer>")
        // Elements inside a text are passed over with their own text; a byte-order mark at the
        // start of a text is a character like any other. A key written with references is the
        // same key, and a container stands for an empty text.
        + item("<key>Persistent&#32;ID</key><string>c</string><key>Name</key>"
               "<string>\ufeffa<b>zz<c/></b>c</string><key>Album</key><dict/>"
               "<key>Total Time</key><array/>"));

    // Each item is a song without special flags, so all three come back in order.
    const std::vector<iTunesTrack> tracks = adapter().loadTracks();

    ASSERT_EQ(tracks.size(), 3u);
    // " 0a\n" is trimmed before the hexadecimal parse, giving 10.
    EXPECT_EQ(tracks[0].id, 10u);
    EXPECT_EQ(tracks[0].title, QStringLiteral("Orquesta Típica 😀 <&>"));
    EXPECT_EQ(tracks[0].artist, QStringLiteral("Ñandú"));
    EXPECT_EQ(tracks[0].album, QString());
    // CR LF and a lone CR both become LF, as XML end-of-line handling requires.
    EXPECT_EQ(tracks[0].comment, QStringLiteral("eins\nzwei\ndrei"));
    // " &#x31;987 " becomes " 1987 " once the reference is resolved, then trimmed to 1987.
    EXPECT_EQ(tracks[0].year, 1987);
    EXPECT_DOUBLE_EQ(tracks[0].duration, 245.5);
    EXPECT_EQ(tracks[0].location, file);
    EXPECT_EQ(tracks[1].id, 0xBu); // "&#x42;" is "B"
    // Titles keep their no-break spaces; only numbers and ids are trimmed.
    EXPECT_EQ(tracks[1].title, QStringLiteral("\u00a0B\u00a0"));
    EXPECT_EQ(tracks[1].year, 1999); // no-break spaces are trimmed like any other
    // "12x" is no number, so the duration stays 0 rather than 12.
    EXPECT_DOUBLE_EQ(tracks[1].duration, 0);
    EXPECT_EQ(tracks[2].id, 0xCu);
    // Text of the nested b and c elements is dropped, and the leading U+FEFF stays part of the
    // title.
    EXPECT_EQ(tracks[2].title, QStringLiteral("\ufeffac"));
    EXPECT_EQ(tracks[2].album, QString());
}

// Exports in another encoding than UTF-8 that expat knows are read all the same.
TEST_F(ExportFixture, ExportsInUtf16AndLatin1AreRead)
{
    // %1 takes the declared encoding and %2 the title; the same template serves all three cases.
    const QString document = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"%1\"?>\n<plist><dict><key>Tracks</key><dict>"
        "<key>1</key><dict><key>Persistent ID</key><string>1</string>"
        "<key>Name</key><string>%2</string></dict></dict></dict></plist>\n");
    const struct {
        QStringConverter::Encoding encoding;
        const char* declared;
        QString title;
    } cases[] = {
        {QStringConverter::Utf16LE, "UTF-16", QStringLiteral("Café 😀")},
        {QStringConverter::Utf16BE, "UTF-16", QStringLiteral("Café 😀")},
        {QStringConverter::Latin1, "ISO-8859-1", QStringLiteral("Café")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.declared);
        // WriteBom puts a byte-order mark first, which tells the parser the byte order of the
        // UTF-16 cases that only declare "UTF-16".
        QStringEncoder encoder(c.encoding, QStringConverter::Flag::WriteBom);
        QFile f(path("Library.xml"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The Latin-1 case uses a title without the emoji, which that encoding cannot hold.
        f.write(encoder(document.arg(QString::fromLatin1(c.declared), c.title)));
        f.close();

        // A new adapter reads the overwritten Library.xml on each pass, so cases do not share
        // state.
        const std::vector<iTunesTrack> tracks = adapter().loadTracks();
        ASSERT_EQ(tracks.size(), 1u);
        EXPECT_EQ(tracks[0].title, c.title);
    }
}

// Non-songs give no records but still a report, written with all counts zero.
TEST_F(ExportFixture, OnlyNonSongsGiveNothingAndAZeroReport)
{
    writeExport(item("<key>Persistent ID</key><string>1</string><key>Podcast</key><true/>")
        + item("<key>Persistent ID</key><string>2</string><key>Has Video</key><true/>"));
    EXPECT_TRUE(adapter().loadTracks().empty());
    // No withoutID argument, so no extra line is expected.
    EXPECT_EQ(report(), expectedReport(0, 0, 0, 0, 0, 0, 0));
}

// Exercises the static check on a path and an optional kind text, without reading any export.
TEST_F(ExportFixture, ProtectionTest)
{
    const struct {
        const char16_t* path;
        const char16_t* kind; // null: no kind text
        bool expected;
    } cases[] = {
        {u"/m/a.m4p", nullptr, true},
        {u"/m/a.MOVPKG", nullptr, true},
        {u"/m/Apple Music/a.m4a", nullptr, true},
        {u"/m/APPLE MUSIC/x/a.m4a", nullptr, true},
        {u"/m/Apple Musical/a.m4a", nullptr, false},
        {u"/m/a.m4a", u"Apple Music-AAC-Audiodatei", true},
        {u"/m/a.m4a", u"Protected AAC audio file", true},
        {u"/m/a.m4a", u"DRM", true},
        {u"/m/a.m4a", u"HLS-Stream", true},
        {u"/m/a.m4a", u"Gekaufte AAC-Audiodatei", false},
        {u"/m/a.mp3", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.path).toStdString());
        // A null kind becomes nullopt, so "no kind text" is tested apart from an empty one.
        const auto kind = c.kind ? std::optional<QStringView>(c.kind) : std::nullopt;
        EXPECT_EQ(iTunesLibraryAdapter::isProtected(c.path, kind), c.expected);
    }
}

TEST_F(ExportFixture, OnlyMusicIsASong)
{
    const QString song = touch("Musik/song.mp3");
    const QString store = touch("Musik/store.m4a");
    // Builds the Location pair for a file, with slashes left unescaped.
    const auto located = [](const QString& file) {
        return "<key>Location</key><string>file://"
            + QString::fromUtf8(QUrl::toPercentEncoding(file, "/")) + "</string>";
    };
    // kept tells whether an item with this content should be among the records returned.
    const struct {
        const char* name;
        QString pairs;
        bool kept;
    } cases[] = {
        {"music", located(song) + "<key>Kind</key><string>MPEG-Audiodatei</string>", true},
        {"Apple Music song",
            located(store)
                + "<key>Kind</key><string>Apple Music AAC audio "
                  "file</string><key>Playlist Only</key><false/>",
            true},
        {"cloud song", "<key>Kind</key><string>AAC-Audiodatei</string>", true},
        {"only in playlists",
            "<key>Kind</key><string>Apple Music AAC audio file</string>"
            "<key>Playlist Only</key><true/>",
            false},
        {"PDF", located(touch("Bücher/Noten.pdf")) + "<key>Kind</key><string>PDF-Dokument</string>",
            false},
        {"PDF without location", "<key>Kind</key><string>PDF document</string>", false},
        {"ePub folder", located(path("Bücher/Roman.epub")) + "/", false},
        {"ePub by kind", "<key>Kind</key><string>Buch</string>", false},
        {"app", located(touch("Apps/Spiel.ipa")), false},
        {"app by kind", "<key>Kind</key><string>iPhone/iPod touch/iPad-App</string>", false},
        {"audiobook file", located(touch("Hörbücher/Teil 1.m4b")), false},
        {"audiobook by kind", "<key>Kind</key><string>Hörbuch</string>", false},
        {"Audible", "<key>Kind</key><string>Audible file</string>", false},
    };
    // The ePub case points at a folder, which must exist as a directory before the read; path()
    // alone creates nothing.
    ASSERT_TRUE(QDir().mkpath(path("Bücher/Roman.epub")));
    QString items;
    // Each case gets its own Persistent ID so the check below can look it up in the records.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        items += item(QStringLiteral("<key>Persistent ID</key><string>%1</string>").arg(i + 1)
            + cases[i].pairs);
    writeExport(items);

    const std::vector<iTunesTrack> tracks = adapter().loadTracks();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The test looks up each case by id rather than by index, because filtered cases leave
        // gaps.
        const bool listed = std::any_of(
            tracks.cbegin(), tracks.cend(), [&](const iTunesTrack& t) { return t.id == i + 1; });
        EXPECT_EQ(listed, cases[i].kept) << cases[i].name;
    }
    // Traced: 3 songs are the kept cases; 2 local (song and store) with 1 protected (store); 1
    // without location (the cloud song); filtered items are not counted anywhere.
    EXPECT_EQ(report(), expectedReport(3, 2, 1, 1, 0, 0, 0));
}

TEST_F(ExportFixture, AMalformedPercentEscapeIsNoLocation)
{
    // Malformed escapes reject the whole URL instead of keeping the bad part as text.
    const struct {
        const char16_t* url;
        std::optional<QString> expected;
    } cases[] = {
        {u"file:///m/%G1.mp3", std::nullopt},
        {u"file:///m/a%2", std::nullopt},
        {u"file:///m/a%", std::nullopt},
        {u"file:///m/%%41.mp3", std::nullopt},
        {u"file:///m/%41b%2f.mp3", QStringLiteral("/m/Ab/.mp3")},
        {u"file:///m/%C3%A9.mp3", QStringLiteral("/m/é.mp3")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.url).toStdString());
        EXPECT_EQ(iTunesLibraryAdapter::localPathFromFileURL(c.url), c.expected);
    }

    // A lenient decoding names another file, which exists here; the song is still not loaded.
    const QString encoded
        = QString::fromUtf8(QUrl::toPercentEncoding(QDir(path("")).absolutePath(), "/"))
        + "/%G1.mp3";
    // QByteArray::fromPercentEncoding is more lenient than the adapter, so this gives an
    // existing-looking file name for the same URL.
    const QString other = QString::fromUtf8(QByteArray::fromPercentEncoding(encoded.toUtf8()));
    // The lenient name lies directly in the temporary folder, so its file name is enough for
    // touch.
    touch(QFileInfo(other).fileName());
    ASSERT_TRUE(QFileInfo(other).isFile());
    writeExport(item("<key>Persistent ID</key><string>1</string><key>Location</key><string>file://"
        + encoded + "</string>"));
    const std::vector<iTunesTrack> tracks = adapter().loadTracks();
    ASSERT_EQ(tracks.size(), 1u);
    // Even with that file present, the malformed URL gives no location and the song is treated as
    // a cloud item.
    EXPECT_EQ(tracks[0].location, std::nullopt);
    EXPECT_TRUE(tracks[0].isCloud);
}

// Every export that cannot be read is refused with the parser's cause, or the adapter's own, and
// the line where it was found.
TEST_F(ExportFixture, UnreadableLibrariesFailWithoutReport)
{
    // Names an external document type that the reader never fetches.
    const QByteArray appleDoctype = "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    // Opens a song and stops after the Name key, so each case adds its own value and closing tags.
    const QByteArray song = "<plist><dict><key>Tracks</key><dict>\n<key>1</key><dict>"
                            "<key>Persistent ID</key><string>1</string><key>Name</key>";
    const QByteArray end = "</dict></dict></dict></plist>";
    // A little-endian byte-order mark, followed below by each UTF-16 code unit copied as stored in
    // memory, while the declaration still says UTF-8.
    QByteArray utf16("\xFF\xFE", 2);
    for (const QChar c : QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist/>"))
        utf16 += QByteArray(reinterpret_cast<const char*>(&c), 2);
    // Entity a is 1000 characters; b to f each hold five references to the one before, so f is 5^5
    // × 1000 = 3,125,000 characters.
    QByteArray bomb = "<!DOCTYPE plist [<!ENTITY a \"" + QByteArray(1000, 'a') + "\">";
    for (char e = 'b'; e <= 'f'; ++e)
        bomb += QByteArray("<!ENTITY ") + e + " \"" + QByteArray("&") + char(e - 1) + ";"
            + QByteArray("&") + char(e - 1) + ";" + QByteArray("&") + char(e - 1) + ";"
            + QByteArray("&") + char(e - 1) + ";" + QByteArray("&") + char(e - 1) + ";\">";
    // Three uses of f make one title of 9,375,000 characters from a file of about 1 KB.
    bomb += "]>\n" + song + "<string>&f;&f;&f;</string>" + end;
    // About 2 KB that expand to two titles of four million characters each: 8 MB of text, 16 MB
    // as the library keeps it, all below the 8 MiB after which expat checks on its own.
    QByteArray smallBomb = "<!DOCTYPE plist [<!ENTITY a \"" + QByteArray(1000, 'a') + "\">";
    // b, c and d each hold ten references to the entity before: 10,000, 100,000 and 1,000,000
    // characters.
    for (const char* entity : {"b", "c", "d"}) {
        smallBomb += QByteArray("<!ENTITY ") + entity + " \""
            + QByteArray("&").append(char(entity[0] - 1)).append(';').repeated(10) + "\">";
    }
    // e is four times d, 4,000,000 characters, used once in each of two titles.
    smallBomb += "<!ENTITY e \"&d;&d;&d;&d;\">]>\n<plist><dict><key>Tracks</key><dict>\n"
                 "<key>1</key><dict><key>Persistent ID</key><string>1</string>"
                 "<key>Name</key><string>&e;</string></dict>\n"
                 "<key>2</key><dict><key>Persistent ID</key><string>2</string>"
                 "<key>Name</key><string>&e;</string></dict>"
        + end;
    // The export must stay small, so only the adapter's own limit and not expat's can stop it.
    ASSERT_LT(smallBomb.size(), 2048);

    const struct {
        const char* name;
        // Cases with empty content write no file, which tests the path where no candidate exists.
        QByteArray content; // empty: no export at all
        const char* reason; // how the log line ends
    } cases[] = {
        {"none found", {}, ""},
        {"empty", "\n", "kein XML-Element gefunden (Zeile 2)"},
        {"not XML", "Titel;Interpret\n", "nicht wohlgeformt: ungültiges Zeichen (Zeile 1)"},
        {"cut off", "<?xml version=\"1.0\"?><plist><dict><key>Tracks</key><dict><key>1</key>",
            "unerwartetes Dateiende (Zeile 1)"},
        {"cut off inside a tag", song + "<str",
            "unerwartetes Dateiende in einer Auszeichnung (Zeile 2)"},
        {"other root", "<?xml version=\"1.0\"?><html></html>",
            "kein Property-List-Dokument (Zeile 1)"},
        {"no track list", "<?xml version=\"1.0\"?><plist><dict><key>A</key><true/></dict></plist>",
            "die Exportdatei enthält keine Titelliste (Zeile 1)"},
        {"value missing", "<?xml version=\"1.0\"?><plist><dict><key>Tracks</key></dict></plist>",
            "Wert fehlt nach einem Schlüssel (Zeile 1)"},
        {"unknown entity in a song",
            "<plist><dict><key>Tracks</key><dict>\n<key>1</key><dict><key>Name</key>"
            "<string>&nbsp;</string></dict></dict></dict></plist>",
            "unbekannte Entität „&nbsp;“ (Zeile 2)"},
        // The document type names a file that is never read: what it might define is unknown,
        // and leaving the reference out would change the title.
        {"entity of an external document type",
            appleDoctype + song + "<string>x&a;y</string>" + end,
            "unbekannte Entität „&a;“ (Zeile 3)"},
        {"external entity",
            "<!DOCTYPE plist [<!ENTITY a SYSTEM \"/etc/hostname\">]>\n" + song
                + "<string>&a;</string>" + end,
            "externe Entität „&a;“ wird nicht gelesen (Zeile 3)"},
        {"entities that multiply", bomb, "Entitäten vervielfachen den Text zu stark (Zeile 3)"},
        {"entities that multiply a small export", smallBomb,
            "Entitäten vervielfachen den Text zu stark (Zeile 3)"},
        {"tags crossed", "<plist><dict><key>Tracks</key><dict>\n\n</plist>",
            "Endtag </plist> passt nicht zu <dict> (Zeile 3)"},
        {"tag not closed", song + "<string x='1'\n<string>a</string>" + end,
            "nicht wohlgeformt: ungültiges Zeichen (Zeile 3)"},
        {"unknown encoding", "<?xml version=\"1.0\" encoding=\"x-keine\"?>\n<plist/>",
            "Zeichenkodierung „x-keine“ wird nicht unterstützt (Zeile 1)"},
        {"UTF-16 declared as UTF-8", utf16,
            "die Zeichenkodierung der XML-Deklaration passt nicht zur Datei (Zeile 1)"},
        {"bad UTF-8 before the root", "<?xml version=\"1.0\"?>\n<!-- \xC3\x28 -->\n<plist/>",
            "ungültige UTF-8-Kodierung (Zeile 2)"},
        {"bad UTF-8 in a song", song + "\n<string>Caf\xE9</string>" + end,
            "ungültige UTF-8-Kodierung (Zeile 3)"},
        {"document type after the root", song + "<string>a</string>" + end + "\n" + appleDoctype,
            "Inhalt nach dem Ende des Dokuments (Zeile 3)"},
        {"second document type", appleDoctype + appleDoctype + "<plist/>",
            "Syntaxfehler (Zeile 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed each pass so the case without content really finds no export.
        QFile::remove(path("Library.xml"));
        if (!c.content.isEmpty()) {
            QFile f(path("Library.xml"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.content);
        }
        logged_.clear();
        // Every case fails with LibraryError; the cast discards the result that is never produced.
        EXPECT_THROW((void)adapter().loadTracks(), iTunesLibraryAdapter::LibraryError);
        // A failed read leaves no report file behind.
        EXPECT_FALSE(QFile::exists(path("stats.txt")));
        // Only an export that exists is worth a line on why it was not read.
        if (c.content.isEmpty()) {
            // With no export found there is nothing to say why it was skipped, so the log stays
            // empty.
            EXPECT_TRUE(logged_.isEmpty());
        } else {
            ASSERT_EQ(logged_.size(), 1);
            // Compared as std::string so a mismatch prints readable text.
            EXPECT_EQ(logged_[0].toStdString(),
                (QStringLiteral("📚 Export übersprungen: ") + path("Library.xml") + ": "
                    + QString::fromUtf8(c.reason))
                    .toStdString());
        }
    }
}

// Entities that the file defines stand for their text, as XML says; an entity is never simply
// left out.
TEST_F(ExportFixture, EntitiesTheFileDefinesAreExpanded)
{
    QFile f(path("Library.xml"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The internal subset defines entities even though an external document type is named; otv
    // nests a character reference and a reference to a.
    f.write(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd" [
  <!ENTITY a "AAA">
  <!ENTITY otv "Orquesta T&#xED;pica &a;">
]>
<plist version="1.0"><dict><key>Tracks</key><dict><key>1</key><dict>
<key>Persistent ID</key><string>1</string><key>Name</key><string>x&a;y</string>
<key>Artist</key><string>&otv;</string>
</dict></dict></dict></plist>
)");
    f.close();

    const std::vector<iTunesTrack> tracks = adapter().loadTracks();
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].title.toStdString(), "xAAAy");
    // The artist is optional, so an absent one would print as empty instead of failing to compare.
    EXPECT_EQ(tracks[0].artist.value_or(QString()).toStdString(), "Orquesta Típica AAA");
}

// Entities may add up to half the export's size to its text, which the library keeps in two bytes
// a character: three times the export. That holds for a small export as for a large one, also
// when the entities come before the bulk of the file.
TEST_F(ExportFixture, EntitiesMayAddHalfTheExportsSizeAtAnySize)
{
    // A 100-byte entity; the comment of about 10 KB after the root makes up the bulk of each file.
    const QByteArray entity(100, 'x');
    const QByteArray bulk = "<!--" + QByteArray(10'000, ' ') + "-->";
    const struct {
        int uses;
        double added; // what the entity adds, in parts of the file's size
        bool read;
    } cases[] = {{42, 0.4, true}, {64, 0.6, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uses);
        const QByteArray document = "<!DOCTYPE plist [<!ENTITY x \"" + entity
            + "\">]>\n<plist><dict><key>Tracks</key><dict><key>1</key><dict>"
              "<key>Persistent ID</key><string>1</string><key>Name</key><string>"
            + QByteArray("&x;").repeated(c.uses) + "</string></dict></dict></dict></plist>\n" + bulk
            + "\n";
        // Checks that each document really has the ratio the case is named for, within 0.02.
        ASSERT_NEAR(double(c.uses * entity.size()) / double(document.size()), c.added, 0.02);
        QFile f(path("Library.xml"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(document);
        f.close();
        logged_.clear();

        // The title is expanded before the parser reaches the bulk, so the 0.4 case is only
        // accepted if the allowance counts the whole file, not just the bytes read so far.
        if (c.read) {
            const std::vector<iTunesTrack> tracks = adapter().loadTracks();
            ASSERT_EQ(tracks.size(), 1u);
            EXPECT_EQ(tracks[0].title, QString::fromLatin1(entity.repeated(c.uses)));
        } else {
            EXPECT_THROW((void)adapter().loadTracks(), iTunesLibraryAdapter::LibraryError);
            ASSERT_EQ(logged_.size(), 1);
            EXPECT_TRUE(
                logged_[0].endsWith(": Entitäten vervielfachen den Text zu stark (Zeile 3)"))
                << logged_[0].toStdString();
        }
    }
}

// A comment or a value of many megabytes costs the reader no more than a few times the export's
// size, and is not gone over again and again; a text that no song keeps is not collected at all.
TEST_F(ExportFixture, BulkThatNoSongKeepsIsNotCollected)
{
    // 8,000,000 bytes of one letter, far above the 1 MiB allowed where the text is not kept.
    const QByteArray bulk(8'000'000, 'x');
    const QByteArray id = "<key>Persistent ID</key><string>1</string>";
    const QByteArray kept = "<key>Name</key><string>a</string>";
    constexpr std::size_t small = 1 << 20;
    const struct {
        const char* name;
        QByteArray pairs; // of the one song
        QString title;
        // A bound of 1 MiB means the bulk must not be held at all; 0 means it may be held but
        // within three times the file's size.
        std::size_t maxHeld; // 0: three times the export
    } cases[] = {
        {"value of a key that is not kept",
            id + kept + "<key>Unbekannt</key><string>" + bulk + "</string>", "a", small},
        {"CDATA section of a key that is not kept",
            id + kept + "<key>Artwork</key><data><![CDATA[" + bulk + "]]></data>", "a", small},
        {"element inside a kept text", id + "<key>Name</key><string>a<b>" + bulk + "</b>b</string>",
            "ab", small},
        {"attribute", id + "<key>Name</key><string x='" + bulk + "'>a</string>", "a", 0},
        {"comment", id + kept + "<!--" + bulk + "-->", "a", 0},
        {"kept text", id + "<key>Name</key><string>" + bulk + "</string>",
            QString::fromLatin1(bulk), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeExport("<key>1</key><dict>" + c.pairs + "</dict>");
        std::vector<iTunesLibraryAdapter::ReadCost> costs;
        // The second constructor argument receives one ReadCost per read; the log callback is
        // ignored here.
        const iTunesLibraryAdapter reader(iTunesLibraryAdapter::Options{{path("Library.xml")},
                                              path("stats.txt"), [](const QString&) {}},
            [&](const iTunesLibraryAdapter::ReadCost& cost) { costs.push_back(cost); });

        // loadTracks works on a const adapter, so a read leaves no state in it that the test could
        // see.
        const std::vector<iTunesTrack> tracks = reader.loadTracks();

        ASSERT_EQ(tracks.size(), 1u);
        EXPECT_TRUE(tracks[0].title == c.title);
        // One read gives exactly one cost report.
        ASSERT_EQ(costs.size(), 1u);
        const iTunesLibraryAdapter::ReadCost& cost = costs[0];
        EXPECT_EQ(
            cost.fileBytes, static_cast<std::uint64_t>(QFileInfo(path("Library.xml")).size()));
        // peakBytesHeld is the most the read held at once, compared with the bound chosen for the
        // case.
        EXPECT_LE(cost.peakBytesHeld, c.maxHeld > 0 ? c.maxHeld : 3 * cost.fileBytes);
        // bytesScanned at most four times the file shows the bulk is not gone over again and
        // again.
        EXPECT_LE(cost.bytesScanned, 4 * cost.fileBytes);
    }
}

TEST_F(ExportFixture, FirstExistingCandidateIsReadAndEachReadReplacesTheReport)
{
    // first.xml is never written, so the first candidate is missing and passed over.
    writeExport(item("<key>Persistent ID</key><string>1</string>"), "second.xml");
    writeExport(item("<key>Persistent ID</key><string>1</string>")
            + item("<key>Persistent ID</key><string>2</string>"),
        "third.xml");
    const QStringList candidates{path("first.xml"), path("second.xml"), path("third.xml")};

    // second.xml is the first candidate that exists; third.xml is not read, so one record comes
    // back.
    EXPECT_EQ(adapter(candidates).loadTracks().size(), 1u);
    // The one song has no location, so it counts as a cloud item.
    EXPECT_EQ(report(), expectedReport(1, 0, 0, 1, 0, 0, 0));

    QFile::remove(path("second.xml"));
    EXPECT_EQ(adapter(candidates).loadTracks().size(), 2u);
    // The report shows two songs, not three, so the new read replaced the earlier report.
    EXPECT_EQ(report(), expectedReport(2, 0, 0, 2, 0, 0, 0));
}

// An export in the data folder that cannot be read does not hide a good one under ~/Music: the
// songs read from the broken one before it failed are dropped, and the log says what was read
// and why the first was skipped.
TEST_F(ExportFixture, AnUnreadableExportPassesToTheNextCandidate)
{
    QString many;
    // Ids are written in hexadecimal so the parsed ids run from 1 to 1100.
    for (int i = 1; i <= 1100; ++i)
        many += item(QStringLiteral("<key>Persistent ID</key><string>%1</string>").arg(i, 0, 16));
    writeExport(many, "first.xml");
    {
        // Cut off after its first thousand songs, as a sync tool may leave it.
        QFile f(path("first.xml"));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // Cutting to nine tenths ends the file inside the item list after about a thousand items,
        // which the reader parses before it fails.
        f.resize(f.size() * 9 / 10);
    }
    QFile unreadable(path("unreadable.xml"));
    ASSERT_TRUE(unreadable.open(QIODevice::WriteOnly));
    unreadable.close();
    // No permissions at all; whether or not the process can still open it, the file is empty and
    // cannot be an export.
    unreadable.setPermissions(QFileDevice::Permissions());
    writeExport(item("<key>Persistent ID</key><string>AB</string>"), "good.xml");
    const QStringList candidates{
        path("first.xml"), path("missing.xml"), path("unreadable.xml"), path("good.xml")};

    const std::vector<iTunesTrack> tracks = adapter(candidates).loadTracks();
    // Only good.xml's song is kept; the songs read from first.xml before the failure are dropped.
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].id, 0xABu);
    EXPECT_EQ(report(), expectedReport(1, 0, 0, 1, 0, 0, 0));
    // missing.xml gives no line, so the four lines are two skips, the read from good.xml and the
    // report.
    ASSERT_EQ(logged_.size(), 4) << logged_.join(u'\n').toStdString();
    EXPECT_TRUE(logged_[0].startsWith(
        QStringLiteral("📚 Export übersprungen: ") + path("first.xml") + ": "));
    // (Root may open it; empty, it is no export either.)
    EXPECT_TRUE(logged_[1].startsWith(
        QStringLiteral("📚 Export übersprungen: ") + path("unreadable.xml") + ": "));
    EXPECT_EQ(logged_[2], QStringLiteral("📚 Musikmediathek gelesen aus ") + path("good.xml"));
    // The last log line is the same text as the report file.
    EXPECT_EQ(logged_.last(), report());
}

TEST_F(ExportFixture, LargeLibrariesKeepTheirOrderAndStopAtAFailingSink)
{
    QString items;
    // Written in hexadecimal and parsed as hexadecimal, so the id of item i is i.
    for (int i = 1; i <= 1300; ++i)
        items += item(QStringLiteral("<key>Persistent ID</key><string>%1</string>").arg(i, 0, 16));
    writeExport(items);

    const std::vector<iTunesTrack> tracks = adapter().loadTracks();
    ASSERT_EQ(tracks.size(), 1300u);
    // The records keep the order of the export across all 1300 items.
    for (std::uint64_t i = 0; i < tracks.size(); ++i)
        ASSERT_EQ(tracks[i].id, i + 1);

    // Removed so the check below shows whether the failed read writes a new report.
    QFile::remove(path("stats.txt"));
    logged_.clear();
    int handed = 0;
    // This overload hands each record to a sink instead of returning them; the size_t callback is
    // ignored here.
    EXPECT_THROW(adapter().loadTracks([](std::size_t) {},
                     [&](iTunesTrack&&) {
                         // The sink fails on its 700th record; the exception passes out of
                         // loadTracks as the same runtime_error.
                         if (++handed == 700)
                             throw std::runtime_error("voll");
                     }),
        std::runtime_error);
    // Exactly 700 calls: no record is handed on after the sink threw.
    EXPECT_EQ(handed, 700);
    EXPECT_FALSE(QFile::exists(path("stats.txt")));
    // A read stopped by the sink writes no report and logs nothing.
    EXPECT_TRUE(logged_.isEmpty());
}

} // namespace
