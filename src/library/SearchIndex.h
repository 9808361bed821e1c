#pragma once

#include "core/TrackList.h"

#include <QFuture>
#include <QList>
#include <QString>
#include <vector>

namespace velvora {

// Lower-cased texts per track of one list, kept beside it so that a search keystroke over a large
// library is a plain scan instead of lower-casing every field anew. The owner keeps it in step
// with its list: append, update and remove as the list changes, or invalidate it as a whole.
//
// The entries are made when one is first read, not when the index is bound to its list: a
// library that is only shown and counted never waits for them. They can be made ahead on a
// worker (prepare), so that the first search does not wait either. The bound list must stay at
// its address while the index refers to it.
class SearchIndex final {
public:
    struct Entry {
        QString searchText; // every searchable field, lower-cased, one per line
        QString mergeKey; // lower-cased title, "|", lower-cased artist
        mutable QString duplicateKey; // filled on first use
        mutable bool hasDuplicateKey = false;
    };

    // Title, artist, album, comment, character summary, dance name and tags joined with ", ".
    [[nodiscard]] static QString searchText(const Track& track);
    [[nodiscard]] static QString mergeKey(const Track& track);
    // The texts of searchText(), each lower-cased, as separate items.
    [[nodiscard]] static QStringList searchFields(const Track& track);

    // Binds the index to this list, dropping entries that are not valid for it.
    void ensure(const TrackList& tracks) const;
    // Binds the index to this list and starts making its entries on a worker, from a shared copy
    // of the list; the first read takes them from there if they are made by then, and else makes
    // them itself rather than wait. Any change before that drops the work.
    void prepare(const TrackList& tracks);
    void invalidate();
    void update(qsizetype index, const Track& track);
    void append(const Track& track);
    void remove(qsizetype index);

    // Makes every entry of the bound list first if none is made yet.
    [[nodiscard]] const Entry& at(qsizetype index) const
    {
        if (!built_)
            build();
        return entries_[std::size_t(index)];
    }
    [[nodiscard]] const QString& duplicateKey(qsizetype index, const Track& track) const;

private:
    [[nodiscard]] static Entry makeEntry(const Track& track);
    void build() const;
    void dropPrepared() const;

    mutable std::vector<Entry> entries_;
    mutable const TrackList* tracks_ = nullptr;
    mutable bool valid_ = false; // bound to tracks_
    mutable bool built_ = false; // entries_ holds an entry for each of tracks_
    mutable QFuture<std::vector<Entry>> prepared_;
    mutable bool preparing_ = false; // prepared_ is making the entries of tracks_ as they are
};

} // namespace velvora
