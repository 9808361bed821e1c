#include "platform/audio/AudioDecoder.h"

#include "platform/audio/LocalContainer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <numeric>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace velvora {

namespace {

std::string errorText(int code)
{
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return buffer;
}

std::thread::id firstUseThread; // written once, before firstUseDone
std::atomic<bool> firstUseDone{false};

// Silent MPEG-1 Layer III frames at 44.1 kHz, 128 kbit/s, stereo, as a separation writes its stems:
// a header and side information of zeros (no bits for any granule) decode as silence.
std::vector<uint8_t> silentMp3(int frames)
{
    constexpr std::size_t kFrameBytes = 417; // 144 * 128000 / 44100
    std::vector<uint8_t> data(kFrameBytes * static_cast<std::size_t>(frames), 0);
    for (std::size_t at = 0; at < data.size(); at += kFrameBytes) {
        data[at] = 0xFF;
        data[at + 1] = 0xFB;
        data[at + 2] = 0x90;
    }
    return data;
}

struct MemoryReader {
    const std::vector<uint8_t>* data;
    std::size_t position = 0;
};

int readMemory(void* opaque, uint8_t* buffer, int size)
{
    auto* reader = static_cast<MemoryReader*>(opaque);
    const std::size_t left = reader->data->size() - reader->position;
    const std::size_t count = std::min(left, static_cast<std::size_t>(std::max(size, 0)));
    if (count == 0)
        return AVERROR_EOF;
    std::memcpy(buffer, reader->data->data() + reader->position, count);
    reader->position += count;
    return static_cast<int>(count);
}

// The steps of an opening and a first read, on audio that needs no file.
void decodeFromMemory(const std::vector<uint8_t>& data, int engineRate)
{
    MemoryReader reader{&data};
    constexpr int kBufferBytes = 4096;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferBytes));
    AVIOContext* io = buffer
        ? avio_alloc_context(buffer, kBufferBytes, 0, &reader, readMemory, nullptr, nullptr)
        : nullptr;
    AVFormatContext* format = io ? avformat_alloc_context() : nullptr;
    AVCodecContext* codec = nullptr;
    SwrContext* swr = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (format) {
        format->pb = io;
        if (avformat_open_input(&format, "memory.mp3", nullptr, nullptr) < 0)
            format = nullptr; // freed by the failure
    }
    if (format && avformat_find_stream_info(format, nullptr) >= 0 && format->nb_streams > 0) {
        const AVStream* stream = format->streams[0];
        if (const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id)) {
            codec = avcodec_alloc_context3(decoder);
            if (codec
                && (avcodec_parameters_to_context(codec, stream->codecpar) < 0
                    || avcodec_open2(codec, decoder, nullptr) < 0))
                avcodec_free_context(&codec);
        }
    }
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    while (codec && packet && frame && av_read_frame(format, packet) >= 0) {
        if (avcodec_send_packet(codec, packet) >= 0) {
            while (avcodec_receive_frame(codec, frame) >= 0) {
                if (!swr
                    && (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLT, engineRate,
                            &frame->ch_layout, static_cast<AVSampleFormat>(frame->format),
                            frame->sample_rate, 0, nullptr)
                            < 0
                        || swr_init(swr) < 0))
                    swr_free(&swr);
                if (swr) {
                    std::vector<float> out(
                        2 * static_cast<std::size_t>(swr_get_out_samples(swr, frame->nb_samples)));
                    uint8_t* planes[] = {reinterpret_cast<uint8_t*>(out.data())};
                    (void)swr_convert(swr, planes, static_cast<int>(out.size() / 2),
                        const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
                }
                av_frame_unref(frame);
            }
        }
        av_packet_unref(packet);
    }
    swr_free(&swr);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (io)
        av_freep(&io->buffer);
    else
        av_free(buffer);
    avio_context_free(&io);
}

} // namespace

