#pragma once

#include "platform/musicservice/MusicItems.h"

#include <QCache>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>

namespace velvora {

class ArtworkLoader;

// Cover pictures of music-service items, ready to draw: fetched through the service's loader,
// decoded, scaled and cut to their rounded shape on a worker thread, and kept by artwork and
// pixel size. A picture is asked for only when a view wants to paint it; a request under way is
// never sent twice, and an empty or unreadable answer is remembered as "no picture", so that a
// song without a cover costs one request, not one per repaint.
class ArtworkCache final : public QObject {
    Q_OBJECT

public:
    enum class State { loading, picture, none };

    struct Lookup {
        State state = State::loading;
        QImage picture; // set for State::picture; pixelSize × pixelSize, corners cut
    };

    // Decoded pictures are kept up to this many bytes; the least recently used go first.
    static constexpr qsizetype byteLimit = 48 * 1024 * 1024;

    explicit ArtworkCache(ArtworkLoader& loader, QObject* parent = nullptr);
    ~ArtworkCache() override;

    // The picture of `artwork` at `pixelSize` device pixels with corners of `cornerRadius`
    // device pixels. The first look-up of a key starts its load and answers `loading`;
    // `pictureReady` tells when another look-up would answer differently.
    [[nodiscard]] Lookup lookup(const MusicArtwork& artwork, int pixelSize, qreal cornerRadius);

    // Loads or decodes under way.
    [[nodiscard]] int pendingCount() const noexcept { return static_cast<int>(pending_.size()); }

    // Turns encoded picture data into the finished thumbnail; a null image when the data holds
    // no readable picture. Runs on a worker thread.
    [[nodiscard]] static QImage makeThumbnail(
        const QByteArray& data, int pixelSize, qreal cornerRadius);

signals:
    void pictureReady();

private:
    void finish(const QString& key, const QImage& picture);

    ArtworkLoader& loader_;
    QCache<QString, QImage> pictures_;
    QSet<QString> withoutPicture_;
    QSet<QString> pending_;
};

} // namespace velvora
