/*
 * Builds audio inputs for tests and measures recordings. In-memory headers of RF64, FLAC and PCM
 * WAV files can state lengths that their data doesn't match. ffmpeg encodes sine parts that are
 * joined into one MP3. Generated stereo float signals are written as float WAV files. On the
 * measuring side, a raw float recording is cut to its left channel and slices, then analysed for
 * peak frequency, level, onsets and silences.
 */
#include "AudioFixtures.h"

#include <QDataStream>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <numbers>

namespace velvora::test {

// The data chunk holds `frames` stereo 16-bit frames, with each sample written to both channels,
// while ds64 claims claimedFrames instead.
QByteArray rf64Claiming(std::uint64_t claimedFrames, int frames, int rate,
    const std::function<std::int16_t(int)>& sample)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    const auto tag = [&](const char* fourCC) { out.writeRawData(fourCC, 4); };
    tag("RF64");
    out << quint32(0xFFFFFFFF);
    tag("WAVE");
    tag("ds64");
    // RIFF size, data size (more than the file holds, so the claimed count is believed), frames.
    out << quint32(28) << quint64(0) << (quint64(1) << 40) << quint64(claimedFrames) << quint32(0);
    tag("fmt ");
    // PCM format 1 with 2 channels, where each frame is two 2-byte samples: block align 4 and byte
    // rate rate*4, for example 176400 at 44100 Hz.
    out << quint32(16) << quint16(1) << quint16(2) << quint32(rate) << quint32(rate * 4)
        << quint16(4) << quint16(16);
    tag("data");
    out << quint32(0xFFFFFFFF);
    for (int i = 0; i < frames; ++i) {
        const qint16 value = sample(i);
        out << value << value;
    }
    return bytes;
}

// Writes only the marker and one STREAMINFO block, with no audio frames, so totalSamples is a
// claim that the file can't back.
QByteArray flacClaiming(std::uint64_t totalSamples, int rate)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::BigEndian);
    out.writeRawData("fLaC", 4);
    // The last metadata block, of type STREAMINFO, 34 bytes long.
    out << quint32((0x80u << 24) | 34u);
    // Block sizes 4096 … 4096, frame sizes unknown.
    out << quint16(4096) << quint16(4096) << quint8(0) << quint16(0) << quint8(0) << quint16(0);
    // 20 bits of rate, 3 of channels - 1, 5 of bits per sample - 1, 36 of total samples.
    constexpr std::uint64_t channels = 2;
    constexpr std::uint64_t bitsPerSample = 16;
    // The fields are packed from the top bit down. For example, 44100 goes at bit 44, 1 (stereo)
    // at bit 41 and 15 at bit 36. totalSamples is masked to 36 bits, so larger counts wrap.
    out << quint64((std::uint64_t(rate) << 44) | ((channels - 1) << 41)
        | ((bitsPerSample - 1) << 36) | (totalSamples & ((std::uint64_t{1} << 36) - 1)));
    out.writeRawData(QByteArray(16, '\0').constData(), 16); // no MD5 signature
    return bytes;
}

// Writes a 16-bit PCM file whose data chunk is silence of exactly the stated size. For example, 2
// channels and 100 frames give block align 4, 400 data bytes and a RIFF size of 436.
QByteArray pcmWavClaiming(std::uint32_t rate, std::uint16_t channels, int frames)
{
    const quint32 blockAlign = 2u * channels;
    const quint32 dataBytes = blockAlign * static_cast<quint32>(frames);
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    out << quint32(36 + dataBytes);
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16) << quint16(1) << quint16(channels) << quint32(rate)
        << quint32(rate * blockAlign) << quint16(blockAlign) << quint16(16);
    out.writeRawData("data", 4);
    out << dataBytes;
    bytes.append(QByteArray(static_cast<qsizetype>(dataBytes), '\0'));
    return bytes;
}

// Each part is encoded to its own temporary file next to `path`, appended and then removed. A
// failed encode or read returns false and leaves what was already written.
bool writeJoinedMp3(const QString& path, const std::vector<Mp3Part>& parts, bool headerFrame)
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Mp3Part& part = parts[i];
        const QString partPath = path + QStringLiteral(".part%1.mp3").arg(i);
        QStringList arguments{QStringLiteral("-loglevel"), QStringLiteral("error"),
            QStringLiteral("-nostdin"), QStringLiteral("-y"), QStringLiteral("-f"),
            QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("sine=frequency=%1:duration=%2:sample_rate=%3")
                .arg(part.hertz)
                .arg(part.seconds)
                .arg(part.rate),
            QStringLiteral("-ac"), QString::number(part.channels), QStringLiteral("-c:a"),
            QStringLiteral("libmp3lame"), QStringLiteral("-b:a"),
            QStringLiteral("%1k").arg(part.kbps)};
        // These options turn off the Xing header frame and the ID3v2 tag; with headerFrame false,
        // even the first part has neither.
        if (i > 0 || !headerFrame) // what follows the first part is bare audio frames
            arguments << QStringLiteral("-write_xing") << QStringLiteral("0")
                      << QStringLiteral("-id3v2_version") << QStringLiteral("0");
        arguments << partPath;
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"), arguments);
        // A timeout after 60 seconds, a crash or a nonzero exit all count as failure.
        if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitStatus() != QProcess::NormalExit
            || ffmpeg.exitCode() != 0)
            return false;
        QFile in(partPath);
        if (!in.open(QIODevice::ReadOnly))
            return false;
        out.write(in.readAll());
        in.remove();
    }
    return out.flush();
}

