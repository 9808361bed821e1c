/*
 * Implements the first-position index for QString and QUuid keys, which are both instantiated at
 * the end. The table maps each non-empty key to its first position in the list. It is either ready
 * and covering size_ tracks, being built on the work pool from a copy of preparedSize_ tracks, or
 * absent. Each question first takes a finished build and tops it up with the tracks appended
 * since. An answer that fails its check drops the table and starts a rebuild, while the question
 * itself is answered by a linear scan.
 */
#include "library/FirstPositionIndex.h"

#include "platform/sched/ReleaseOnWorker.h"
#include "platform/sched/WorkPool.h"

#include <QtConcurrent/QtConcurrentRun>

namespace velvora {

namespace {

// An empty string or a null UUID marks a track without a key; such keys are never indexed or
// looked up.
[[nodiscard]] bool isEmptyKey(const QString& key) noexcept
{
    return key.isEmpty();
}

[[nodiscard]] bool isEmptyKey(const QUuid& key) noexcept
{
    return key.isNull();
}

// The first place is kept: a later track with the same key is found after it.
template <typename Key>
void note(QHash<Key, qsizetype>& positions, const Key& key, qsizetype position)
{
    if (!isEmptyKey(key) && !positions.contains(key))
        positions.insert(key, position);
}

} // namespace

template <typename Key> FirstPositionIndex<Key>::~FirstPositionIndex()
{
    drop();
}

template <typename Key> void FirstPositionIndex<Key>::drop() const
{
    // A large table takes its while to free; a worker may still be making the next one.
    ready_ = false;
    preparing_ = false;
    releaseOnWorker(std::exchange(positions_, {}), std::exchange(prepared_, {}));
}

template <typename Key> void FirstPositionIndex<Key>::invalidate()
{
    if (ready_ || preparing_)
        drop();
}

template <typename Key> void FirstPositionIndex<Key>::append(const Track& track)
{
    // One being made learns of the tracks appended meanwhile when it is taken.
    if (!ready_)
        return;
    note(positions_, keyOf_(track), size_);
    ++size_;
}

// While the index is ready, a key given in place may stand before its recorded first position, so
// the smaller position wins. For example, if the key is noted at 7 and track 3 gains it, the entry
// becomes 3.
template <typename Key> void FirstPositionIndex<Key>::addKey(const Key& key, qsizetype position)
{
    if (preparing_) {
        drop(); // made from the keys before
        return;
    }
    if (!ready_ || isEmptyKey(key))
        return;
    const auto found = positions_.find(key);
    if (found == positions_.end())
        positions_.insert(key, position);
    else if (position < *found)
        *found = position;
}

template <typename Key> void FirstPositionIndex<Key>::takePrepared(const TrackList& tracks) const
{
    if (!preparing_ || !prepared_.isFinished())
        return;
    preparing_ = false;
    // No result means the build never ran. A list shorter than the copy means tracks were removed,
    // so its positions cannot be relied on.
    if (prepared_.resultCount() == 0 || tracks.size() < preparedSize_) {
        drop();
        return;
    }
    positions_ = prepared_.takeResult();
    prepared_ = {};
    // append ignored tracks added while the build ran; they are noted here. For example, a build
    // from 100 tracks with a list now of 103 adds positions 100 to 102.
    for (qsizetype i = preparedSize_; i < tracks.size(); ++i)
        note(positions_, keyOf_(tracks.at(i)), i);
    size_ = tracks.size();
    ready_ = true;
}

template <typename Key> void FirstPositionIndex<Key>::prepare(const TrackList& tracks) const
{
    if (ready_ || preparing_)
        return;
    preparedSize_ = tracks.size();
    preparing_ = true;
    // The list and the key function are captured by value, so the worker never reads the live
    // list.
    prepared_ = QtConcurrent::run(&workPool(), [copy = tracks, keyOf = keyOf_] {
        Positions positions;
        positions.reserve(copy.size());
        for (qsizetype i = 0; i < copy.size(); ++i)
            note(positions, keyOf(copy.at(i)), i);
        return positions;
    });
}

template <typename Key> bool FirstPositionIndex<Key>::ready(const TrackList& tracks) const
{
    takePrepared(tracks);
    // A length that differs from size_ means a change went untold, and the index is then not used.
    return ready_ && size_ == tracks.size();
}

template <typename Key>
std::optional<qsizetype> FirstPositionIndex<Key>::indexed(
    const TrackList& tracks, const Key& key) const
{
    if (ready(tracks)) {
        const qsizetype at = positions_.value(key, -1);
        // The stored position is checked against the track it names, which catches a key changed
        // in place without notice.
        if (at < 0 || keyOf_(tracks.at(at)) == key)
            return at;
    }
    if (ready_)
        drop(); // told wrong: a change went untold
    prepare(tracks);
    return std::nullopt;
}

template <typename Key>
qsizetype FirstPositionIndex<Key>::firstWith(const TrackList& tracks, const Key& key) const
{
    if (isEmptyKey(key))
        return -1;
    if (const std::optional<qsizetype> at = indexed(tracks, key))
        return *at;
    for (qsizetype i = 0; i < tracks.size(); ++i) {
        if (keyOf_(tracks.at(i)) == key)
            return i;
    }
    return -1;
}

template <typename Key>
QHash<Key, qsizetype> FirstPositionIndex<Key>::firstWithEach(
    const TrackList& tracks, const QList<Key>& keys) const
{
    QHash<Key, qsizetype> found;
    // The index is asked for each distinct key. The first key it cannot answer stops this, and the
    // whole result is redone by one scan, since indexed has then started a rebuild.
    bool fromIndex = true;
    for (const Key& key : keys) {
        if (isEmptyKey(key) || found.contains(key))
            continue;
        const std::optional<qsizetype> at = indexed(tracks, key);
        if (!at) {
            fromIndex = false;
            break;
        }
        found.insert(key, *at);
    }
    if (fromIndex)
        return found;
    found.clear();
    // Every non-empty key starts at -1, and the scan sets it only at its first match, so later
    // tracks with that key do not overwrite it.
    for (const Key& key : keys) {
        if (!isEmptyKey(key))
            found.insert(key, -1);
    }
    for (qsizetype i = 0; i < tracks.size(); ++i) {
        const auto it = found.find(keyOf_(tracks.at(i)));
        if (it != found.end() && *it < 0)
            *it = i;
    }
    return found;
}

// These explicit instantiations match the header's extern declarations; no other key type has
// definitions.
template class FirstPositionIndex<QString>;
template class FirstPositionIndex<QUuid>;

} // namespace velvora
