/*
 * Opens a local file's container through FFmpeg with only the file protocol allowed, after capping
 * FFmpeg's largest allocation; the unique_ptr's deleter closes it.
 */
#include "platform/audio/LocalContainer.h"

#include <cstddef>

extern "C" {
#include <libavformat/avformat.h>
}

namespace velvora {

void LocalContainerCloser::operator()(AVFormatContext* context) const noexcept
{
    avformat_close_input(&context);
}

void limitFfmpegAllocations() noexcept
{
    constexpr std::size_t kLargestBlock = 32 * 1024 * 1024;
    av_max_alloc(kLargestBlock);
}

LocalContainer openLocalContainer(const std::string& path)
{
    limitFfmpegAllocations();
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* raw = nullptr;
    // A negative result means the open failed, and the caller then gets a null container.
    const int opened = avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, &options);
    av_dict_free(&options);
    return LocalContainer(opened < 0 ? nullptr : raw);
}

} // namespace velvora
