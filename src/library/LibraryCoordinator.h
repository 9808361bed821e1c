#pragma once

#include "core/Playlist.h"
#include "core/SmartPlaylist.h"
#include "core/Stems.h"
#include "core/TrackList.h"
#include "library/DuplicateFinder.h"
#include "library/LibraryBackend.h"
#include "library/LibraryTracks.h"
#include "library/SearchIndex.h"
#include "library/StoredRowLinks.h"
#include "platform/sched/FutureSteps.h"
#include "platform/sched/ScopedSteps.h"
#include "platform/sched/ThreadStart.h"

#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPromise>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <QUuid>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velvora {

class LibraryBackend;
class TrackRepository;
class DatabaseConnection;
class DatabaseQueue;

// The teacher's library as the screen shows it: the tracks (stored ones, songs of the system
// music library held in memory, added files and Apple Music songs), playlists and smart
// playlists, the selected section with its search, every edit of tracks and playlists, and the
// duplicate and Apple Music clean-ups. Lives on the main thread.
//
// An edit never waits for the database: how one goes through a busy database, a refusal and a
// quit is told at the top of LibraryCoordinatorWrites.cpp. What the model reads at its start (the
// lists, then the stored tracks) is read on a worker; an operation on tracks taken before they
// are in runs once they are.
//
// Every published field has a change signal that is emitted on every assignment, changed or
// not. playlistTrackIDs is not published; changes to it are announced by modelChanged().
//
// The class is written in one file per job, the public ones named beside their sections below:
//   LibraryCoordinator.cpp           the state, the stored lists and their reloads
//   LibraryCoordinatorTrackList.cpp  the stored tracks' arrival and the changes of the list (the
//                                    list and its indexes themselves: LibraryTracks)
//   LibraryCoordinatorWrites.cpp     the ordered writes and the restoring after a refusal
//   LibraryCoordinatorSystemLibrary.cpp  reading and merging the system music library
//   LibraryCoordinatorCloud.cpp      the iCloud downloads
// and the rows, the operations on tracks and on playlists, and the two clean-ups.
class LibraryCoordinator final : public QObject {
    Q_OBJECT

public:
    struct State {
        enum class Kind { idle, loading, loaded, failed };
        Kind kind = Kind::idle;
        QString message; // for `failed`

        [[nodiscard]] static State idle() { return {Kind::idle, {}}; }
        [[nodiscard]] static State loading() { return {Kind::loading, {}}; }
        [[nodiscard]] static State loaded() { return {Kind::loaded, {}}; }
        [[nodiscard]] static State failed(QString text) { return {Kind::failed, std::move(text)}; }
        friend bool operator==(const State&, const State&) = default;
    };

    struct Selection {
        // In declaration order; the order number takes part in the hash.
        enum class Kind {
            allTracks,
            processable,
            processed,
            drm,
            cloud,
            playlist,
            smartPlaylist,
            appleMusic
        };
        Kind kind = Kind::allTracks;
        QUuid id; // for `playlist` and `smartPlaylist` only

        [[nodiscard]] static Selection of(Kind kind) { return {kind, {}}; }
        [[nodiscard]] static Selection playlist(const QUuid& id) { return {Kind::playlist, id}; }
        [[nodiscard]] static Selection smartPlaylist(const QUuid& id)
        {
            return {Kind::smartPlaylist, id};
        }
        [[nodiscard]] bool hasPayload() const noexcept
        {
            return kind == Kind::playlist || kind == Kind::smartPlaylist;
        }
        friend bool operator==(const Selection& a, const Selection& b) noexcept
        {
            return a.kind == b.kind && (!a.hasPayload() || a.id == b.id);
        }
    };

    using DuplicateEntry = velvora::DuplicateEntry;
    using DuplicateGroup = velvora::DuplicateGroup;
    using DuplicateReport = velvora::DuplicateReport;

    struct LocalMatch {
        QUuid id;
        Track appleTrack;
        Track localTrack;
        bool accepted = true;
    };

    struct DuplicateCleanup {
        QUuid id;
        QList<LocalMatch> items;
    };

    // A file of an import whose content the library held already: it added nothing, and the
    // library lists it under this title.
    struct KnownImport {
        QString path;
        QString libraryTitle;
        friend bool operator==(const KnownImport&, const KnownImport&) = default;
    };

