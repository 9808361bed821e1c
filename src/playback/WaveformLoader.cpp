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

} // namespace

std::vector<float> loadSamples(const QString& path, int buckets, const std::atomic<bool>* cancelled)
{
    std::vector<float> peaks;
    if (buckets <= 0)
        return peaks;
    // Opening a named pipe waits for a writer for good, and a device or a folder holds no audio.
    if (!QFileInfo(path).isFile())
        return peaks;
    std::unique_ptr<AudioDecoder> decoder;
    try {
        decoder = openAtFileRate(QFile::encodeName(path).toStdString());
    } catch (const DecodeError&) {
        return peaks;
    }
    const int64_t length = decoder->lengthFrames();
    if (length <= 0)
        return peaks;
    const int64_t bucketFrames = std::max<int64_t>(1, length / buckets);

    peaks.reserve(static_cast<std::size_t>(buckets));
    std::vector<float> block(static_cast<std::size_t>(kReadFrames) * 2);
    float peak = 0.0f;
    int64_t framesInBucket = 0;
    // The remainder after the last whole bucket is never read: a short last value would be a
    // bucket of another width and could even become the loudest, the 1.0 that scales the rest.
    while (peaks.size() < static_cast<std::size_t>(buckets)) {
        if (cancelled && cancelled->load(std::memory_order_relaxed))
            return {};
        const int64_t wanted = std::min(kReadFrames, bucketFrames - framesInBucket);
        const int64_t read = std::max<int64_t>(0, decoder->read(block.data(), wanted));
        for (std::size_t i = 0; i < static_cast<std::size_t>(read) * 2; ++i)
            peak = std::max(peak, std::fabs(block[i]));
        framesInBucket += read;
        const bool atEnd = read < wanted;
        if (framesInBucket > 0 && (atEnd || framesInBucket == bucketFrames)) {
            peaks.push_back(peak);
            peak = 0.0f;
            framesInBucket = 0;
        }
        if (atEnd)
            break;
    }

    const float loudest = peaks.empty() ? 0.0f : *std::max_element(peaks.begin(), peaks.end());
    if (loudest > 0.0f)
        for (float& value : peaks)
            value /= loudest;
    return peaks;
}

} // namespace velvora
