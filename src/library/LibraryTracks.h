#pragma once

#include "core/TrackList.h"
#include "library/FirstPositionIndex.h"
#include "library/SearchIndex.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>
#include <functional>

namespace velvora {

// The library's tracks in their order, with the indexes kept beside them: the search texts, the
// first place of each id and the first place of each content hash. Every change of the list goes
// through this class, which keeps the indexes in step with it and then tells of the change
// (`changed`, which the library model announces as tracksChanged). Lives on the main thread.
//
// When a row stops being valid: rows point into the list instead of copying tracks (a large
// library is shown and counted through them), and a pointer or reference to a track of the list,
// like a position in it, is valid until the list's next change and no longer. Every change below
// is told, at its end, once the list and its indexes are in step; nothing else can change the
// list. Whoever keeps rows drops them at that notice (the library screen marks its section
// outdated), before anything reads through them. tests/library/LibraryTracksTest.cpp holds every
// change to that.
class LibraryTracks final {
public:
    // How the search texts of a list given as a whole are made.
    enum class SearchTexts {
        atFirstSearch, // by the first search, from the list as it is then
        aheadOnWorker, // on a worker from now on, so that the first search need not wait for them
    };

    explicit LibraryTracks(std::function<void()> changed);
    LibraryTracks(const LibraryTracks&) = delete;
    LibraryTracks& operator=(const LibraryTracks&) = delete;

    // --- Reading ---
    [[nodiscard]] const TrackList& list() const noexcept { return tracks_; }
    [[nodiscard]] qsizetype size() const noexcept { return tracks_.size(); }
    [[nodiscard]] const Track& at(qsizetype position) const { return tracks_.at(position); }
    // The place of the first track with this id, or -1.
    [[nodiscard]] qsizetype positionOf(const QUuid& id) const;
    // The place of the first track with each id (-1 for none), found together.
    [[nodiscard]] QHash<QUuid, qsizetype> positionsOf(const QList<QUuid>& ids) const;
    // The first track with this content (a non-empty hash), or none.
    [[nodiscard]] const Track* withContent(const QString& hash) const;
    // Starts making the index of the contents ahead of many questions.
    void prepareContentIndex() const;
    // The search texts, by the tracks' places in the list as it is.
    [[nodiscard]] const SearchIndex& searchTexts() const;

    // --- Changes; each is told once it is made ---
    // The list given as a whole; hands back the list it replaced, for its owner to free where it
    // does not hold the main thread.
    TrackList replace(TrackList tracks, SearchTexts texts);
    void append(const Track& track);
    // Appends the tracks, told as one change.
    void append(const QList<Track>& tracks);
    // The track at `position` (a place the list has), changed by `edit`.
    void editAt(qsizetype position, const std::function<void(Track&)>& edit);
    // The same for the first track with this id; nothing happens and nothing is told when there is
    // none. Returns whether there was one.
    bool editFirst(const QUuid& id, const std::function<void(Track&)>& edit);
    // Removes every track with this id; told also when there was none.
    void removeWithID(const QUuid& id);
    // Each track of a known id that has no content hash learns the one given (hashed for a listed
    // song, so that it is not hashed again when it is stored or when the next file is added);
    // told when one did. The search texts stay as they are, since they do not include the hash.
    void learnContent(const QHash<QUuid, QString>& hashes);
    // The changes made by `changes`, through this class, told as one: once at the end, when any
    // was made. With `texts`, the search texts of the edited tracks are made anew as a whole
    // rather than one by one.
    void together(const std::function<void()>& changes);
    void together(const std::function<void()>& changes, SearchTexts texts);

private:
    // Tells of a change now, or at the end of the changes made together.
    void tell();
    // After a change of the track at `position` from `before`.
    void keepInStep(qsizetype position, const QUuid& idBefore, const QString& hashBefore);

    std::function<void()> changed_;
    TrackList tracks_;
    // Bound to tracks_, so that neither this class nor its list moves.
    SearchIndex search_;
    FirstPositionIndex<QUuid> ids_;
    FirstPositionIndex<QString> contents_;
    int togetherDepth_ = 0;
    bool toldTogether_ = false;
    // Within changes made together with `texts`: the edited tracks' search texts are made anew at
    // their end (searchTextsStale_ once a track was edited).
    bool searchTextsAnew_ = false;
    bool searchTextsStale_ = false;
};

} // namespace velvora