std::vector<float> sineStereo(double hertz, double seconds, int rate, float amplitude)
{
    // The frame count truncates: 0.5 s at 44100 Hz gives 22050 frames, which is 44100 floats.
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> out(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto value = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * hertz * static_cast<double>(i) / rate));
        out[2 * i] = out[2 * i + 1] = value;
    }
    return out;
}

std::vector<float> clickTrainStereo(double period, double seconds, int rate, float amplitude)
{
    const auto frames = static_cast<std::size_t>(seconds * rate);
    // Each click is 2 ms of a 3 kHz tone under a half-sine window (88 frames at 44100 Hz), with
    // one starting every `period` seconds from zero. A click that runs past the end is cut off.
    const auto burst = static_cast<std::size_t>(0.002 * rate);
    std::vector<float> out(frames * 2, 0.0f);
    for (double at = 0.0; at < seconds; at += period) {
        const auto start = static_cast<std::size_t>(std::llround(at * rate));
        for (std::size_t i = 0; i < burst && start + i < frames; ++i) {
            const double window
                = std::sin(std::numbers::pi * static_cast<double>(i) / static_cast<double>(burst));
            const auto value = static_cast<float>(
                amplitude * window * std::sin(2.0 * std::numbers::pi * 3000.0 * i / rate));
            out[2 * (start + i)] = out[2 * (start + i) + 1] = value;
        }
    }
    return out;
}

namespace {
void putU32(QByteArray& bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.append(static_cast<char>((value >> (8 * i)) & 0xff));
}
void putU16(QByteArray& bytes, uint16_t value)
{
    bytes.append(static_cast<char>(value & 0xff));
    bytes.append(static_cast<char>(value >> 8));
}
} // namespace

