/*
 * Keeps the track list and its three indexes in step through every change: the search texts, the
 * first position of each id and the first position of each content hash. After each change it
 * reports through the changed_ callback, which is held back while a together() call is open.
 * Appends and edits update the indexes in place. A replaced list, a removal, or a key that changes
 * from one non-empty value to another invalidates the affected index instead, so it is rebuilt
 * later.
 */
#include "library/LibraryTracks.h"

#include <utility>

namespace velvora {

// The two first-position indexes learn how to read their key from a track: ids_ uses the track's
// id and contents_ its fileHash. Both lambdas return references into the track.
LibraryTracks::LibraryTracks(std::function<void()> changed)
    : changed_(std::move(changed))
    , ids_([](const Track& track) -> const QUuid& { return track.id; })
    , contents_([](const Track& track) -> const QString& { return track.fileHash; })
{
}

// --- Reading ---

qsizetype LibraryTracks::positionOf(const QUuid& id) const
{
    return ids_.firstWith(tracks_, id);
}

QHash<QUuid, qsizetype> LibraryTracks::positionsOf(const QList<QUuid>& ids) const
{
    return ids_.firstWithEach(tracks_, ids);
}

const Track* LibraryTracks::withContent(const QString& hash) const
{
    const qsizetype at = contents_.firstWith(tracks_, hash);
    // A negative position from the index means that no track holds this hash.
    return at < 0 ? nullptr : &tracks_.at(at);
}

void LibraryTracks::prepareContentIndex() const
{
    contents_.prepare(tracks_);
}

const SearchIndex& LibraryTracks::searchTexts() const
{
    search_.ensure(tracks_);
    return search_;
}

// --- Changes ---

void LibraryTracks::tell()
{
    if (togetherDepth_ > 0)
        toldTogether_ = true;
    else
        changed_();
}

TrackList LibraryTracks::replace(TrackList tracks, SearchTexts texts)
{
    // The old list is handed back so that its owner can free it away from the main thread. Every
    // position may have changed, so all three indexes are dropped. With aheadOnWorker the search
    // texts start being prepared at once instead of at the first search.
    TrackList old = std::exchange(tracks_, std::move(tracks));
    search_.invalidate();
    if (texts == SearchTexts::aheadOnWorker)
        search_.prepare(tracks_);
    ids_.invalidate();
    contents_.invalidate();
    tell();
    return old;
}

void LibraryTracks::append(const Track& track)
{
    tracks_.append(track);
    search_.append(track);
    ids_.append(track);
    contents_.append(track);
    tell();
}

void LibraryTracks::append(const QList<Track>& tracks)
{
    // Appending copies the last chunk at most, also while a worker shares the list.
    tracks_.append(tracks);
    for (const Track& track : tracks) {
        search_.append(track);
        ids_.append(track);
        contents_.append(track);
    }
    tell();
}

void LibraryTracks::keepInStep(qsizetype position, const QUuid& idBefore, const QString& hashBefore)
{
    const Track& track = tracks_.at(position);
    // Inside together(changes, texts) an edit only marks the texts stale. They are then rebuilt
    // once at the end instead of being updated once per edit.
    if (searchTextsAnew_)
        searchTextsStale_ = true;
    else
        search_.update(position, track);
    // A key given to a track that had none is learnt in place; any other change of a key drops
    // the index, since the first place of the key it had is not known without going through the
    // list.
    if (track.id != idBefore) {
        if (idBefore.isNull())
            ids_.addKey(track.id, position);
        else
            ids_.invalidate();
    }
    if (track.fileHash != hashBefore) {
        if (hashBefore.isEmpty())
            contents_.addKey(track.fileHash, position);
        else
            contents_.invalidate();
    }
}

void LibraryTracks::editAt(qsizetype position, const std::function<void(Track&)>& edit)
{
    // The id and hash are copied before the edit, because edit() may change them and keepInStep
    // compares against the values they had.
    const QUuid idBefore = tracks_.at(position).id;
    const QString hashBefore = tracks_.at(position).fileHash;
    edit(tracks_.edit(position));
    keepInStep(position, idBefore, hashBefore);
    tell();
}

bool LibraryTracks::editFirst(const QUuid& id, const std::function<void(Track&)>& edit)
{
    const qsizetype position = positionOf(id);
    if (position < 0)
        return false;
    editAt(position, edit);
    return true;
}

void LibraryTracks::removeWithID(const QUuid& id)
{
    // None stands before the first.
    const qsizetype first = positionOf(id);
    // The loop walks backwards, so removeAt shifts only positions already visited. It stops at the
    // first match the index found, and it does not run at all when first is -1. Example: ids [A,
    // B, A] with A removed gives first 0, then removes positions 2 and 0.
    for (qsizetype i = tracks_.size() - 1; first >= 0 && i >= first; --i) {
        if (tracks_.at(i).id == id) {
            tracks_.removeAt(i);
            search_.remove(i);
            // Each removal shifts every later position, so both key indexes are invalidated
            // instead of updated, while search_ drops just that position.
            ids_.invalidate();
            contents_.invalidate();
        }
    }
    tell();
}

void LibraryTracks::learnContent(const QHash<QUuid, QString>& hashes)
{
    // Looked for without writing: a worker may share the list's chunks, and a write copies the
    // chunk it writes to.
    bool learnt = false;
    for (qsizetype i = 0; i < tracks_.size(); ++i) {
        const Track& track = tracks_.at(i);
        const auto found = hashes.constFind(track.id);
        // A track that already has a hash keeps it, and an empty hash in the map is skipped, so a
        // call only fills gaps.
        if (found != hashes.cend() && track.fileHash.isEmpty() && !found->isEmpty()) {
            tracks_.edit(i).fileHash = *found;
            contents_.addKey(*found, i);
            learnt = true;
        }
    }
    if (learnt)
        tell();
}

void LibraryTracks::together(const std::function<void()>& changes)
{
    ++togetherDepth_;
    changes();
    // Nested calls only raise the depth. The callback fires once, when the outermost call ends and
    // some change inside it called tell(). std::exchange also resets toldTogether_ for the next
    // round.
    if (--togetherDepth_ == 0 && std::exchange(toldTogether_, false))
        changed_();
}

void LibraryTracks::together(const std::function<void()>& changes, SearchTexts texts)
{
    // `outer` records whether an enclosing together(…, texts) is already deferring search updates.
    // Only the outermost one rebuilds stale texts, and it does so inside the plain together(), so
    // the rebuild comes before the single notice.
    const bool outer = std::exchange(searchTextsAnew_, true);
    together([&] {
        changes();
        searchTextsAnew_ = outer;
        if (!outer && std::exchange(searchTextsStale_, false)) {
            search_.invalidate();
            if (texts == SearchTexts::aheadOnWorker)
                search_.prepare(tracks_);
        }
    });
}

} // namespace velvora
