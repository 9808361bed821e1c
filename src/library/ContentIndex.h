#pragma once

#include "core/TrackList.h"

#include <QFuture>
#include <QHash>
#include <QList>
#include <QString>

namespace velvora {

// Where the first track with each content hash stands in the library's list, so that an imported
// file is told from one the library holds without going through the whole library for each
// file. The index is made on a worker, from a shared copy of the list as it is when asked to
// (prepare) or at the first question after it was dropped; until it is there, a question goes
// through the list, as it would without the index, and the window never waits for it.
//
// The owner keeps it in step with its one list: it tells of every track appended (append) and of
// every hash given in place to a track that had none (addContent); any other change of the list
// that moves tracks or changes a hash drops it (invalidate). Should a change go untold, a list of
// another length, or a place whose track no longer has the hash asked for, drops it too.
class ContentIndex final {
public:
    ContentIndex() = default;
    ContentIndex(const ContentIndex&) = delete;
    ContentIndex& operator=(const ContentIndex&) = delete;
    ~ContentIndex();

    void invalidate();
    // Starts making the index of the list unless it is made or being made.
    void prepare(const TrackList& tracks) const;
    // The track now stands last in the list.
    void append(const Track& track);
    // The track at `position` now has this hash, which it had not before.
    void addContent(const QString& hash, qsizetype position);

    // The place of the first track with this (non-empty) hash, or -1.
    [[nodiscard]] qsizetype firstWithContent(const TrackList& tracks, const QString& hash) const;
    // Whether the next question is answered from the index.
    [[nodiscard]] bool ready(const TrackList& tracks) const;

private:
    using Positions = QHash<QString, qsizetype>;

    void takePrepared(const TrackList& tracks) const;
    void drop() const;

    mutable Positions positions_;
    mutable qsizetype size_ = 0; // the tracks of the list that positions_ covers, from the first
    mutable bool ready_ = false;
    mutable QFuture<Positions> prepared_;
    mutable qsizetype preparedSize_ = 0;
    mutable bool preparing_ = false;
};

} // namespace velvora
