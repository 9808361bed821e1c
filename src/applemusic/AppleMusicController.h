#pragma once

#include "applemusic/AppleMusicPlayhead.h"
#include "applemusic/ImportablePlaylist.h"
#include "core/Track.h"
#include "platform/musicservice/MusicService.h"
#include "platform/sched/ScopedSteps.h"

#include <QHash>
#include <QObject>
#include <QUuid>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace velvora {

// The program's one gateway to Apple Music: access, catalogue search, the user's library songs
// and playlists, and playback on the music service's own player, which keeps its own queue
// apart from the program's local playback.
//
// Published state notifies through `changed()` on every write, also one that changes nothing,
// and on every change of the player's state or queue. Failures never reach the caller: each
// operation leaves one German message in `statusMessage()`. Every asynchronous step runs later
// on the main thread and never after the controller is gone.
class AppleMusicController final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString searchTerm READ searchTerm WRITE setSearchTerm NOTIFY changed)
    Q_PROPERTY(bool isSearching READ isSearching NOTIFY changed)
    Q_PROPERTY(bool isLoadingLibrary READ isLoadingLibrary NOTIFY changed)
    Q_PROPERTY(bool isLoadingPlaylists READ isLoadingPlaylists NOTIFY changed)
    Q_PROPERTY(bool isActive READ isActive NOTIFY changed)

public:
    // Steps of the position timer and the quiet time before a catalogue query.
    static constexpr double positionInterval = 0.2;
    static constexpr double searchDelay = 0.3;
    static constexpr int searchLimit = 25;
    // The library load asks for further batches only while it holds fewer songs than this.
    static constexpr std::size_t libraryLimit = 5000;

    AppleMusicController(MusicService& service, Scheduler& scheduler, QObject* parent = nullptr);
    ~AppleMusicController() override;

    // Published state.
    [[nodiscard]] const QString& searchTerm() const noexcept { return searchTerm_; }
    void setSearchTerm(const QString& term);
    [[nodiscard]] const std::vector<MusicSong>& results() const noexcept { return results_; }
    [[nodiscard]] bool isSearching() const noexcept { return isSearching_; }
    [[nodiscard]] MusicAuthorizationStatus authorization() const noexcept { return authorization_; }
    [[nodiscard]] const std::optional<QString>& statusMessage() const noexcept
    {
        return statusMessage_;
    }
    [[nodiscard]] const std::vector<Track>& libraryTracks() const noexcept
    {
        return libraryTracks_;
    }
    [[nodiscard]] bool isLoadingLibrary() const noexcept { return isLoadingLibrary_; }
    [[nodiscard]] const std::vector<ImportablePlaylist>& importablePlaylists() const noexcept
    {
        return importablePlaylists_;
    }
    [[nodiscard]] bool isLoadingPlaylists() const noexcept { return isLoadingPlaylists_; }
    // Apple Music is the active player from the first play or queue request until stop().
    [[nodiscard]] bool isActive() const noexcept { return isActive_; }
    // The library track with which the latest track-based play request started; it does not
    // follow the player from entry to entry.
    [[nodiscard]] const std::optional<QUuid>& currentTrackID() const noexcept
    {
        return currentTrackID_;
    }

    // Set once by the composition root.
    std::function<void(const std::vector<Track>&)> onLibraryLoaded;
    std::function<void(const Track&)> onAddToLibrary;
    std::function<void(const QString& name, const std::vector<Track>&)> onImportPlaylist;

    [[nodiscard]] AppleMusicPlayhead& playhead() noexcept { return playhead_; }
    [[nodiscard]] MusicPlayer& player() const noexcept { return player_; }
    [[nodiscard]] ArtworkLoader& artworkLoader() const { return service_.artworkLoader(); }

    // The raw id of the song in the player's current entry; none without a current entry or
    // when its item is not a song.
    [[nodiscard]] std::optional<QString> currentSongID() const;
    // Moves playback to this share (0 to 1) of the known duration.
    void seek(double fraction);
    // The song with this raw id, from the cache, else the user's library, else the catalogue;
    // none when nobody knows it (a miss is asked for again next time). Answers later.
    void resolveSong(const QString& id, std::function<void(std::optional<MusicSong>)> done);

    // Playback and queue.
    void play(const std::vector<Track>& tracks);
    void enqueueTrack(const Track& track);
    void stop();
    void playNow(const MusicSong& song);
    void enqueueSong(const MusicSong& song);
    void togglePlayPause();
    void skipToNext();
    void skipToPrevious();
    void removeQueueEntry(const MusicPlayer::Entry& entry);
    [[nodiscard]] std::vector<MusicPlayer::Entry> upcomingEntries() const;

    // Access and catalogue search.
    void requestAuthorization();
    void search();

    // Library and playlists.
    void loadLibrary();
    void loadPlaylists();
    void importPlaylist(const ImportablePlaylist& playlist);
    void addToLibrary(const MusicSong& song);

signals:
    void changed();

private:
    using Load = void (AppleMusicController::*)();

    void tick();
    void lookUpDuration(const QString& id);
    void startPlayback();
    void resolveAll(std::vector<QString> ids, std::function<void(std::vector<MusicSong>)> done);
    void insertAtTail(const MusicSong& song, const QString& title);
    void runSearch(const QString& term, std::uint64_t generation);
    void loadIfAuthorized(bool loadingFlag, Load load);
    void fetchLibrarySongs();
    void fetchPlaylists();
    [[nodiscard]] Track makeTrack(const MusicSong& song);

    void setStatusMessage(std::optional<QString> message);
    void setActive(bool active);
    void setCurrentTrackID(std::optional<QUuid> id);
    void setResults(std::vector<MusicSong> results);
    void setSearching(bool searching);
    void setLoadingLibrary(bool loading);
    void setLoadingPlaylists(bool loading);

    MusicService& service_;
    MusicPlayer& player_;
    ScopedSteps steps_;

    QString searchTerm_;
    std::vector<MusicSong> results_;
    bool isSearching_ = false;
    MusicAuthorizationStatus authorization_;
    std::optional<QString> statusMessage_;
    std::vector<Track> libraryTracks_;
    bool isLoadingLibrary_ = false;
    std::vector<ImportablePlaylist> importablePlaylists_;
    bool isLoadingPlaylists_ = false;
    bool isActive_ = false;
    std::optional<QUuid> currentTrackID_;
    AppleMusicPlayhead playhead_;

    std::optional<TaskId> searchTask_;
    // Raised by every search(); an answer of an earlier generation is dropped.
    std::uint64_t searchGeneration_ = 0;
    TaskId positionTimer_{};
    QHash<QString, MusicSong> songsByID_;
    std::optional<QString> lastDurationSongID_;
};

} // namespace velvora
