#include "library/LibraryCoordinator.h"

#include "core/DebugLog.h"
#include "core/PrivateFile.h"
#include "core/TrackCapabilities.h"
#include "core/TrackRecord.h"
#include "core/TrackRepository.h"
#include "library/LibraryService.h"

#include <QFileInfo>
#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cmath>

namespace velvora {

const QString LibraryCoordinator::libraryReadFailedMessage = QStringLiteral(
    "Musikbibliothek konnte nicht gelesen werden. Prüfe in den Systemeinstellungen unter "
    "„Datenschutz & Sicherheit → Medien & Apple Music\", ob Velvora Zugriff hat – oder ziehe "
    "Audiodateien einfach per Drag & Drop hier herein.");

const QString LibraryCoordinator::processingInterruptedMessage
    = QStringLiteral("Verarbeitung unterbrochen, weil Velvora beendet wurde.");

namespace {

QString trimmedOrEmpty(const std::optional<QString>& text)
{
    return text ? text->trimmed() : QString();
}

} // namespace

LibraryCoordinator::LibraryCoordinator(
    LibraryService& manager, TrackRepository& repository, Scheduler& scheduler, QObject* parent)
    : QObject(parent)
    , manager_(manager)
    , repository_(repository)
    , steps_(scheduler)
    , statsFilePath_(QStringLiteral("/tmp/velvora-model-stats.txt"))
{
    // No job runs before the model exists: a track still marked "processing" was left so by a
    // run of the program that ended during its job, and would show as processing forever.
    writeDropping([](DatabaseConnection& db) {
        (void)TrackRepository::failUnfinishedProcessing(db, processingInterruptedMessage);
    });
    try {
        tracks_ = repository_.allTracks();
    } catch (...) {
        tracks_.clear();
    }
    // Nothing shown at the start needs the search texts; they are made meanwhile, for the first
    // search.
    trackIndex_.prepare(tracks_);
    reloadPlaylists();
    reloadSmartPlaylists();
    reloadStemTrackIDs();
}

LibraryCoordinator::~LibraryCoordinator() = default;

// --- Published state ---

void LibraryCoordinator::setState(State state)
{
    state_ = std::move(state);
    emit stateChanged();
}

void LibraryCoordinator::setAppleMusicTracks(QList<Track> tracks)
{
    appleMusicTracks_ = std::move(tracks);
    appleMusicIndex_.invalidate();
    emit appleMusicTracksChanged();
}

void LibraryCoordinator::setSelection(const Selection& selection)
{
    selection_ = selection;
    emit selectionChanged();
}

void LibraryCoordinator::setSearchText(const QString& text)
{
    searchText_ = text;
    emit searchTextChanged();
}

void LibraryCoordinator::setPendingReplacement(std::optional<PendingReplacement> value)
{
    pendingReplacement_ = std::move(value);
    emit pendingReplacementChanged();
}

void LibraryCoordinator::setPendingCleanup(std::optional<DuplicateCleanup> value)
{
    pendingCleanup_ = std::move(value);
    emit pendingCleanupChanged();
}

void LibraryCoordinator::setPendingDuplicates(std::optional<DuplicateReport> value)
{
    pendingDuplicates_ = std::move(value);
    emit pendingDuplicatesChanged();
}

void LibraryCoordinator::setDownloading(const QUuid& id, bool downloading)
{
    if (downloading)
        downloadingTrackIDs_.insert(id);
    else
        downloadingTrackIDs_.remove(id);
    emit downloadingTrackIDsChanged();
}

// --- Changes of the track list; each keeps the search index in step ---

void LibraryCoordinator::assignTracks(QList<Track> tracks)
{
    tracks_ = std::move(tracks);
    trackIndex_.invalidate();
    emit tracksChanged();
}

void LibraryCoordinator::appendTrack(const Track& track)
{
    tracks_.append(track);
    trackIndex_.append(track);
    emit tracksChanged();
}

template <typename F> void LibraryCoordinator::editFirstTrack(const QUuid& id, F&& edit)
{
    const qsizetype index = firstIndexOf(id);
    if (index < 0)
        return;
    edit(tracks_[index]);
    trackIndex_.update(index, tracks_.at(index));
    emit tracksChanged();
}

void LibraryCoordinator::removeTracksWithID(const QUuid& id)
{
    for (qsizetype i = tracks_.size() - 1; i >= 0; --i) {
        if (tracks_.at(i).id == id) {
            tracks_.removeAt(i);
            trackIndex_.remove(i);
        }
    }
    emit tracksChanged();
}

void LibraryCoordinator::removeAppleMusicTracksWithID(const QUuid& id)
{
    const qsizetype removed
        = appleMusicTracks_.removeIf([&](const Track& t) { return t.id == id; });
    if (removed > 0)
        appleMusicIndex_.invalidate();
    emit appleMusicTracksChanged();
}

qsizetype LibraryCoordinator::firstIndexOf(const QUuid& id) const
{
    for (qsizetype i = 0; i < tracks_.size(); ++i) {
        if (tracks_.at(i).id == id)
            return i;
    }
    return -1;
}

bool LibraryCoordinator::isStored(const QUuid& id) const
{
    try {
        return repository_.track(id).has_value();
    } catch (...) {
        return false;
    }
}

bool LibraryCoordinator::writeDropping(const std::function<void(DatabaseConnection&)>& statement)
{
    try {
        repository_.database().dbQueue().write([&](DatabaseConnection& db) { statement(db); });
        return true;
    } catch (...) {
        return false;
    }
}

bool LibraryCoordinator::writeReporting(
    const QString& action, const std::function<void(DatabaseConnection&)>& statement)
{
    QString reason;
    try {
        repository_.database().dbQueue().write([&](DatabaseConnection& db) { statement(db); });
        return true;
    } catch (const std::exception& error) {
        reason = QString::fromUtf8(error.what());
    } catch (...) {
        reason = QStringLiteral("unbekannter Fehler");
    }
    logLater(QStringLiteral("⚠️ %1 fehlgeschlagen: %2").arg(action, reason));
    return false;
}

void LibraryCoordinator::logLater(const QString& line)
{
    steps_.post([line] { DebugLog::shared().log(line); });
}

QList<QUuid> LibraryCoordinator::playlistsContaining(const QUuid& trackID) const
{
    QList<QUuid> result;
    for (auto it = playlistTrackIDs_.cbegin(); it != playlistTrackIDs_.cend(); ++it) {
        if (it.value().contains(trackID))
            result.append(it.key());
    }
    return result;
}

// --- Asynchronous plumbing ---

template <typename T>
void LibraryCoordinator::whenFinished(
    const QFuture<T>& future, std::function<void(T)> onValue, std::function<void()> onFailure)
{
    velvora::whenFinished(this, future,
        [onValue = std::move(onValue), onFailure = std::move(onFailure)](QFuture<T> done) {
            std::optional<T> value;
            try {
                done.waitForFinished();
                if (done.resultCount() > 0)
                    value.emplace(done.result());
            } catch (...) {
                value.reset();
            }
            if (value)
                onValue(std::move(*value));
            else
                onFailure();
        });
}

// --- Reloads ---

void LibraryCoordinator::reloadPlaylists()
{
    // One read for the lot: the playlists, then the track ids of all of them in one query.
    QList<Playlist> list;
    QHash<QUuid, QList<QUuid>> entries;
    try {
        repository_.database().dbQueue().read([&](DatabaseConnection& db) {
            try {
                list = TrackRepository::allPlaylists(db);
            } catch (...) {
                list.clear();
            }
            try {
                entries = TrackRepository::playlistTrackIDs(db);
            } catch (...) {
                entries.clear();
            }
        });
    } catch (...) {
        list.clear();
        entries.clear();
    }
    for (const Playlist& playlist : std::as_const(list))
        playlistTrackIDs_.insert(playlist.id, entries.value(playlist.id));
    playlists_ = std::move(list);
    emit playlistsChanged();
}

void LibraryCoordinator::reloadSmartPlaylists()
{
    try {
        smartPlaylists_ = repository_.database().dbQueue().read(
            [](DatabaseConnection& db) { return TrackRepository::allSmartPlaylists(db); });
    } catch (...) {
        smartPlaylists_.clear();
    }
    emit smartPlaylistsChanged();
}

void LibraryCoordinator::reloadStemTrackIDs()
{
    try {
        stemTrackIDs_ = repository_.database().dbQueue().read(
            [](DatabaseConnection& db) { return TrackRepository::trackIDsWithStems(db); });
    } catch (...) {
        stemTrackIDs_.clear();
    }
}

// --- Rows ---

bool LibraryCoordinator::trackMatchesSearch(const Track& track, const QString& query)
{
    const QStringList fields = SearchIndex::searchFields(track);
    return std::any_of(fields.cbegin(), fields.cend(),
        [&](const QString& field) { return field.contains(query); });
}

bool LibraryCoordinator::matchesAt(
    const SearchIndex& index, qsizetype i, const Track& track, const QString& query)
{
    if (query.isEmpty())
        return true;
    // The index keeps one field per line; a query that spans lines is checked field by field.
    if (query.contains(u'\n'))
        return trackMatchesSearch(track, query);
    return index.at(i).searchText.contains(query);
}

QList<const Track*> LibraryCoordinator::mergedRows(const QString& query) const
{
    trackIndex_.ensure(tracks_);
    // Rows are gathered as positions first, so the list of tracks is allocated once: growing a
    // list of tens of thousands of tracks step by step costs more than the search itself.
    QList<qsizetype> local;
    for (qsizetype i = 0; i < tracks_.size(); ++i) {
        const Track& track = tracks_.at(i);
        if (isPlayable(track) && matchesAt(trackIndex_, i, track, query))
            local.append(i);
    }
    QList<qsizetype> apple;
    if (!appleMusicTracks_.isEmpty()) {
        appleMusicIndex_.ensure(appleMusicTracks_);
        // Only the Apple Music songs that pass the search need the test against the local keys.
        QSet<QString> candidateKeys;
        for (qsizetype i = 0; i < appleMusicTracks_.size(); ++i) {
            if (matchesAt(appleMusicIndex_, i, appleMusicTracks_.at(i), query)) {
                apple.append(i);
                candidateKeys.insert(appleMusicIndex_.at(i).mergeKey);
            }
        }
        if (!apple.isEmpty()) {
            QSet<QString> localKeys;
            for (qsizetype i = 0; i < tracks_.size(); ++i) {
                const QString& key = trackIndex_.at(i).mergeKey;
                if (isPlayable(tracks_.at(i)) && candidateKeys.contains(key))
                    localKeys.insert(key);
            }
            apple.removeIf(
                [&](qsizetype i) { return localKeys.contains(appleMusicIndex_.at(i).mergeKey); });
        }
    }
    QList<const Track*> rows;
    rows.reserve(local.size() + apple.size());
    for (qsizetype i : std::as_const(local))
        rows.append(&tracks_.at(i));
    for (qsizetype i : std::as_const(apple))
        rows.append(&appleMusicTracks_.at(i));
    return rows;
}

QList<const Track*> LibraryCoordinator::smartRows(
    const QUuid& smartPlaylistID, const QString& query) const
{
    const auto smart = std::find_if(smartPlaylists_.cbegin(), smartPlaylists_.cend(),
        [&](const SmartPlaylist& s) { return s.id == smartPlaylistID; });
    if (smart == smartPlaylists_.cend())
        return {};
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<qsizetype> kept;
    for (qsizetype i = 0; i < tracks_.size(); ++i) {
        const Track& track = tracks_.at(i);
        if (isPlayable(track) && smart->rules.matches(track, stemTrackIDs_.contains(track.id), now))
            kept.append(i);
    }
    // The editor never stores a negative limit; one read from elsewhere shows nothing.
    if (smart->rules.limit && *smart->rules.limit < kept.size())
        kept.resize(std::max<qsizetype>(0, qsizetype(*smart->rules.limit)));
    trackIndex_.ensure(tracks_);
    kept.removeIf([&](qsizetype i) { return !matchesAt(trackIndex_, i, tracks_.at(i), query); });
    QList<const Track*> rows;
    rows.reserve(kept.size());
    for (qsizetype i : std::as_const(kept))
        rows.append(&tracks_.at(i));
    return rows;
}

QList<const Track*> LibraryCoordinator::rows(const Selection& selection, const QString& query) const
{
    using Kind = Selection::Kind;
    switch (selection.kind) {
    case Kind::allTracks:
        return mergedRows(query);
    case Kind::smartPlaylist:
        return smartRows(selection.id, query);
    case Kind::appleMusic:
        return {};
    case Kind::playlist: {
        const QList<QUuid> ids = playlistTrackIDs_.value(selection.id);
        // Position of each listed id; the first track with an id is the one shown.
        QHash<QUuid, qsizetype> found;
        for (const QUuid& id : ids)
            found.insert(id, -1);
        trackIndex_.ensure(tracks_);
        for (qsizetype i = 0; i < tracks_.size(); ++i) {
            const auto it = found.find(tracks_.at(i).id);
            if (it != found.end() && *it < 0)
                *it = i;
        }
        QList<const Track*> result;
        for (const QUuid& id : ids) {
            const qsizetype i = found.value(id, -1);
            if (i >= 0 && matchesAt(trackIndex_, i, tracks_.at(i), query))
                result.append(&tracks_.at(i));
        }
        return result;
    }
    case Kind::processable:
    case Kind::processed:
    case Kind::drm:
    case Kind::cloud:
        break;
    }
    trackIndex_.ensure(tracks_);
    QList<qsizetype> listedAt;
    for (qsizetype i = 0; i < tracks_.size(); ++i) {
        const Track& track = tracks_.at(i);
        bool listed = false;
        switch (selection.kind) {
        case Kind::processable:
            listed = !track.drmProtected && !stemTrackIDs_.contains(track.id);
            break;
        case Kind::processed:
            listed = stemTrackIDs_.contains(track.id);
            break;
        case Kind::drm:
            listed = track.drmProtected;
            break;
        case Kind::cloud:
            listed = track.isCloud;
            break;
        default:
            break;
        }
        if (listed && matchesAt(trackIndex_, i, track, query))
            listedAt.append(i);
    }
    QList<const Track*> result;
    result.reserve(listedAt.size());
    for (qsizetype i : std::as_const(listedAt))
        result.append(&tracks_.at(i));
    return result;
}

QList<Track> LibraryCoordinator::copies(const QList<const Track*>& rows)
{
    QList<Track> tracks;
    tracks.reserve(rows.size());
    for (const Track* track : rows)
        tracks.append(*track);
    return tracks;
}

QList<const Track*> LibraryCoordinator::filteredRows() const
{
    return rows(selection_, searchText_.trimmed().toLower());
}

QList<Track> LibraryCoordinator::filteredTracks() const
{
    return copies(filteredRows());
}

QList<Track> LibraryCoordinator::allTracksMerged() const
{
    return copies(mergedRows(QString()));
}

qsizetype LibraryCoordinator::allTracksMergedCount() const
{
    return mergedRows(QString()).size();
}

QList<Track> LibraryCoordinator::smartPlaylistTracks(const QUuid& smartPlaylistID) const
{
    return copies(smartRows(smartPlaylistID, QString()));
}

qsizetype LibraryCoordinator::smartPlaylistTrackCount(const QUuid& smartPlaylistID) const
{
    return smartRows(smartPlaylistID, QString()).size();
}

// --- Reading the system music library ---

QFuture<void> LibraryCoordinator::loadIfNeeded()
{
    if (state_.kind != State::Kind::idle)
        return runInSequence({}, {});
    return load();
}

QFuture<void> LibraryCoordinator::load()
{
    setState(State::loading());
    // A read that a later one overtook is dropped, so that its older picture of the library
    // cannot bring back what has changed since (such as a downloaded song's iCloud placeholder).
    const std::uint64_t generation = ++readGeneration_;
    LibraryService* service = &manager_;
    QFuture<std::vector<Track>> read
        = QtConcurrent::run([service] { return service->loadLibraryTracks(); });
    return runInSequence({[this, read, generation](std::function<void(bool)> next) {
        whenFinished<std::vector<Track>>(
            read,
            [this, generation, next](std::vector<Track> readTracks) {
                if (generation == readGeneration_) {
                    mergeLibraryTracks(readTracks);
                    setState(State::loaded());
                    qsizetype cloud = 0;
                    qsizetype usable = 0;
                    for (const Track& track : std::as_const(tracks_)) {
                        cloud += track.isCloud ? 1 : 0;
                        usable += isPlayable(track) ? 1 : 0;
                    }
                    const qsizetype total = tracks_.size();
                    logLater(
                        QStringLiteral("📦 Modell: %1 Tracks, davon %2 iCloud, %3 lokal nutzbar")
                            .arg(total)
                            .arg(cloud)
                            .arg(usable));
                    (void)PrivateFile::writePrivateAtomically(statsFilePath_,
                        QStringLiteral("tracks=%1 cloud=%2").arg(total).arg(cloud).toUtf8());
                }
                next(true);
            },
            [this, generation, next] {
                if (generation == readGeneration_)
                    setState(State::failed(libraryReadFailedMessage));
                next(true);
            });
    }},
        {});
}

std::optional<QString> LibraryCoordinator::mergeComment(
    const std::optional<QString>& comment, qsizetype position, QList<Track>& working)
{
    const QString incoming = trimmedOrEmpty(comment);
    if (incoming.isEmpty())
        return std::nullopt;
    Track& known = working[position];
    const QString stored = trimmedOrEmpty(known.comment);
    QString merged;
    if (!stored.isEmpty()) {
        if (stored.contains(incoming, Qt::CaseInsensitive))
            return std::nullopt;
        merged = stored + u'\n' + incoming;
    } else {
        merged = incoming;
    }
    known.comment = merged;
    return merged;
}

void LibraryCoordinator::mergeLibraryTracks(const std::vector<Track>& readTracks)
{
    QHash<QString, qsizetype> positionOfPath;
    positionOfPath.reserve(tracks_.size() * 2);
    for (qsizetype i = 0; i < tracks_.size(); ++i) {
        const Track& track = tracks_.at(i);
        positionOfPath.insert(track.sourcePath.text(), i);
        if (track.originalPath)
            positionOfPath.insert(track.originalPath->text(), i);
    }
    QList<Track> working = tracks_;
    std::vector<std::pair<QUuid, std::int64_t>> years;
    std::vector<std::pair<QUuid, QString>> comments;
    for (const Track& read : readTracks) {
        const QString key = read.sourcePath.text();
        const auto found = positionOfPath.constFind(key);
        if (found == positionOfPath.cend()) {
            working.append(read);
            positionOfPath.insert(key, working.size() - 1);
            continue;
        }
        const qsizetype position = *found;
        if (std::optional<QString> merged = mergeComment(read.comment, position, working))
            comments.emplace_back(working.at(position).id, *merged);
        Track& known = working[position];
        if ((!known.year || *known.year <= 0) && read.year && *read.year > 0) {
            known.year = read.year;
            years.emplace_back(known.id, *read.year);
        }
    }
    if (!years.empty() || !comments.empty()) {
        // One transaction for the lot; a savepoint per statement drops a failed one alone, and
        // the merged value then stays in memory until the next start.
        writeDropping([&](DatabaseConnection& db) {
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
                dropping(
                    [&db, &id = id, year = year] { TrackRepository::updateYear(db, year, id); });
            for (const auto& [id, comment] : comments)
                dropping([&db, &id = id, &comment = comment] {
                    TrackRepository::updateComment(db, id, comment);
                });
        });
    }
    assignTracks(std::move(working));
}

// --- iCloud downloads ---

void LibraryCoordinator::requestCloudDownload(const Track& track)
{
    if (!track.isCloud || !track.musicPersistentID || downloadingTrackIDs_.contains(track.id))
        return;
    const QUuid id = track.id;
    const QString title = track.title;
    const QString persistentID = *track.musicPersistentID;
    setDownloading(id, true);
    logLater(QStringLiteral("⬇️ iCloud-Download angestoßen: ") + title);
    steps_.post([this, persistentID, title, id] {
        if (const std::optional<QString> message = manager_.downloadTrack(persistentID)) {
            logLater(QStringLiteral("⬇️ Download-Fehler (") + title + QStringLiteral("): ")
                + *message);
            setDownloading(id, false);
            return;
        }
        pollCloudDownload(persistentID, title, id, 0);
    });
}

void LibraryCoordinator::pollCloudDownload(
    const QString& persistentID, const QString& title, const QUuid& id, int checks)
{
    steps_.after(cloudPollInterval_, [this, persistentID, title, id, checks] {
        const std::optional<QString> path = manager_.trackPath(persistentID);
        if (path && !path->isEmpty()) {
            setDownloading(id, false);
            logLater(QStringLiteral("⬇️ Download fertig: ") + title
                + QStringLiteral(" – Bibliothek wird neu eingelesen"));
            QList<Track> kept = tracks_;
            kept.removeIf([](const Track& t) { return t.isCloud; });
            assignTracks(std::move(kept));
            (void)load();
            return;
        }
        if (checks + 1 >= cloudPollLimit) {
            setDownloading(id, false);
            logLater(QStringLiteral("⬇️ Download nicht bestätigt: ") + title);
            return;
        }
        pollCloudDownload(persistentID, title, id, checks + 1);
    });
}

// --- Track operations ---

std::optional<Track> LibraryCoordinator::addAppleMusicTrack(const Track& track)
{
    if (!track.appleMusicID)
        return std::nullopt;
    Track copy = track;
    copy.fileHash = QStringLiteral("am:") + *track.appleMusicID;
    Track stored;
    try {
        stored = repository_.save(copy);
    } catch (...) {
        return std::nullopt;
    }
    const bool listed = std::any_of(tracks_.cbegin(), tracks_.cend(),
        [&](const Track& t) { return t.appleMusicID == track.appleMusicID; });
    if (!listed)
        appendTrack(stored);
    return stored;
}

QFuture<void> LibraryCoordinator::materializeTrack(const Track& track)
{
    return runInSequence({[this, track](std::function<void(bool)> next) {
        whenFinished<Track>(
            manager_.materialize(track),
            [this, oldID = track.id, next](Track stored) {
                replaceOrAppendTrack(stored, oldID);
                reloadStemTrackIDs();
                next(true);
            },
            [next] { next(false); });
    }},
        {});
}

void LibraryCoordinator::replaceOrAppendTrack(const Track& track, const QUuid& oldID)
{
    if (track.id != oldID) {
        // The library held this file already under another id: keep that element, updated, and
        // drop the old one, so the song is not listed twice.
        const qsizetype storedAt = firstIndexOf(track.id);
        if (storedAt >= 0) {
            tracks_[storedAt] = track;
            trackIndex_.update(storedAt, track);
            for (qsizetype i = tracks_.size() - 1; i >= 0; --i) {
                if (tracks_.at(i).id == oldID) {
                    tracks_.removeAt(i);
                    trackIndex_.remove(i);
                }
            }
            emit tracksChanged();
            return;
        }
    }
    const qsizetype index = firstIndexOf(oldID);
    if (index >= 0) {
        tracks_[index] = track;
        trackIndex_.update(index, track);
        emit tracksChanged();
        return;
    }
    appendTrack(track);
}

void LibraryCoordinator::markPlayed(const QUuid& id)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    editFirstTrack(id, [](Track& t) { t.playCount += 1; });
    editFirstTrack(id, [&](Track& t) { t.lastPlayedAt = now; });
    try {
        (void)repository_.recordPlay(id, now);
    } catch (...) {
        // A track held in memory only has no row; the count lives until the next start.
    }
}