void AudioDecoder::warmUp(int engineRate)
{
    static std::once_flag once;
    std::call_once(once, [engineRate] {
        av_log_set_level(AV_LOG_FATAL);
        decodeFromMemory(silentMp3(24), engineRate);
        firstUseThread = std::this_thread::get_id();
        firstUseDone.store(true, std::memory_order_release);
    });
}

std::optional<std::thread::id> AudioDecoder::firstUsePreparedOn() noexcept
{
    if (!firstUseDone.load(std::memory_order_acquire))
        return std::nullopt;
    return firstUseThread;
}

// Reads the file through the descriptor opened first, so that a container opened again reads that
// very file even when its path has since been replaced or removed.
struct AudioDecoder::FileReader {
    int fd = -1;
    int64_t position = 0;
};

namespace {

int readFile(void* opaque, uint8_t* buffer, int size)
{
    auto* reader = static_cast<AudioDecoder::FileReader*>(opaque);
    for (;;) {
        const ssize_t n
            = ::pread(reader->fd, buffer, static_cast<std::size_t>(size), reader->position);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return AVERROR(errno);
        if (n == 0)
            return AVERROR_EOF;
        reader->position += n;
        return static_cast<int>(n);
    }
}

int64_t seekFile(void* opaque, int64_t offset, int whence)
{
    auto* reader = static_cast<AudioDecoder::FileReader*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE || whence == SEEK_END) {
        struct stat status { };
        if (::fstat(reader->fd, &status) != 0)
            return AVERROR(errno);
        if (whence == AVSEEK_SIZE)
            return status.st_size;
        offset += status.st_size;
    } else if (whence == SEEK_CUR) {
        offset += reader->position;
    } else if (whence != SEEK_SET) {
        return AVERROR(EINVAL);
    }
    if (offset < 0)
        return AVERROR(EINVAL);
    reader->position = offset;
    return offset;
}

void freeIo(AVIOContext* io)
{
    if (!io)
        return;
    av_freep(&io->buffer);
    avio_context_free(&io);
}

void closeContainer(AVFormatContext** format)
{
    if (!*format)
        return;
    AVIOContext* io = (*format)->pb; // a caller's own reader outlives the container
    avformat_close_input(format);
    freeIo(io);
}

// The container read through `reader`, with its stream information, or an FFmpeg error code.
// `name` only helps to tell the format.
int openContainer(
    const std::string& name, AudioDecoder::FileReader* reader, AVFormatContext** format)
{
    limitFfmpegAllocations();
    constexpr int kBufferBytes = 64 * 1024;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferBytes));
    AVIOContext* io = buffer
        ? avio_alloc_context(buffer, kBufferBytes, 0, reader, readFile, nullptr, seekFile)
        : nullptr;
    if (!io) {
        av_free(buffer);
        return AVERROR(ENOMEM);
    }
    *format = avformat_alloc_context();
    if (!*format) {
        freeIo(io);
        return AVERROR(ENOMEM);
    }
    (*format)->pb = io;
    // The "file:" protocol keeps whatever a container refers to relative to it local, even for a
    // name such as "http:x.mp3".
    int rc = avformat_open_input(format, ("file:" + name).c_str(), nullptr, nullptr);
    if (rc < 0) { // the context is gone, the reader is still ours
        *format = nullptr;
        freeIo(io);
        return rc;
    }
    rc = avformat_find_stream_info(*format, nullptr);
    if (rc < 0)
        closeContainer(format);
    return rc;
}

// A decoder for the stream, as fresh as after opening the file, or an FFmpeg error code.
int openDecoder(const AVStream* stream, AVCodecContext** codec)
{
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!decoder)
        return AVERROR_DECODER_NOT_FOUND;
    *codec = avcodec_alloc_context3(decoder);
    if (!*codec)
        return AVERROR(ENOMEM);
    int rc = avcodec_parameters_to_context(*codec, stream->codecpar);
    if (rc >= 0) {
        (*codec)->pkt_timebase = stream->time_base;
        rc = avcodec_open2(*codec, decoder, nullptr);
    }
    if (rc < 0)
        avcodec_free_context(codec);
    return rc;
}

