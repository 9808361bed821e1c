#include "playback/WaveformLoader.h"

#include "platform/audio/AudioDecoder.h"

#include <QFile>
#include <algorithm>
#include <cmath>
#include <memory>

namespace velvora {

namespace {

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

    peaks.reserve(static_cast<std::size_t>(buckets) + 1);
    std::vector<float> chunk(static_cast<std::size_t>(bucketFrames) * 2);
    for (;;) {
        if (cancelled && cancelled->load(std::memory_order_relaxed))
            return {};
        const int64_t read = decoder->read(chunk.data(), bucketFrames);
        if (read <= 0)
            break;
        float peak = 0.0f;
        for (std::size_t i = 0; i < static_cast<std::size_t>(read) * 2; ++i)
            peak = std::max(peak, std::fabs(chunk[i]));
        peaks.push_back(peak);
        if (read < bucketFrames)
            break; // the end of the file
    }

    const float loudest = peaks.empty() ? 0.0f : *std::max_element(peaks.begin(), peaks.end());
    if (loudest > 0.0f)
        for (float& peak : peaks)
            peak /= loudest;
    return peaks;
}

} // namespace velvora