    struct PendingReplacement {
        QUuid id;
        QUuid playlistID;
        QString playlistName;
        QList<LocalMatch> matches;
    };

    // The numbers beside the library's own sections in the sidebar.
    struct SectionCounts {
        qsizetype processable = 0; // those of the section that could be processed right now
        qsizetype processed = 0;
        qsizetype drm = 0;
        qsizetype cloud = 0;
        friend bool operator==(const SectionCounts&, const SectionCounts&) = default;
    };

    // Every number of the sidebar: "Alle Tracks", the library's own sections and each smart
    // playlist by id.
    struct RowCounts {
        qsizetype allTracks = 0;
        SectionCounts sections;
        QHash<QUuid, qsizetype> smartPlaylists;
        friend bool operator==(const RowCounts&, const RowCounts&) = default;
    };

    // The failure text of a read of the system music library: it names the files where the
    // export is looked for.
    [[nodiscard]] static QString libraryReadFailedMessage();
    // The error text of a track whose processing was cut off by the end of the program.
    static const QString processingInterruptedMessage;
    static constexpr double defaultCloudPollInterval = 2.0; // seconds
    static constexpr qsizetype importSliceFiles = 200;
    static constexpr qsizetype importFilesInFlight = 32;
    static constexpr int cloudPollLimit = 90;

    LibraryCoordinator(LibraryBackend& backend, TrackRepository& repository, Scheduler& scheduler,
        QObject* parent = nullptr);
    ~LibraryCoordinator() override;

    // Finishes once the stored tracks are in `tracks`.
    [[nodiscard]] QFuture<void> storedTracksLoaded() const { return storedTracksLoaded_; }

    // --- Published state ---
    [[nodiscard]] const State& state() const noexcept { return state_; }
    [[nodiscard]] const TrackList& tracks() const noexcept { return tracks_.list(); }
    [[nodiscard]] const QList<Playlist>& playlists() const noexcept { return playlists_; }
    [[nodiscard]] const QList<SmartPlaylist>& smartPlaylists() const noexcept
    {
        return smartPlaylists_;
    }
    [[nodiscard]] const TrackList& appleMusicTracks() const noexcept { return appleMusicTracks_; }
    void setAppleMusicTracks(QList<Track> tracks);
    [[nodiscard]] const Selection& selection() const noexcept { return selection_; }
    void setSelection(const Selection& selection);
    [[nodiscard]] const QString& searchText() const noexcept { return searchText_; }
    void setSearchText(const QString& text);
    [[nodiscard]] const std::optional<PendingReplacement>& pendingReplacement() const noexcept
    {
        return pendingReplacement_;
    }
    void setPendingReplacement(std::optional<PendingReplacement> value);
    [[nodiscard]] const std::optional<DuplicateCleanup>& pendingCleanup() const noexcept
    {
        return pendingCleanup_;
    }
    void setPendingCleanup(std::optional<DuplicateCleanup> value);
    [[nodiscard]] const std::optional<DuplicateReport>& pendingDuplicates() const noexcept
    {
        return pendingDuplicates_;
    }
    void setPendingDuplicates(std::optional<DuplicateReport> value);
    [[nodiscard]] const QSet<QUuid>& downloadingTrackIDs() const noexcept
    {
        return downloadingTrackIDs_;
    }

    // --- Unpublished state ---
    [[nodiscard]] TrackRepository& repository() const noexcept { return repository_; }
    [[nodiscard]] const QSet<QUuid>& stemTrackIDs() const noexcept { return stemTrackIDs_; }
    // The stems of a track: where its four files are, from memory alone, so that a press waits
    // for no database (playback asks on every press, every arming of a transition and every
    // change of the queue). The memory is read anew with the set above (at the load, once a
    // processing job is done through refreshTrack, after a deletion) and told of a job's stems
    // the moment the job has saved them (rememberStems, before its analysis). Whether the
    // files still exist is not looked at: the worker that opens them finds out, and the track
    // plays its file. What may still reach the disk around a press: the files themselves, on that
    // worker; a processing job that the press asked for, after it; playback without a library
    // (the render tool), which asks the database; and, at its cue rather than a press, the start
    // of an ambient bridge, which looks for the four files on the main thread.
    [[nodiscard]] std::optional<Stems> stemsOfTrack(const QUuid& trackID) const;
    // Stems that a job has just saved: found by stemsOfTrack from now on, while the job still
    // analyses the track (the set above follows once the job is done).
    void rememberStems(const Stems& stems)
    {
        ++listsChanges_;
        storedStems_.insert(stems.trackId, stems);
    }
    [[nodiscard]] const QHash<QUuid, QList<QUuid>>& playlistTrackIDs() const noexcept
    {
        return playlistTrackIDs_;
    }

