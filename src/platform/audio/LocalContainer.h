#pragma once

#include <memory>
#include <string>

struct AVFormatContext;

namespace velvora {

struct LocalContainerCloser {
    void operator()(AVFormatContext* context) const noexcept;
};
using LocalContainer = std::unique_ptr<AVFormatContext, LocalContainerCloser>;

// The container of the local file at `path`, its header read, or null when FFmpeg cannot open
// it. The "file:" protocol keeps FFmpeg from reading a name like "http:x" as something else, and
// the whitelist keeps a playlist posing as audio from reaching out to what it names. `path` must
// name a regular file: FFmpeg would wait for good on a pipe.
[[nodiscard]] LocalContainer openLocalContainer(const std::string& path);

} // namespace velvora
