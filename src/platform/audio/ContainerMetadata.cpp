#include "platform/audio/ContainerMetadata.h"

#include "platform/audio/LocalContainer.h"

#include <initializer_list>

extern "C" {
#include <libavformat/avformat.h>
}

namespace velvora {

namespace {

// Every value of the first of `keys` that the dictionary holds, in the order they were read.
// FFmpeg compares keys without regard to case, so "TITLE" of a comment block is found as "title".
std::vector<std::string> values(const AVDictionary* tags, std::initializer_list<const char*> keys)
{
    std::vector<std::string> found;
    for (const char* key : keys) {
        const AVDictionaryEntry* entry = nullptr;
        while ((entry = av_dict_get(tags, key, entry, 0)))
            found.emplace_back(entry->value);
        if (!found.empty())
            break;
    }
    return found;
}

} // namespace

ContainerMetadata ContainerMetadata::read(const std::string& path)
{
    ContainerMetadata metadata;
    const LocalContainer context = openLocalContainer(path);
    if (!context)
        return metadata;
    AVFormatContext* raw = context.get();

    const AVDictionary* streamTags = nullptr;
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        const AVStream* stream = raw->streams[i];
        if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) {
            const AVPacket& picture = stream->attached_pic;
            if (picture.data && picture.size > 0)
                metadata.pictures.emplace_back(picture.data, picture.data + picture.size);
        } else if (!streamTags && stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            streamTags = stream->metadata;
        }
    }
    const auto take
        = [&](std::vector<std::string>& field, std::initializer_list<const char*> keys) {
              field = values(raw->metadata, keys);
              if (field.empty())
                  field = values(streamTags, keys);
          };
    take(metadata.titles, {"title"});
    take(metadata.artists, {"artist"});
    take(metadata.albums, {"album"});
    // FFmpeg names the creation date "date" in every format it maps; an APE tag keeps its "Year".
    take(metadata.dates, {"date", "year"});
    return metadata;
}

} // namespace velvora
