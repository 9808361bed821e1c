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

// Bounds what FFmpeg takes in one allocation, for the whole process. A demuxer allocates the size
// that a header declares before it reads a byte of it: a WAV of a few hundred bytes whose LIST
// chunk claims 1.2 GB has FFmpeg zero that much for one tag, and none of the probe options
// (probesize, analyzeduration, formatprobesize, max_probe_packets) bounds it. The largest block
// real audio needs stays far below: a FLAC metadata block (16 MiB at most), a cover picture, the
// sample index of an MP4 of several hours. Every opening of an outside file calls this first.
void limitFfmpegAllocations() noexcept;

} // namespace velvora