bool hasEncryptedSampleEntry(uint32_t tag)
{
    return tag == MKTAG('d', 'r', 'm', 's') || tag == MKTAG('d', 'r', 'm', 'i')
        || tag == MKTAG('e', 'n', 'c', 'a');
}

bool hasEncryptionSideData(const AVStream* stream)
{
    for (int i = 0; i < stream->nb_side_data; ++i) {
        const auto type = stream->side_data[i].type;
        if (type == AV_PKT_DATA_ENCRYPTION_INIT_INFO || type == AV_PKT_DATA_ENCRYPTION_INFO)
            return true;
    }
    return false;
}

bool isMpegAudio(AVCodecID codec)
{
    return codec == AV_CODEC_ID_MP1 || codec == AV_CODEC_ID_MP2 || codec == AV_CODEC_ID_MP3;
}

// Whether the timestamps of an MPEG audio stream part from the count of the samples it decodes to
// somewhere after its start. Files joined with `cat` do: after a change of rate the parser times
// the next few frames at the old rate, and a part's tag glued to its first frame makes a packet
// that decodes to nothing. Both show in the packets alone, as a change of packet duration and as
// a packet without a frame header between frames.
bool timestampsDrift(AVFormatContext* format, int streamIndex, AVPacket* packet)
{
    int64_t firstDuration = -1;
    bool framesSeen = false;
    bool gap = false;
    bool drift = false;
    while (!drift && av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == streamIndex) {
            const bool frame
                = packet->size >= 2 && packet->data[0] == 0xff && (packet->data[1] & 0xe0) == 0xe0;
            if (firstDuration < 0)
                firstDuration = packet->duration;
            drift = packet->duration != firstDuration || (frame && gap);
            gap = gap || (framesSeen && !frame);
            framesSeen = framesSeen || frame;
        }
        av_packet_unref(packet);
    }
    return drift;
}

constexpr const char* kNoRegularFile
    = "Keine Audiodatei, sondern ein Ordner, ein Gerät oder eine Pipe";
constexpr const char* kOutOfMemory = "Zu wenig Arbeitsspeicher";

// Why a file cannot be opened, from the system's error number.
std::string unopenable(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return "Die Datei ist nicht vorhanden";
    case EACCES:
    case EPERM:
        return "Keine Berechtigung, die Datei zu lesen";
    case ENOMEM:
        return kOutOfMemory;
    default:
        return "Die Datei lässt sich nicht öffnen";
    }
}

// Why FFmpeg could not read a container, from its error code.
std::string unreadable(int code)
{
    if (code == AVERROR(ENOMEM))
        return kOutOfMemory;
    if (code == AVERROR(EIO) || code == AVERROR(EACCES) || code == AVERROR(EPERM))
        return "Die Datei lässt sich nicht lesen";
    return "Kein lesbares Audioformat – die Datei ist beschädigt oder keine Audiodatei";
}

std::string ffmpegDetail(const char* step, int code)
{
    return std::string(step) + ": " + errorText(code);
}

std::string systemDetail(const char* call, int error)
{
    return std::string(call) + ": " + errorText(AVERROR(error));
}

} // namespace

std::optional<std::string> AudioDecoder::impossibleStream(int rate, int channels)
{
    if (rate < kMinRate || rate > kMaxRate)
        return "Unmögliche Abtastrate: " + std::to_string(rate)
            + " Hz – Audiodateien haben 1 kHz bis 768 kHz";
    if (channels < 1 || channels > kMaxChannels)
        return "Unmögliche Kanalzahl: " + std::to_string(channels) + " – erlaubt sind 1 bis "
            + std::to_string(kMaxChannels);
    return std::nullopt;
}

bool AudioDecoder::hasProtectedExtension(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return false;
    std::string extension = path.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == "m4p";
}

