#pragma once

#include <QHash>
#include <QList>
#include <QUuid>
#include <mutex>

namespace velvora {

// Listed songs whose content the library stores under another row, by the song's id: that row's
// id. Shared between the library model and the statements it hands to the database's queue: a
// first store finds out on the queue's thread which row the song maps to, and the edits queued
// behind it look their row up when they run, not when they were made.
class StoredRowLinks final {
public:
    // The row that keeps the plays and edits of `id`: the linked row, or its own.
    [[nodiscard]] QUuid rowOf(const QUuid& id) const
    {
        const std::lock_guard lock(mutex_);
        return rows_.value(id, id);
    }

    [[nodiscard]] bool isLinked(const QUuid& id) const
    {
        const std::lock_guard lock(mutex_);
        return rows_.contains(id);
    }

    // The listed songs linked to `row`.
    [[nodiscard]] QList<QUuid> listingsOf(const QUuid& row) const
    {
        const std::lock_guard lock(mutex_);
        QList<QUuid> ids;
        for (auto it = rows_.cbegin(); it != rows_.cend(); ++it) {
            if (it.value() == row)
                ids.append(it.key());
        }
        return ids;
    }

    [[nodiscard]] QHash<QUuid, QUuid> all() const
    {
        const std::lock_guard lock(mutex_);
        return rows_;
    }

    void link(const QUuid& listedID, const QUuid& row)
    {
        const std::lock_guard lock(mutex_);
        rows_.insert(listedID, row);
    }

    // Forgets `id` as a listed song and as a row.
    void forget(const QUuid& id)
    {
        const std::lock_guard lock(mutex_);
        rows_.remove(id);
        rows_.removeIf([&](const auto& entry) { return entry.value() == id; });
    }

private:
    mutable std::mutex mutex_;
    QHash<QUuid, QUuid> rows_;
};

} // namespace velvora