void LibraryCoordinator::resetPlayCount(const QUuid& id)
{
    writeDropping([&](DatabaseConnection& db) { TrackRepository::resetPlayCount(db, id); });
    editFirstTrack(id, [](Track& t) { t.playCount = 0; });
    editFirstTrack(id, [](Track& t) { t.lastPlayedAt.reset(); });
}

void LibraryCoordinator::deleteTrack(const QUuid& id)
{
    writeDropping([&](DatabaseConnection& db) { TrackRepository::deleteTrack(db, id); });
    removeTracksWithID(id);
    removeAppleMusicTracksWithID(id);
    reloadPlaylists();
    reloadStemTrackIDs();
}

void LibraryCoordinator::refreshTrack(const QUuid& id)
{
    std::optional<Track> stored;
    try {
        stored = repository_.track(id);
    } catch (...) {
        return;
    }
    if (!stored)
        return;
    editFirstTrack(id, [&](Track& t) { t = *stored; });
    reloadStemTrackIDs();
}

namespace {

// Why a step of an import failed, from the exception its future carries.
QString failureReason(QFuture<Track> done)
{
    try {
        done.waitForFinished();
        if (done.resultCount() == 0)
            return QStringLiteral("kein Ergebnis");
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unbekannter Fehler");
    }
    return {};
}

} // namespace