    // --- Reloads (LibraryCoordinator.cpp) ---
    // Read through the database's queue and waited for: for a caller that needs the lists at
    // once. The model's own operations read without waiting.
    void reloadPlaylists();
    void reloadSmartPlaylists();
    void reloadStemTrackIDs();

    // --- Rows and sections (LibraryCoordinatorRows.cpp) ---
    // Rows of the current selection narrowed by the search text; computed on every call.
    [[nodiscard]] QList<Track> filteredTracks() const;
    [[nodiscard]] QList<Track> allTracksMerged() const;
    [[nodiscard]] QList<Track> smartPlaylistTracks(const QUuid& smartPlaylistID) const;
    // The same rows without copying a track: each points into `tracks` or `appleMusicTracks`
    // and stays valid until the next change of either list (tracksChanged,
    // appleMusicTracksChanged); LibraryTracks.h says why every change is told. A large library
    // is shown and counted through these.
    [[nodiscard]] QList<const Track*> filteredRows() const;
    [[nodiscard]] qsizetype allTracksMergedCount() const;
    [[nodiscard]] qsizetype smartPlaylistTrackCount(const QUuid& smartPlaylistID) const;
    // `query` is already trimmed and lower-cased.
    [[nodiscard]] static bool trackMatchesSearch(const Track& track, const QString& query);
    // Computed on every call from the tracks and the set with stems, by the rule that picks the
    // sections' rows; announced by sectionCountsChanged.
    [[nodiscard]] SectionCounts sectionCounts() const;
    // The same numbers as allTracksMergedCount, sectionCounts and smartPlaylistTrackCount give,
    // counted on a worker from the lists as they are at the call: a large library is counted
    // while the window goes on. A change of the lists meanwhile is announced as every change is.
    [[nodiscard]] QFuture<RowCounts> rowCountsOffMainThread() const;

    // --- Reading the system music library (LibraryCoordinatorSystemLibrary.cpp) ---
    // The futures finish once the read was merged (or failed, or was overtaken by a later read).
    QFuture<void> loadIfNeeded();
    QFuture<void> load();
    // The read songs merged into the tracks at once, on the calling (main) thread; a read by
    // load() is merged on a worker instead.
    void mergeLibraryTracks(const std::vector<Track>& readTracks);
    // Merges a read comment into the known track at `position` of `working`; returns the text
    // to store when the comment changed.
    [[nodiscard]] static std::optional<QString> mergeComment(
        const std::optional<QString>& comment, qsizetype position, TrackList& working);
    // Where the statistics of the last read go; tests point it elsewhere.
    void setStatsFilePath(const QString& path) { statsFilePath_ = path; }

    // --- iCloud downloads (LibraryCoordinatorCloud.cpp) ---
    void requestCloudDownload(const Track& track);
    void setCloudPollInterval(double seconds) { cloudPollInterval_ = seconds; }

