/*
 * Orders the library table's rows by a column, either in full or only the first `limit` rows.
 * Number columns compare doubles taken from the track. Text columns compare German collation keys,
 * which TextSortKeys makes once per text and keeps. LibrarySortKeys adds a per-column array of key
 * pointers indexed by a track's place in the library. It can fill that array on a worker, dropping
 * the result if the library changed in the meantime (checked through a generation counter). Every
 * key pointer points either into the TextSortKeys store or into a MadeColumn held in `made_`. Both
 * are released only together with the columns that point into them.
 */
#include "ui/library/TrackSorting.h"

#include "platform/sched/ChunkedWork.h"
#include "platform/sched/FutureSteps.h"
#include "platform/sched/ReleaseOnWorker.h"
#include "platform/sched/WorkPool.h"

#include <QHash>
#include <QLocale>
#include <QString>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <functional>
#include <memory>
#include <numeric>

namespace velvora {

namespace {

bool sortsByNumber(TrackColumn column)
{
    switch (column) {
    case TrackColumn::bpm:
    case TrackColumn::duration:
    case TrackColumn::energy:
    case TrackColumn::year:
    case TrackColumn::lastPlayed:
    case TrackColumn::playCount:
        return true;
    default:
        return false;
    }
}

// Columns outside the number set fall through to 0, but sortsByNumber keeps them from being asked.
double numberKey(const Track& track, TrackColumn column)
{
    switch (column) {
    case TrackColumn::bpm:
        return track.bpmSortKey();
    case TrackColumn::duration:
        return track.duration;
    case TrackColumn::energy:
        return static_cast<double>(track.energySortKey());
    case TrackColumn::year:
        return static_cast<double>(track.yearSortKey());
    case TrackColumn::lastPlayed:
        return track.lastPlayedSortKey();
    case TrackColumn::playCount:
        return static_cast<double>(track.playCount);
    default:
        return 0;
    }
}

QString textKey(const Track& track, TrackColumn column)
{
    switch (column) {
    case TrackColumn::title:
        return track.title;
    case TrackColumn::artist:
        return track.artistSortKey();
    case TrackColumn::album:
        return track.albumSortKey();
    case TrackColumn::source:
        return track.sourceLabel();
    case TrackColumn::dance:
        return track.danceStyleLabel();
    case TrackColumn::key:
        return track.camelotSortKey();
    case TrackColumn::description:
        return track.characterSortKey();
    case TrackColumn::comment:
        return track.commentSortKey();
    case TrackColumn::tags:
        return track.tagsText();
    case TrackColumn::status:
        return track.statusText();
    default:
        return {};
    }
}

// This gives -1, 0 or 1; two equal doubles compare as 0, so the position tiebreak in order()
// decides between them.
int compareKeys(double a, double b) noexcept
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

int compareKeys(const QCollatorSortKey* a, const QCollatorSortKey* b)
{
    // The same pointer counts as equal without collating, which is common where many tracks share
    // one key, as in the description column.
    return a == b ? 0 : a->compare(*b);
}

// Returns positions into `keys`: the full sorted order, or its first `limit` entries when `limit`
// is between 0 and the count. A negative limit means all. For example, 10,000 keys with limit 50
// are only sorted partially and the result is cut to 50 positions.
template <typename Key>
std::vector<qsizetype> order(const std::vector<Key>& keys, bool descending, qsizetype limit)
{
    std::vector<qsizetype> positions(keys.size());
    std::iota(positions.begin(), positions.end(), qsizetype(0));
    // The position as the last key makes the order total, so an unstable (partial) sort gives
    // exactly what a stable sort would.
    const auto before = [&](qsizetype a, qsizetype b) {
        const int c
            = compareKeys(keys[static_cast<std::size_t>(a)], keys[static_cast<std::size_t>(b)]);
        if (c != 0)
            return descending ? c > 0 : c < 0;
        return a < b;
    };
    const auto count = static_cast<qsizetype>(positions.size());
    if (limit >= 0 && limit < count) {
        std::partial_sort(positions.begin(), positions.begin() + limit, positions.end(), before);
        positions.resize(static_cast<std::size_t>(limit));
    } else {
        std::sort(positions.begin(), positions.end(), before);
    }
    return positions;
}

} // namespace

QCollator TextSortKeys::makeCollator()
{
    // German ordering, numbers by value and case ignored; the same settings are used on every
    // worker through this function.
    QCollator collator(QLocale(QLocale::German, QLocale::Germany));
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return collator;
}

namespace {

// The keys of many texts, made on several threads, without waiting for any of them.
std::vector<QCollatorSortKey> makeSortKeys(std::vector<QString> texts)
{
    // The texts move into a shared, read-only vector that every chunk reads by index, so each
    // chunk needs no copy of its own.
    const auto shared = std::make_shared<const std::vector<QString>>(std::move(texts));
    // The chunks are joined into one vector in the order of the texts. keys() and makeColumn()
    // rely on index j of the result belonging to text j.
    return makeInChunks<QCollatorSortKey>(
        shared->size(), [shared](std::size_t from, std::size_t to) {
            // A collator is not to be shared between threads.
            const QCollator collator = TextSortKeys::makeCollator();
            std::vector<QCollatorSortKey> keys;
            keys.reserve(to - from);
            for (std::size_t i = from; i < to; ++i)
                keys.push_back(collator.sortKey((*shared)[i]));
            return keys;
        });
}

} // namespace

TextSortKeys::TextSortKeys()
    : collator_(makeCollator())
{
}

const QCollatorSortKey& TextSortKeys::key(const QString& text)
{
    // Lookup first, so an existing key is returned without collating the text again.
    auto found = keys_.find(text);
    if (found == keys_.end())
        found = keys_.try_emplace(text, collator_.sortKey(text)).first;
    return found->second;
}

// Each entry of the result points into the store. Texts already there are found directly. With
// fewer than 2048 new texts, the new ones are made here one by one. Above that, they are made in
// chunks through makeSortKeys.
std::vector<const QCollatorSortKey*> TextSortKeys::keys(const std::vector<QString>& texts)
{
    std::vector<const QCollatorSortKey*> result(texts.size(), nullptr);
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto found = keys_.find(texts[i]);
        if (found != keys_.end())
            result[i] = &found->second;
        else
            missing.push_back(i);
    }
    // Below this, starting threads costs more than it saves.
    constexpr std::size_t manyNewKeys = 2048;
    if (missing.size() < manyNewKeys) {
        for (const std::size_t i : missing)
            result[i] = &key(texts[i]);
        return result;
    }
    // Each new text gets its place in the store at once, holding a stand-in key until the real
    // ones are made.
    const QCollatorSortKey standIn = collator_.sortKey(QString());
    std::vector<QCollatorSortKey*> places;
    std::vector<QString> fresh;
    keys_.reserve(keys_.size() + missing.size());
    for (const std::size_t i : missing) {
        // A text listed twice among the new ones is inserted and made only once; its second
        // occurrence gets added == false and points at the same entry.
        const auto [place, added] = keys_.try_emplace(texts[i], standIn);
        if (added) {
            places.push_back(&place->second);
            fresh.push_back(texts[i]);
        }
        result[i] = &place->second;
    }
    std::vector<QCollatorSortKey> made = makeSortKeys(std::move(fresh));
    // `places` and `fresh` were filled together, so made[j] is the key of the text whose entry is
    // places[j].
    for (std::size_t j = 0; j < places.size(); ++j)
        *places[j] = std::move(made[j]);
    return result;
}

