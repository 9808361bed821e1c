/*
 * Checks what ContainerMetadata::read collects from files built on the spot with the ffmpeg
 * command-line tool. A FLAC with a cover image attached and an Ogg Vorbis file get the same title,
 * artist and date tags, and a text file is given a .flac name. Each file's title, artist, album
 * and date lists and its pictures are then compared with the expected case.
 */
#include "platform/audio/ContainerMetadata.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velvora;

namespace {

// Runs ffmpeg quietly, never reading stdin and always overwriting outputs; it fails if the run
// takes over a minute or exits non-zero, and shows ffmpeg's error output.
void ffmpeg(const QStringList& arguments)
{
    QProcess process;
    process.start("ffmpeg", QStringList{"-loglevel", "error", "-nostdin", "-y"} + arguments);
    ASSERT_TRUE(process.waitForFinished(60000));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector, which cannot
// match a real picture.
std::vector<std::uint8_t> bytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = file.readAll();
    return {all.cbegin(), all.cend()};
}

using Texts = std::vector<std::string>;

// A FLAC keeps its comments in the container's tags, Ogg Vorbis in the audio stream's; a file
// FFmpeg cannot open says nothing.
TEST(ContainerMetadata, TagsFromTheContainerOrItsAudioStreamAndAttachedPictures)
{
    QTemporaryDir dir;
    const QString cover = dir.filePath("cover.png");
    ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=8x8", "-frames:v", "1", cover});
    // The title keeps its leading and trailing spaces, and the cases expect them back, so read
    // must not trim.
    const QStringList tags{
        "-metadata", "title= Tango ", "-metadata", "artist=Ana", "-metadata", "date=1987-05-01"};
    const QString flac = dir.filePath("tags.flac");
    // Maps the sine as audio and the PNG as a copied video stream marked attached_pic, so the
    // cover is stored unchanged and can be compared byte for byte with cover.png.
    ffmpeg(QStringList{"-f", "lavfi", "-i", "sine=duration=1", "-i", cover, "-map", "0:a", "-map",
               "1:v", "-c:v", "copy", "-disposition:v", "attached_pic"}
        + tags + QStringList{flac});
    const QString ogg = dir.filePath("tags.ogg");
    ffmpeg(QStringList{"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "libvorbis"} + tags
        + QStringList{ogg});
    // Plain text under a .flac name, which FFmpeg cannot open: every list is expected empty.
    const QString text = dir.filePath("text.flac");
    {
        QFile file(text);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("Dies ist keine Audiodatei.\n");
    }

    const struct {
        QString path;
        Texts titles;
        Texts artists;
        Texts dates;
        std::size_t pictures;
    } cases[] = {
        {flac, {" Tango "}, {"Ana"}, {"1987-05-01"}, 1},
        {ogg, {" Tango "}, {"Ana"}, {"1987-05-01"}, 0},
        {text, {}, {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const ContainerMetadata metadata = ContainerMetadata::read(c.path.toStdString());
        EXPECT_EQ(metadata.titles, c.titles);
        EXPECT_EQ(metadata.artists, c.artists);
        // No album tag is written, so albums stays empty for every file.
        EXPECT_EQ(metadata.albums, Texts{});
        EXPECT_EQ(metadata.dates, c.dates);
        ASSERT_EQ(metadata.pictures.size(), c.pictures);
        if (c.pictures) {
            EXPECT_EQ(metadata.pictures.front(), bytes(cover));
        }
    }
}

} // namespace
