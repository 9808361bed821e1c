#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct SwrContext;
struct AVPacket;
struct AVFrame;
struct AVStream;
struct AVChannelLayout;

namespace velvora {

// Why a file could not be opened for playback: what() is the reason in German, for the user;
// detail() is the technical cause in the words of FFmpeg or the system (empty when the reason
// says it all), for the debug log only.
class DecodeError final : public std::runtime_error {
public:
    enum class Kind { openFailed, protectedContent };
    DecodeError(Kind kind, const std::string& message, std::string detail = {})
        : std::runtime_error(message)
        , kind_(kind)
        , detail_(std::move(detail))
    {
    }
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }

private:
    Kind kind_;
    std::string detail_;
};

// Reads one audio file as interleaved stereo float at the engine's sample rate. Opening does only
// the cheap part (container, stream, decoder, protection probe, header length) so that it may run
// on the main thread; decoding happens in read(). A stream may change its channel layout or rate
// between frames (files joined with `cat` do); the output stays the same. Not thread-safe: one
// user at a time.
class AudioDecoder final {
public:
    // Who wrote the file. Our own separation writes its stems with LAME as bare MP3 frames, without
    // the Info header that tells a reader LAME's delay: FFmpeg then hands out the delay as leading
    // silence, and a stem would sound that much later than its song. A user's file is read as
    // FFmpeg reads it.
    enum class Content : uint8_t { anyFile, stem };
    // What a decode of LAME's bare frames begins with: LAME's own delay of 576 samples and the MP3
    // decoder's 529, measured as what FFmpeg skips when the Info header is there (source samples).
    static constexpr int kLameDecodeDelay = 576 + 529;

    // Throws DecodeError. The ".m4p" extension is refused before the file is touched, and anything
    // but a regular, non-empty file (a pipe, a device, a folder) before it is opened.
    AudioDecoder(const std::string& path, int engineRate, Content content = Content::anyFile);
    ~AudioDecoder();
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    [[nodiscard]] static bool hasProtectedExtension(const std::string& path);

    // FFmpeg sets up a format, a codec and a converter the first time one is used (tables, code
    // read from disk), tens of milliseconds on a busy machine, which the first opening of a file
    // would otherwise pay, four times over for a stem track. This decodes a few silent MP3 frames
    // from memory through a probe, the MP3 decoder and a converter to `engineRate`, once per
    // process; later calls return at once. Any thread; it may take a while, so not the main one.
    static void warmUp(int engineRate);
    // The thread on which warmUp() ran to its end in this process, if it has.
    [[nodiscard]] static std::optional<std::thread::id> firstUsePreparedOn() noexcept;

    // What a stream may have and still be read: no audio file has a rate outside 1 kHz … 768 kHz,
    // and FFmpeg's channel layouts name at most 64 channels.
    static constexpr int kMinRate = 1000;
    static constexpr int kMaxRate = 768000;
    static constexpr int kMaxChannels = 64;
    // Why a stream with this rate and channel count cannot be played (a German text for the
    // user), or nothing when it can.
    [[nodiscard]] static std::optional<std::string> impossibleStream(int rate, int channels);
    // The longest length a header is believed: a day at `rate`.
    [[nodiscard]] static constexpr int64_t maxClaimedFrames(int rate) noexcept
    {
        return int64_t{24} * 3600 * rate;
    }

    // How the decoder reads its file (internal).
    struct FileReader;

    // Length from the header, in engine frames, at most maxClaimedFrames(); the decoded stream
    // may end earlier or later (a truncated file may claim hours, a joined one says only what
    // its first part holds).
    [[nodiscard]] int64_t lengthFrames() const noexcept { return lengthFrames_; }
    // Length of what really decodes, in engine frames, once a read has reached the stream's end
    // (from the start or after a seek); -1 until then.
    [[nodiscard]] int64_t decodedLengthFrames() const noexcept { return decodedLength_; }
    [[nodiscard]] int engineRate() const noexcept { return engineRate_; }
    // The rate the header gives; the stream may change it on the way.
    [[nodiscard]] int fileRate() const noexcept { return fileRate_; }
    [[nodiscard]] int64_t position() const noexcept { return position_; }

