#include "playback/WaveformLoader.h"

#include "platform/audio/AudioDecoder.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <memory>

namespace velvora {

namespace {

// Frames decoded per read. A bucket is gathered from as many reads as it needs, so memory stays
// this size whatever length the header claims: a header may claim far more than the file holds.
constexpr int64_t kReadFrames = 4096;

// The decoder converts to the rate it is given; asking for the file's own rate reads the file's
// frames as they are.
std::unique_ptr<AudioDecoder> openAtFileRate(const std::string& path)
{
    auto decoder = std::make_unique<AudioDecoder>(path, 48000);
    if (decoder->fileRate() > 0 && decoder->fileRate() != decoder->engineRate())
        decoder = std::make_unique<AudioDecoder>(path, decoder->fileRate());
    return decoder;
}

struct Scan {
    std::vector<float> peaks;
    int64_t decodedFrames = 0; // what the whole stream holds, the part after the buckets included
    bool cancelled = false;
};

// One peak per `bucketFrames` frames, at most `buckets` of them; a stream that ends inside a bucket
// closes it there. After the last bucket the rest is only counted, to learn the stream's real
// length: a short last value would be a bucket of another width and could even become the
// loudest, the 1.0 that scales the rest.
Scan scan(
    AudioDecoder& decoder, int buckets, int64_t bucketFrames, const std::atomic<bool>* cancelled)
{
    Scan result;
    result.peaks.reserve(static_cast<std::size_t>(buckets));
    std::vector<float> block(static_cast<std::size_t>(kReadFrames) * 2);
    float peak = 0.0f;
    int64_t framesInBucket = 0;
    for (;;) {
        if (cancelled && cancelled->load(std::memory_order_relaxed)) {
            result.cancelled = true;
            return result;
        }
        const bool counting = result.peaks.size() >= static_cast<std::size_t>(buckets);
        const int64_t wanted
            = counting ? kReadFrames : std::min(kReadFrames, bucketFrames - framesInBucket);
        const int64_t read = std::max<int64_t>(0, decoder.read(block.data(), wanted));
        result.decodedFrames += read;
        const bool atEnd = read < wanted;
        if (!counting) {
            for (std::size_t i = 0; i < static_cast<std::size_t>(read) * 2; ++i)
                peak = std::max(peak, std::fabs(block[i]));
            framesInBucket += read;
            if (framesInBucket > 0 && (atEnd || framesInBucket == bucketFrames)) {
                result.peaks.push_back(peak);
                peak = 0.0f;
                framesInBucket = 0;
            }
        }
        if (atEnd)
            return result;
    }
}

} // namespace

std::vector<float> loadSamples(
    const QString& path, int buckets, const std::atomic<bool>* cancelled, double* decodedSeconds)
{
    if (buckets <= 0)
        return {};
    // Opening a named pipe waits for a writer for good, and a device or a folder holds no audio.
    if (!QFileInfo(path).isFile())
        return {};
    const std::string localPath = QFile::encodeName(path).toStdString();
    std::unique_ptr<AudioDecoder> decoder;
    try {
        decoder = openAtFileRate(localPath);
    } catch (const DecodeError& error) {
        // A file that is there and readable but refused holds nothing to play. A protected one
        // may well hold audio, only not for us.
        if (decodedSeconds && error.kind() == DecodeError::Kind::openFailed
            && QFileInfo(path).isReadable())
            *decodedSeconds = 0;
        return {};
    }
    // The header's length is only a first guess: a truncated file may claim hours, and a stream
    // may run on past what its header says. The buckets divide what really decodes.
    const auto bucketFramesFor
        = [buckets](int64_t frames) { return std::max<int64_t>(1, frames / buckets); };
    const int64_t guessedBucket = bucketFramesFor(decoder->lengthFrames());
    Scan result = scan(*decoder, buckets, guessedBucket, cancelled);
    if (result.cancelled)
        return {};
    const int64_t decoded = result.decodedFrames;
    if (decodedSeconds)
        *decodedSeconds = static_cast<double>(decoded) / decoder->engineRate();
    if (decoded <= 0)
        return {};
    // Close enough when every bucket was filled (a stream that ends inside the last bucket leaves
    // it a little short) and less than a bucket stayed unread; otherwise scan again with the real
    // length. A second decoder starts exactly where the first one did.
    const bool allBuckets
        = result.peaks.size() == static_cast<std::size_t>(std::min<int64_t>(buckets, decoded));
    if (bucketFramesFor(decoded) != guessedBucket
        && (!allBuckets || decoded >= guessedBucket * (buckets + 1))) {
        try {
            decoder = openAtFileRate(localPath);
        } catch (const DecodeError&) {
            return {};
        }
        result = scan(*decoder, buckets, bucketFramesFor(decoded), cancelled);
        if (result.cancelled)
            return {};
    }

    std::vector<float>& peaks = result.peaks;
    const float loudest = peaks.empty() ? 0.0f : *std::max_element(peaks.begin(), peaks.end());
    if (loudest > 0.0f)
        for (float& value : peaks)
            value /= loudest;
    return peaks;
}

} // namespace velvora