AudioDecoder::AudioDecoder(const std::string& path, int engineRate, Content content)
    : path_(path)
    , engineRate_(engineRate)
{
    static std::once_flag quiet;
    // Failures reach the caller as DecodeError; FFmpeg's own chatter would only fill the terminal.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
    if (hasProtectedExtension(path))
        throw DecodeError(DecodeError::Kind::protectedContent, "Geschützte Datei (.m4p)");
    // No destructor runs for a constructor that throws: a step that fails closes what the steps
    // before it opened (fail()).
    openRegularFile(path);
    AVStream* stream = findAudioStream(path);
    startDecoder(stream);
    readClaimedLength(stream);
    prepareConversion(content);
}

void AudioDecoder::fail(
    DecodeError::Kind kind, const std::string& message, const std::string& detail)
{
    close();
    throw DecodeError(kind, message, detail);
}

void AudioDecoder::openRegularFile(const std::string& path)
{
    // Opening a pipe waits for a writer for ever, and a device or a folder is no audio file.
    struct stat status { };
    if (::stat(path.c_str(), &status) != 0) {
        const int error = errno;
        throw DecodeError(
            DecodeError::Kind::openFailed, unopenable(error), systemDetail("stat", error));
    }
    if (!S_ISREG(status.st_mode))
        throw DecodeError(DecodeError::Kind::openFailed, kNoRegularFile);
    // Without waiting, should the path have turned into a pipe since.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
        const int error = errno;
        fail(DecodeError::Kind::openFailed, unopenable(error), systemDetail("open", error));
    }
    if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode))
        fail(DecodeError::Kind::openFailed, kNoRegularFile);
    if (status.st_size == 0)
        fail(DecodeError::Kind::openFailed, "Die Datei ist leer");
    reader_ = std::make_unique<FileReader>(FileReader{fd_, 0});
}

AVStream* AudioDecoder::findAudioStream(const std::string& path)
{
    const int rc = openContainer(path, reader_.get(), &format_);
    if (rc < 0)
        fail(DecodeError::Kind::openFailed, unreadable(rc), ffmpegDetail("Container", rc));
    reopenOnSeek_ = std::strcmp(format_->iformat->name, "ogg") == 0;
    streamIndex_ = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (streamIndex_ < 0)
        fail(DecodeError::Kind::openFailed, "Die Datei enthält keine Tonspur",
            ffmpegDetail("Tonspur", streamIndex_));
    AVStream* stream = format_->streams[streamIndex_];
    const AVCodecParameters* parameters = stream->codecpar;

    if (hasEncryptedSampleEntry(parameters->codec_tag) || hasEncryptionSideData(stream))
        fail(DecodeError::Kind::protectedContent, "Die Tonspur ist verschlüsselt");

    if (!avcodec_find_decoder(parameters->codec_id))
        fail(DecodeError::Kind::openFailed, "Für diese Art von Tonspur gibt es keinen Decoder",
            std::string("Codec: ") + avcodec_get_name(parameters->codec_id));
    // What the header claims is checked before the decoder sees it: FFmpeg refuses some of it
    // (thousands of channels) in its own words. A rate or channel count the header leaves open
    // is the decoder's to find.
    if (const std::optional<std::string> refusal
        = impossibleStream(parameters->sample_rate > 0 ? parameters->sample_rate : kMinRate,
            parameters->ch_layout.nb_channels > 0 ? parameters->ch_layout.nb_channels : 1))
        fail(DecodeError::Kind::openFailed, *refusal);
    return stream;
}

void AudioDecoder::startDecoder(const AVStream* stream)
{
    // A decoder that refuses its stream means a damaged or unsupported file: protection is only
    // what the container itself declares (findAudioStream).
    const int rc = openDecoder(stream, &codec_);
    if (rc < 0)
        fail(DecodeError::Kind::openFailed, "Die Tonspur lässt sich nicht dekodieren",
            ffmpegDetail("Decoder", rc));

    fileRate_ = codec_->sample_rate > 0 ? codec_->sample_rate : stream->codecpar->sample_rate;
    // A header may claim any rate and channel count, and the converter's filter set-up grows with
    // the rate: a rate of half a gigahertz takes gigabytes before a single sample is read.
    if (const std::optional<std::string> refusal
        = impossibleStream(fileRate_, codec_->ch_layout.nb_channels))
        fail(DecodeError::Kind::openFailed, *refusal);
    cursorRate_ = fileRate_;
}