void TextSortKeys::forgetIfAbove(std::size_t count)
{
    // The store is emptied as a whole or not at all. forgetIfAbove(0) empties it whenever it holds
    // anything.
    if (keys_.size() > count)
        keys_.clear();
}

namespace {

std::vector<const QCollatorSortKey*> textSortKeys(
    const QList<const Track*>& tracks, TrackColumn column, TextSortKeys& textKeys)
{
    // Tracks with the same three fields share one key pointer, found through the packed number
    // below, so characterSortKey() runs once per combination and not once per track.
    if (column == TrackColumn::description) {
        std::vector<const QCollatorSortKey*> keys;
        keys.reserve(static_cast<std::size_t>(tracks.size()));
        // The description is one of a few words made from three fields; building it for every
        // track would cost more than the sort itself.
        QHash<int, const QCollatorSortKey*> summaries;
        for (const Track* track : tracks) {
            // Each field counts as 0 when unset and as one more than its value otherwise. For
            // example, instrumental unset, voice at 0 and mood unset give 0 + 3 * (1 + 64 * 0) =
            // 3.
            const int instrumental = track->instrumental ? 1 + int(*track->instrumental) : 0;
            const int voice = track->voice ? 1 + int(*track->voice) : 0;
            const int mood = track->mood ? 1 + int(*track->mood) : 0;
            const int fields = instrumental + 3 * (voice + 64 * mood);
            auto summary = summaries.find(fields);
            if (summary == summaries.end())
                summary = summaries.insert(fields, &textKeys.key(track->characterSortKey()));
            keys.push_back(*summary);
        }
        return keys;
    }
    std::vector<QString> texts;
    texts.reserve(static_cast<std::size_t>(tracks.size()));
    for (const Track* track : tracks)
        texts.push_back(textKey(*track, column));
    // Every other text column collects one text per track and gets their keys in one batch, which
    // can go to workers when many are new.
    return textKeys.keys(texts);
}

} // namespace