    // --- Track operations (LibraryCoordinatorTracks.cpp) ---
    // The song's track as the library keeps it (its row, when it has one): listed at once, its
    // row written later, in order with the edits. Before the stored tracks are in, the song is
    // stored once they are, and nothing is handed back.
    std::optional<Track> addAppleMusicTrack(const Track& track);
    QFuture<void> materializeTrack(const Track& track);
    void replaceOrAppendTrack(const Track& track, const QUuid& oldID);
    void markPlayed(const QUuid& id);
    void resetPlayCount(const QUuid& id);
    void deleteTrack(const QUuid& id);
    // Reads the processed track's row on the database's thread and shows it once read.
    void refreshTrack(const QUuid& id);
    // One import action: each file is read and stored. A failure is logged with the file's name
    // and reason and announced by importFailed; a file whose content the library holds already
    // adds nothing, not even a row, and says so in the log, and once every file of the action is
    // done, those files are announced together by importsAlreadyInLibrary, in the order given.
    // The files are stored side by side and join the library in the order given, also as read
    // back after a restart: they share the action's date, and their rows are ordered to match.
    // At most importFilesInFlight files are read and stored at a time, and they join in slices
    // of at most importSliceFiles, one slice per pass of the event loop, so that the window
    // answers while a large import comes in. The stores are written in order with the edits and
    // wait as they do while another program holds the library.
    QFuture<void> importFiles(const QStringList& paths);
    // An import action of one file.
    QFuture<void> importFile(const QString& path);
    // An import action is on its way: a quit waits for it, also for files not yet read.
    [[nodiscard]] bool importing() const noexcept { return importsOnTheirWay_ > 0; }
    // How an import's writes are named while they wait.
    static const QString importAction;
    // False when the track (or its content) is in the library already.
    bool addImportedTrack(const Track& track);
    void setComment(const QUuid& id, const QString& text);
    void setTags(const QUuid& id, const QStringList& tags);
    void setDanceStyle(const QUuid& id, std::optional<DanceStyle> style);
    // A local track's file has been decoded whole: its real length replaces the stored one (a
    // header's estimate) in the database and in memory; 0 for a file that decodes to nothing or
    // that cannot be decoded, which then shows no length. Nothing changes when they agree. The
    // database is looked at and written off the main thread; memory follows once it is written.
    void correctDuration(const QUuid& id, double decodedSeconds);
    // The same for a file that was played as it is while or after it was imported in this run
    // (the importer plays the first file of an action): the length goes to the track the file
    // became, also when the decode was done before the import.
    void correctDurationOfImportedFile(const QString& path, double decodedSeconds);

    // --- Playlist operations (LibraryCoordinatorPlaylists.cpp) ---
    std::optional<Playlist> createPlaylist(const QString& name);
    void renamePlaylist(const QUuid& playlistID, const QString& name);
    void deletePlaylist(const QUuid& playlistID);
    std::optional<SmartPlaylist> createSmartPlaylist(const QString& name, const SmartRules& rules);
    void deleteSmartPlaylist(const QUuid& smartPlaylistID);
    // Shown at once, and written in order with the edits, after the stores of the tracks that
    // have no row yet. The future finishes once those stores are done.
    QFuture<void> addTrackToPlaylist(const Track& track, const QUuid& playlistID);
    // The same for several tracks, added in the given order (a track that is in the playlist
    // already keeps its place).
    QFuture<void> addTracksToPlaylist(const QList<Track>& tracks, const QUuid& playlistID);
    void moveTrack(const QUuid& playlistID, const QUuid& trackID, int offset);
    void moveTrackToEdge(const QUuid& playlistID, const QUuid& trackID, bool toTop);
    void importApplePlaylist(const QString& name, const QList<Track>& tracks);
    [[nodiscard]] QString uniquePlaylistName(const QString& name) const;
    void persistPlaylistOrder(const QUuid& playlistID, const QList<QUuid>& order);
    // These two are edits as every other: false only when there is nothing to change; a write
    // that fails later is announced by editNotStored.
    // Takes the track out of the playlist; it stays in the library.
    bool removeTrackFromPlaylist(const QUuid& playlistID, const QUuid& trackID);
    // Writes the smart playlist over the one of its id.
    bool updateSmartPlaylist(const SmartPlaylist& changed);

    // --- Duplicates (LibraryCoordinatorDuplicates.cpp) ---
    void findDuplicates();
    QFuture<void> applyDuplicateRemoval(const DuplicateReport& report);

    // --- Apple Music clean-up, local replacements (LibraryCoordinatorAppleMusicCleanup.cpp) ---
    [[nodiscard]] std::optional<LocalMatch> localMatch(
        const Track& appleTrack, const QHash<QString, qsizetype>& index) const;
    void findAppleMusicDuplicates();
    QFuture<void> applyAppleMusicCleanup(const QList<LocalMatch>& matches);
    void proposeLocalReplacements(const QUuid& playlistID, const QString& name, bool force);
    QFuture<void> applyLocalReplacements(const QUuid& playlistID, const QList<LocalMatch>& matches);

signals:
    void stateChanged();
    void tracksChanged();
    void playlistsChanged();
    void smartPlaylistsChanged();
    void appleMusicTracksChanged();
    void selectionChanged();
    void searchTextChanged();
    void pendingReplacementChanged();
    void pendingCleanupChanged();
    void pendingDuplicatesChanged();
    void downloadingTrackIDsChanged();
    // After every change of the tracks or of the set of tracks with stems.
    void sectionCountsChanged();
    // The model's own notification for changes of unpublished state (a playlist's order).
    void modelChanged();
    // An import of the file at `path` stored nothing; `reason` says why (German).
    void importFailed(const QString& path, const QString& reason);
    // The files of one import action whose content the library held already; never empty.
    void importsAlreadyInLibrary(const QList<velvora::LibraryCoordinator::KnownImport>& files);
    // The database refused an edit for good; `text` says which and why (German). The screen
    // goes back to what is stored.
    void editNotStored(const QString& text);

private:
    using Step = SequenceStep;

