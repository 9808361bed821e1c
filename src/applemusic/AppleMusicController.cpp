/*
 * Connects the program's Track lists to the music service's player. Apple Music IDs become
 * MusicSong values through a cache, then a library lookup, then a catalogue lookup; the songs are
 * queued on the player and playback starts. Most actions mark the controller active at once, then
 * post the slow work through steps_, so a call returns before anything is resolved. isActive_
 * gates tick, seek and startPlayback. Searches are delayed and carry a generation number, and the
 * library is fetched page by page. Each setter emits changed(), and the views redraw from that
 * signal alone.
 */
#include "applemusic/AppleMusicController.h"

#include <QUrl>
#include <algorithm>
#include <memory>

namespace velvora {

// The authorization status is read once here. After that, only requestAuthorization() updates it,
// and loadLibrary() and loadPlaylists() do nothing unless it is authorized.
AppleMusicController::AppleMusicController(
    MusicService& service, Scheduler& scheduler, QObject* parent)
    : QObject(parent)
    , service_(service)
    , player_(service.player())
    , steps_(scheduler)
    , authorization_(service.authorizationStatus())
{
    // The views redraw from the controller alone, so the player's changes are passed on as the
    // controller's own. Qt drops the connections when the controller goes.
    connect(&player_, &MusicPlayer::stateChanged, this, [this] { emit changed(); });
    connect(&player_, &MusicPlayer::queueChanged, this, [this] { emit changed(); });
    // The timer runs for the controller's whole life, whether it is active or not; tick() itself
    // returns early while the controller is inactive.
    positionTimer_ = steps_.every(positionInterval, [this] { tick(); });
}

AppleMusicController::~AppleMusicController() = default;

// The position is written on every tick, but the duration only when the current song ID differs
// from the last one seen. A tick that stays on "a" stops at the comparison; a switch to "b" sets
// the entry's duration (or 0) and starts a lookup. Two ticks with no song (nullopt both times)
// also stop there.
void AppleMusicController::tick()
{
    if (!isActive_)
        return;
    // Written on every tick, also while the player is paused.
    playhead_.setPosition(player_.playbackTime());

    const std::optional<QString> id = currentSongID();
    if (id == lastDurationSongID_)
        return;
    lastDurationSongID_ = id;

    const std::optional<MusicPlayer::Entry> entry = player_.currentEntry();
    const std::optional<double> known
        = entry && entry->song ? entry->song->duration : std::optional<double>();
    // A missing or non-positive duration becomes 0, and seek() ignores every call while the
    // duration is 0.
    playhead_.setDuration(known && *known > 0 ? *known : 0.0);
    // Looked up even when the entry knew its duration: the entry's figure may be a guess.
    if (id)
        lookUpDuration(*id);
}

void AppleMusicController::lookUpDuration(const QString& id)
{
    // The answer may arrive several turns later, after the player has moved on, which is why the
    // callback compares the ID again.
    resolveSong(id, [this, id](std::optional<MusicSong> song) {
        // The answer for a song that is no longer current must not overwrite the newer one.
        if (song && song->duration && *song->duration > 0 && currentSongID() == id)
            playhead_.setDuration(*song->duration);
    });
}

// Returns nullopt both when nothing is current and when the current entry carries no song.
std::optional<QString> AppleMusicController::currentSongID() const
{
    const std::optional<MusicPlayer::Entry> entry = player_.currentEntry();
    if (!entry || !entry->song)
        return std::nullopt;
    return entry->song->id;
}

// The fraction is clamped to [0, 1] and scaled by the known duration. With 200 s, a fraction of
// 0.25 gives 50 s and 1.5 gives 200 s. The playhead is set at once instead of waiting for the next
// tick.
void AppleMusicController::seek(double fraction)
{
    if (!isActive_)
        return;
    const double duration = playhead_.duration();
    if (!(duration > 0))
        return;
    if (!(fraction >= 0)) // also catches NaN
        fraction = 0;
    else if (fraction >= 1)
        fraction = 1;
    const double seconds = fraction * duration;
    player_.setPlaybackTime(seconds);
    playhead_.setPosition(seconds);
}

// Looks in the cache first, then the library, then the catalogue, and each hit is stored in
// songsByID_. A cached answer is also posted through steps_, so done never runs inside the caller,
// just as on the request path.
void AppleMusicController::resolveSong(
    const QString& id, std::function<void(std::optional<MusicSong>)> done)
{
    if (const auto cached = songsByID_.constFind(id); cached != songsByID_.constEnd()) {
        steps_.post([done = std::move(done), song = *cached] { done(song); });
        return;
    }
    // A failed request counts as not found; the error itself is of no use to anyone here.
    service_.librarySong(id, this,
        [this, id, done = std::move(done)](const MusicResult<std::optional<MusicSong>>& inLibrary) {
            if (inLibrary.ok() && inLibrary.value()) {
                songsByID_.insert(id, *inLibrary.value());
                done(inLibrary.value());
                return;
            }
            // The catalogue is asked only when the library request failed or found nothing.
            service_.catalogSong(id, this,
                [this, id, done](const MusicResult<std::optional<MusicSong>>& inCatalogue) {
                    if (inCatalogue.ok() && inCatalogue.value()) {
                        songsByID_.insert(id, *inCatalogue.value());
                        done(inCatalogue.value());
                        return;
                    }
                    done(std::nullopt); // misses are not cached
                });
        });
}

// On success the status message is cleared; on failure it shows the player's error text.
void AppleMusicController::startPlayback()
{
    // A stop() while the songs were being resolved wins: the queue is set, but nothing plays.
    if (!isActive_)
        return;
    player_.play(this, [this](std::optional<MusicError> error) {
        if (error)
            setStatusMessage(
                QStringLiteral("Wiedergabe fehlgeschlagen: ") + error->localizedDescription);
        else
            setStatusMessage(std::nullopt);
    });
}

// Passes done the songs found, in the order of ids, with unresolved IDs left out. For [a, b, c]
// where b is not found, done gets [a, c]. An empty list calls done at once with nothing.
void AppleMusicController::resolveAll(
    std::vector<QString> ids, std::function<void(std::vector<MusicSong>)> done)
{
    // One after another, so that the songs keep the order of the list.
    struct Walk {
        std::vector<QString> ids;
        std::size_t next = 0;
        std::vector<MusicSong> found;
        std::function<void(std::vector<MusicSong>)> done;
        std::function<void()> step;
    };
    auto walk = std::make_shared<Walk>();
    walk->ids = std::move(ids);
    walk->done = std::move(done);
    // The step holds its walk weakly; the pending resolution holds it strongly, so a walk whose
    // answer is dropped (the controller went) is freed with it.
    walk->step = [this, weakWalk = std::weak_ptr<Walk>(walk)] {
        const auto walk = weakWalk.lock();
        if (walk->next == walk->ids.size()) {
            // done is moved out before it is called, so the walk can finish only once.
            auto finish = std::move(walk->done);
            finish(std::move(walk->found));
            return;
        }
        const QString id = walk->ids[walk->next++];
        // This callback keeps the walk alive until the answer comes; walk->step() then moves on to
        // the next ID.
        resolveSong(id, [walk](std::optional<MusicSong> song) {
            if (song)
                walk->found.push_back(std::move(*song));
            walk->step();
        });
    };
    walk->step();
}

// Only tracks with an Apple Music ID take part, and the first of them becomes the current track
// before anything is resolved. If no song resolves, the queue and playback stay as they were,
// though the controller is already active.
void AppleMusicController::play(const std::vector<Track>& tracks)
{
    std::vector<QString> ids;
    std::optional<QUuid> first;
    for (const Track& track : tracks) {
        if (!track.appleMusicID)
            continue;
        ids.push_back(*track.appleMusicID);
        if (!first)
            first = track.id;
    }
    if (ids.empty())
        return;
    setActive(true);
    setCurrentTrackID(first);
    // Posted, so the resolution starts in a later step rather than inside the caller.
    steps_.post([this, ids = std::move(ids)]() mutable {
        resolveAll(std::move(ids), [this](std::vector<MusicSong> songs) {
            if (songs.empty())
                return;
            player_.setQueue(songs);
            startPlayback();
        });
    });
}

// The title is used only in the status message.
void AppleMusicController::insertAtTail(const MusicSong& song, const QString& title)
{
    player_.insertAtTail(song, this, [this, title](std::optional<MusicError> error) {
        if (error)
            setStatusMessage(QStringLiteral("Konnte nicht zur Warteschlange hinzufügen: ")
                + error->localizedDescription);
        else
            setStatusMessage(
                QStringLiteral("„") + title + QStringLiteral("“ zur Warteschlange hinzugefügt."));
    });
}

// With an empty player queue this track starts playing and becomes the current track; otherwise it
// is appended and the current track stays.
void AppleMusicController::enqueueTrack(const Track& track)
{
    if (!track.appleMusicID)
        return;
    setActive(true);
    steps_.post([this, track] {
        resolveSong(*track.appleMusicID, [this, track](std::optional<MusicSong> song) {
            if (!song)
                return;
            if (player_.entries().empty()) {
                setCurrentTrackID(track.id);
                player_.setQueue({*song});
                startPlayback();
                return;
            }
            insertAtTail(*song, track.title);
        });
    });
}

// Pauses without clearing the queue. Once inactive, the playhead is no longer updated, seeks are
// ignored, and a play() still resolving sets its queue but does not start it.
void AppleMusicController::stop()
{
    if (!isActive_)
        return;
    player_.pause();
    setActive(false);
    setCurrentTrackID(std::nullopt);
}

// The song has no Track here, so no current track ID is kept.
void AppleMusicController::playNow(const MusicSong& song)
{
    setActive(true);
    setCurrentTrackID(std::nullopt);
    steps_.post([this, song] {
        player_.setQueue({song});
        startPlayback();
    });
}

// Like enqueueTrack, but the song is already resolved and the current track ID is left untouched.
void AppleMusicController::enqueueSong(const MusicSong& song)
{
    setActive(true);
    steps_.post([this, song] {
        if (player_.entries().empty()) {
            player_.setQueue({song});
            startPlayback();
            return;
        }
        insertAtTail(song, song.title);
    });
}

// While the controller is inactive, only the pausing half has an effect, because startPlayback()
// returns early.
void AppleMusicController::togglePlayPause()
{
    if (player_.playbackStatus() == MusicPlayer::PlaybackStatus::playing)
        player_.pause();
    else
        startPlayback();
}

void AppleMusicController::skipToNext()
{
    // A failed skip is ignored, as is a failed skip back below.
    player_.skipToNext(this, [](std::optional<MusicError>) {});
}

void AppleMusicController::skipToPrevious()
{
    player_.skipToPrevious(this, [](std::optional<MusicError>) {});
}

// The entry is looked up by its id in a fresh copy of the player's entries, and its index there is
// passed to removeEntry. An id that is no longer present removes nothing.
void AppleMusicController::removeQueueEntry(const MusicPlayer::Entry& entry)
{
    const std::vector<MusicPlayer::Entry> entries = player_.entries();
    const auto it = std::find_if(entries.begin(), entries.end(),
        [&](const MusicPlayer::Entry& candidate) { return candidate.id == entry.id; });
    if (it != entries.end())
        player_.removeEntry(it - entries.begin());
}

// Returns the entries after the current one: for [a, b, c] with b current, [c]. With no current
// entry, or one not in the list, all entries are returned.
std::vector<MusicPlayer::Entry> AppleMusicController::upcomingEntries() const
{
    std::vector<MusicPlayer::Entry> entries = player_.entries();
    const std::optional<MusicPlayer::Entry> current = player_.currentEntry();
    if (!current)
        return entries;
    const auto it = std::find_if(entries.begin(), entries.end(),
        [&](const MusicPlayer::Entry& entry) { return entry.id == current->id; });
    if (it == entries.end())
        return entries;
    return std::vector<MusicPlayer::Entry>(it + 1, entries.end());
}

// The new status is stored and announced before the status message changes; the message is cleared
// only when access is authorized.
void AppleMusicController::requestAuthorization()
{
    service_.requestAuthorization(this, [this](MusicAuthorizationStatus status) {
        authorization_ = status;
        emit changed();
        if (status == MusicAuthorizationStatus::authorized)
            setStatusMessage(std::nullopt);
        else
            setStatusMessage(QStringLiteral(
                "Apple-Music-Zugriff nicht erlaubt. In den Systemeinstellungen → Datenschutz & "
                "Sicherheit → Medien & Apple Music freigeben."));
    });
}

// Each call cancels the pending search and raises the generation. Typing "wal" and then "walt"
// within searchDelay sends only "walt". A blank trimmed term clears the results at once and sends
// nothing.
void AppleMusicController::search()
{
    const QString term = searchTerm_.trimmed();
    // Cancelling covers both the quiet time and a query already sent: its answer carries an
    // older generation and is dropped.
    if (searchTask_)
        steps_.cancel(*searchTask_);
    searchTask_.reset();
    ++searchGeneration_;
    if (term.isEmpty()) {
        setResults({});
        setSearching(false);
        return;
    }
    // Raised here rather than when the quiet time begins, so that a search cancelled before it
    // began cannot leave the flag up after the field was cleared.
    setSearching(true);
    const std::uint64_t generation = searchGeneration_;
    searchTask_ = steps_.after(searchDelay, [this, term, generation] {
        // Reset first, so a later search() does not try to cancel a task that has already run.
        searchTask_.reset();
        runSearch(term, generation);
    });
}

// Asks the catalogue for at most searchLimit songs; the results and the status message are
// replaced together.
void AppleMusicController::runSearch(const QString& term, std::uint64_t generation)
{
    service_.searchCatalogSongs(term, searchLimit, this,
        [this, term, generation](const MusicResult<std::vector<MusicSong>>& answer) {
            if (generation != searchGeneration_)
                return; // superseded by a later search
            if (answer.ok()) {
                setResults(answer.value());
                if (answer.value().empty())
                    setStatusMessage(
                        QStringLiteral("Keine Treffer für „") + term + QStringLiteral("“."));
                else
                    setStatusMessage(std::nullopt);
            } else {
                setResults({});
                setStatusMessage(
                    QStringLiteral("Suche fehlgeschlagen: ") + answer.error().localizedDescription);
            }
            setSearching(false);
        });
}

void AppleMusicController::loadLibrary()
{
    loadIfAuthorized(isLoadingLibrary_, &AppleMusicController::fetchLibrarySongs);
}

void AppleMusicController::loadPlaylists()
{
    loadIfAuthorized(isLoadingPlaylists_, &AppleMusicController::fetchPlaylists);
}

// The flag is passed by value and read at call time only.
void AppleMusicController::loadIfAuthorized(bool loadingFlag, Load load)
{
    if (authorization_ != MusicAuthorizationStatus::authorized || loadingFlag)
        return;
    // The load raises its flag only when it begins, so two calls within one turn start two.
    steps_.post([this, load] { (this->*load)(); });
}

// Pages are appended until there is no cursor or the count reaches libraryLimit. The limit is
// checked only before asking for another page, so with pages of 100 and a limit of 250, all 300
// songs are kept.
void AppleMusicController::fetchLibrarySongs()
{
    setLoadingLibrary(true);
    struct Load {
        std::vector<MusicSong> songs;
        std::function<void(const MusicResult<MusicSongBatch>&)> onBatch;
    };
    auto state = std::make_shared<Load>();
    // Each pending request holds the load; the handler itself holds it weakly.
    state->onBatch = [this, weakState = std::weak_ptr<Load>(state)](
                         const MusicResult<MusicSongBatch>& answer) {
        // Each request's callback holds the load strongly, so it is still alive whenever this
        // handler runs.
        const auto state = weakState.lock();
        if (!answer.ok()) {
            // What came so far is dropped: a partial library would look like lost songs.
            setStatusMessage(QStringLiteral("Apple-Music-Mediathek konnte nicht geladen werden: ")
                + answer.error().localizedDescription);
            setLoadingLibrary(false);
            return;
        }
        const MusicSongBatch& batch = answer.value();
        state->songs.insert(state->songs.end(), batch.songs.begin(), batch.songs.end());
        if (batch.nextCursor && state->songs.size() < libraryLimit) {
            service_.librarySongs(batch.nextCursor, this,
                [state](const MusicResult<MusicSongBatch>& next) { state->onBatch(next); });
            return;
        }
        // makeTrack also stores each song in songsByID_, so later plays of these tracks are
        // resolved from the cache.
        std::vector<Track> tracks;
        tracks.reserve(state->songs.size());
        for (const MusicSong& song : state->songs)
            tracks.push_back(makeTrack(song));
        // The previous library list is replaced as a whole, never merged.
        libraryTracks_ = tracks;
        emit changed();
        if (onLibraryLoaded)
            onLibraryLoaded(tracks);
        setLoadingLibrary(false);
    };
    service_.librarySongs(std::nullopt, this,
        [state](const MusicResult<MusicSongBatch>& first) { state->onBatch(first); });
}

// On success the playlist list is replaced. An empty result sets a status message; a non-empty one
// leaves the current message as it is.
void AppleMusicController::fetchPlaylists()
{
    setLoadingPlaylists(true);
    service_.libraryPlaylists(this, [this](const MusicResult<std::vector<MusicPlaylist>>& answer) {
        if (!answer.ok()) {
            setStatusMessage(QStringLiteral("Apple-Music-Playlists konnten nicht geladen werden: ")
                + answer.error().localizedDescription);
            setLoadingPlaylists(false);
            return;
        }
        std::vector<ImportablePlaylist> playlists;
        for (const MusicPlaylist& playlist : answer.value())
            playlists.push_back(ImportablePlaylist{playlist.id, playlist.name, playlist});
        importablePlaylists_ = std::move(playlists);
        emit changed();
        if (importablePlaylists_.empty())
            setStatusMessage(
                QStringLiteral("Keine Apple-Music-Playlists in deiner Mediathek gefunden."));
        setLoadingPlaylists(false);
    });
}

// Only song items are imported; the other kinds are skipped. The name is captured by value for the
// messages, and the status message reports how many tracks were passed to onImportPlaylist.
void AppleMusicController::importPlaylist(const ImportablePlaylist& playlist)
{
    service_.playlistTracks(playlist.source, this,
        [this, name = playlist.name](const MusicResult<std::vector<MusicPlaylistTrack>>& answer) {
            if (!answer.ok()) {
                setStatusMessage(QStringLiteral("Playlist „") + name
                    + QStringLiteral("“ konnte nicht importiert werden: ")
                    + answer.error().localizedDescription);
                return;
            }
            std::vector<Track> tracks;
            for (const MusicPlaylistTrack& item : answer.value())
                if (item.kind == MusicPlaylistTrack::Kind::song)
                    tracks.push_back(makeTrack(item.item));
            if (tracks.empty()) {
                setStatusMessage(QStringLiteral("Playlist „") + name
                    + QStringLiteral("“ enthält keine abspielbaren Titel."));
                return;
            }
            if (onImportPlaylist)
                onImportPlaylist(name, tracks);
            setStatusMessage(QStringLiteral("Playlist „") + name + QStringLiteral("“ importiert (")
                + QString::number(tracks.size()) + QStringLiteral(" Titel)."));
        });
}

// The status message is set even when no onAddToLibrary handler is installed.
void AppleMusicController::addToLibrary(const MusicSong& song)
{
    const Track track = makeTrack(song);
    if (onAddToLibrary)
        onAddToLibrary(track);
    setStatusMessage(
        QStringLiteral("„") + song.title + QStringLiteral("“ in deine Mediathek aufgenommen."));
}

// Each call makes a new random UUID, so converting the same song twice gives two distinct tracks.
// appleMusicID is set in both cases, and play() and enqueueTrack() rely on it.
Track AppleMusicController::makeTrack(const MusicSong& song)
{
    songsByID_.insert(song.id, song);

    Track track;
    track.id = QUuid::createUuid();
    const QString location = QStringLiteral("applemusic://") + song.id;
    track.sourcePath = QUrl(location, QUrl::StrictMode).isValid()
        ? Location::fromText(location)
        : Location::fromLocalFile(QStringLiteral("/dev/null"));
    track.sourceType = Track::SourceType::itunes;
    track.title = song.title;
    track.artist = song.artistName;
    track.album = song.albumTitle;
    track.duration = song.duration.value_or(0.0);
    track.status = Track::ProcessingStatus::ready;
    track.createdAt = QDateTime::currentDateTime();
    track.playCount = 0;
    track.drmProtected = false;
    track.appleMusicID = song.id;
    track.isCloud = false;
    return track;
}

// Like every setter below, this one emits changed() even when the value did not change.
void AppleMusicController::setSearchTerm(const QString& term)
{
    searchTerm_ = term;
    emit changed();
}

void AppleMusicController::setStatusMessage(std::optional<QString> message)
{
    statusMessage_ = std::move(message);
    emit changed();
}

void AppleMusicController::setActive(bool active)
{
    isActive_ = active;
    emit changed();
}

void AppleMusicController::setCurrentTrackID(std::optional<QUuid> id)
{
    currentTrackID_ = id;
    emit changed();
}

void AppleMusicController::setResults(std::vector<MusicSong> results)
{
    results_ = std::move(results);
    emit changed();
}

void AppleMusicController::setSearching(bool searching)
{
    isSearching_ = searching;
    emit changed();
}

void AppleMusicController::setLoadingLibrary(bool loading)
{
    isLoadingLibrary_ = loading;
    emit changed();
}

void AppleMusicController::setLoadingPlaylists(bool loading)
{
    isLoadingPlaylists_ = loading;
    emit changed();
}

} // namespace velvora