void AudioDecoder::readClaimedLength(const AVStream* stream)
{
    streamStart_ = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        lengthFrames_
            = av_rescale_q(stream->duration, stream->time_base, AVRational{1, engineRate_});
    else if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0)
        lengthFrames_ = av_rescale(format_->duration, engineRate_, AV_TIME_BASE);
    // A header may claim anything. A length that does not fit (the rescaling reports it as
    // negative) counts as unknown, and a claim beyond a day is taken as a day: what really
    // decodes is learnt on the way, and callers may add to the claim, scale it between rates and
    // turn it into seconds and back without leaving the range of their numbers.
    lengthFrames_ = std::clamp<int64_t>(lengthFrames_, 0, maxClaimedFrames(engineRate_));
}

void AudioDecoder::prepareConversion(Content content)
{
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!packet_ || !frame_)
        fail(DecodeError::Kind::openFailed, kOutOfMemory);
    if (!configureConverter(codec_->ch_layout, codec_->sample_fmt, fileRate_))
        fail(DecodeError::Kind::openFailed,
            "Die Tonspur lässt sich nicht in das Wiedergabeformat umwandeln");
    // Settled before the first frame is decoded, so that no read hands out the delay. A stem that
    // has the header (another tool's, a test's) is trimmed by FFmpeg already, and not twice.
    if (content == Content::stem && codec_->codec_id == AV_CODEC_ID_MP3
        && !firstPacketSkipsDelay()) {
        leadingSkip_ = kLameDecodeDelay;
        lengthFrames_ = std::max<int64_t>(
            0, lengthFrames_ - av_rescale(leadingSkip_, engineRate_, fileRate_));
    }
}

bool AudioDecoder::firstPacketSkipsDelay()
{
    while (av_read_frame(format_, packet_) >= 0) {
        if (packet_->stream_index == streamIndex_) {
            packetHeld_ = true;
            return av_packet_get_side_data(packet_, AV_PKT_DATA_SKIP_SAMPLES, nullptr) != nullptr;
        }
        av_packet_unref(packet_);
    }
    return true; // nothing to decode, so no delay to skip either
}

void AudioDecoder::dropHeldPacket() noexcept
{
    if (packetHeld_)
        av_packet_unref(packet_);
    packetHeld_ = false;
}

AudioDecoder::~AudioDecoder()
{
    close();
}