    // A read of the system music library merged into a snapshot of the tracks, with what the
    // merge changed in stored rows and the numbers for the log.
    struct MergedRead {
        TrackList tracks;
        std::vector<std::pair<QUuid, std::int64_t>> years;
        std::vector<std::pair<QUuid, QString>> comments;
        qsizetype cloud = 0;
        qsizetype usable = 0;
    };
    [[nodiscard]] static MergedRead mergedRead(
        const TrackList& known, const std::vector<Track>& readTracks);
    // Merges the read on a worker into the tracks as they are now, and again should they change
    // meanwhile; `next` runs once the merge is in place or another read has overtaken this one.
    void mergeOffMainThread(std::shared_ptr<const std::vector<Track>> readTracks,
        std::uint64_t generation, std::function<void(bool)> next);
    // Hands what the merge changed in stored rows to the database's thread, without waiting.
    void storeMergedValues(const MergedRead& merged);
    // Links every listed song whose file is a byte copy of a stored row's file to that row, as
    // its first use would (linkToStoredRow); `done` runs once the links are in place. The links
    // live in memory, so every read of the system library makes them again.
    void linkListedCopies(std::function<void()> done);

    [[nodiscard]] QList<const Track*> rows(const Selection& selection, const QString& query) const;
    [[nodiscard]] QList<const Track*> mergedRows(const QString& query) const;
    [[nodiscard]] QList<const Track*> smartRows(
        const QUuid& smartPlaylistID, const QString& query) const;
    [[nodiscard]] static QList<Track> copies(const QList<const Track*>& rows);
    [[nodiscard]] static bool matchesAt(
        const SearchIndex& index, qsizetype i, const Track& track, const QString& query);

