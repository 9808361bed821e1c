/*
 * Reads tags, cover pictures and durations from audio files through
 * LibraryManager::trackFromAudioFile, and once through the program's whole import, on files that
 * the ffmpeg command-line tool generates and that the tests then change with TagLib or byte by
 * byte. The fixture makes its files in one temporary directory for the whole suite, while each
 * test also holds a test::ScopedDataHome. The cases fix how tags become Track fields: untrimmed
 * text, a year found in date text, cover pictures copied byte for byte under the track id, tags
 * gathered from several tag blocks, FFmpeg filling in where TagLib refuses a file or leaves a
 * field empty, and durations for unreadable or implausible files.
 */
#include "core/Database.h"
#include "core/LibraryFolders.h"
#include "core/TrackRepository.h"
#include "library/LibraryCoordinator.h"
#include "library/LibraryManager.h"
#include "library/MusicApp.h"
#include "library/StandardLibraryBackend.h"
#include "platform/system/UnavailableScriptRunner.h"
#include "support/AudioFixtures.h"
#include "support/EventLoop.h"
#include "support/TempDir.h"
#include "support/VirtualClock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/xiphcomment.h>

using namespace velvora;

namespace {

QByteArray contents(const QString& path)
{
    // Empty bytes when the file can't be opened, so a missing artwork file only matches an empty
    // expected picture.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Audio files made by ffmpeg once for the whole suite: one second of a tone with the tags and
// cover picture each case asks for.
class AudioFileIntake : public ::testing::Test {
protected:
    // Runs once before the suite: the directory and two covers of different formats, colours and
    // sizes, so a byte comparison tells which cover ended up with a track.
    static void SetUpTestSuite()
    {
        files_ = std::make_unique<QTemporaryDir>();
        ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=8x8", "-frames:v", "1", file("cover.png")});
        ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=4x4", "-frames:v", "1", file("cover.jpg")});
    }
    // QTemporaryDir removes the directory and every file in it when reset.
    static void TearDownTestSuite() { files_.reset(); }

    static QString file(const QString& name) { return files_->filePath(name); }

    static void ffmpeg(QStringList arguments)
    {
        // Each prepend goes to the front, so the final order is -loglevel error -nostdin -y before
        // the caller's arguments: only errors are printed, stdin is not read and an existing
        // output is overwritten.
        arguments.prepend("-y");
        arguments.prepend("-nostdin");
        arguments.prepend("error");
        arguments.prepend("-loglevel");
        QProcess process;
        process.start("ffmpeg", arguments);
        ASSERT_TRUE(process.waitForFinished(60000));
        // ffmpeg's error output is shown when it exits with a non-zero code.
        ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    }

    // A one-second tone with the given tags and, when named, an attached cover picture.
    static QString audio(const QString& name, const QStringList& tags, const QString& cover = {})
    {
        // With a cover, both inputs are mapped, the picture is copied without re-encoding and
        // marked as an attached picture, so the stored artwork can be compared byte for byte with
        // the cover file.
        QStringList arguments{"-f", "lavfi", "-i", "sine=frequency=440:duration=1"};
        if (!cover.isEmpty())
            arguments << "-i" << file(cover) << "-map"
                      << "0:a"
                      << "-map"
                      << "1:v"
                      << "-c:v"
                      << "copy"
                      << "-disposition:v"
                      << "attached_pic";
        for (const QString& tag : tags)
            arguments << "-metadata" << tag;
        // ffmpeg picks the container from the output's extension, so the name decides whether the
        // file is MP3, M4A or FLAC.
        arguments << file(name);
        ffmpeg(arguments);
        return file(name);
    }

    static Track intake(const QString& path)
    {
        // Reads a single file without a database or the import around it.
        return LibraryManager::trackFromAudioFile(path).result();
    }

    test::ScopedDataHome home_;
    static std::unique_ptr<QTemporaryDir> files_;
};

std::unique_ptr<QTemporaryDir> AudioFileIntake::files_;

TEST_F(AudioFileIntake, TagsBecomeFieldsUntrimmed)
{
    // A file without a title takes its base name, as in Ohne Tags and iso; date text c. 1987 gives
    // 1987, 2019-05-01 gives 2019, and 0000 gives no year at all.
    const struct {
        const char* name;
        QStringList tags;
        QString title;
        std::optional<QString> artist;
        std::optional<QString> album;
        std::optional<std::int64_t> year;
    } cases[] = {
        {"Ohne Tags.mp3", {}, "Ohne Tags", {}, {}, {}},
        {"tags.mp3", {"title=  Tango  ", "artist= Ana ", "album=Milonga ", "date=c. 1987"},
            "  Tango  ", " Ana ", "Milonga ", 1987},
        {"zeros.flac", {"title=T", "date=0000"}, "T", {}, {}, {}},
        {"iso.m4a", {"artist=B", "date=2019-05-01"}, "iso", "B", {}, 2019},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = audio(QString::fromUtf8(c.name), c.tags);
        const Track track = intake(path);
        EXPECT_FALSE(track.id.isNull());
        EXPECT_EQ(track.sourcePath, Location::fromLocalFile(path));
        EXPECT_EQ(track.sourceType, Track::SourceType::imported);
        EXPECT_EQ(track.status, Track::ProcessingStatus::ready);
        EXPECT_TRUE(track.fileHash.isEmpty());
        EXPECT_EQ(track.title, c.title);
        EXPECT_EQ(track.artist, c.artist);
        EXPECT_EQ(track.album, c.album);
        EXPECT_EQ(track.year, c.year);
        EXPECT_EQ(track.artworkPath, std::nullopt);
        // ffmpeg's one-second tone, allowing 0.05 s either way.
        EXPECT_NEAR(track.duration, 1.0, 0.05);
    }
}

// The name ends in the picture's real format, so that viewers that go by the name open it.
TEST_F(AudioFileIntake, CoverPicturesAreStoredUnchangedUnderTheTrackIdAndTheirFormat)
{
    const struct {
        const char* name;
        const char* cover;
        const char* extension;
    } cases[] = {
        {"cover.mp3", "cover.png", ".png"},
        {"cover.m4a", "cover.jpg", ".jpg"},
        {"cover.flac", "cover.png", ".png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Track track = intake(audio(c.name, {"title=Bild"}, c.cover));
        ASSERT_TRUE(track.artworkPath.has_value());
        // The file is named by the track id's uuidText plus the extension of the picture's format,
        // in the artwork folder.
        EXPECT_EQ(track.artworkPath->localPath(),
            LibraryFolders::artwork() + "/" + uuidText(track.id) + c.extension);
        // Same bytes as the cover file, so the picture was copied, not re-encoded.
        EXPECT_EQ(contents(track.artworkPath->localPath()), contents(file(c.cover)));
    }
}

TEST_F(AudioFileIntake, AnEmptyPictureIsNoArtworkAndABitmapStaysABitmap)
{
    // A BMP cover made for this test only, to check that a format outside PNG and JPEG keeps its
    // own extension.
    ffmpeg({"-f", "lavfi", "-i", "color=c=green:s=2x2", "-frames:v", "1", file("cover.bmp")});
    const struct {
        const char* name;
        QByteArray picture;
        std::optional<QString> extension;
    } cases[] = {
        {"leeres-bild.mp3", QByteArray(), std::nullopt},
        {"bitmap.mp3", contents(file("cover.bmp")), QStringLiteral(".bmp")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = audio(c.name, {"title=Bild"});
        {
            // The inner block closes the TagLib file before intake reads it.
            TagLib::MPEG::File mp3(QFile::encodeName(path).constData());
            // The picture frame is written with TagLib so that an empty picture can be stored at
            // all; addFrame gives the tag ownership of the frame.
            auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
            frame->setPicture(TagLib::ByteVector(
                c.picture.constData(), static_cast<unsigned int>(c.picture.size())));
            mp3.ID3v2Tag(true)->addFrame(frame);
            ASSERT_TRUE(mp3.save(TagLib::MPEG::File::ID3v2));
        }
        const Track track = intake(path);
        const QStringList stored
            = QDir(LibraryFolders::artwork()).entryList({uuidText(track.id) + u'*'}, QDir::Files);
        if (!c.extension) {
            EXPECT_EQ(track.artworkPath, std::nullopt);
            EXPECT_TRUE(stored.isEmpty()) << stored.join(u' ').toStdString();
            continue;
        }
        ASSERT_TRUE(track.artworkPath.has_value());
        EXPECT_TRUE(track.artworkPath->localPath().endsWith(*c.extension));
        EXPECT_EQ(contents(track.artworkPath->localPath()), c.picture);
    }
}

// Artist, album, title and year that only a later tag block holds (ID3v1 after a sparse ID3v2,
// an APE tag at the end) are taken as TagLib's joined tag gives them.
TEST_F(AudioFileIntake, TagsComeFromEveryTagBlock)
{
    // blocks holds TagLib::MPEG::File's value for the one tag block that save writes, ID3v1 or
    // APE.
    const struct {
        const char* name;
        QStringList id3v2;
        int blocks;
        QString title;
    } cases[] = {
        {"nur-v1.mp3", {}, TagLib::MPEG::File::ID3v1, "Tango"},
        {"v2-und-v1.mp3", {"title=Vals"}, TagLib::MPEG::File::ID3v1, "Vals"},
        {"v2-und-ape.mp3", {"title=Vals"}, TagLib::MPEG::File::APE, "Vals"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // ffmpeg writes no ID3v1, and version 0 leaves the file without ID3v2 when the case asks
        // for no ID3v2 tags; otherwise it writes version 3.
        QStringList arguments{"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-write_id3v1",
            "0", "-id3v2_version", c.id3v2.isEmpty() ? "0" : "3"};
        for (const QString& tag : c.id3v2)
            arguments << "-metadata" << tag;
        arguments << file(c.name);
        ffmpeg(arguments);
        {
            TagLib::MPEG::File mp3(QFile::encodeName(file(c.name)).constData());
            // Both block types derive from TagLib::Tag, so the same setters fill whichever block
            // the case names.
            TagLib::Tag* block = c.blocks == TagLib::MPEG::File::ID3v1
                ? static_cast<TagLib::Tag*>(mp3.ID3v1Tag(true))
                : static_cast<TagLib::Tag*>(mp3.APETag(true));
            block->setTitle("Tango");
            block->setArtist("Ana");
            block->setAlbum("Milonga");
            block->setYear(1987);
            // StripNone keeps ffmpeg's ID3v2 tag; in the two mixed cases its title Vals wins over
            // Tango in the later block, while artist, album and year, absent from ID3v2, come from
            // that block.
            ASSERT_TRUE(mp3.save(c.blocks, TagLib::File::StripNone, TagLib::ID3v2::v4,
                TagLib::File::DoNotDuplicate));
        }
        const Track track = intake(file(c.name));
        EXPECT_EQ(track.title, c.title);
        EXPECT_EQ(track.artist, "Ana");
        EXPECT_EQ(track.album, "Milonga");
        EXPECT_EQ(track.year, 1987);
    }
}

TEST_F(AudioFileIntake, ALaterTitleWinsOnlyWhenItSaysSomething)
{
    // Title values form a list: one empty value falls back to the file name leer, an empty second
    // value keeps Erster, and a non-empty second value Zweiter replaces the first.
    const struct {
        const char* name;
        TagLib::StringList titles;
        QString expected;
    } cases[] = {
        {"leer.mp3", TagLib::StringList(TagLib::String()), "leer"},
        {"erster.mp3", TagLib::StringList(TagLib::String("Erster")).append(TagLib::String()),
            "Erster"},
        {"zweiter.mp3", TagLib::StringList(TagLib::String("Erster")).append("Zweiter"), "Zweiter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = audio(c.name, {});
        {
            TagLib::MPEG::File file(QFile::encodeName(path).constData());
            TagLib::PropertyMap properties;
            properties.insert("TITLE", c.titles);
            file.ID3v2Tag(true)->setProperties(properties);
            ASSERT_TRUE(file.save(TagLib::MPEG::File::ID3v2));
        }
        const Track track = intake(path);
        EXPECT_EQ(track.title, c.expected);
    }
}

// A song by two artists names both, the same way whichever tag holds them: ID3v2.3 writes them
// into one text with its separator, ID3v2.4 and FLAC comments as two values.
TEST_F(AudioFileIntake, EveryArtistIsKeptTheSameWayInEveryTagVersion)
{
    const TagLib::StringList two = TagLib::StringList("Artist One").append("Artist Two");
    const struct {
        const char* name;
        TagLib::StringList artists;
        int id3v2Version; // 0: a FLAC
    } cases[] = {
        {"v23.mp3", TagLib::StringList("Artist One/Artist Two"), 3},
        {"v24.mp3", two, 4},
        {"zwei.flac", two, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file starts out with an artist, which the properties set below overwrite.
        const QString path = audio(c.name, {"artist=Niemand"});
        const QByteArray encoded = QFile::encodeName(path);
        TagLib::PropertyMap properties;
        properties.insert("ARTIST", c.artists);
        if (c.id3v2Version == 0) {
            TagLib::FLAC::File flac(encoded.constData());
            flac.xiphComment(true)->setProperties(properties);
            ASSERT_TRUE(flac.save());
        } else {
            TagLib::MPEG::File mp3(encoded.constData());
            mp3.ID3v2Tag(true)->setProperties(properties);
            ASSERT_TRUE(mp3.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers,
                c.id3v2Version == 3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4));
        }
        const TagLib::FileRef written(encoded.constData());
        // Reads the written artists back through TagLib first, so a writer that did not keep them
        // as given fails here before intake is judged.
        ASSERT_EQ(written.file()->properties()["ARTIST"].toString("|").to8Bit(true),
            c.artists.toString("|").to8Bit(true));

        // One joined text and two separate values come out as the same slash-joined artist.
        EXPECT_EQ(intake(path).artist, QStringLiteral("Artist One/Artist Two"));
    }
}

// Makes the FLAC's comment block claim to end just before its last comment, as a tagger that
// miscounts leaves it. A reader that trusts the claim takes that comment's length field for the
// next block's header: with a length of 128 to 255 bytes, an empty block marked as the last one.
// TagLib refuses the whole file for the empty block; FFmpeg skips it, reads the comments before it
// and finds the audio frames by their sync code.
void cutCommentBlockShortBefore(const QString& path, const QByteArray& lastComment)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    qsizetype header = 4; // after "fLaC"
    // Each metadata block header is one byte whose low seven bits give the type and whose top bit
    // marks the last block, then a 24-bit big-endian length; the walk stops at type 4, the comment
    // block.
    while ((bytes.at(header) & 0x7f) != 4) {
        // Reaching the last-block flag before type 4 means the file has no comment block.
        ASSERT_EQ(bytes.at(header) & 0x80, 0) << "no comment block";
        // Skips header plus body; a 34-byte STREAMINFO block moves header from 4 to 42.
        header += 4
            + ((static_cast<uchar>(bytes.at(header + 1)) << 16)
                | (static_cast<uchar>(bytes.at(header + 2)) << 8)
                | static_cast<uchar>(bytes.at(header + 3)));
    }
    // Each comment is preceded by its 32-bit little-endian length, so that field starts four bytes
    // before the comment text.
    const qsizetype lengthField = bytes.indexOf(lastComment, header) - 4;
    ASSERT_GT(lengthField, header);
    // The first byte of the little-endian field is the low byte of the length; with DESCRIPTION=
    // plus 150 characters the length is 162, inside the range the note above needs.
    ASSERT_GE(static_cast<uchar>(bytes.at(lengthField)), 0x80);
    // Counts from after the 4-byte block header up to the length field, so the block now ends
    // where the last comment's length begins.
    const qsizetype claimed = lengthField - (header + 4);
    bytes[header + 1] = static_cast<char>(claimed >> 16);
    bytes[header + 2] = static_cast<char>(claimed >> 8);
    bytes[header + 3] = static_cast<char>(claimed);
    // The file is rewritten in place at the same size; only the three length bytes differ.
    ASSERT_TRUE(file.seek(0));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Added through the program's own import: the file is read, stored and listed. When TagLib refuses
// a damaged file, its tags and picture come from what FFmpeg reads of the container, by the same
// rules; a sound file keeps TagLib as its source (FFmpeg joins two artist comments into
// "Erster;Zweiter" where TagLib's rule joins them into "Erster/Zweiter").
TEST_F(AudioFileIntake, ADamagedFileKeepsItsTagsThroughTheImport)
{
    // The 150-character comment makes the last comment long enough for the cut, and the spaced
    // artist shows that the damaged path does not trim either.
    const QStringList tags{"title=Mother's Daughter", "artist= Ana ", "album=Milonga", "date=2004",
        "comment=" + QString(150, u'x')};
    const QString damaged = audio("beschaedigt.flac", tags, "cover.png");
    cutCommentBlockShortBefore(damaged, "DESCRIPTION=");
    const QString sound = audio("heil.flac", tags, "cover.jpg");
    {
        TagLib::FLAC::File flac(QFile::encodeName(sound).constData());
        TagLib::PropertyMap properties = flac.properties();
        // Two artist values give the sound file the case where TagLib's joining rule and FFmpeg's
        // differ.
        properties.replace("ARTIST", TagLib::StringList("Erster").append("Zweiter"));
        flac.setProperties(properties);
        ASSERT_TRUE(flac.save());
    }
    // TagLib must refuse the damaged file and accept the sound one, so each case takes the reading
    // path it is meant to.
    ASSERT_TRUE(TagLib::FileRef(QFile::encodeName(damaged).constData()).isNull());
    ASSERT_FALSE(TagLib::FileRef(QFile::encodeName(sound).constData()).isNull());

    Database database;
    TrackRepository repository(database);
    // The import goes through the coordinator over the same manager, repository and backend, with
    // a test::VirtualClock passed to both the coordinator and runUntil.
    LibraryManager manager(
        iTunesLibraryAdapter({{}, file("stats.txt"), [](const QString&) {}}), repository);
    UnavailableScriptRunner scripts;
    MusicApp musicApp(scripts);
    StandardLibraryBackend service(manager, musicApp);
    test::VirtualClock clock;
    LibraryCoordinator library(service, repository, clock);

    const struct {
        QString path;
        QString artist;
        QString cover;
    } cases[] = {
        {damaged, " Ana ", "cover.png"},
        {sound, "Erster/Zweiter", "cover.jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        QFuture<void> imported = library.importFile(c.path);
        // Waits until the import's future reports finished.
        ASSERT_TRUE(test::runUntil(clock, [&] { return imported.isFinished(); }));
        // The listed track is found by its originalPath matching the imported file.
        const auto listed = std::find_if(library.tracks().cbegin(), library.tracks().cend(),
            [&](const Track& t) { return t.originalPath == Location::fromLocalFile(c.path); });
        ASSERT_NE(listed, library.tracks().cend());
        const std::optional<Track> stored = repository.track(listed->id);
        ASSERT_TRUE(stored.has_value());
        // The coordinator's list and the stored row must both carry the same fields.
        for (const Track& track : {*listed, *stored}) {
            EXPECT_EQ(track.title, "Mother's Daughter");
            EXPECT_EQ(track.artist, c.artist);
            EXPECT_EQ(track.album, "Milonga");
            EXPECT_EQ(track.year, 2004);
            EXPECT_NEAR(track.duration, 1.0, 0.05);
            ASSERT_TRUE(track.artworkPath.has_value());
            EXPECT_EQ(contents(track.artworkPath->localPath()), contents(file(c.cover)));
        }
    }
}

// An ID3v2 tag as its own bytes: the header and the frames its size field counts.
QByteArray id3v2Tag(const QByteArray& file)
{
    // Not an ID3v2 tag unless the file starts with ID3 and has the 10-byte header.
    if (!file.startsWith("ID3") || file.size() < 10)
        return {};
    const auto byte = [&](int i) { return static_cast<qsizetype>(file.at(i) & 0x7f); };
    // The size is a syncsafe integer of four 7-bit bytes: bytes 0, 0, 2, 1 give 2 times 128 plus 1
    // = 257, so the tag spans 10 + 257 bytes.
    const qsizetype size = (byte(6) << 21) | (byte(7) << 14) | (byte(8) << 7) | byte(9);
    return file.left(10 + size);
}

// TagLib accepts both files but sees only part of their tags: it reads no NAME chunk of an AIFF-C
// and only the first of two ID3v2 tags in a row, where FFmpeg reads both. What TagLib leaves empty
// is taken from FFmpeg field by field; where TagLib has an answer (the first tag's title), it
// stays.
TEST_F(AudioFileIntake, WhatTagLibLeavesEmptyComesFromTheContainer)
{
    const QString aifc = file("woodblock-klang.aifc");
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "pcm_s16le", "-metadata",
        "title=woodblock", "-f", "aiff", aifc});

    // Version 3 and no ID3v1, so the first file holds a single ID3v2 tag in front of its audio.
    const QStringList mp3Options{"-id3v2_version", "3", "-write_id3v1", "0"};
    const QString first = file("erster-tag.mp3");
    ffmpeg(QStringList{"-f", "lavfi", "-i", "sine=frequency=440:duration=1"} + mp3Options
        + QStringList{"-metadata", "title=Erster Titel", first});
    // The second tag brings the title, the year and a cover.
    const QString second
        = audio("zweiter-tag.mp3", {"title=Zweiter Titel", "date=2004"}, "cover.png");
    const QByteArray firstBytes = contents(first);
    const QByteArray firstTag = id3v2Tag(firstBytes);
    const QByteArray secondTag = id3v2Tag(contents(second));
    ASSERT_FALSE(firstTag.isEmpty());
    ASSERT_FALSE(secondTag.isEmpty());
    const QString twoTags = file("zwei-tags.mp3");
    {
        QFile out(twoTags);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        // Both tags back to back, then the first file's audio from the end of its own tag on.
        out.write(firstTag + secondTag + firstBytes.mid(firstTag.size()));
    }

    const struct {
        QString path;
        QString taglibTitle;
        QString title;
        std::optional<std::int64_t> year;
        std::optional<QString> cover;
    } cases[] = {
        {aifc, "", "woodblock", {}, {}},
        {twoTags, "Erster Titel", "Erster Titel", 2004, "cover.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const TagLib::FileRef taglib(QFile::encodeName(c.path).constData());
        ASSERT_FALSE(taglib.isNull());
        // TagLib's view must match the note above: the first tag's title, or none for the AIFF-C,
        // and in both cases no year.
        ASSERT_EQ(QString::fromStdString(taglib.tag()->title().to8Bit(true)), c.taglibTitle);
        ASSERT_EQ(taglib.tag()->year(), 0u);

        const Track track = intake(c.path);
        EXPECT_EQ(track.title, c.title);
        EXPECT_EQ(track.year, c.year);
        // A wider slack of 0.1 s than elsewhere.
        EXPECT_NEAR(track.duration, 1.0, 0.1);
        if (!c.cover) {
            EXPECT_EQ(track.artworkPath, std::nullopt);
            continue;
        }
        ASSERT_TRUE(track.artworkPath.has_value());
        EXPECT_EQ(contents(track.artworkPath->localPath()), contents(file(*c.cover)));
    }
}

TEST_F(AudioFileIntake, UnreadableFilesStillGiveATrack)
{
    QFile text(file("kaputt.mp3"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("Dies ist keine Audiodatei.\n");
    text.close();

    // A text file with an audio extension, a file that does not exist, and a directory.
    for (const QString& path : {file("kaputt.mp3"), file("fehlt.wav"), files_->path()}) {
        SCOPED_TRACE(path.toStdString());
        const Track track = intake(path);
        // With nothing readable the title still comes from the base name, and the duration is 0.
        EXPECT_EQ(track.title, QFileInfo(path).completeBaseName());
        EXPECT_EQ(track.duration, 0);
        EXPECT_EQ(track.artist, std::nullopt);
        EXPECT_EQ(track.artworkPath, std::nullopt);
    }
}

TEST(YearFromDateString, FirstFourDigitsInARow)
{
    // The first four digits in a row, not a whole number: 12345 gives 1234; 87 has too few digits;
    // 0000 gives 0 here, though intake stores no year for that date.
    const struct {
        const char* text;
        std::optional<int> year;
    } cases[] = {
        {"2019-05-01", 2019},
        {"c. 1987", 1987},
        {"12345", 1234},
        {"0000", 0},
        {"87", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LibraryManager::yearFromDateString(QString::fromUtf8(c.text)), c.year) << c.text;
}

} // namespace

// A header's claims are not stored as they are: a stream the player refuses has no duration, and
// no length beyond a day is believed.
TEST_F(AudioFileIntake, ImpossibleStreamsGetNoDurationAndClaimsAreCappedAtADay)
{
    // The first three headers are refused and get duration 0; the RF64 file's claimed length is
    // capped at 24 times 3600 = 86400 seconds.
    const struct {
        const char* name;
        QByteArray bytes;
        double duration;
    } cases[] = {
        {"half-a-gigahertz.wav", test::pcmWavClaiming(536'915'012, 2, 25), 0.0},
        {"788-megahertz.wav", test::pcmWavClaiming(788'000'000, 2, 187), 0.0},
        {"65-channels.wav", test::pcmWavClaiming(44100, 65, 10), 0.0},
        {"claims-2-to-the-60.wav",
            test::rf64Claiming(
                std::uint64_t{1} << 60, 48000, 48000, [](int) { return std::int16_t{8000}; }),
            24 * 3600.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = file(QString::fromLatin1(c.name));
        {
            QFile out(path);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            // The bytes are written as they are, with no ffmpeg run, so the header's claims reach
            // intake unchanged.
            out.write(c.bytes);
        }
        // EXPECT_DOUBLE_EQ needs the exact cap or exactly zero, not an approximate value.
        EXPECT_DOUBLE_EQ(intake(path).duration, c.duration);
    }
}
