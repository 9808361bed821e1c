#pragma once

#include <QHash>
#include <QString>

namespace velvora {

// Where a track's audio (or artwork) lies: a local file path, or a raw location text that is not
// a local file ("applemusic://1440857781"). QUrl is not used here because it would parse such
// texts as a host.
class Location final {
public:
    Location() = default;

    [[nodiscard]] static Location fromLocalFile(const QString& path) { return Location(path); }
    [[nodiscard]] static Location fromText(const QString& text) { return Location(text); }

    // The full text: a path for local files, the raw text otherwise.
    [[nodiscard]] const QString& text() const noexcept { return text_; }
    [[nodiscard]] bool isEmpty() const noexcept { return text_.isEmpty(); }
    [[nodiscard]] bool isLocalFile() const noexcept { return text_.startsWith(u'/'); }
    // The file-system path; empty when the location is not a local file.
    [[nodiscard]] QString localPath() const { return isLocalFile() ? text_ : QString(); }

    friend bool operator==(const Location&, const Location&) = default;

private:
    explicit Location(QString text)
        : text_(std::move(text))
    {
    }
    QString text_;
};

[[nodiscard]] inline size_t qHash(const Location& location, size_t seed = 0) noexcept
{
    return ::qHash(location.text(), seed);
}

} // namespace velvora