    void setState(State state);
    // Starts a read of the playlists, smart playlists and stems on a worker.
    void loadStoredLists();
    struct StoredPlaylists {
        QList<Playlist> list;
        QHash<QUuid, QList<QUuid>> entries;
    };
    struct StoredStems {
        QSet<QUuid> trackIDs;
        QHash<QUuid, Stems> stems;
    };
    struct StoredLists {
        StoredPlaylists playlists;
        QList<SmartPlaylist> smartPlaylists;
        StoredStems stems;
    };
    // Each read gives an empty list when it fails; callable from any thread.
    [[nodiscard]] static StoredPlaylists readPlaylists(DatabaseQueue& queue);
    [[nodiscard]] static QList<SmartPlaylist> readSmartPlaylists(DatabaseQueue& queue);
    [[nodiscard]] static StoredStems readStems(DatabaseQueue& queue);
    [[nodiscard]] static StoredLists readStoredLists(DatabaseQueue& queue);
    // Puts what the read gives in place on the main thread once it is there, or reads anew when
    // one of the lists changed in memory meanwhile.
    void takeStoredLists(QFuture<StoredLists> read);
    void applyPlaylists(StoredPlaylists stored);
    void applySmartPlaylists(QList<SmartPlaylist> stored);
    void applyStems(StoredStems stored);
    // Starts the read of the stored tracks on a worker.
    void loadStoredTracks();
    // Puts the stored tracks in place, waiting for their read if it is still on its way; then the
    // steps that waited for them run. Does nothing once they are in.
    void takeStoredTracks();
    // Runs the step once the stored tracks are in: at once, or when their read arrives.
    void afterStoredTracks(std::function<void()> step);
    // For an operation that needs the stored tracks: true when they are not in yet, and the step
    // (the operation called anew) then runs once they are, after those deferred before it, while
    // the window goes on; false when they are in and the operation goes on at once.
    [[nodiscard]] bool deferUntilStoredTracks(std::function<void()> step);
    // Changes of tracks_ made by operations: each takes the stored tracks in first, so that a
    // change made before they arrive is not lost under them.
    void assignTracks(TrackList tracks);
    void appendTrack(const Track& track);
    // Appends the tracks and announces them once.
    void joinTracks(const QList<Track>& joining);
    void editFirstTrack(const QUuid& id, const std::function<void(Track&)>& edit);
    void removeTracksWithID(const QUuid& id);
    void removeAppleMusicTracksWithID(const QUuid& id);
    void setDownloading(const QUuid& id, bool downloading);
    void logLater(const QString& line);
    // What one file of an import action came to: the track its store answered with, or, for a
    // file whose content the library listed before it was stored, that listed track.
    struct ImportedTrack {
        Track track;
        // The store wrote the file's own row; otherwise the library held its content already.
        bool newRow = true;
    };
    // One file of an import action, with its content hash when the action's check for copies
    // computed one, dated `addedAt`; `imported` hears what the file came to, `failed` why it
    // stored nothing, and `done` runs once the file is stored, refused or failed.
    // `change` numbers the action's writes as one change of the user's.
    void importOne(const QString& path, const QString& contentHash, const QDateTime& addedAt,
        std::uint64_t change, std::function<void(ImportedTrack)> imported,
        std::function<void(QString reason)> failed, std::function<void()> done);
    struct ImportAction;
    // Starts files of the action while fewer than importFilesInFlight are on their way.
    void startImportFiles(const std::shared_ptr<ImportAction>& action);
    // Lands the next slice of the action's files that are done, in the order given, and queues
    // the next slice for the next pass of the event loop while more are done.
    void landImportSlice(const std::shared_ptr<ImportAction>& action);
    void queueImportSlice(const std::shared_ptr<ImportAction>& action);
    // Where an imported file's track goes: a new row joins the library (`joining`); a file whose
    // content the library held already joins `known`. Returns the id of the track the file
    // became.
    QUuid landImport(const QString& path, const ImportedTrack& imported, QList<Track>& joining,
        QList<KnownImport>& known);
    // Now, to the second the database keeps, so that what is shown equals what is read back.
    [[nodiscard]] static QDateTime storedNow();
    // The listed songs whose content hash is not known yet and could be: those with a local file.
    [[nodiscard]] static QList<LibraryBackend::UnhashedFile> unhashedListedFiles(
        const TrackList& tracks);

    // The row that keeps the plays and edits of the track: its own, or for a listed song whose
    // content the library had stored under another row, that row. A statement handed to the
    // database's queue asks rowLinks_ when it runs instead, so that it finds the row a first
    // store queued before it has linked.
    [[nodiscard]] QUuid storedRowOf(const QUuid& id) const;
    // The edit on the first track with each id that stands for the same row as `id`: the row's
    // own and those of the listed songs stored under it.
    void editEveryListingOf(const QUuid& id, const std::function<void(Track&)>& edit);
    // The listed song turned out to be a copy of the stored track: from now on its plays and
    // edits go to that row, and it shows what the row keeps. Nothing is written: the row stays
    // as it is.
    void linkToStoredRow(const QUuid& listedID, const Track& stored);
    // Shows in the listed song what the row keeps, with the song's own comment joined.
    static void showRowIn(Track& listed, const Track& row);

    // Stores a track that may have no row yet, in order with the edits: its store takes its
    // place in the database's queue now, and waits there for its file to be hashed and copied
    // off the main thread, so that the edits made before it are written before it and those
    // made after it (which find its row when they run) after it. `then` hears, on this thread,
    // what the database holds for it, or nothing when the store was refused: that is told as an
    // edit's refusal named `action`, and the copy made for it is removed.
    // `change` numbers the user's change the store is part of (DatabaseQueue::Change).
    using StoreAnswer = std::function<void(std::optional<Track>)>;
    void storeInOrder(
        const Track& track, const QString& action, StoreAnswer then, std::uint64_t change = 0);
    // The store of storeInOrder, handed to the database's queue: `stored` receives the row it
    // gave. The copy made for it is removed when the store is refused or its content had a row
    // already, on the database's thread, also when the queue refuses it as it closes.
    QFuture<void> queueFirstStore(const Track& given, const QString& action, std::uint64_t change,
        const std::shared_ptr<Track>& stored);
    // Shows what a first store of the track `oldID` gave: its hash and its file's place, or the
    // row of its content when the library held that under another row. `wasListed` tells
    // whether the track was listed when the store was asked for: one deleted since stays gone.
    void takeFirstStore(const QUuid& oldID, const Track& stored, bool wasListed);
    [[nodiscard]] bool isListed(const QUuid& id) const;
    // The playlists' entries of `from` stand for `to` from now on.
    void repointPlaylistEntries(const QUuid& from, const QUuid& to);