void AudioDecoder::close() noexcept
{
    swr_free(&swr_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    closeContainer(&format_);
    reader_.reset();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool AudioDecoder::reopen()
{
    auto reader = std::make_unique<FileReader>(FileReader{fd_, 0});
    AVFormatContext* fresh = nullptr;
    if (openContainer(path_, reader.get(), &fresh) < 0)
        return false;
    AVCodecContext* codec = nullptr;
    // A fresh decoder too: one that has decoded before keeps state that a flush does not clear
    // (the AAC noise generator), and the first frames would differ from those after opening.
    if (streamIndex_ >= static_cast<int>(fresh->nb_streams)
        || fresh->streams[streamIndex_]->codecpar->codec_id != codec_->codec_id
        || openDecoder(fresh->streams[streamIndex_], &codec) < 0) {
        closeContainer(&fresh);
        return false;
    }
    avcodec_free_context(&codec_);
    codec_ = codec;
    closeContainer(&format_);
    format_ = fresh;
    reader_ = std::move(reader);
    return true;
}

void AudioDecoder::resetDecodeState() noexcept
{
    dropHeldPacket();
    avcodec_flush_buffers(codec_);
    // The first frame sets up a fresh converter for whatever format the stream has there.
    swr_free(&swr_);
    input_ = {};
    pending_.clear();
    pendingOffset_ = 0;
    endOfStream_ = false;
    sourceCursor_ = -1;
    cursorRate_ = fileRate_;
    skipSourceSamples_ = 0;
    dropFrames_ = 0;
}

void AudioDecoder::measureOrigin()
{
    // A stream whose length FFmpeg took from its Xing/Info header was written in one piece: the
    // header counts the bytes of the whole file, which a joined file no longer matches. Only the
    // others cost a read of every packet here.
    dropHeldPacket(); // the scan reads into the same packet
    if (isMpegAudio(codec_->codec_id)
        && format_->duration_estimation_method != AVFMT_DURATION_FROM_STREAM) {
        FileReader reader{fd_, 0};
        AVFormatContext* scan = nullptr;
        if (openContainer(path_, &reader, &scan) >= 0) {
            seekByDecoding_ = timestampsDrift(scan, streamIndex_, packet_);
            closeContainer(&scan);
        }
    }
    if (reopen()) {
        resetDecodeState();
        fromStart_ = true;
        position_ = 0;
        decodeMore();
    }
    if (origin_ < 0)
        origin_ = 0;
}

AudioDecoder::InputFormat AudioDecoder::inputFormat(
    const AVChannelLayout& layout, int sampleFormat, int rate) noexcept
{
    return {rate, layout.nb_channels, static_cast<int>(layout.order),
        layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0, sampleFormat};
}

bool AudioDecoder::configureConverter(const AVChannelLayout& layout, int sampleFormat, int rate)
{
    swr_free(&swr_);
    input_ = inputFormat(layout, sampleFormat, rate);
    AVChannelLayout in{};
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&in, layout.nb_channels);
    else if (av_channel_layout_copy(&in, &layout) < 0)
        return false;
    // Mono is converted as mono and doubled by hand: the stock mixing matrix would play it 3 dB
    // quieter than the same material in stereo.
    outChannels_ = layout.nb_channels == 1 ? 1 : 2;
    AVChannelLayout out{};
    av_channel_layout_default(&out, outChannels_);
    if (swr_alloc_set_opts2(&swr_, &out, AV_SAMPLE_FMT_FLT, engineRate_, &in,
            static_cast<AVSampleFormat>(sampleFormat), rate, 0, nullptr)
            < 0
        || swr_init(swr_) < 0)
        swr_free(&swr_);
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&out);
    return swr_ != nullptr;
}

void AudioDecoder::appendConverted(const uint8_t* const* data, int samples)
{
    if (!swr_)
        return;
    const int capacity = swr_get_out_samples(swr_, samples);
    if (capacity <= 0)
        return;
    convertBuffer_.resize(static_cast<std::size_t>(capacity) * outChannels_);
    uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(convertBuffer_.data())};
    const int converted
        = swr_convert(swr_, outPlanes, capacity, const_cast<const uint8_t**>(data), samples);
    if (converted <= 0)
        return;
    const std::size_t base = pending_.size();
    pending_.resize(base + static_cast<std::size_t>(converted) * 2);
    if (outChannels_ == 2) {
        std::memcpy(pending_.data() + base, convertBuffer_.data(), sizeof(float) * converted * 2);
    } else {
        for (int i = 0; i < converted; ++i)
            pending_[base + 2 * i] = pending_[base + 2 * i + 1] = convertBuffer_[i];
    }
}

