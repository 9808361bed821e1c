#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct SwrContext;
struct AVPacket;
struct AVFrame;

namespace velvora {

// Why a file could not be opened for playback.
class DecodeError final : public std::runtime_error {
public:
    enum class Kind { openFailed, protectedContent };
    DecodeError(Kind kind, const std::string& message)
        : std::runtime_error(message)
        , kind_(kind)
    {
    }
    [[nodiscard]] Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// Reads one audio file as interleaved stereo float at the engine's sample rate. Opening does only
// the cheap part (container, stream, decoder, protection probe, header length) so that it may run
// on the main thread; decoding happens in read(). Not thread-safe: one user at a time.
class AudioDecoder final {
public:
    // Throws DecodeError. The ".m4p" extension is refused before the file is touched.
    AudioDecoder(const std::string& path, int engineRate);
    ~AudioDecoder();
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    [[nodiscard]] static bool hasProtectedExtension(const std::string& path);

    // Length from the header, in engine frames; the decoded stream may end a little earlier.
    [[nodiscard]] int64_t lengthFrames() const noexcept { return lengthFrames_; }
    [[nodiscard]] int engineRate() const noexcept { return engineRate_; }
    [[nodiscard]] int fileRate() const noexcept { return fileRate_; }
    [[nodiscard]] int64_t position() const noexcept { return position_; }

    // Moves to an exact engine frame. Returns false when the stream cannot be positioned.
    bool seek(int64_t frame);
    // Reads up to `frames` frames into `out` (2 floats per frame); fewer only at the end.
    int64_t read(float* out, int64_t frames);

private:
    void close() noexcept;
    bool decodeMore(); // appends converted frames to pending_; false at end or error
    void resetConverter();
    void appendConverted(const uint8_t* const* data, int samples);

    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    SwrContext* swr_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    int streamIndex_ = -1;
    int engineRate_ = 48000;
    int fileRate_ = 48000;
    int inChannels_ = 2;
    int64_t lengthFrames_ = 0;
    int64_t streamStart_ = 0;
    int64_t position_ = 0; // engine frame of the next frame read() returns
    int64_t dropFrames_ = 0; // converted frames still to discard after a seek
    int64_t skipSourceSamples_ = 0; // source samples before this index are discarded (seek target)
    int64_t sourceCursor_ = -1; // expected source sample of the next decoded frame
    bool endOfStream_ = false;
    std::vector<float> pending_; // converted frames not yet returned (interleaved stereo)
    std::size_t pendingOffset_ = 0;
    std::vector<float> convertBuffer_;
};

} // namespace velvora