    // Tells `then`, on this thread, whether the track has a row; a failed read counts as none.
    void whenStored(const QUuid& id, std::function<void(bool stored)> then);
    // Hands an edit's write to the database's queue without waiting; the caller has shown the
    // edit already. A refusal is logged, announced by editNotStored (`action` names the edit)
    // and followed by restoreStored().
    void writeInOrder(const QString& action, std::function<void(DatabaseConnection&)> statement);
    // The same for a change that is shown only once it is stored: `then` hears, on this thread,
    // whether the write committed. Writes with the same `change` number are parts of one change
    // of the user's (DatabaseQueue::Change).
    void writeInOrder(const QString& action, std::function<void(DatabaseConnection&)> statement,
        std::function<void(bool stored)> then, std::uint64_t change = 0);
    // How an edit handed to the database ends: a refusal is told as writeInOrder says.
    void answerEdit(
        const QString& action, const QFuture<void>& written, std::function<void(bool)> then);
    // Reads what is stored, behind every write handed on before, and shows it in place of the
    // edits: the stored tracks' editable values, the playlists, the smart playlists, the stems.
    // A read overtaken by a later edit is dropped and made again.
    void restoreStored();
    struct StoredState;
    void showStored(const StoredState& stored);
    // The entries of a playlist as the edit leaves them, with its count.
    void setPlaylistEntries(const QUuid& playlistID, const QList<QUuid>& order);
    // Reads the set with stems on the database's thread and puts it in place on this one.
    void reloadStemTrackIDsLater();
    [[nodiscard]] QList<QUuid> playlistsContaining(const QUuid& trackID) const;
    // Local-version index over tracks: duplicate key -> position of the first local track.
    [[nodiscard]] QHash<QString, qsizetype> localVersionIndex() const;

    // Stores a local version of an Apple Music entry; hands on the stored track, or nothing when
    // it has no row in the library database.
    void storeLocalVersion(const Track& local, std::function<void(std::optional<Track>)> then);
    // One step per match: its local version is stored, and where that is another track than the
    // Apple Music entry, `replace` hands the entry's places over. The matches are a copy: the
    // callers clear the proposal they may have come from.
    // `replace` calls its last argument once its change is stored or refused.
    using Replace = std::function<void(
        const QUuid& appleID, const QUuid& localID, std::function<void()> done)>;
    QFuture<void> replaceWithLocalVersions(
        const QList<LocalMatch>& accepted, const Replace& replace);
    void pollCloudDownload(
        const QString& persistentID, const QString& title, const QUuid& id, int checks);

    // For the clean-ups, which change playlist places and may drop tracks with stems: the
    // playlists and stems are read again behind the steps' writes, and the future finishes once
    // they are shown.
    QFuture<void> runThenReload(std::vector<Step> steps);
    // Reads the playlists and the stems on the database's thread and shows them on this one;
    // read anew when one of the lists changed in memory meanwhile. `done` runs once they are
    // shown, or once the read failed.
    void reloadListsLater(std::function<void()> done);
    // The duplicates of a group hand their playlist places to `keeper` and go, shown at once and
    // written in order with the edits as parts of the user's change `change`, the keeper's first
    // store ahead of them when it has no row. A duplicate the database keeps is shown again. The
    // future finishes once every one is stored or refused.
    [[nodiscard]] QFuture<void> removeDuplicates(
        const Track& keeper, const QList<Track>& removed, std::uint64_t change);
    // Hands every playlist place of `fromID` to the row of `toID`, one write per playlist, then
    // deletes `fromID` unless a place still refers to it or that row is missing or is `fromID`'s
    // own; written in order with the edits, as parts of the user's change `change` (0: a change
    // of their own). `done` hears, on this thread, whether it was deleted.
    void handOverThenDelete(const QString& action, const QUuid& fromID, const QUuid& toID,
        std::function<void(bool deleted)> done, std::uint64_t change = 0);
    // Once the future is finished, takes its result on the main thread and hands it to onValue;
    // onFailure runs instead when it has none (it failed, or its task never ran). Unlike the
    // shared velvora::whenFinished, which hands on the future itself.
    template <typename T>
    void takeResultWhenFinished(
        const QFuture<T>& future, std::function<void(T)> onValue, std::function<void()> onFailure);