bool AudioDecoder::convertFrame()
{
    const AVChannelLayout& layout = frame_->ch_layout;
    const int channels = layout.nb_channels;
    // The MP3 decoder labels a frame with the rate of the frame before it and sets its own rate
    // only once the frame is decoded; after receiving a frame the decoder's rate is the frame's.
    const int rate = codec_->sample_rate > 0 ? codec_->sample_rate : frame_->sample_rate;
    if (impossibleStream(rate, channels))
        return false; // a part of the stream with a rate no converter should be set up for
    if (inputFormat(layout, frame_->format, rate) != input_) {
        appendConverted(nullptr, 0); // what the old converter still holds comes before this frame
        if (!configureConverter(layout, frame_->format, rate))
            return false;
    }
    if (!swr_)
        return false;
    if (rate != cursorRate_) {
        // The same instants, counted in samples of the new rate.
        if (sourceCursor_ >= 0)
            sourceCursor_ = av_rescale(sourceCursor_, rate, cursorRate_);
        skipSourceSamples_ = av_rescale(skipSourceSamples_, rate, cursorRate_);
        cursorRate_ = rate;
    }

    const AVStream* stream = format_->streams[streamIndex_];
    int64_t start = sourceCursor_;
    if (start < 0) {
        const int64_t ts = frame_->best_effort_timestamp;
        if (ts != AV_NOPTS_VALUE)
            start = av_rescale_q(ts - streamStart_, stream->time_base, AVRational{1, rate});
        else if (fromStart_) // the first frame of the stream lies at the origin by definition
            start = av_rescale(std::max<int64_t>(origin_, 0), rate, fileRate_);
        else
            start = skipSourceSamples_;
        // A first frame that begins before the stream's start time loses the samples before it
        // (below), so the origin is never negative. The leading skip moves it on.
        if (fromStart_ && origin_ < 0) {
            origin_ = std::max<int64_t>(0, av_rescale(start, fileRate_, rate)) + leadingSkip_;
            if (leadingSkip_ > 0)
                skipSourceSamples_ = av_rescale(origin_, rate, fileRate_);
        }
    }
    const int samples = frame_->nb_samples;
    sourceCursor_ = start + samples;
    const int64_t skip = std::clamp<int64_t>(skipSourceSamples_ - start, 0, samples);
    if (skip == samples)
        return true;
    const auto format = static_cast<AVSampleFormat>(frame_->format);
    const int bytes = av_get_bytes_per_sample(format);
    if (av_sample_fmt_is_planar(format)) {
        planes_.resize(static_cast<std::size_t>(channels));
        for (int c = 0; c < channels; ++c)
            planes_[static_cast<std::size_t>(c)] = frame_->extended_data[c] + skip * bytes;
    } else {
        planes_.assign(1, frame_->extended_data[0] + skip * bytes * channels);
    }
    appendConverted(planes_.data(), static_cast<int>(samples - skip));
    return true;
}

bool AudioDecoder::decodeMore()
{
    for (int failures = 0; failures < 64;) {
        int rc = avcodec_receive_frame(codec_, frame_);
        if (rc == 0) {
            const bool converted = convertFrame();
            av_frame_unref(frame_);
            if (converted)
                return true;
            ++failures; // a frame that cannot be converted is left out like a damaged packet
            continue;
        }
        if (rc == AVERROR_EOF) {
            appendConverted(nullptr, 0); // the converter's tail
            endOfStream_ = true;
            return false;
        }
        if (rc != AVERROR(EAGAIN)) {
            ++failures;
            continue;
        }
        rc = packetHeld_ ? 0 : av_read_frame(format_, packet_);
        packetHeld_ = false;
        if (rc < 0) {
            avcodec_send_packet(codec_, nullptr); // drain
            continue;
        }
        if (packet_->stream_index == streamIndex_ && avcodec_send_packet(codec_, packet_) < 0)
            ++failures; // a damaged packet: skip it and go on
        av_packet_unref(packet_);
    }
    endOfStream_ = true;
    return false;
}

int64_t AudioDecoder::read(float* out, int64_t frames)
{
    int64_t produced = 0;
    while (produced < frames) {
        const int64_t available
            = static_cast<int64_t>(pending_.size() / 2) - static_cast<int64_t>(pendingOffset_);
        if (available > 0) {
            if (dropFrames_ > 0) {
                const int64_t dropped = std::min(available, dropFrames_);
                pendingOffset_ += static_cast<std::size_t>(dropped);
                dropFrames_ -= dropped;
                continue;
            }
            const int64_t count = std::min(available, frames - produced);
            std::memcpy(out + produced * 2, pending_.data() + pendingOffset_ * 2,
                sizeof(float) * static_cast<std::size_t>(count) * 2);
            pendingOffset_ += static_cast<std::size_t>(count);
            produced += count;
            position_ += count;
            continue;
        }
        pending_.clear();
        pendingOffset_ = 0;
        if (endOfStream_) {
            // With frames still to drop, a seek went past the end, and where the end lies is
            // known only when the decode that dropped them began at the start.
            if (dropFrames_ == 0 || seekByDecoding_)
                decodedLength_ = position_ - dropFrames_;
            break;
        }
        decodeMore(); // on the end it still appends the converter's tail
    }
    return produced;
}

