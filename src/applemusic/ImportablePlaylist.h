#pragma once

#include "platform/musicservice/MusicItems.h"

#include <QString>

namespace velvora {

// A playlist of the user's Apple Music library offered for import; `source` is kept to load its
// tracks when the user picks it.
struct ImportablePlaylist {
    QString id;
    QString name;
    MusicPlaylist source;

    friend bool operator==(const ImportablePlaylist&, const ImportablePlaylist&) = default;
};

} // namespace velvora