QFuture<void> LibraryCoordinator::importFiles(const QStringList& paths)
{
    struct Action {
        QList<std::optional<KnownImport>> known; // by the file's place in the action
        qsizetype open = 0;
        QPromise<void> done;
    };
    auto action = std::make_shared<Action>();
    action->known.resize(paths.size());
    action->open = paths.size();
    action->done.start();
    QFuture<void> future = action->done.future();
    if (paths.isEmpty()) {
        action->done.finish();
        return future;
    }
    for (qsizetype i = 0; i < paths.size(); ++i) {
        importOne(
            paths[i], [action, i](KnownImport file) { action->known[i] = std::move(file); },
            [this, action] {
                if (--action->open > 0)
                    return;
                QList<KnownImport> known;
                for (std::optional<KnownImport>& file : action->known) {
                    if (file)
                        known.append(std::move(*file));
                }
                if (!known.isEmpty())
                    emit importsAlreadyInLibrary(known);
                action->done.finish();
            });
    }
    return future;
}

QFuture<void> LibraryCoordinator::importFile(const QString& path)
{
    return importFiles({path});
}

void LibraryCoordinator::importOne(
    const QString& path, std::function<void(KnownImport)> known, std::function<void()> done)
{
    importedFiles_.insert(path, {});
    auto built = std::make_shared<Track>();
    // Names beyond ASCII, blanks and line breaks are kept as they are; the quotes show where a
    // name begins and ends.
    const QString fileName = QFileInfo(path).fileName();
    const auto fail = [this, path, fileName](const QString& reason) {
        logLater(QStringLiteral("❌ Import fehlgeschlagen: „%1“ – %2").arg(fileName, reason));
        importedFiles_.remove(path);
        emit importFailed(path, reason);
    };
    const auto step = [this, fail](const QFuture<Track>& future, const QString& what,
                          std::function<void(Track)> onValue, std::function<void(bool)> next) {
        velvora::whenFinished(this, future,
            [fail, what, onValue = std::move(onValue), next = std::move(next)](
                QFuture<Track> done) {
                const QString reason = failureReason(done);
                if (!reason.isEmpty()) {
                    fail(what + reason);
                    next(false);
                    return;
                }
                onValue(done.result());
                next(true);
            });
    };
    (void)runInSequence(
        {[this, path, built, step](std::function<void(bool)> next) {
             step(
                 manager_.trackFromAudioFile(path), QStringLiteral("Datei nicht lesbar: "),
                 [built](Track track) { *built = std::move(track); }, std::move(next));
         },
            [this, path, built, step, fileName, known = std::move(known)](
                std::function<void(bool)> next) {
                step(
                    manager_.materialize(*built), QStringLiteral("nicht gespeichert: "),
                    [this, path, fileName, known](const Track& stored) {
                        // What the library shows for this content, which need not be the row
                        // the store answered with (a listed song of the system library).
                        const Track* listed = trackWithContentOf(stored);
                        if (!listed) {
                            appendTrack(stored);
                            reloadStemTrackIDs();
                        } else {
                            logLater(QStringLiteral(
                                "ℹ️ Import: „%1“ ist schon in der Mediathek („%2“)")
                                         .arg(fileName, listed->title));
                            known({path, listed->title});
                        }
                        ImportedFile& imported = importedFiles_[path];
                        imported.trackID = listed ? listed->id : stored.id;
                        if (imported.decodedSeconds)
                            correctDuration(*imported.trackID, *imported.decodedSeconds);
                    },
                    std::move(next));
            }},
        std::move(done));
}

