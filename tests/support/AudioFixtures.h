#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

// Generating test audio and measuring rendered audio. Buffers are interleaved stereo floats unless
// a function says it takes one channel.
namespace velvora::test {

[[nodiscard]] std::vector<float> sineStereo(
    double hertz, double seconds, int rate, float amplitude = 0.5f);
// Short 2 ms bursts of a 3 kHz tone every `period` seconds, the first at time 0.
[[nodiscard]] std::vector<float> clickTrainStereo(
    double period, double seconds, int rate, float amplitude = 0.8f);
// 32-bit float WAV. Returns false when the file cannot be written.
bool writeWav(
    const QString& path, const std::vector<float>& interleaved, int rate, int channels = 2);

// A 16-bit stereo RF64 file of `frames` real frames, sample i being `sample(i)` on both channels,
// whose ds64 chunk claims `claimedFrames` (and a data size beyond the file, so the claim is
// believed): a header that lies about the length.
[[nodiscard]] QByteArray rf64Claiming(std::uint64_t claimedFrames, int frames, int rate,
    const std::function<std::int16_t(int)>& sample);

// A 16-bit PCM WAV file of `frames` silent frames whose header claims `rate` and `channels`,
// whatever they are (a hostile header: half a gigahertz, no channels …).
[[nodiscard]] QByteArray pcmWavClaiming(std::uint32_t rate, std::uint16_t channels, int frames);

// A FLAC file of nothing but its STREAMINFO block, which claims `totalSamples` samples of 16-bit
// stereo at `rate`: a header with no audio behind it.
[[nodiscard]] QByteArray flacClaiming(std::uint64_t totalSamples, int rate);

// One part of a joined MP3: a sine of `hertz` for `seconds`, encoded at `rate` with `channels`
// channels and `kbps` kbit/s.
struct Mp3Part {
    double hertz;
    double seconds;
    int rate;
    int channels;
    int kbps;
};
// Encodes the parts with the `ffmpeg` command and joins them byte-wise into `path`, as `cat`
// would, so that the file's header describes only the first part: its header frame (when
// `headerFrame`) or else FFmpeg's estimate from the first bitrate. False when ffmpeg fails.
bool writeJoinedMp3(
    const QString& path, const std::vector<Mp3Part>& parts, bool headerFrame = true);

[[nodiscard]] std::vector<float> leftChannel(const std::vector<float>& interleaved);
// The left channel of a raw interleaved float stereo recording (what parec and pw-record write of
// a sink's monitor) as far as it is written; empty when the file cannot be read.
[[nodiscard]] std::vector<float> recordedLeft(const QString& path);
// The same, into `left`, of a recording whose recorder has ended: a failure that says why where
// the file cannot be read or holds no frame, which a later comparison would only show as sound
// that was not heard.
[[nodiscard]] ::testing::AssertionResult readRecordedLeft(
    const QString& path, std::vector<float>& left);
[[nodiscard]] std::vector<float> slice(
    const std::vector<float>& mono, double fromSeconds, double seconds, int rate);

// Frequency of the strongest spectral peak (Hann window, interpolated between bins).
[[nodiscard]] double peakFrequency(const std::vector<float>& mono, int rate);
[[nodiscard]] double rms(const std::vector<float>& mono, std::size_t from, std::size_t count);
// Times (seconds) at which the level first rises above `threshold` after at least `quiet` seconds
// below it.
[[nodiscard]] std::vector<double> onsetTimes(
    const std::vector<float>& mono, int rate, float threshold = 0.2f, double quiet = 0.02);
// Index of the first sample whose magnitude exceeds `threshold`, or the size when none does.
[[nodiscard]] std::size_t firstAbove(const std::vector<float>& mono, float threshold);
// The longest run of samples at which a window of `window` samples starting there holds nothing
// louder than `threshold`: a hole in a sound that never pauses for that long by itself.
[[nodiscard]] int64_t longestQuiet(const std::vector<float>& mono, float threshold, int window);

} // namespace velvora::test
