#pragma once

#include "core/Location.h"

#include <QHash>
#include <QString>
#include <QUuid>

namespace velvora {

// The four stem files of one track and the separation model that made them.
struct Stems {
    QUuid trackId;
    Location drumsURL;
    Location bassURL;
    Location vocalsURL;
    Location otherURL; // the music without drums, bass and vocals
    QString modelVersion;

    friend bool operator==(const Stems&, const Stems&) = default;
};

[[nodiscard]] inline size_t qHash(const Stems& s, size_t seed = 0) noexcept
{
    return qHashMulti(
        seed, s.trackId, s.drumsURL, s.bassURL, s.vocalsURL, s.otherURL, s.modelVersion);
}

} // namespace velvora