const Track* LibraryCoordinator::trackWithContentOf(const Track& track) const
{
    const auto found = std::find_if(tracks_.cbegin(), tracks_.cend(), [&](const Track& t) {
        return t.id == track.id || (!track.fileHash.isEmpty() && t.fileHash == track.fileHash);
    });
    return found == tracks_.cend() ? nullptr : &*found;
}

bool LibraryCoordinator::addImportedTrack(const Track& track)
{
    if (trackWithContentOf(track))
        return false;
    appendTrack(track);
    reloadStemTrackIDs();
    return true;
}

void LibraryCoordinator::setComment(const QUuid& id, const QString& text)
{
    try {
        repository_.updateComment(id, text);
    } catch (...) {
        // Kept in memory only.
    }
    const QString trimmed = text.trimmed();
    editFirstTrack(id, [&](Track& t) {
        t.comment = trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
    });
}

void LibraryCoordinator::correctDuration(const QUuid& id, double decodedSeconds)
{
    // Below a millisecond the two only differ in how the frames were counted.
    constexpr double kTolerance = 0.001;
    if (!std::isfinite(decodedSeconds) || decodedSeconds < 0)
        return;
    std::optional<Track> stored;
    try {
        stored = repository_.track(id);
    } catch (...) {
        return;
    }
    if (!stored || !stored->sourcePath.isLocalFile()
        || std::abs(stored->duration - decodedSeconds) < kTolerance)
        return;
    if (!writeDropping([&](DatabaseConnection& db) {
            TrackRepository::updateDuration(db, decodedSeconds, id);
        }))
        return;
    editFirstTrack(id, [&](Track& t) { t.duration = decodedSeconds; });
}

