#pragma once

#include <QString>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace velvora {

// The values that the music service hands out. They stand for the catalogue's and the user's
// library's items; identifiers are the service's raw item ids.

// Where an item's cover can be fetched; only an ArtworkLoader knows what the key means.
struct MusicArtwork {
    QString key;

    friend bool operator==(const MusicArtwork&, const MusicArtwork&) = default;
};

struct MusicSong {
    QString id;
    QString title;
    QString artistName;
    std::optional<QString> albumTitle;
    std::optional<double> duration; // seconds; absent when the service does not know it
    std::optional<MusicArtwork> artwork;

    friend bool operator==(const MusicSong&, const MusicSong&) = default;
};

struct MusicPlaylist {
    QString id;
    QString name;

    friend bool operator==(const MusicPlaylist&, const MusicPlaylist&) = default;
};

// One item of a playlist: a playlist may hold music videos beside its songs.
struct MusicPlaylistTrack {
    enum class Kind { song, musicVideo };

    Kind kind = Kind::song;
    MusicSong item;
};

// One batch of the user's library songs; `nextCursor` asks for the batch after it.
struct MusicSongBatch {
    std::vector<MusicSong> songs;
    std::optional<QString> nextCursor;
};

enum class MusicAuthorizationStatus { notDetermined, denied, restricted, authorized };

// A failed request, with the text that the user is shown.
struct MusicError {
    QString localizedDescription;
};

// The answer to one request: a value or the error that stopped it.
template <class T> class MusicResult final {
public:
    MusicResult(T value)
        : value_(std::in_place_index<0>, std::move(value))
    {
    }
    MusicResult(MusicError error)
        : value_(std::in_place_index<1>, std::move(error))
    {
    }

    [[nodiscard]] bool ok() const noexcept { return value_.index() == 0; }
    // Only for a successful result.
    [[nodiscard]] const T& value() const { return std::get<0>(value_); }
    // Only for a failed result.
    [[nodiscard]] const MusicError& error() const { return std::get<1>(value_); }

private:
    std::variant<T, MusicError> value_;
};

} // namespace velvora