    LibraryBackend& backend_;
    TrackRepository& repository_;
    ScopedSteps steps_;

    State state_;
    LibraryTracks tracks_{[this] { emit tracksChanged(); }};
    QFuture<StoredLists> listsRead_;
    // Counts every change of the playlists, smart playlists and stems in memory.
    std::uint64_t listsChanges_ = 0;
    QFuture<TrackList> storedRead_;
    bool storedTracksIn_ = false;
    std::vector<std::function<void()>> afterStoredTracks_;
    QPromise<void> storedTracksPromise_;
    QFuture<void> storedTracksLoaded_;
    QList<Playlist> playlists_;
    QList<SmartPlaylist> smartPlaylists_;
    TrackList appleMusicTracks_;
    Selection selection_;
    QString searchText_;
    std::optional<PendingReplacement> pendingReplacement_;
    std::optional<DuplicateCleanup> pendingCleanup_;
    std::optional<DuplicateReport> pendingDuplicates_;
    QSet<QUuid> downloadingTrackIDs_;
    QSet<QUuid> stemTrackIDs_;
    QHash<QUuid, Stems> storedStems_;
    QHash<QUuid, QList<QUuid>> playlistTrackIDs_;
    std::shared_ptr<StoredRowLinks> rowLinks_ = std::make_shared<StoredRowLinks>();
    // The first stores handed to the database's queue and not yet answered, by the track's id,
    // with whoever waits for each: a second action on the same song waits for the same store.
    QHash<QUuid, std::vector<StoreAnswer>> pendingStores_;
    // Counts the edits handed to the database, so that a read of what is stored knows whether
    // an edit came after it.
    std::uint64_t editGeneration_ = 0;
    std::uint64_t stemGeneration_ = 0;

    SearchIndex appleMusicIndex_;
    std::uint64_t readGeneration_ = 0;
    QString statsFilePath_;
    // Merged values that wait for the database's thread; shared with the write that stores them.
    struct MergedWrites;
    std::shared_ptr<MergedWrites> mergedWrites_;
    double cloudPollInterval_ = defaultCloudPollInterval;
    // The files imported in this run, by the path they came from: the track each became (none
    // while it is being imported) and a length decoded from the file before that.
    struct ImportedFile {
        std::optional<QUuid> trackID;
        std::optional<double> decodedSeconds;
    };
    QHash<QString, ImportedFile> importedFiles_;
    qsizetype importsOnTheirWay_ = 0;
    // Writes the model's figures one after the other, off the main thread: the write waits for
    // the disk. Last, so that it finishes what it was given before anything else goes. Its thread
    // is started with the coordinator and kept: a start refused later would lose a write unseen.
    std::unique_ptr<QThreadPool> statsWriter_
        = makeKeptPool(1, QStringLiteral("das Schreiben der Mediathek-Zahlen"));
};

template <typename T>
void LibraryCoordinator::takeResultWhenFinished(
    const QFuture<T>& future, std::function<void(T)> onValue, std::function<void()> onFailure)
{
    velvora::whenFinished(this, future,
        [onValue = std::move(onValue), onFailure = std::move(onFailure)](QFuture<T> done) {
            std::optional<T> value;
            try {
                done.waitForFinished();
                // Taken, not copied: a read of the whole library is a large value.
                if (done.resultCount() > 0)
                    value.emplace(done.takeResult());
            } catch (...) {
                value.reset();
            }
            if (value)
                onValue(std::move(*value));
            else
                onFailure();
        });
}

[[nodiscard]] inline size_t qHash(const LibraryCoordinator::Selection& s, size_t seed = 0) noexcept
{
    return s.hasPayload() ? qHashMulti(seed, int(s.kind), s.id) : qHashMulti(seed, int(s.kind));
}

} // namespace velvora