void LibraryCoordinator::correctDurationOfImportedFile(const QString& path, double decodedSeconds)
{
    const auto imported = importedFiles_.find(path);
    if (imported == importedFiles_.end())
        return;
    if (imported->trackID)
        correctDuration(*imported->trackID, decodedSeconds);
    else
        imported->decodedSeconds = decodedSeconds; // the import is still on its way
}

void LibraryCoordinator::setTags(const QUuid& id, const QStringList& tags)
{
    // Trimmed exactly as the repository stores them, so memory and database agree.
    QStringList cleaned;
    for (const QString& tag : tags) {
        QString trimmed = trimmedOfSpacesAndTabs(tag);
        if (!trimmed.isEmpty())
            cleaned.append(std::move(trimmed));
    }
    try {
        repository_.updateTags(id, cleaned);
    } catch (...) {
        // Kept in memory only.
    }
    editFirstTrack(id, [&](Track& t) { t.tags = cleaned; });
}

void LibraryCoordinator::setDanceStyle(const QUuid& id, std::optional<DanceStyle> style)
{
    std::optional<double> bpm;
    try {
        bpm = repository_.database().dbQueue().write(
            [&](DatabaseConnection& db) { return TrackRepository::setDanceStyle(db, id, style); });
    } catch (...) {
        bpm.reset();
    }
    editFirstTrack(id, [&](Track& t) { t.danceStyle = style; });
    if (bpm)
        editFirstTrack(id, [&](Track& t) { t.bpm = bpm; });
}

