// An added audio file of arbitrary bytes: opened and decoded a little by the playback decoder,
// then read for duration, tags and artwork as the library's intake does.
//
// Input: the first byte chooses the file's extension (TagLib picks its reader by it; FFmpeg looks
// at the content), the rest is the file.

#include "FuzzEnvironment.h"
#include "library/LibraryManager.h"
#include "platform/audio/AudioDecoder.h"

#include <array>

extern "C" {
#include <libavutil/log.h>
}

namespace {

const std::array<QString, 7> extensions{QStringLiteral("mp3"), QStringLiteral("m4a"),
    QStringLiteral("wav"), QStringLiteral("flac"), QStringLiteral("aac"), QStringLiteral("aiff"),
    QStringLiteral("aif")};

constexpr int engineRate = 48000;
constexpr std::int64_t blockFrames = 1024;

void readBlock(velvora::AudioDecoder& decoder, std::array<float, 2 * blockFrames>& buffer)
{
    const std::int64_t frames = decoder.read(buffer.data(), blockFrames);
    if (frames < 0 || frames > blockFrames)
        velvora::fuzz::fail("the decoder returned more frames than asked for, or fewer than none");
}

void decodeALittle(const QString& path)
{
    try {
        velvora::AudioDecoder decoder(QFile::encodeName(path).toStdString(), engineRate);
        std::array<float, 2 * blockFrames> buffer{};
        for (int block = 0; block < 8; ++block)
            readBlock(decoder, buffer);
        if (decoder.lengthFrames() > 0 && decoder.seek(decoder.lengthFrames() / 2))
            readBlock(decoder, buffer);
        if (decoder.seek(0))
            readBlock(decoder, buffer);
    } catch (const velvora::DecodeError&) {
        // Refusing the file is a valid answer.
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    velvora::fuzz::setUp();
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QString path = velvora::fuzz::scratchPath(
        QStringLiteral("input.") + extensions[data[0] % extensions.size()]);
    velvora::fuzz::writeFile(path, data + 1, size - 1);

    decodeALittle(path);
    const velvora::Track track = velvora::LibraryManager::trackFromAudioFile(path).result();
    if (track.artworkPath)
        QFile::remove(track.artworkPath->localPath());

    QFile::remove(path);
    return 0;
}
