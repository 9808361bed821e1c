#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QUuid>
#include <cstdint>

namespace velvora {

// A named, ordered list of library tracks made by hand; identified by `id`.
struct Playlist {
    QUuid id;
    QString name; // not unique
    QDateTime createdAt;
    std::int64_t trackCount = 0; // entries when the list was read; not stored

    friend bool operator==(const Playlist&, const Playlist&) = default;
};

[[nodiscard]] inline size_t qHash(const Playlist& p, size_t seed = 0) noexcept
{
    return qHashMulti(seed, p.id, p.name, p.createdAt, static_cast<qint64>(p.trackCount));
}

} // namespace velvora
