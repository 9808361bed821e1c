#pragma once

#include "platform/musicservice/MusicItems.h"

#include <QByteArray>
#include <QObject>
#include <functional>

namespace velvora {

// Fetches cover pictures of music-service items as encoded image data (PNG or JPEG, for
// QImage::fromData). The data arrives later on the main thread, never inside the call and never
// after the context object is gone; empty when there is no picture.
class ArtworkLoader {
public:
    virtual ~ArtworkLoader() = default;

    virtual void load(const MusicArtwork& artwork, int pixelSize, QObject* context,
        std::function<void(QByteArray)> done)
        = 0;

protected:
    ArtworkLoader() = default;
    ArtworkLoader(const ArtworkLoader&) = delete;
    ArtworkLoader& operator=(const ArtworkLoader&) = delete;
};

} // namespace velvora
