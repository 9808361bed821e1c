// The library model's read of the system music library (the export): read and merged into the
// tracks on workers, merged by path only, with what the merge changed in stored rows written in
// order with the edits, and the listed songs that are byte copies of stored rows linked to them.

#include "core/DebugLog.h"
#include "core/PrivateFile.h"
#include "core/TrackCapabilities.h"
#include "core/TrackRepository.h"
#include "library/LibraryBackend.h"
#include "library/LibraryCoordinator.h"
#include "library/iTunesLibraryAdapter.h"
#include "platform/db/DatabaseQueue.h"
#include "platform/sched/ReleaseOnWorker.h"
#include "platform/sched/WorkPool.h"

#include <QDir>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>
#include <mutex>

namespace velvora {

QString LibraryCoordinator::libraryReadFailedMessage()
{
    // The files that the reader tries, in its order, the home folder written as "~".
    const QString home = QDir::homePath() + u'/';
    QStringList places;
    for (const QString& path : iTunesLibraryAdapter::defaultCandidates()) {
        const QString shown
            = path.startsWith(home) ? QStringLiteral("~/") + path.sliced(home.size()) : path;
        places.append(QStringLiteral("„") + shown + QStringLiteral("“"));
    }
    const QString last = places.takeLast();
    return QStringLiteral("Musikbibliothek konnte nicht gelesen werden. Velvora sucht die "
                          "Exportdatei der Mediathek unter %1 und %2. Lege sie an einem dieser "
                          "Orte ab – oder ziehe Audiodateien einfach per Drag & Drop hier herein.")
        .arg(places.join(QStringLiteral(", ")), last);
}

namespace {

QString trimmedOrEmpty(const std::optional<QString>& text)
{
    return text ? text->trimmed() : QString();
}

} // namespace

QFuture<void> LibraryCoordinator::loadIfNeeded()
{
    // Not told by the state, which is `loading` while the stored tracks are read too.
    if (readGeneration_ != 0)
        return runInSequence({}, {});
    return load();
}

QFuture<void> LibraryCoordinator::load()
{
    setState(State::loading());
    // A read that a later one overtook is dropped, so that its older picture of the library
    // cannot bring back what has changed since (such as a downloaded song's iCloud placeholder).
    const std::uint64_t generation = ++readGeneration_;
    LibraryBackend* backend = &backend_;
    QFuture<std::vector<Track>> read
        = QtConcurrent::run(&workPool(), [backend] { return backend->loadLibraryTracks(); });
    return runInSequence({[this, read, generation](std::function<void(bool)> next) {
        takeResultWhenFinished<std::vector<Track>>(
            read,
            [this, generation, next](std::vector<Track> readTracks) {
                // Merged into the stored tracks, never into the empty list before them.
                afterStoredTracks([this, generation, next,
                                      read = std::make_shared<const std::vector<Track>>(
                                          std::move(readTracks))]() mutable {
                    if (generation != readGeneration_) {
                        next(true);
                        return;
                    }
                    mergeOffMainThread(std::move(read), generation, next);
                });
            },
            [this, generation, next] {
                if (generation == readGeneration_)
                    setState(State::failed(libraryReadFailedMessage()));
                next(true);
            });
    }},
        {});
}

void LibraryCoordinator::mergeOffMainThread(std::shared_ptr<const std::vector<Track>> readTracks,
    std::uint64_t generation, std::function<void(bool)> next)
{
    // What the main thread holds while the worker merges. The snapshot shares its chunks with
    // `tracks_`: any change of `tracks_` meanwhile gives that list a chunk of its own, which is
    // how a change is told from none. Both handlers take from here, so that whatever is left
    // goes to a worker and no large value is destroyed on the main thread.
    struct InFlight {
        TrackList snapshot;
        std::shared_ptr<const std::vector<Track>> read;
    };
    auto flight = std::make_shared<InFlight>(InFlight{tracks_.list(), std::move(readTracks)});
    takeResultWhenFinished<MergedRead>(
        QtConcurrent::run(&workPool(),
            [known = flight->snapshot, read = flight->read] { return mergedRead(known, *read); }),
        [this, flight, generation, next](MergedRead merged) {
            const bool changed = !tracks_.list().isSameCopy(flight->snapshot);
            TrackList seen = std::exchange(flight->snapshot, {});
            std::shared_ptr<const std::vector<Track>> read = std::exchange(flight->read, {});
            if (generation != readGeneration_) {
                releaseOnWorker(std::move(read), std::move(seen), std::move(merged.tracks));
                next(true);
                return;
            }
            if (changed) {
                releaseOnWorker(std::move(seen), std::move(merged.tracks));
                mergeOffMainThread(std::move(read), generation, next);
                return;
            }
            storeMergedValues(merged);
            // The first search finds the texts made meanwhile.
            TrackList old = tracks_.replace(
                std::move(merged.tracks), LibraryTracks::SearchTexts::aheadOnWorker);
            releaseOnWorker(std::move(read), std::move(seen), std::move(old));
            setState(State::loaded());
            logLater(QStringLiteral("📦 Modell: %1 Tracks, davon %2 iCloud, %3 lokal nutzbar")
                         .arg(tracks_.size())
                         .arg(merged.cloud)
                         .arg(merged.usable));
            // The load counts as done once the figures are on disk and the listed copies of
            // stored files show their rows, without the window waiting for either.
            QtConcurrent::run(statsWriter_.get(),
                [path = statsFilePath_,
                    bytes = QStringLiteral("tracks=%1 cloud=%2")
                                .arg(tracks_.size())
                                .arg(merged.cloud)
                                .toUtf8()] {
                    (void)PrivateFile::writePrivateAtomically(path, bytes);
                })
                .then(this, [this, next] { linkListedCopies([next] { next(true); }); });
        },
        [this, flight, generation, next] {
            releaseOnWorker(std::exchange(flight->read, {}), std::exchange(flight->snapshot, {}));
            if (generation == readGeneration_)
                setState(State::failed(libraryReadFailedMessage()));
            next(true);
        });
}

void LibraryCoordinator::linkListedCopies(std::function<void()> done)
{
    struct Copies {
        QHash<QUuid, QString> hashes; // of the listed songs that were hashed, by id
        // Where each copy and each row stood in the list the worker was given, in its order:
        // thousands of copies are neither looked for through the whole library on the main
        // thread nor gone to there in a random order.
        struct Link {
            qsizetype at;
            QUuid id;
            QUuid row;
        };
        std::vector<Link> links;
        QHash<QUuid, qsizetype> rows;
    };
    LibraryBackend* backend = &backend_;
    TrackRepository* repository = &repository_;
    // Gathered on the worker from a shared copy: a large library is gone through there.
    takeResultWhenFinished<Copies>(
        QtConcurrent::run(&workPool(),
            [backend, repository, tracks = tracks_.list(), linked = rowLinks_->all()] {
                // A copy is found by size first, as an import finds one: only the listed songs
                // whose file has the size of a stored row's file are hashed.
                const QList<LibraryBackend::UnhashedFile> listed = unhashedListedFiles(tracks);
                QStringList storedFiles;
                for (const Track& track : tracks) {
                    if (!track.fileHash.isEmpty() && !track.isCloud && !track.appleMusicID
                        && track.sourcePath.isLocalFile() && !linked.contains(track.id))
                        storedFiles.append(track.sourcePath.localPath());
                }
                Copies copies;
                if (listed.isEmpty() || storedFiles.isEmpty())
                    return copies;
                copies.hashes = backend->contentHashes(storedFiles, listed).listed;
                // A hash of a song held in memory alone names no row. Many songs may share one
                // content: each is looked up once.
                QHash<QString, std::optional<QUuid>> rowOfHash;
                for (const QString& hash : std::as_const(copies.hashes)) {
                    if (rowOfHash.contains(hash))
                        continue;
                    std::optional<QUuid>& row = rowOfHash[hash];
                    try {
                        if (const std::optional<Track> stored = repository->track(hash))
                            row = stored->id;
                    } catch (...) {
                        // Found again by the song's first use, which looks the hash up once more.
                    }
                }
                QSet<QUuid> rowIDs;
                for (const std::optional<QUuid>& row : std::as_const(rowOfHash)) {
                    if (row)
                        rowIDs.insert(*row);
                }
                for (qsizetype i = 0; i < tracks.size() && !rowIDs.isEmpty(); ++i) {
                    const QUuid& id = tracks.at(i).id;
                    if (rowIDs.contains(id) && !copies.rows.contains(id))
                        copies.rows.insert(id, i);
                    const auto hash = copies.hashes.constFind(id);
                    if (hash == copies.hashes.cend())
                        continue;
                    if (const std::optional<QUuid> row = rowOfHash.value(*hash))
                        copies.links.push_back({i, id, *row});
                }
                return copies;
            }),
        [this, done](Copies copies) {
            if (!copies.hashes.isEmpty())
                tracks_.learnContent(copies.hashes);
            // A change of the list meanwhile may have moved them: then they are found anew, all
            // together.
            std::optional<QHash<QUuid, qsizetype>> foundAnew;
            const auto positionOf = [&](const QUuid& id, qsizetype given) -> qsizetype {
                if (given >= 0 && given < tracks_.size() && tracks_.at(given).id == id)
                    return given;
                if (!foundAnew) {
                    QList<QUuid> ids;
                    for (const Copies::Link& link : copies.links)
                        ids.append(link.id);
                    ids.append(copies.rows.keys());
                    foundAnew = tracks_.positionsOf(ids);
                }
                return foundAnew->value(id, -1);
            };
            // Each row as shown, with the edits made since the worker read it; either the row or
            // the song may have gone meanwhile.
            QHash<QUuid, std::optional<Track>> shownRows;
            for (auto row = copies.rows.cbegin(); row != copies.rows.cend(); ++row) {
                const qsizetype at = positionOf(row.key(), *row);
                shownRows.insert(
                    row.key(), at >= 0 ? std::optional<Track>(tracks_.at(at)) : std::nullopt);
            }
            // Their search texts are made anew on a worker, not one by one here.
            tracks_.together(
                [&] {
                    for (const Copies::Link& link : copies.links) {
                        const auto row = shownRows.constFind(link.row);
                        const qsizetype at = positionOf(link.id, link.at);
                        if (row == shownRows.cend() || !*row || at < 0)
                            continue;
                        rowLinks_->link(link.id, link.row);
                        tracks_.editAt(at, [&](Track& listed) { showRowIn(listed, **row); });
                    }
                },
                LibraryTracks::SearchTexts::aheadOnWorker);
            done();
        },
        [done] { done(); });
}

std::optional<QString> LibraryCoordinator::mergeComment(
    const std::optional<QString>& comment, qsizetype position, TrackList& working)
{
    const QString incoming = trimmedOrEmpty(comment);
    if (incoming.isEmpty())
        return std::nullopt;
    const QString stored = trimmedOrEmpty(working.at(position).comment);
    QString merged;
    if (!stored.isEmpty()) {
        if (stored.contains(incoming, Qt::CaseInsensitive))
            return std::nullopt;
        merged = stored + u'\n' + incoming;
    } else {
        merged = incoming;
    }
    working.edit(position).comment = merged;
    return merged;
}

LibraryCoordinator::MergedRead LibraryCoordinator::mergedRead(
    const TrackList& known, const std::vector<Track>& readTracks)
{
    MergedRead merged;
    // Shares the known tracks' chunks: only those the read changes are copied.
    TrackList& working = merged.tracks;
    working = known;
    QHash<QString, qsizetype> positionOfPath;
    positionOfPath.reserve(working.size() * 2 + static_cast<qsizetype>(readTracks.size()));
    for (qsizetype i = 0; i < working.size(); ++i) {
        const Track& track = working.at(i);
        positionOfPath.insert(track.sourcePath.text(), i);
        if (track.originalPath)
            positionOfPath.insert(track.originalPath->text(), i);
    }
    for (const Track& read : readTracks) {
        const QString& key = read.sourcePath.text();
        const auto found = positionOfPath.constFind(key);
        if (found == positionOfPath.cend()) {
            positionOfPath.insert(key, working.size());
            working.append(read);
            continue;
        }
        const qsizetype position = *found;
        if (std::optional<QString> comment = mergeComment(read.comment, position, working))
            merged.comments.emplace_back(working.at(position).id, *comment);
        const Track& stored = working.at(position);
        if ((!stored.year || *stored.year <= 0) && read.year && *read.year > 0) {
            working.edit(position).year = read.year;
            merged.years.emplace_back(stored.id, *read.year);
        }
    }
    for (const Track& track : std::as_const(working)) {
        merged.cloud += track.isCloud ? 1 : 0;
        merged.usable += isPlayable(track) ? 1 : 0;
    }
    return merged;
}

// What reads merged into stored rows, in the order merged. A write on the database's thread takes
// all there is when it runs, so that reads in quick succession cost one transaction.
struct LibraryCoordinator::MergedWrites {
    std::mutex mutex;
    std::vector<std::pair<QUuid, std::int64_t>> years;
    std::vector<std::pair<QUuid, QString>> comments;
    bool queued = false; // a write is on its way that will take what is here
};

void LibraryCoordinator::storeMergedValues(const MergedRead& merged)
{
    if (merged.years.empty() && merged.comments.empty())
        return;
    if (!mergedWrites_)
        mergedWrites_ = std::make_shared<MergedWrites>();
    {
        const std::lock_guard lock(mergedWrites_->mutex);
        MergedWrites& pending = *mergedWrites_;
        pending.years.insert(pending.years.end(), merged.years.begin(), merged.years.end());
        pending.comments.insert(
            pending.comments.end(), merged.comments.begin(), merged.comments.end());
        if (std::exchange(pending.queued, true))
            return;
    }
    // The main thread does not wait for the disk, nor for a long write of another thread. The
    // queue runs the write before any statement handed to it later (an edit of the same row
    // stays the last word) and before it closes.
    repository_.database().dbQueue().writeLater([pending = mergedWrites_](DatabaseConnection& db) {
        std::vector<std::pair<QUuid, std::int64_t>> years;
        std::vector<std::pair<QUuid, QString>> comments;
        {
            const std::lock_guard lock(pending->mutex);
            years.swap(pending->years);
            comments.swap(pending->comments);
            pending->queued = false;
        }
        // One transaction for the lot; a savepoint per statement drops a failed one
        // alone, and the merged value then stays in memory until the next start.
        const auto dropping = [&db](const auto& statement) {
            db.execute(QStringLiteral("SAVEPOINT merge_row"));
            try {
                statement();
                db.execute(QStringLiteral("RELEASE merge_row"));
            } catch (...) {
                db.execute(QStringLiteral("ROLLBACK TO merge_row"));
                db.execute(QStringLiteral("RELEASE merge_row"));
            }
        };
        // Named captures: a lambda may not name a structured binding before clang 16.
        for (const auto& [id, year] : years)
            dropping([&db, &id = id, year = year] { TrackRepository::updateYear(db, year, id); });
        for (const auto& [id, comment] : comments)
            dropping([&db, &id = id, &comment = comment] {
                TrackRepository::updateComment(db, id, comment);
            });
    });
}

void LibraryCoordinator::mergeLibraryTracks(const std::vector<Track>& readTracks)
{
    takeStoredTracks();
    MergedRead merged = mergedRead(tracks_.list(), readTracks);
    storeMergedValues(merged);
    assignTracks(std::move(merged.tracks));
}

} // namespace velvora