    // Moves to an exact engine frame: read() then gives what a decode from the start gives there,
    // and nothing at or past the end. Returns false when the stream cannot be positioned. The
    // first seek may decode the stream's first frame to learn where its audio begins; the file
    // is read through the descriptor opened first, so a file replaced on disk meanwhile does
    // not mix in.
    bool seek(int64_t frame);
    // Reads up to `frames` frames into `out` (2 floats per frame); fewer only at the end.
    int64_t read(float* out, int64_t frames);

private:
    // The constructor's steps, in their order. Each that fails throws its DecodeError through
    // fail(), which closes what the steps before it opened.
    void openRegularFile(const std::string& path);
    [[nodiscard]] AVStream* findAudioStream(const std::string& path);
    void startDecoder(const AVStream* stream);
    void readClaimedLength(const AVStream* stream);
    void prepareConversion(Content content);
    [[noreturn]] void fail(
        DecodeError::Kind kind, const std::string& message, const std::string& detail = {});

    void close() noexcept;
    // A fresh container at the start of the stream, as after opening; false when the file cannot
    // be opened again (the old container then stays).
    bool reopen();
    void resetDecodeState() noexcept;
    // Learns origin_ by decoding the first frame of a fresh container (0 when nothing decodes),
    // and whether timestamps can place a seek (seekByDecoding_). Leaves the decoder at frame 0.
    void measureOrigin();
    // A seek for a stream whose timestamps drift: decodes from the start (or on from here) and
    // drops what lies before the frame.
    bool seekFromDecoding(int64_t frame);
    bool decodeMore(); // appends converted frames to pending_; false at end or error
    // Whether the stream's first packet tells the decoder to skip the encoder's delay, as the MP3
    // demuxer's packet does when the Info header gives it. The packet stays for decodeMore().
    bool firstPacketSkipsDelay();
    void dropHeldPacket() noexcept;
    // What the converter takes in; a frame that differs needs a new one.
    struct InputFormat {
        int rate = 0;
        int channels = 0;
        int order = 0;
        uint64_t mask = 0; // for the native channel order
        int sampleFormat = -1;
        bool operator==(const InputFormat&) const = default;
    };
    [[nodiscard]] static InputFormat inputFormat(
        const AVChannelLayout& layout, int sampleFormat, int rate) noexcept;
    bool configureConverter(const AVChannelLayout& layout, int sampleFormat, int rate);
    bool convertFrame(); // frame_ from its first unskipped sample; false without a converter
    void appendConverted(const uint8_t* const* data, int samples);

    std::string path_; // helps FFmpeg tell the format; the file itself is read through fd_
    int fd_ = -1;
    std::unique_ptr<FileReader> reader_; // format_'s
    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    SwrContext* swr_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    bool packetHeld_ = false; // packet_ holds the next packet to decode
    int streamIndex_ = -1;
    // Source samples at the start left out because the file does not tell its encoder's delay (a
    // stem without an Info header); 0 for any other file. At fileRate_.
    int leadingSkip_ = 0;
    int engineRate_ = 48000;
    int fileRate_ = 48000;
    InputFormat input_;
    int outChannels_ = 2; // mono stays mono in the converter and is doubled afterwards
    int64_t lengthFrames_ = 0;
    int64_t streamStart_ = 0;
    // Engine frame 0 is the first sample a decode from the start yields past the leading skip:
    // its timestamp, in source samples at fileRate_ after streamStart_, is the origin of every
    // seek. A stream whose first packets yield nothing (a damaged or priming packet) starts later
    // than its timestamps say. -1 until known.
    int64_t origin_ = -1;
    // Decoding from the start of a fresh container, not from a seek point: the first frame sets
    // origin_.
    bool fromStart_ = true;
    // The Ogg demuxer keeps what it learnt from the last page across seeks and then misplaces
    // and mistrims the final packets; every seek starts from a fresh container.
    bool reopenOnSeek_ = false;
    // The stream's timestamps do not count its samples (a stream joined from parts of different
    // rates): only a decode from the start finds a frame. Rare, and then worth the time.
    bool seekByDecoding_ = false;
    int64_t position_ = 0; // engine frame of the next frame read() returns
    int64_t decodedLength_ = -1;
    int64_t dropFrames_ = 0; // converted frames still to discard after a seek
    // Source sample indices count at cursorRate_, the rate of the latest frame; a change of rate
    // rescales them.
    int cursorRate_ = 0;
    int64_t skipSourceSamples_ = 0; // source samples before this index are discarded (seek target)
    int64_t sourceCursor_ = -1; // expected source sample of the next decoded frame
    bool endOfStream_ = false;
    std::vector<float> pending_; // converted frames not yet returned (interleaved stereo)
    std::size_t pendingOffset_ = 0;
    std::vector<float> convertBuffer_;
    std::vector<const uint8_t*> planes_;
};

} // namespace velvora