std::vector<qsizetype> sortedPositions(const QList<const Track*>& tracks, TrackSortOrder sortOrder,
    qsizetype limit, TextSortKeys& textKeys)
{
    const bool descending = sortOrder.order == Qt::DescendingOrder;
    // A column that does not sort, such as controls, returns the first min(limit, count) positions
    // in input order. With limit -1 and 4 tracks that is 0, 1, 2, 3.
    if (!columnSpec(sortOrder.column).sortable()) {
        const qsizetype count = limit >= 0 ? std::min(limit, tracks.size()) : tracks.size();
        std::vector<qsizetype> positions(static_cast<std::size_t>(count));
        std::iota(positions.begin(), positions.end(), qsizetype(0));
        return positions;
    }
    if (sortsByNumber(sortOrder.column)) {
        std::vector<double> keys;
        keys.reserve(static_cast<std::size_t>(tracks.size()));
        for (const Track* track : tracks)
            keys.push_back(numberKey(*track, sortOrder.column));
        return order(keys, descending, limit);
    }
    return order(textSortKeys(tracks, sortOrder.column, textKeys), descending, limit);
}

LibrarySortKeys::~LibrarySortKeys() = default;

void LibrarySortKeys::libraryChanged()
{
    // The generation bump makes any prepare() still running drop its result when it arrives.
    ++generation_;
    for (std::vector<const QCollatorSortKey*>& keys : columns_)
        keys.clear();
    // The column pointers were cleared above, so nothing points into these made columns any more;
    // they are then destroyed off the main thread.
    for (std::unique_ptr<MadeColumn>& made : made_) {
        if (made)
            releaseOnWorker(std::move(made));
    }
    // Flags are reset here because a dropped prepare() never clears its own flag, so a new
    // prepare() can start for every column.
    preparing_.fill(false);
}

bool LibrarySortKeys::makesManyKeys(
    TrackColumn column, const TrackList& tracks, const TrackList& appleMusicTracks) const
{
    // The description's keys are few, one per combination of its three fields.
    if (!columnSpec(column).sortable() || sortsByNumber(column)
        || column == TrackColumn::description)
        return false;
    // Apple Music songs count too, since the column holds keys for both lists. With 2,000 tracks
    // and 100 songs the count is 2,100, at or above manyTracks, so this is true unless the column
    // already has exactly 2,100 keys.
    const qsizetype count = tracks.size() + appleMusicTracks.size();
    return count >= manyTracks
        && columns_.at(static_cast<std::size_t>(column)).size() != static_cast<std::size_t>(count);
}

void LibrarySortKeys::prepare(TrackColumn column, const TrackList& tracks,
    const TrackList& appleMusicTracks, QObject* owner, std::function<void()> ready)
{
    const auto at = static_cast<std::size_t>(column);
    // A second call for a column already in progress is ignored, and its `ready` is never run.
    if (preparing_.at(at))
        return;
    preparing_.at(at) = true;
    const std::uint64_t generation = generation_;
    // Shared copies of the lists: the worker reads them as they are now.
    whenFinished(owner,
        QtConcurrent::run(&workPool(),
            [column, tracks, appleMusicTracks] {
                // The worker copies of the lists are read while the main thread keeps going, so
                // makeColumn must not touch `this`.
                return std::make_shared<MadeColumn>(makeColumn(column, tracks, appleMusicTracks));
            }),
        [this, at, generation, ready = std::move(ready)](
            QFuture<std::shared_ptr<MadeColumn>> done) {
            std::shared_ptr<MadeColumn> made = done.takeResult();
            // A result made for an older generation is thrown away, and the column is left to be
            // built again on the next sort.
            if (generation == generation_) {
                preparing_.at(at) = false;
                // The pointers in `ofTrack` address elements of `made->keys`. Moving that vector
                // into the new MadeColumn keeps those elements where they are, so the column stays
                // valid as long as `made_` holds them.
                columns_.at(at) = std::move(made->ofTrack);
                made_.at(at) = std::make_unique<MadeColumn>(std::move(*made));
            }
            // After a stored result this shared pointer only holds moved-from vectors; a dropped
            // result still holds all its keys, and in both cases it is released on a worker.
            releaseOnWorker(std::move(made));
            // `ready` runs whether or not the keys were kept, so the screen can sort either way.
            ready();
        });
}

