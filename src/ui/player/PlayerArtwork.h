#pragma once

#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>

namespace velvora {

// The player's 120-point square: the track's cover, or a placeholder symbol. The cover is read,
// decoded and cut to the square's pixel size on a worker thread, once per file and size; a paint
// only draws what is ready. A file that cannot be read shows the placeholder.
class PlayerArtwork final : public QWidget {
public:
    static constexpr int side = 120; // points

    // Reads the picture at `path` and cuts it to a `pixelSize` square, filled like a cover (the
    // shorter edge fits, the rest is cut off evenly); a null image when nothing readable is there.
    // Runs on a worker thread.
    using Decoder = std::function<QImage(const QString& path, int pixelSize)>;
    [[nodiscard]] static QImage decode(const QString& path, int pixelSize);

    explicit PlayerArtwork(QWidget* parent = nullptr);

    // The cover file; an empty path shows the placeholder.
    void setLocation(const QString& path);
    void setPlaceholder(const QString& symbol, const QColor& colour);

    // A cover is decoded and waiting to be drawn.
    [[nodiscard]] bool hasPicture() const noexcept { return !picture_.isNull(); }
    // Replaces how covers are read (tests count and watch the decodes).
    void setDecoder(Decoder decoder) { decoder_ = std::move(decoder); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    [[nodiscard]] int wantedPixelSize() const;
    void startDecode(int pixelSize);

    Decoder decoder_ = &PlayerArtwork::decode;
    QString path_;
    bool located_ = false;
    // Raised for every new file or size; a decode that finishes for an older one is dropped.
    std::uint64_t generation_ = 0;
    int requestedSize_ = 0; // pixel size of the decode last started for path_
    QImage picture_;
    QString symbol_;
    QColor colour_;
};

} // namespace velvora