bool AudioDecoder::seek(int64_t frame)
{
    // No claim reaches 2^53 frames (a day at most is believed), so nothing lies beyond; below
    // it the scaling between the rates stays inside 64 bits.
    frame = std::clamp<int64_t>(frame, 0, int64_t{1} << 53);
    if (origin_ < 0)
        measureOrigin();
    if (seekByDecoding_)
        return seekFromDecoding(frame);
    const int64_t divisor = std::gcd(fileRate_, engineRate_);
    const int64_t inStep = fileRate_ / divisor;
    const int64_t outStep = engineRate_ / divisor;
    // Start the converter on a source sample that maps onto a whole engine frame, a little early
    // so that its filter is primed: then a seek yields the very samples a decode from the start
    // would have given at that frame.
    const int64_t sourceTarget = av_rescale_rnd(frame, fileRate_, engineRate_, AV_ROUND_DOWN);
    const int64_t primeSteps
        = fileRate_ == engineRate_ ? 0 : std::max<int64_t>(1, 256 / inStep + 1);
    const int64_t alignedStart
        = std::max<int64_t>(0, (sourceTarget / inStep - primeSteps) * inStep);
    const int64_t outStart = alignedStart / inStep * outStep;
    // Compressed codecs need a few frames of history before their output is right.
    const bool pcm
        = codec_->codec_id >= AV_CODEC_ID_PCM_S16LE && codec_->codec_id < AV_CODEC_ID_ADPCM_IMA_QT;
    const int64_t preroll = pcm ? 0 : fileRate_ / 10;
    // Near the start, the decode begins where a decode from the start begins, packets before the
    // first timestamp included (a priming packet primes the decoder without yielding audio).
    const bool nearStart = alignedStart - preroll <= 0;
    bool positioned = false;
    if (nearStart || reopenOnSeek_)
        positioned = reopen();
    fromStart_ = nearStart && positioned;
    if (!nearStart) {
        const AVRational timeBase = format_->streams[streamIndex_]->time_base;
        const int64_t ts = streamStart_
            + av_rescale_q(origin_ + alignedStart - preroll, AVRational{1, fileRate_}, timeBase);
        positioned = av_seek_frame(format_, streamIndex_, ts, AVSEEK_FLAG_BACKWARD) >= 0;
    }
    if (!positioned) {
        // Decoding from the first packet on reaches every frame, only more slowly.
        positioned = reopen();
        if (!positioned)
            positioned
                = av_seek_frame(format_, streamIndex_, streamStart_, AVSEEK_FLAG_BACKWARD) >= 0
                || avformat_seek_file(format_, -1, INT64_MIN, 0, 0, 0) >= 0;
        if (!positioned)
            return false;
        fromStart_ = true;
    }
    resetDecodeState();
    skipSourceSamples_ = origin_ + alignedStart;
    dropFrames_ = frame - outStart;
    position_ = frame;
    return true;
}

bool AudioDecoder::seekFromDecoding(int64_t frame)
{
    // Every decode here runs from the start, so the frames ahead are where the straight decode
    // has them.
    if (frame >= position_) {
        dropFrames_ += frame - position_;
        position_ = frame;
        return true;
    }
    if (!reopen() && av_seek_frame(format_, streamIndex_, streamStart_, AVSEEK_FLAG_BACKWARD) < 0
        && avformat_seek_file(format_, -1, INT64_MIN, 0, 0, 0) < 0)
        return false;
    resetDecodeState();
    fromStart_ = true;
    skipSourceSamples_ = leadingSkip_;
    dropFrames_ = frame;
    position_ = frame;
    return true;
}

} // namespace velvora