LibrarySortKeys::MadeColumn LibrarySortKeys::makeColumn(
    TrackColumn column, const TrackList& tracks, const TrackList& appleMusicTracks)
{
    // Each text's key is made once, on several threads, each with a collator of its own.
    QHash<QString, std::size_t> places;
    std::vector<QString> texts;
    std::vector<std::size_t> placeOfTrack;
    placeOfTrack.reserve(static_cast<std::size_t>(tracks.size() + appleMusicTracks.size()));
    // Texts are deduplicated first. Titles "A", "B", "A" give texts [A, B] and places [0, 1, 0],
    // so "A" is collated only once.
    const auto note = [&](const Track& track) {
        QString text = textKey(track, column);
        auto found = places.constFind(text);
        if (found == places.cend()) {
            found = places.insert(text, texts.size());
            texts.push_back(std::move(text));
        }
        placeOfTrack.push_back(*found);
    };
    for (const Track& track : tracks)
        note(track);
    for (const Track& track : appleMusicTracks)
        note(track);
    MadeColumn made;
    made.keys = makeSortKeys(std::move(texts));
    made.ofTrack.reserve(placeOfTrack.size());
    // The pointers are taken only after `made.keys` is complete, since the vector does not grow
    // after this and its addresses stay fixed.
    for (const std::size_t place : placeOfTrack)
        made.ofTrack.push_back(&made.keys[place]);
    return made;
}

const std::vector<const QCollatorSortKey*>& LibrarySortKeys::column(
    TrackColumn column, const TrackList& tracks, const TrackList& appleMusicTracks)
{
    std::vector<const QCollatorSortKey*>& keys = columns_.at(static_cast<std::size_t>(column));
    const auto count = static_cast<std::size_t>(tracks.size() + appleMusicTracks.size());
    // A column is reused only while its size matches the number of tracks plus songs; an empty
    // library always builds again.
    if (keys.size() == count && count > 0)
        return keys;
    // Keys of texts that no longer occur are dropped now and then: a track keeps a few texts
    // per sorted column, and edits leave their old texts behind. The kept columns point into
    // the store, so they go with it.
    if (texts_.size() > 8 * count + 4096) {
        libraryChanged();
        texts_.forgetIfAbove(0);
    }
    QList<const Track*> all;
    all.reserve(static_cast<qsizetype>(count));
    for (const Track& track : tracks)
        all.append(&track);
    for (const Track& track : appleMusicTracks)
        all.append(&track);
    // Tracks come before Apple Music songs here, which is the indexing that sortedPositions()
    // below depends on.
    keys = textSortKeys(all, column, texts_);
    return keys;
}

std::vector<qsizetype> LibrarySortKeys::sortedPositions(const QList<const Track*>& section,
    const TrackList& tracks, const TrackList& appleMusicTracks, TrackSortOrder sortOrder,
    qsizetype limit)
{
    const TrackColumnSpec& spec = columnSpec(sortOrder.column);
    // Number columns and columns that do not sort need no library-wide keys, so they take the
    // plain path with the shared store.
    if (!spec.sortable() || sortsByNumber(sortOrder.column))
        return velvora::sortedPositions(section, sortOrder, limit, texts_);
    const std::vector<const QCollatorSortKey*>& all
        = column(sortOrder.column, tracks, appleMusicTracks);
    // A row's place in the library follows from where it points; a row from elsewhere gets its
    // key by its text.
    const TrackList::Positions local = tracks.positions();
    const TrackList::Positions apple = appleMusicTracks.positions();
    std::vector<const QCollatorSortKey*> keys;
    keys.reserve(static_cast<std::size_t>(section.size()));
    for (const Track* track : section) {
        // A song's key sits after every track's, at tracks.size() + its place among the songs.
        // With 300 tracks, song 4 is entry 304.
        if (const qsizetype at = local.of(track); at >= 0)
            keys.push_back(all[static_cast<std::size_t>(at)]);
        else if (const qsizetype song = apple.of(track); song >= 0)
            keys.push_back(all[static_cast<std::size_t>(tracks.size() + song)]);
        else
            keys.push_back(&texts_.key(textKey(*track, sortOrder.column)));
    }
    return order(keys, sortOrder.order == Qt::DescendingOrder, limit);
}

QList<Track> sortedTracks(const QList<Track>& tracks, TrackSortOrder sortOrder, qsizetype limit)
{
    QList<const Track*> rows;
    rows.reserve(tracks.size());
    for (const Track& track : tracks)
        rows.append(&track);
    // A fresh store for each call, so its keys do not outlive the call.
    TextSortKeys keys;
    QList<Track> result;
    const std::vector<qsizetype> positions = sortedPositions(rows, sortOrder, limit, keys);
    result.reserve(static_cast<qsizetype>(positions.size()));
    // The positions index `tracks` itself, since `rows` was built from it in the same order.
    for (const qsizetype position : positions)
        result.append(tracks.at(position));
    return result;
}

} // namespace velvora
