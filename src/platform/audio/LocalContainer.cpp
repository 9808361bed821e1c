#include "platform/audio/LocalContainer.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace velvora {

void LocalContainerCloser::operator()(AVFormatContext* context) const noexcept
{
    avformat_close_input(&context);
}

LocalContainer openLocalContainer(const std::string& path)
{
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* raw = nullptr;
    const int opened = avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, &options);
    av_dict_free(&options);
    return LocalContainer(opened < 0 ? nullptr : raw);
}

} // namespace velvora
