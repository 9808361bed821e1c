#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velvora {

// The common metadata of an audio file as FFmpeg finds it in the container: the second source
// for files whose tags a tag library refuses to read (a damaged block, an unusual layout).
// Texts are UTF-8 exactly as embedded, untrimmed; each key keeps its values in file order, so that
// the reader's caller applies the same rule of which one wins as for any other source. Values
// that the container repeats under one key may arrive already joined by FFmpeg (FLAC and Ogg
// comments are joined with ";").
struct ContainerMetadata {
    std::vector<std::string> titles;
    std::vector<std::string> artists;
    std::vector<std::string> albums;
    std::vector<std::string> dates;
    // The bytes of each attached picture, unchanged, in stream order.
    std::vector<std::vector<std::uint8_t>> pictures;

    // What the container says, from its own tags first; a key it lacks is taken from the tags of
    // the first audio stream that has any (Ogg keeps its comments there). Empty when FFmpeg
    // cannot open the file.
    // Reads only the container's header, never the audio. `path` must name a regular file:
    // FFmpeg would wait for good on a pipe.
    [[nodiscard]] static ContainerMetadata read(const std::string& path);
};

} // namespace velvora
