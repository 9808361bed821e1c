// Apple Music entries that have a local version: the clean-up of the whole library and the local
// replacements in one playlist. Both store the local version first, since only a track with a row
// can take over playlist places.

#include "core/TrackRepository.h"
#include "library/LibraryBackend.h"
#include "library/LibraryCoordinator.h"

namespace velvora {

// --- Apple Music clean-up and local replacements ---

namespace {

// Keeps the matches whose accepted flag is set, in their given order. An empty list, or one where
// every match is rejected, gives an empty list, and the caller then runs no replacement steps.
QList<LibraryCoordinator::LocalMatch> acceptedOnly(
    const QList<LibraryCoordinator::LocalMatch>& matches)
{
    QList<LibraryCoordinator::LocalMatch> accepted;
    for (const LibraryCoordinator::LocalMatch& match : matches) {
        if (match.accepted)
            accepted.append(match);
    }
    return accepted;
}

} // namespace

// Maps each duplicate key to the position in tracks_ of a track that can serve as a local version,
// meaning it is neither an Apple Music entry nor DRM protected. The positions are only valid while
// tracks_ stays unchanged, so both callers build the index right before they use it.
QHash<QString, qsizetype> LibraryCoordinator::localVersionIndex() const
{
    const SearchIndex& texts = tracks_.searchTexts();
    QHash<QString, qsizetype> index;
    for (qsizetype i = 0; i < tracks_.size(); ++i) {
        const Track& track = tracks_.at(i);
        if (track.appleMusicID || track.drmProtected)
            continue;
        const QString& key = texts.duplicateKey(i, track);
        // When several local tracks share a key, the first one found keeps the key. For example,
        // if the tracks at positions 3 and 7 give the same key, the key maps to 3.
        if (!index.contains(key))
            index.insert(key, i);
    }
    return index;
}

std::optional<LibraryCoordinator::LocalMatch> LibraryCoordinator::localMatch(
    const Track& appleTrack, const QHash<QString, qsizetype>& index) const
{
    // The Apple entry's key comes from DuplicateFinder, while the index keys come from the search
    // texts. A match exists only where the two produce the same string.
    const auto found = index.constFind(DuplicateFinder::duplicateKey(appleTrack));
    if (found == index.cend())
        return std::nullopt;
    // Every proposal starts accepted and gets a fresh id. The user's choice later arrives through
    // the accepted flag that acceptedOnly reads.
    return LocalMatch{QUuid::createUuid(), appleTrack, tracks_.at(*found), true};
}

void LibraryCoordinator::findAppleMusicDuplicates()
{
    // If deferUntilStoredTracks takes the call, it is handed this same call to repeat, and nothing
    // is done now.
    if (deferUntilStoredTracks([=, this] { findAppleMusicDuplicates(); }))
        return;
    const QHash<QString, qsizetype> index = localVersionIndex();
    QList<LocalMatch> items;
    for (const Track& track : tracks_.list()) {
        if (!track.appleMusicID)
            continue;
        if (std::optional<LocalMatch> match = localMatch(track, index))
            items.append(std::move(*match));
    }
    // A cleanup is set even when no Apple Music entry has a local version; its item list is then
    // empty.
    setPendingCleanup(DuplicateCleanup{QUuid::createUuid(), std::move(items)});
}

// Reports the outcome through then. On success it passes the track returned by materialize, which
// takes over the list place of local.id. Without a result it passes local only if whenStored
// reports that id as stored, and otherwise passes none.
void LibraryCoordinator::storeLocalVersion(
    const Track& local, std::function<void(std::optional<Track>)> then)
{
    takeResultWhenFinished<Track>(
        backend_.materialize(local),
        [this, local, then](Track stored) {
            replaceOrAppendTrack(stored, local.id);
            then(stored);
        },
        [this, local, then] {
            // Only a track with a row can take over playlist places.
            whenStored(local.id, [local, then](bool stored) {
                then(stored ? std::optional<Track>(local) : std::nullopt);
            });
        });
}

QFuture<void> LibraryCoordinator::replaceWithLocalVersions(
    const QList<LocalMatch>& accepted, const Replace& replace)
{
    if (accepted.isEmpty())
        return runInSequence({}, {});
    std::vector<Step> steps;
    for (const LocalMatch& match : accepted) {
        // Every step calls next(true), even when the store fails, so one failed match never stops
        // the matches after it.
        steps.push_back([this, match, replace](std::function<void(bool)> next) {
            storeLocalVersion(
                match.localTrack, [match, replace, next](std::optional<Track> stored) {
                    // Handing places from a track to itself is skipped; this happens when the
                    // stored track has the Apple entry's own id.
                    if (stored && stored->id != match.appleTrack.id)
                        replace(match.appleTrack.id, stored->id, [next] { next(true); });
                    else
                        next(true);
                });
        });
    }
    return runThenReload(std::move(steps));
}

// Clears the proposal before any write starts. The playlist hand-overs and the deletion of every
// accepted pair are then queued under the single change id.
QFuture<void> LibraryCoordinator::applyAppleMusicCleanup(const QList<LocalMatch>& matches)
{
    const QList<LocalMatch> accepted = acceptedOnly(matches);
    setPendingCleanup(std::nullopt);
    // One change of the user's while its writes wait.
    const std::uint64_t change = repository_.database().dbQueue().newChange();
    return replaceWithLocalVersions(accepted,
        [this, change](const QUuid& appleID, const QUuid& localID, std::function<void()> done) {
            // The Apple Music entry goes only once every playlist place it held has its local
            // version.
            handOverThenDelete(
                QStringLiteral("Apple-Music-Dubletten bereinigen"), appleID, localID,
                [this, appleID, done = std::move(done)](bool deleted) {
                    // A refused deletion leaves the Apple entry in the list. done is still called,
                    // so the next match goes on.
                    if (deleted)
                        removeTracksWithID(appleID);
                    done();
                },
                change);
        });
}

void LibraryCoordinator::proposeLocalReplacements(
    const QUuid& playlistID, const QString& name, bool force)
{
    if (deferUntilStoredTracks([=, this] { proposeLocalReplacements(playlistID, name, force); }))
        return;
    // value() gives an empty list for an unknown playlist, so no matches are found and only force
    // can set a proposal.
    const QList<QUuid> ids = playlistTrackIDs_.value(playlistID);
    const QHash<QString, qsizetype> index = localVersionIndex();
    QList<LocalMatch> matches;
    for (const QUuid& id : ids) {
        const qsizetype i = tracks_.positionOf(id);
        if (i < 0 || !tracks_.at(i).appleMusicID)
            continue;
        if (std::optional<LocalMatch> match = localMatch(tracks_.at(i), index))
            matches.append(std::move(*match));
    }
    // Without force, a playlist with no replaceable entries sets no proposal and leaves the
    // current one in place.
    if (matches.isEmpty() && !force)
        return;
    setPendingReplacement(
        PendingReplacement{QUuid::createUuid(), playlistID, name, std::move(matches)});
}

// Unlike the library clean-up, the Apple entry is kept. Only this playlist's entry is swapped for
// the local row, and every other playlist still holds the Apple entry.
QFuture<void> LibraryCoordinator::applyLocalReplacements(
    const QUuid& playlistID, const QList<LocalMatch>& matches)
{
    const QList<LocalMatch> accepted = acceptedOnly(matches);
    setPendingReplacement(std::nullopt);
    return replaceWithLocalVersions(accepted,
        [this, playlistID](const QUuid& appleID, const QUuid& localID, std::function<void()> done) {
            writeInOrder(
                QStringLiteral("Lokale Versionen übernehmen"),
                [playlistID, appleID, localID](DatabaseConnection& db) {
                    TrackRepository::replaceTrack(db, playlistID, localID, appleID);
                },
                [done = std::move(done)](bool) { done(); });
        });
}

} // namespace velvora