// --- Playlist operations ---

std::optional<Playlist> LibraryCoordinator::createPlaylist(const QString& name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    const Playlist playlist{QUuid::createUuid(), trimmed, QDateTime::currentDateTimeUtc(), 0};
    if (!writeDropping(
            [&](DatabaseConnection& db) { TrackRepository::createPlaylist(db, playlist); }))
        return std::nullopt;
    reloadPlaylists();
    return playlist;
}

void LibraryCoordinator::renamePlaylist(const QUuid& playlistID, const QString& name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return;
    writeDropping(
        [&](DatabaseConnection& db) { TrackRepository::renamePlaylist(db, trimmed, playlistID); });
    reloadPlaylists();
}

void LibraryCoordinator::deletePlaylist(const QUuid& playlistID)
{
    writeDropping([&](DatabaseConnection& db) { TrackRepository::deletePlaylist(db, playlistID); });
    if (selection_ == Selection::playlist(playlistID))
        setSelection(Selection::of(Selection::Kind::allTracks));
    reloadPlaylists();
}

std::optional<SmartPlaylist> LibraryCoordinator::createSmartPlaylist(
    const QString& name, const SmartRules& rules)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    std::optional<SmartPlaylist> created;
    try {
        created = repository_.createSmartPlaylist(trimmed, rules);
    } catch (...) {
        return std::nullopt;
    }
    reloadSmartPlaylists();
    return created;
}

void LibraryCoordinator::deleteSmartPlaylist(const QUuid& smartPlaylistID)
{
    writeDropping(
        [&](DatabaseConnection& db) { TrackRepository::deleteSmartPlaylist(db, smartPlaylistID); });
    if (selection_ == Selection::smartPlaylist(smartPlaylistID))
        setSelection(Selection::of(Selection::Kind::allTracks));
    reloadSmartPlaylists();
}

QFuture<void> LibraryCoordinator::addTrackToPlaylist(const Track& track, const QUuid& playlistID)
{
    if (track.appleMusicID) {
        if (const std::optional<Track> copy = addAppleMusicTrack(track)) {
            writeDropping([&](DatabaseConnection& db) {
                TrackRepository::addTrack(db, playlistID, copy->id);
            });
            reloadPlaylists();
        }
        return runInSequence({}, {});
    }
    return runInSequence({[this, track, playlistID](std::function<void(bool)> next) {
        auto add = [this, track, playlistID, next](const Track& stored) {
            replaceOrAppendTrack(stored, track.id);
            // A track that could not be stored has no row; the playlist refuses it.
            writeDropping([&](DatabaseConnection& db) {
                TrackRepository::addTrack(db, playlistID, stored.id);
            });
            reloadPlaylists();
            reloadStemTrackIDs();
            next(true);
        };
        whenFinished<Track>(
            manager_.materialize(track), [add](Track stored) { add(stored); },
            [add, track] { add(track); });
    }},
        {});
}

