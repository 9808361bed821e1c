// The library model's operations on single tracks: Apple Music entries, storing, play counts,
// deleting, importing files, comments, tags, dance styles and lengths corrected by a decode.

#include "core/DebugLog.h"
#include "core/DecodedLength.h"
#include "core/TrackRecord.h"
#include "core/TrackRepository.h"
#include "library/LibraryBackend.h"
#include "library/LibraryCoordinator.h"
#include "platform/db/DatabaseError.h"
#include "platform/db/SqliteErrorText.h"
#include "platform/sched/WorkPool.h"

#include <QFileInfo>
#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cmath>

namespace velvora {

// --- Track operations ---

std::optional<Track> LibraryCoordinator::addAppleMusicTrack(const Track& track)
{
    if (deferUntilStoredTracks([=, this] { (void)addAppleMusicTrack(track); }))
        return std::nullopt;
    if (!track.appleMusicID)
        return std::nullopt;
    Track copy = track;
    copy.fileHash = QStringLiteral("am:") + *track.appleMusicID;
    // Every stored row is listed, so the song's row, when it has one, is found without asking
    // the database; a new one is written in order with the edits.
    if (const Track* row = tracks_.withContent(copy.fileHash))
        return *row;
    writeInOrder(QStringLiteral("Apple-Music-Titel hinzufügen"),
        [copy](DatabaseConnection& db) { (void)TrackRepository::save(db, copy); });
    const bool listed = std::any_of(tracks_.list().cbegin(), tracks_.list().cend(),
        [&](const Track& t) { return t.appleMusicID == track.appleMusicID; });
    if (!listed)
        appendTrack(copy);
    return copy;
}

QFuture<void> LibraryCoordinator::materializeTrack(const Track& track)
{
    // A listed song linked to the row of its content is stored already.
    if (rowLinks_->isLinked(track.id))
        return runInSequence({}, {});
    auto done = std::make_shared<QPromise<void>>();
    done->start();
    storeInOrder(track, QStringLiteral("Titel in die Mediathek übernehmen"),
        [this, done, oldID = track.id, listed = isListed(track.id)](std::optional<Track> stored) {
            if (!stored) {
                done->finish();
                return;
            }
            afterStoredTracks([this, done, oldID, listed, stored = *stored] {
                takeFirstStore(oldID, stored, listed);
                reloadStemTrackIDsLater();
                done->finish();
            });
        });
    return done->future();
}

bool LibraryCoordinator::isListed(const QUuid& id) const
{
    // Before the stored tracks are in, the window shows none of them to act on.
    return !storedTracksIn_ || tracks_.positionOf(id) >= 0;
}

void LibraryCoordinator::takeFirstStore(const QUuid& oldID, const Track& stored, bool wasListed)
{
    const bool listed = tracks_.positionOf(oldID) >= 0;
    if (wasListed && !listed)
        return; // deleted meanwhile, after its store
    if (stored.id == oldID && listed) {
        // Only what the store gave it: the edits made while it waited are shown already, and
        // were written after it.
        editFirstTrack(oldID, [&](Track& t) {
            t.fileHash = stored.fileHash;
            t.sourcePath = stored.sourcePath;
            t.originalPath = stored.originalPath;
        });
        return;
    }
    if (stored.id == oldID || !listed) {
        replaceOrAppendTrack(stored, oldID);
        return;
    }
    // The library holds this content under another row already (a copy added before the song
    // was first used). The song the teacher chose stays listed as it is, with its own title,
    // artist and comment; it learns its hash, and what is played and edited on it is kept in
    // that row, also where a playlist lists it.
    editFirstTrack(stored.id, [&](Track& t) { t = stored; });
    tracks_.learnContent({{oldID, stored.fileHash}});
    linkToStoredRow(oldID, stored);
    repointPlaylistEntries(oldID, stored.id);
}

void LibraryCoordinator::replaceOrAppendTrack(const Track& track, const QUuid& oldID)
{
    takeStoredTracks();
    if (track.id != oldID) {
        // The library held this file already under another id: keep that element, updated, and
        // drop the old one, so the song is not listed twice.
        const qsizetype storedAt = tracks_.positionOf(track.id);
        if (storedAt >= 0) {
            tracks_.together([&] {
                tracks_.editAt(storedAt, [&](Track& t) { t = track; });
                tracks_.removeWithID(oldID);
            });
            return;
        }
    }
    if (!tracks_.editFirst(oldID, [&](Track& t) { t = track; }))
        appendTrack(track);
}

QUuid LibraryCoordinator::storedRowOf(const QUuid& id) const
{
    return rowLinks_->rowOf(id);
}

void LibraryCoordinator::editEveryListingOf(
    const QUuid& id, const std::function<void(Track&)>& edit)
{
    const QUuid row = storedRowOf(id);
    QList<QUuid> ids{row};
    ids.append(rowLinks_->listingsOf(row));
    for (const QUuid& listed : std::as_const(ids))
        editFirstTrack(listed, edit);
}

void LibraryCoordinator::linkToStoredRow(const QUuid& listedID, const Track& stored)
{
    rowLinks_->link(listedID, stored.id);
    (void)tracks_.editFirst(listedID, [&](Track& listed) { showRowIn(listed, stored); });
}

void LibraryCoordinator::showRowIn(Track& t, const Track& row)
{
    // What is played and edited on the song is kept in the row, so it shows the row's. Its own
    // comment stays in view, joined to the row's as a read joins a comment, in memory only: the
    // row is another song's, and it keeps what the teacher gave it.
    std::optional<QString> comment = row.comment;
    if (t.comment) {
        // Most songs have none: only a comment is joined in a list of its own.
        Track joined;
        joined.comment = row.comment;
        TrackList shown{joined};
        if (mergeComment(t.comment, 0, shown))
            comment = shown.first().comment;
    }
    t.comment = std::move(comment);
    t.playCount = row.playCount;
    t.lastPlayedAt = row.lastPlayedAt;
    t.tags = row.tags;
    t.danceStyle = row.danceStyle;
    t.bpm = row.bpm;
    t.rawBPM = row.rawBPM;
}

void LibraryCoordinator::markPlayed(const QUuid& id)
{
    if (deferUntilStoredTracks([=, this] { markPlayed(id); }))
        return;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    editEveryListingOf(id, [](Track& t) { t.playCount += 1; });
    editEveryListingOf(id, [&](Track& t) { t.lastPlayedAt = now; });
    // A track held in memory only has no row; the count lives until the next start. One whose
    // first store waits in the queue has its row by the time this runs.
    writeInOrder(
        QStringLiteral("Wiedergabe zählen"), [links = rowLinks_, id, now](DatabaseConnection& db) {
            (void)TrackRepository::recordPlay(db, links->rowOf(id), now);
        });
}

void LibraryCoordinator::resetPlayCount(const QUuid& id)
{
    if (deferUntilStoredTracks([=, this] { resetPlayCount(id); }))
        return;
    writeInOrder(QStringLiteral("Wiedergaben zurücksetzen"),
        [links = rowLinks_, id](
            DatabaseConnection& db) { TrackRepository::resetPlayCount(db, links->rowOf(id)); });
    editEveryListingOf(id, [](Track& t) { t.playCount = 0; });
    editEveryListingOf(id, [](Track& t) { t.lastPlayedAt.reset(); });
}

void LibraryCoordinator::deleteTrack(const QUuid& id)
{
    if (deferUntilStoredTracks([=, this] { deleteTrack(id); }))
        return;
    // A listed song stored under another row goes alone; the row stays for what lists it.
    rowLinks_->forget(id);
    writeInOrder(QStringLiteral("Aus Bibliothek entfernen"),
        [id](DatabaseConnection& db) { TrackRepository::deleteTrack(db, id); });
    removeTracksWithID(id);
    removeAppleMusicTracksWithID(id);
    for (const QUuid& playlistID : playlistsContaining(id)) {
        QList<QUuid> order = playlistTrackIDs_.value(playlistID);
        order.removeAll(id);
        setPlaylistEntries(playlistID, order);
    }
    if (stemTrackIDs_.remove(id) | storedStems_.remove(id))
        emit sectionCountsChanged();
}

void LibraryCoordinator::refreshTrack(const QUuid& id)
{
    if (deferUntilStoredTracks([=, this] { refreshTrack(id); }))
        return;
    const std::uint64_t generation = editGeneration_;
    auto stored = std::make_shared<std::optional<Track>>();
    const QFuture<void> read = repository_.database().dbQueue().readLater(
        [stored, id](DatabaseConnection& db) { *stored = TrackRepository::track(db, id); });
    velvora::whenFinished(this, read, [this, generation, stored, id](QFuture<void> done) {
        try {
            done.waitForFinished();
        } catch (...) {
            return;
        }
        // An edit made meanwhile is shown and not in this read; the next read has it.
        if (generation != editGeneration_) {
            refreshTrack(id);
            return;
        }
        if (!*stored)
            return;
        editFirstTrack(id, [&](Track& t) { t = **stored; });
        reloadStemTrackIDsLater();
    });
}

namespace {

// Why a step of an import failed, from the exception its future carries.
QString failureReason(QFuture<Track> done)
{
    try {
        done.waitForFinished();
        if (done.resultCount() == 0)
            return QStringLiteral("kein Ergebnis");
    } catch (const DatabaseError& error) {
        // SQLite's own words go to the debug log; the user reads what they mean.
        DebugLog::logOnMainActor(QStringLiteral("Mediathek: ") + error.message());
        return databaseErrorText(error);
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unbekannter Fehler");
    }
    return {};
}

} // namespace

const QString LibraryCoordinator::importAction = QStringLiteral("Dateien hinzufügen");

// By the file's place in the action. A file lands once every file before it has landed or
// dropped out, so that however the stores finish the library takes them in the given order.
struct LibraryCoordinator::ImportAction {
    QStringList paths;
    QDateTime addedAt;
    QHash<QString, QString> addedHashes; // by path, as the check for copies computed them
    qsizetype started = 0;
    qsizetype inFlight = 0;
    QList<std::optional<ImportedTrack>> imported;
    // Why a file stored nothing; told as it lands, so that the files of one go are named in the
    // order they were given, whichever was done first.
    QList<QString> failures;
    QList<bool> finished;
    qsizetype landed = 0;
    bool sliceQueued = false;
    QList<KnownImport> known;
    // The action's writes are one change of the user's while they wait.
    std::uint64_t change = 0;
    QPromise<void> done;
};

QFuture<void> LibraryCoordinator::importFiles(const QStringList& paths)
{
    auto action = std::make_shared<ImportAction>();
    action->paths = paths;
    action->imported.resize(paths.size());
    action->failures.resize(paths.size());
    action->finished.resize(paths.size());
    action->done.start();
    QFuture<void> future = action->done.future();
    if (paths.isEmpty()) {
        action->done.finish();
        return future;
    }
    for (const QString& path : paths)
        importedFiles_.insert(path, {});
    action->change = repository_.database().dbQueue().newChange();
    // A quit waits for the files from the first step on, also before their stores are queued.
    ++importsOnTheirWay_;
    velvora::whenFinished(this, future, [this](const QFuture<void>&) { --importsOnTheirWay_; });
    // One date for the action: files read in different seconds would otherwise come back
    // newest first after a restart.
    action->addedAt = storedNow();
    const auto importAll = [this, action](const QHash<QString, QString>& addedHashes) {
        action->addedHashes = addedHashes;
        startImportFiles(action);
    };
    // The check for copies looks at the whole library, so the action waits for the stored
    // tracks; the window does not.
    afterStoredTracks([this, paths, importAll] {
        // Each file's content is looked up in the index; it is made meanwhile.
        tracks_.prepareContentIndex();
        // Songs of the system music library have no hash until they are first used, so a copy
        // of one is found by size first: only the songs whose file has the size of an added file
        // are hashed, once for the whole action. The library is gone through on a worker.
        LibraryBackend* backend = &backend_;
        takeResultWhenFinished<LibraryBackend::ContentHashes>(
            QtConcurrent::run(&workPool(),
                [backend, paths, tracks = tracks_.list()]() -> LibraryBackend::ContentHashes {
                    const QList<LibraryBackend::UnhashedFile> unhashed
                        = unhashedListedFiles(tracks);
                    if (unhashed.isEmpty())
                        return {};
                    return backend->contentHashes(paths, unhashed);
                }),
            [this, importAll](LibraryBackend::ContentHashes hashes) {
                tracks_.learnContent(hashes.listed);
                importAll(hashes.added);
            },
            [importAll] { importAll({}); });
    });
    return future;
}

void LibraryCoordinator::startImportFiles(const std::shared_ptr<ImportAction>& action)
{
    // A few files at a time keep the pool busy, and what one pass of the event loop hears of
    // finished steps stays short however many files the action has.
    while (action->inFlight < importFilesInFlight && action->started < action->paths.size()) {
        const qsizetype i = action->started++;
        ++action->inFlight;
        const QString& path = action->paths.at(i);
        importOne(
            path, action->addedHashes.value(path), action->addedAt, action->change,
            [action, i](ImportedTrack imported) { action->imported[i] = std::move(imported); },
            [action, i](QString reason) { action->failures[i] = std::move(reason); },
            [this, action, i] {
                action->finished[i] = true;
                --action->inFlight;
                queueImportSlice(action);
                startImportFiles(action);
            });
    }
}

void LibraryCoordinator::queueImportSlice(const std::shared_ptr<ImportAction>& action)
{
    // Files are done in bursts, many in one pass of the event loop: landing each as it comes
    // would hold the window for the whole burst.
    if (std::exchange(action->sliceQueued, true))
        return;
    steps_.post([this, action] { landImportSlice(action); });
}

void LibraryCoordinator::landImportSlice(const std::shared_ptr<ImportAction>& action)
{
    action->sliceQueued = false;
    const qsizetype sliceEnd = std::min(action->paths.size(), action->landed + importSliceFiles);
    QList<Track> joining;
    QList<std::pair<QString, QUuid>> became; // by file: the track it became
    while (action->landed < sliceEnd && action->finished.at(action->landed)) {
        const qsizetype i = action->landed++;
        const QString& path = action->paths.at(i);
        if (const std::optional<ImportedTrack>& imported = action->imported.at(i)) {
            became.append({path, landImport(path, *imported, joining, action->known)});
        } else if (const QString& reason = action->failures.at(i); !reason.isEmpty()) {
            // Names beyond ASCII, blanks and line breaks are kept as they are; the quotes show
            // where a name begins and ends.
            logLater(QStringLiteral("❌ Import fehlgeschlagen: „%1“ – %2")
                         .arg(QFileInfo(path).fileName(), reason));
            emit importFailed(path, reason);
        }
    }
    const auto landed = [this, action, became] {
        // A length decoded before the file's track was in the list reaches it now; one decoded
        // later goes to it at once.
        for (const auto& [path, id] : became) {
            ImportedFile& file = importedFiles_[path];
            file.trackID = id;
            if (file.decodedSeconds)
                correctDuration(id, *file.decodedSeconds);
        }
        if (action->landed < action->paths.size()) {
            if (action->finished.at(action->landed))
                queueImportSlice(action);
            return;
        }
        if (!action->known.isEmpty())
            emit importsAlreadyInLibrary(action->known);
        action->done.finish();
    };
    if (joining.isEmpty()) {
        landed();
        return;
    }
    QList<QUuid> rows;
    for (const Track& track : std::as_const(joining))
        rows.append(track.id);
    writeInOrder(
        importAction,
        [rows](DatabaseConnection& db) { TrackRepository::storeAsNewestRows(db, rows); }, {},
        action->change);
    reloadStemTrackIDsLater();
    joinTracks(joining);
    landed();
}

QUuid LibraryCoordinator::landImport(const QString& path, const ImportedTrack& imported,
    QList<Track>& joining, QList<KnownImport>& known)
{
    // Every stored row is listed: a new one joins the list whatever else has its content (a
    // listed song whose content was learnt after the file was checked). What the library shows
    // for content it held need not be the row the store answered with (a listed song of the
    // system library, or a file earlier in the same action, still joining).
    if (imported.newRow) {
        joining.append(imported.track);
        return imported.track.id;
    }
    const Track* shown = tracks_.withContent(imported.track.fileHash);
    const Track& named = shown ? *shown : imported.track;
    logLater(QStringLiteral("ℹ️ Import: „%1“ ist schon in der Mediathek („%2“)")
                 .arg(QFileInfo(path).fileName(), named.title));
    known.append({path, named.title});
    return named.id;
}

QList<LibraryBackend::UnhashedFile> LibraryCoordinator::unhashedListedFiles(const TrackList& tracks)
{
    QList<LibraryBackend::UnhashedFile> unhashed;
    for (const Track& track : tracks) {
        if (track.fileHash.isEmpty() && !track.isCloud && !track.appleMusicID
            && track.sourcePath.isLocalFile())
            unhashed.append({track.id, track.sourcePath.localPath()});
    }
    return unhashed;
}

QFuture<void> LibraryCoordinator::importFile(const QString& path)
{
    return importFiles({path});
}

void LibraryCoordinator::importOne(const QString& path, const QString& contentHash,
    const QDateTime& addedAt, std::uint64_t change, std::function<void(ImportedTrack)> imported,
    std::function<void(QString reason)> failed, std::function<void()> done)
{
    auto built = std::make_shared<Track>();
    const auto fail = [this, path, failed = std::move(failed)](const QString& reason) {
        importedFiles_.remove(path);
        failed(reason);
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
        {[this, path, built, step, contentHash, addedAt](std::function<void(bool)> next) {
             step(
                 backend_.trackFromAudioFile(path), QStringLiteral("Datei nicht lesbar: "),
                 [built, contentHash, addedAt](Track track) {
                     *built = std::move(track);
                     if (built->fileHash.isEmpty())
                         built->fileHash = contentHash;
                     built->createdAt = addedAt;
                 },
                 std::move(next));
         },
            [this, path, built](std::function<void(bool)> next) {
                // The content is known before the file is stored: a listed song whose content
                // was learnt earlier (by an import before this one, or by the read of the system
                // library) is not looked at again, and only the file's own hash tells its copy.
                // The store takes the hash and reads the file no second time.
                if (!built->fileHash.isEmpty()) {
                    next(true);
                    return;
                }
                LibraryBackend* backend = &backend_;
                velvora::whenFinished(this,
                    QtConcurrent::run(
                        &workPool(), [backend, path] { return backend->contentHash(path); }),
                    [built, next = std::move(next)](QFuture<QString> done) {
                        // A file that cannot be read is stored without: the store fails on it and
                        // says why.
                        try {
                            done.waitForFinished();
                            if (done.resultCount() > 0)
                                built->fileHash = done.result();
                        } catch (...) {
                        }
                        next(true);
                    });
            },
            [this, built, step, change, imported = std::move(imported)](
                std::function<void(bool)> next) {
                // A copy of a listed song is refused before it is stored: a row of its own would
                // stand for the song's content from then on.
                if (const Track* listed = tracks_.withContent(built->fileHash)) {
                    imported({*listed, false});
                    next(true);
                    return;
                }
                // Stored in order with the edits, waiting as they do while another program
                // holds the library.
                auto stored = std::make_shared<Track>();
                step(
                    queueFirstStore(*built, importAction, change, stored).then([stored] {
                        return *stored;
                    }),
                    QStringLiteral("nicht gespeichert: "),
                    [imported, id = built->id](Track track) {
                        const bool newRow = track.id == id;
                        imported({std::move(track), newRow});
                    },
                    std::move(next));
            }},
        std::move(done));
}

bool LibraryCoordinator::addImportedTrack(const Track& track)
{
    takeStoredTracks();
    if (tracks_.positionOf(track.id) >= 0 || tracks_.withContent(track.fileHash))
        return false;
    appendTrack(track);
    reloadStemTrackIDsLater();
    return true;
}

void LibraryCoordinator::setComment(const QUuid& id, const QString& text)
{
    if (deferUntilStoredTracks([=, this] { setComment(id, text); }))
        return;
    // A track without a row keeps its comment in memory only.
    writeInOrder(
        QStringLiteral("Kommentar"), [links = rowLinks_, id, text](DatabaseConnection& db) {
            TrackRepository::updateComment(db, links->rowOf(id), text);
        });
    const QString trimmed = text.trimmed();
    editEveryListingOf(id, [&](Track& t) {
        t.comment = trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
    });
}

void LibraryCoordinator::correctDuration(const QUuid& id, double decodedSeconds)
{
    if (deferUntilStoredTracks([=, this] { correctDuration(id, decodedSeconds); }))
        return;
    if (!std::isfinite(decodedSeconds) || decodedSeconds < 0)
        return;
    // Looked at and written in one transaction on the database's thread; a failure is dropped.
    auto corrected = std::make_shared<bool>(false);
    const QFuture<void> written = repository_.database().dbQueue().writeLater(
        [id, decodedSeconds, corrected](DatabaseConnection& db) {
            *corrected = false;
            const std::optional<Track> stored = TrackRepository::track(db, id);
            if (!stored || !stored->sourcePath.isLocalFile()
                || !decodedLengthCorrects(stored->duration, decodedSeconds))
                return;
            TrackRepository::updateDuration(db, decodedSeconds, id);
            *corrected = true;
        });
    velvora::whenFinished(this, written, [this, id, decodedSeconds, corrected](QFuture<void> done) {
        try {
            done.waitForFinished();
        } catch (...) {
            return;
        }
        if (*corrected)
            editFirstTrack(id, [&](Track& t) { t.duration = decodedSeconds; });
    });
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
    if (deferUntilStoredTracks([=, this] { setTags(id, tags); }))
        return;
    // Trimmed exactly as the repository stores them, so memory and database agree.
    QStringList cleaned;
    for (const QString& tag : tags) {
        QString trimmed = trimmedOfSpacesAndTabs(tag);
        if (!trimmed.isEmpty())
            cleaned.append(std::move(trimmed));
    }
    writeInOrder(QStringLiteral("Tags"), [links = rowLinks_, id, cleaned](DatabaseConnection& db) {
        TrackRepository::updateTags(db, links->rowOf(id), cleaned);
    });
    editEveryListingOf(id, [&](Track& t) { t.tags = cleaned; });
}

void LibraryCoordinator::setDanceStyle(const QUuid& id, std::optional<DanceStyle> style)
{
    if (deferUntilStoredTracks([=, this] { setDanceStyle(id, style); }))
        return;
    writeInOrder(
        QStringLiteral("Tanzstil"), [links = rowLinks_, id, style](DatabaseConnection& db) {
            (void)TrackRepository::setDanceStyle(db, links->rowOf(id), style);
        });
    // The BPM folds into the style's window as the write folds the stored raw BPM.
    editEveryListingOf(id, [&](Track& t) {
        t.danceStyle = style;
        if (t.rawBPM)
            t.bpm = style ? normalizedBPM(*style, *t.rawBPM) : *t.rawBPM;
    });
}

} // namespace velvora
