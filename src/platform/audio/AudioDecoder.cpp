#include "platform/audio/AudioDecoder.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <numeric>
#include <sys/stat.h>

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

} // namespace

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

AudioDecoder::AudioDecoder(const std::string& path, int engineRate)
    : engineRate_(engineRate)
{
    static std::once_flag quiet;
    // Failures reach the caller as DecodeError; FFmpeg's own chatter would only fill the terminal.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
    if (hasProtectedExtension(path))
        throw DecodeError(DecodeError::Kind::protectedContent, "protected file extension");
    // Opening a pipe waits for a writer for ever, and a device or a folder is no audio file.
    struct stat status { };
    if (::stat(path.c_str(), &status) != 0)
        throw DecodeError(DecodeError::Kind::openFailed, errorText(AVERROR(errno)));
    if (!S_ISREG(status.st_mode))
        throw DecodeError(DecodeError::Kind::openFailed, "not a regular file");

    auto fail = [this](DecodeError::Kind kind, const std::string& message) {
        close();
        throw DecodeError(kind, message);
    };

    // The "file:" protocol keeps a name such as "http:x.mp3" a local path.
    int rc = avformat_open_input(&format_, ("file:" + path).c_str(), nullptr, nullptr);
    if (rc < 0) {
        format_ = nullptr;
        fail(DecodeError::Kind::openFailed, errorText(rc));
    }
    rc = avformat_find_stream_info(format_, nullptr);
    if (rc < 0)
        fail(DecodeError::Kind::openFailed, errorText(rc));
    streamIndex_ = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (streamIndex_ < 0)
        fail(DecodeError::Kind::openFailed, "no audio stream");
    AVStream* stream = format_->streams[streamIndex_];
    const AVCodecParameters* parameters = stream->codecpar;

    if (hasEncryptedSampleEntry(parameters->codec_tag) || hasEncryptionSideData(stream))
        fail(DecodeError::Kind::protectedContent, "encrypted stream");

    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    if (!decoder)
        fail(DecodeError::Kind::openFailed, "no decoder for the audio stream");
    codec_ = avcodec_alloc_context3(decoder);
    if (!codec_ || avcodec_parameters_to_context(codec_, parameters) < 0)
        fail(DecodeError::Kind::openFailed, "decoder setup failed");
    codec_->pkt_timebase = stream->time_base;
    rc = avcodec_open2(codec_, decoder, nullptr);
    if (rc < 0) // a decoder that refuses a stream it knows is how protected content shows itself
        fail(DecodeError::Kind::protectedContent, errorText(rc));

    fileRate_ = codec_->sample_rate > 0 ? codec_->sample_rate : parameters->sample_rate;
    if (fileRate_ <= 0 || codec_->ch_layout.nb_channels <= 0)
        fail(DecodeError::Kind::openFailed, "audio stream without rate or channels");
    cursorRate_ = fileRate_;

    streamStart_ = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        lengthFrames_
            = av_rescale_q(stream->duration, stream->time_base, AVRational{1, engineRate_});
    else if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0)
        lengthFrames_ = av_rescale(format_->duration, engineRate_, AV_TIME_BASE);
    // A header may claim anything. A length that does not fit (the rescaling reports it as
    // negative) counts as unknown, and none goes beyond the frame counts that a double holds
    // exactly (millennia), so that callers may add to it and turn it into seconds and back.
    lengthFrames_ = std::clamp<int64_t>(lengthFrames_, 0, int64_t{1} << 53);

    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!packet_ || !frame_)
        fail(DecodeError::Kind::openFailed, "out of memory");
    if (!configureConverter(codec_->ch_layout, codec_->sample_fmt, fileRate_))
        fail(DecodeError::Kind::openFailed, "sample conversion setup failed");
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
    if (format_)
        avformat_close_input(&format_);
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
    if (channels <= 0 || rate <= 0)
        return false;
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
        start = ts != AV_NOPTS_VALUE
            ? av_rescale_q(ts - streamStart_, stream->time_base, AVRational{1, rate})
            : skipSourceSamples_;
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
        rc = av_read_frame(format_, packet_);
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
        if (endOfStream_)
            break;
        decodeMore(); // on the end it still appends the converter's tail
    }
    return produced;
}

bool AudioDecoder::seek(int64_t frame)
{
    frame = std::max<int64_t>(0, frame);
    const AVStream* stream = format_->streams[streamIndex_];
    const int64_t divisor = std::gcd(fileRate_, engineRate_);
    const int64_t inStep = fileRate_ / divisor;
    const int64_t outStep = engineRate_ / divisor;
    // Start the converter on a source sample that maps onto a whole engine frame, a little early
    // so that its filter is primed: then a seek yields the very samples a decode from the start
    // would have given at that frame.
    const int64_t sourceTarget = frame * fileRate_ / engineRate_;
    const int64_t primeSteps
        = fileRate_ == engineRate_ ? 0 : std::max<int64_t>(1, 256 / inStep + 1);
    const int64_t alignedStart
        = std::max<int64_t>(0, (sourceTarget / inStep - primeSteps) * inStep);
    const int64_t outStart = alignedStart / inStep * outStep;
    // Compressed codecs need a few frames of history before their output is right.
    const bool pcm
        = codec_->codec_id >= AV_CODEC_ID_PCM_S16LE && codec_->codec_id < AV_CODEC_ID_ADPCM_IMA_QT;
    const int64_t preroll = pcm ? 0 : std::min<int64_t>(alignedStart, fileRate_ / 10);
    const int64_t ts = streamStart_
        + av_rescale_q(alignedStart - preroll, AVRational{1, fileRate_}, stream->time_base);
    if (av_seek_frame(format_, streamIndex_, ts, AVSEEK_FLAG_BACKWARD) < 0
        && av_seek_frame(format_, streamIndex_, streamStart_, AVSEEK_FLAG_BACKWARD) < 0
        && avformat_seek_file(format_, -1, INT64_MIN, 0, 0, 0) < 0)
        return false;
    avcodec_flush_buffers(codec_);
    // The first frame sets up a fresh converter for whatever format the stream has there.
    swr_free(&swr_);
    input_ = {};
    pending_.clear();
    pendingOffset_ = 0;
    endOfStream_ = false;
    sourceCursor_ = -1;
    cursorRate_ = fileRate_;
    skipSourceSamples_ = alignedStart;
    dropFrames_ = frame - outStart;
    position_ = frame;
    return true;
}

} // namespace velvora