void LibraryCoordinator::moveTrack(const QUuid& playlistID, const QUuid& trackID, int offset)
{
    const auto entry = playlistTrackIDs_.constFind(playlistID);
    if (entry == playlistTrackIDs_.cend())
        return;
    QList<QUuid> order = *entry;
    const qsizetype i = order.indexOf(trackID);
    if (i < 0)
        return;
    const qsizetype j = i + offset;
    if (j < 0 || j >= order.size())
        return;
    order.swapItemsAt(i, j);
    persistPlaylistOrder(playlistID, order);
}

void LibraryCoordinator::moveTrackToEdge(const QUuid& playlistID, const QUuid& trackID, bool toTop)
{
    const auto entry = playlistTrackIDs_.constFind(playlistID);
    if (entry == playlistTrackIDs_.cend())
        return;
    QList<QUuid> order = *entry;
    const qsizetype i = order.indexOf(trackID);
    if (i < 0)
        return;
    order.removeAt(i);
    if (toTop)
        order.prepend(trackID);
    else
        order.append(trackID);
    persistPlaylistOrder(playlistID, order);
}

void LibraryCoordinator::persistPlaylistOrder(const QUuid& playlistID, const QList<QUuid>& order)
{
    writeDropping(
        [&](DatabaseConnection& db) { TrackRepository::reorderPlaylist(db, order, playlistID); });
    playlistTrackIDs_.insert(playlistID, order);
    emit modelChanged();
}

bool LibraryCoordinator::removeTrackFromPlaylist(const QUuid& playlistID, const QUuid& trackID)
{
    const bool written = writeReporting(QStringLiteral("Aus Playlist entfernen"),
        [&](DatabaseConnection& db) { TrackRepository::removeTrack(db, playlistID, trackID); });
    reloadPlaylists();
    return written;
}

bool LibraryCoordinator::updateSmartPlaylist(const SmartPlaylist& changed)
{
    const bool written = writeReporting(QStringLiteral("Intelligente Playlist sichern"),
        [&](DatabaseConnection& db) { TrackRepository::updateSmartPlaylist(db, changed); });
    reloadSmartPlaylists();
    return written;
}

QString LibraryCoordinator::uniquePlaylistName(const QString& name) const
{
    const QString trimmed = name.trimmed();
    QSet<QString> taken;
    for (const Playlist& playlist : playlists_)
        taken.insert(playlist.name);
    if (!taken.contains(trimmed))
        return trimmed;
    for (qint64 n = 2;; ++n) {
        const QString candidate = trimmed + QStringLiteral(" (") + QString::number(n) + u')';
        if (!taken.contains(candidate))
            return candidate;
    }
}

void LibraryCoordinator::importApplePlaylist(const QString& name, const QList<Track>& tracks)
{
    const std::optional<Playlist> playlist = createPlaylist(uniquePlaylistName(name));
    if (!playlist)
        return;
    for (const Track& track : tracks) {
        const std::optional<Track> copy = addAppleMusicTrack(track);
        if (!copy)
            continue;
        writeDropping(
            [&](DatabaseConnection& db) { TrackRepository::addTrack(db, playlist->id, copy->id); });
    }
    reloadPlaylists();
    setSelection(Selection::playlist(playlist->id));
    proposeLocalReplacements(playlist->id, playlist->name, false);
}

// --- Duplicates ---

void LibraryCoordinator::findDuplicates()
{
    trackIndex_.ensure(tracks_);
    QStringList keys;
    keys.reserve(tracks_.size());
    for (qsizetype i = 0; i < tracks_.size(); ++i)
        keys.append(trackIndex_.duplicateKey(i, tracks_.at(i)));
    setPendingDuplicates(DuplicateFinder::findDuplicates(tracks_, keys, stemTrackIDs_));
}

QFuture<void> LibraryCoordinator::applyDuplicateRemoval(const DuplicateReport& report)
{
    setPendingDuplicates(std::nullopt);
    std::vector<Step> steps;
    for (const DuplicateGroup& group : report.groups) {
        const auto keeper = std::find_if(group.entries.cbegin(), group.entries.cend(),
            [](const DuplicateEntry& e) { return !e.remove; });
        // A group with every entry marked would lose the song altogether; it stays as it is.
        if (keeper == group.entries.cend())
            continue;
        QList<Track> removed;
        for (const DuplicateEntry& entry : group.entries) {
            if (entry.remove)
                removed.append(entry.track);
        }
        if (removed.isEmpty())
            continue;
        steps.push_back([this, keeper = keeper->track, removed](std::function<void(bool)> next) {
            auto removeAll = [this, removed](const QUuid& keeperID) {
                for (const Track& track : removed) {
                    if (track.id == keeperID)
                        continue;
                    bool moved = true;
                    for (const QUuid& playlistID : playlistsContaining(track.id)) {
                        moved = writeDropping([&](DatabaseConnection& db) {
                            TrackRepository::replaceTrack(db, playlistID, keeperID, track.id);
                        }) && moved;
                    }
                    // Deleting the copy would take the playlist places it still holds along.
                    if (!moved)
                        continue;
                    writeDropping([&](DatabaseConnection& db) {
                        TrackRepository::deleteTrack(db, track.id);
                    });
                    removeTracksWithID(track.id);
                    removeAppleMusicTracksWithID(track.id);
                }
            };
            if (isStored(keeper.id)) {
                removeAll(keeper.id);
                next(true);
                return;
            }
            // Playlist rows can only point to a stored track: store the keeper first, and leave
            // the group alone when that fails, so no removed copy takes its playlist places along.
            whenFinished<Track>(
                manager_.materialize(keeper),
                [this, removeAll, keeperID = keeper.id, next](Track stored) {
                    replaceOrAppendTrack(stored, keeperID);
                    removeAll(stored.id);
                    next(true);
                },
                [next] { next(true); });
        });
    }
    return runInSequence(std::move(steps), [this] {
        reloadPlaylists();
        reloadStemTrackIDs();
    });
}