// Writes a 32-bit float WAV, format 3, with the samples copied byte for byte in host order. For
// example, stereo at 48000 Hz gives byte rate 384000 and block align 8. Returns false if the file
// can't be opened or fully written.
bool writeWav(const QString& path, const std::vector<float>& interleaved, int rate, int channels)
{
    const auto dataBytes = static_cast<uint32_t>(interleaved.size() * sizeof(float));
    QByteArray bytes;
    bytes.append("RIFF");
    putU32(bytes, 36 + dataBytes);
    bytes.append("WAVEfmt ");
    putU32(bytes, 16);
    putU16(bytes, 3); // IEEE float
    putU16(bytes, static_cast<uint16_t>(channels));
    putU32(bytes, static_cast<uint32_t>(rate));
    putU32(bytes, static_cast<uint32_t>(rate * channels * 4));
    putU16(bytes, static_cast<uint16_t>(channels * 4));
    putU16(bytes, 32);
    bytes.append("data");
    putU32(bytes, dataBytes);
    bytes.append(
        reinterpret_cast<const char*>(interleaved.data()), static_cast<qsizetype>(dataBytes));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Takes every even-indexed sample; an odd trailing sample is dropped.
std::vector<float> leftChannel(const std::vector<float>& interleaved)
{
    std::vector<float> out(interleaved.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = interleaved[2 * i];
    return out;
}

std::vector<float> slice(
    const std::vector<float>& mono, double fromSeconds, double seconds, int rate)
{
    // Both ends are clamped to the vector, so a start past the end gives an empty slice.
    const auto from = std::min(mono.size(), static_cast<std::size_t>(fromSeconds * rate));
    const auto count = std::min(mono.size() - from, static_cast<std::size_t>(seconds * rate));
    return {mono.begin() + static_cast<std::ptrdiff_t>(from),
        mono.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

// Hann-windows the signal, zero-pads it to a power of two and runs an in-place radix-2 FFT. It
// then refines the largest bin with a parabola through the log magnitudes of that bin and its
// neighbours.
double peakFrequency(const std::vector<float>& mono, int rate)
{
    std::size_t size = 1;
    while (size < mono.size() * 2)
        size <<= 1; // zero padding to at least twice the length
    std::vector<std::complex<double>> data(size);
    const std::size_t n = mono.size();
    for (std::size_t i = 0; i < n; ++i) {
        const double window
            = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / (n - 1));
        data[i] = mono[i] * window;
    }
    // Bit-reversal permutation: j steps through the indices in reversed-bit order, and each pair
    // is swapped once, when i < j.
    for (std::size_t i = 1, j = 0; i < size; ++i) {
        std::size_t bit = size >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(data[i], data[j]);
    }
    for (std::size_t length = 2; length <= size; length <<= 1) {
        const double angle = -2.0 * std::numbers::pi / static_cast<double>(length);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < size; i += length) {
            std::complex<double> w(1.0);
            for (std::size_t k = 0; k < length / 2; ++k) {
                const auto u = data[i + k];
                const auto v = data[i + k + length / 2] * w;
                data[i + k] = u + v;
                data[i + k + length / 2] = u - v;
                w *= step;
            }
        }
    }
    std::size_t best = 1;
    // Bins 1 to size/2 - 2 skip the DC bin and keep best - 1 and best + 1 in range.
    for (std::size_t i = 1; i < size / 2 - 1; ++i)
        if (std::abs(data[i]) > std::abs(data[best]))
            best = i;
    const double a = std::log(std::abs(data[best - 1]) + 1e-12);
    const double b = std::log(std::abs(data[best]) + 1e-12);
    const double c = std::log(std::abs(data[best + 1]) + 1e-12);
    const double offset = 0.5 * (a - c) / (a - 2 * b + c);
    // For example, size 8192 at 48000 Hz with best 170 and offset 0.2 gives 170.2 * 48000 / 8192 ≈
    // 997.3 Hz.
    return (static_cast<double>(best) + offset) * rate / static_cast<double>(size);
}

double rms(const std::vector<float>& mono, std::size_t from, std::size_t count)
{
    // Clamps the range to what lies after `from`; an empty range gives 0 instead of dividing by
    // zero.
    count = std::min(count, mono.size() - std::min(from, mono.size()));
    if (count == 0)
        return 0.0;
    double sum = 0.0;
    for (std::size_t i = from; i < from + count; ++i)
        sum += static_cast<double>(mono[i]) * mono[i];
    return std::sqrt(sum / static_cast<double>(count));
}

// Returns the time of each sample that reaches threshold after at least `quiet` seconds below it.
// `below` starts full, so the first loud sample counts. With quiet 0.1 at 1000 Hz, 100 quiet
// samples must pass before the next onset.
std::vector<double> onsetTimes(
    const std::vector<float>& mono, int rate, float threshold, double quiet)
{
    std::vector<double> times;
    const auto quietFrames = static_cast<std::size_t>(quiet * rate);
    std::size_t below = quietFrames;
    for (std::size_t i = 0; i < mono.size(); ++i) {
        if (std::abs(mono[i]) >= threshold) {
            if (below >= quietFrames)
                times.push_back(static_cast<double>(i) / rate);
            below = 0;
        } else {
            ++below;
        }
    }
    return times;
}

std::size_t firstAbove(const std::vector<float>& mono, float threshold)
{
    const auto it
        = std::find_if(mono.begin(), mono.end(), [&](float v) { return std::abs(v) > threshold; });
    // Gives mono.size() when no sample is above the threshold.
    return static_cast<std::size_t>(it - mono.begin());
}

// Gives the longest run of consecutive window starts whose `width` samples are all at or below the
// threshold, so N quiet samples give N - width + 1. A window below 1 is treated as 1.
int64_t longestQuiet(const std::vector<float>& mono, float threshold, int window)
{
    const auto width = static_cast<std::size_t>(std::max(window, 1));
    int64_t longest = 0;
    int64_t run = 0;
    // Samples above the threshold so far, so that each window is counted in constant time.
    std::vector<int> loud(mono.size() + 1, 0);
    for (std::size_t i = 0; i < mono.size(); ++i)
        loud[i + 1] = loud[i] + (std::abs(mono[i]) > threshold ? 1 : 0);
    for (std::size_t i = 0; i + width <= mono.size(); ++i) {
        // The prefix counts are equal only when [i, i + width) holds no loud sample.
        run = loud[i + width] == loud[i] ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

::testing::AssertionResult readRecordedLeft(const QString& path, std::vector<float>& left)
{
    // The file is raw interleaved stereo floats in host order with no header; trailing bytes that
    // don't make up a whole float are ignored.
    left.clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return ::testing::AssertionFailure()
            << "the recording " << path.toStdString()
            << " cannot be read: " << file.errorString().toStdString();
    const QByteArray bytes = file.readAll();
    std::vector<float> interleaved(static_cast<std::size_t>(bytes.size()) / sizeof(float));
    // Skipped for an empty vector, whose data() may be null.
    if (!interleaved.empty())
        std::memcpy(interleaved.data(), bytes.constData(), interleaved.size() * sizeof(float));
    left = leftChannel(interleaved);
    if (left.empty())
        return ::testing::AssertionFailure()
            << "the recording " << path.toStdString() << " holds no frame (" << bytes.size()
            << " bytes): the recorder wrote nothing";
    return ::testing::AssertionSuccess();
}

std::vector<float> recordedLeft(const QString& path)
{
    std::vector<float> left;
    (void)readRecordedLeft(path, left);
    return left;
}

} // namespace velvora::test
