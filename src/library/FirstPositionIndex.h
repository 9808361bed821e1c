#pragma once

#include "core/TrackList.h"

#include <QFuture>
#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>
#include <optional>

namespace velvora {

// Where the first track with each key (a content hash, an id) stands in the library's list, so
// that a track is found without going through the whole library for each question. The index is
// made on a worker, from a shared copy of the list as it is when asked to (prepare) or at the
// first question after it was dropped; until it is there, a question goes through the list, as it
// would without the index, and the window never waits for it. An empty key is never indexed.
//
// Its owner keeps it in step with its one list: it tells of every track appended (append) and of
// every key given in place to a track that had none (addKey); any other change of the list that
// moves tracks or changes a key drops it (invalidate). Should a change go untold, a list of
// another length, or a place whose track no longer has the key asked for, drops it too.
template <typename Key> class FirstPositionIndex final {
public:
    using KeyOf = const Key& (*)(const Track&);

    explicit FirstPositionIndex(KeyOf keyOf)
        : keyOf_(keyOf)
    {
    }
    FirstPositionIndex(const FirstPositionIndex&) = delete;
    FirstPositionIndex& operator=(const FirstPositionIndex&) = delete;
    ~FirstPositionIndex();

    void invalidate();
    // Starts making the index of the list unless it is made or being made.
    void prepare(const TrackList& tracks) const;
    // The track now stands last in the list.
    void append(const Track& track);
    // The track at `position` now has this key, which it had not before.
    void addKey(const Key& key, qsizetype position);

    // The place of the first track with this (non-empty) key, or -1.
    [[nodiscard]] qsizetype firstWith(const TrackList& tracks, const Key& key) const;
    // The same for each key, in one pass over the list while the index is not there.
    [[nodiscard]] QHash<Key, qsizetype> firstWithEach(
        const TrackList& tracks, const QList<Key>& keys) const;
    // Whether the next question is answered from the index.
    [[nodiscard]] bool ready(const TrackList& tracks) const;

private:
    using Positions = QHash<Key, qsizetype>;

    // The index's answer, or nothing when it has none to give: not made, or told wrong.
    [[nodiscard]] std::optional<qsizetype> indexed(const TrackList& tracks, const Key& key) const;
    void takePrepared(const TrackList& tracks) const;
    void drop() const;

    KeyOf keyOf_;
    mutable Positions positions_;
    mutable qsizetype size_ = 0; // the tracks of the list that positions_ covers, from the first
    mutable bool ready_ = false;
    mutable QFuture<Positions> prepared_;
    mutable qsizetype preparedSize_ = 0;
    mutable bool preparing_ = false;
};

extern template class FirstPositionIndex<QString>;
extern template class FirstPositionIndex<QUuid>;

} // namespace velvora