// --- Apple Music clean-up and local replacements ---

QHash<QString, qsizetype> LibraryCoordinator::localVersionIndex() const
{
    trackIndex_.ensure(tracks_);
    QHash<QString, qsizetype> index;
    for (qsizetype i = 0; i < tracks_.size(); ++i) {
        const Track& track = tracks_.at(i);
        if (track.appleMusicID || track.drmProtected)
            continue;
        const QString& key = trackIndex_.duplicateKey(i, track);
        if (!index.contains(key))
            index.insert(key, i);
    }
    return index;
}

std::optional<LibraryCoordinator::LocalMatch> LibraryCoordinator::localMatch(
    const Track& appleTrack, const QHash<QString, qsizetype>& index) const
{
    const auto found = index.constFind(DuplicateFinder::duplicateKey(appleTrack));
    if (found == index.cend())
        return std::nullopt;
    return LocalMatch{QUuid::createUuid(), appleTrack, tracks_.at(*found), true};
}

void LibraryCoordinator::findAppleMusicDuplicates()
{
    const QHash<QString, qsizetype> index = localVersionIndex();
    QList<LocalMatch> items;
    for (const Track& track : std::as_const(tracks_)) {
        if (!track.appleMusicID)
            continue;
        if (std::optional<LocalMatch> match = localMatch(track, index))
            items.append(std::move(*match));
    }
    setPendingCleanup(DuplicateCleanup{QUuid::createUuid(), std::move(items)});
}

void LibraryCoordinator::storeLocalVersion(
    const Track& local, std::function<void(std::optional<Track>)> then)
{
    whenFinished<Track>(
        manager_.materialize(local),
        [this, local, then](Track stored) {
            replaceOrAppendTrack(stored, local.id);
            then(stored);
        },
        [this, local, then] {
            // Only a track with a row can take over playlist places.
            then(isStored(local.id) ? std::optional<Track>(local) : std::nullopt);
        });
}

QFuture<void> LibraryCoordinator::applyAppleMusicCleanup(const QList<LocalMatch>& matches)
{
    QList<LocalMatch> accepted;
    for (const LocalMatch& match : matches) {
        if (match.accepted)
            accepted.append(match);
    }
    setPendingCleanup(std::nullopt);
    if (accepted.isEmpty())
        return runInSequence({}, {});
    std::vector<Step> steps;
    for (const LocalMatch& match : accepted) {
        steps.push_back([this, match](std::function<void(bool)> next) {
            storeLocalVersion(match.localTrack, [this, match, next](std::optional<Track> stored) {
                const QUuid appleID = match.appleTrack.id;
                if (!stored || stored->id == appleID) {
                    next(true);
                    return;
                }
                bool repointed = true;
                for (const QUuid& playlistID : playlistsContaining(appleID)) {
                    repointed = writeDropping([&](DatabaseConnection& db) {
                        TrackRepository::replaceTrack(db, playlistID, stored->id, appleID);
                    }) && repointed;
                }
                // The Apple Music entry goes only once every playlist place it held has its
                // local version.
                if (repointed) {
                    writeDropping(
                        [&](DatabaseConnection& db) { TrackRepository::deleteTrack(db, appleID); });
                    removeTracksWithID(appleID);
                }
                next(true);
            });
        });
    }
    return runInSequence(std::move(steps), [this] {
        reloadPlaylists();
        reloadStemTrackIDs();
    });
}

void LibraryCoordinator::proposeLocalReplacements(
    const QUuid& playlistID, const QString& name, bool force)
{
    const QList<QUuid> ids = playlistTrackIDs_.value(playlistID);
    const QHash<QString, qsizetype> index = localVersionIndex();
    QList<LocalMatch> matches;
    for (const QUuid& id : ids) {
        const qsizetype i = firstIndexOf(id);
        if (i < 0 || !tracks_.at(i).appleMusicID)
            continue;
        if (std::optional<LocalMatch> match = localMatch(tracks_.at(i), index))
            matches.append(std::move(*match));
    }
    if (matches.isEmpty() && !force)
        return;
    setPendingReplacement(
        PendingReplacement{QUuid::createUuid(), playlistID, name, std::move(matches)});
}

QFuture<void> LibraryCoordinator::applyLocalReplacements(
    const QUuid& playlistID, const QList<LocalMatch>& matches)
{
    QList<LocalMatch> accepted;
    for (const LocalMatch& match : matches) {
        if (match.accepted)
            accepted.append(match);
    }
    setPendingReplacement(std::nullopt);
    if (accepted.isEmpty())
        return runInSequence({}, {});
    std::vector<Step> steps;
    for (const LocalMatch& match : accepted) {
        steps.push_back([this, match, playlistID](std::function<void(bool)> next) {
            storeLocalVersion(
                match.localTrack, [this, match, playlistID, next](std::optional<Track> stored) {
                    if (stored && stored->id != match.appleTrack.id) {
                        writeDropping([&](DatabaseConnection& db) {
                            TrackRepository::replaceTrack(
                                db, playlistID, stored->id, match.appleTrack.id);
                        });
                    }
                    next(true);
                });
        });
    }
    return runInSequence(std::move(steps), [this] {
        reloadPlaylists();
        reloadStemTrackIDs();
    });
}

} // namespace velvora
