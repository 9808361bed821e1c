#pragma once

#include "core/Track.h"

#include <QList>
#include <QString>
#include <vector>

namespace velvora {

// Lower-cased texts per track of one list, kept beside it so that a search keystroke over a large
// library is a plain scan instead of lower-casing every field anew. The owner keeps it in step
// with its list: append, update and remove as the list changes, or invalidate it as a whole.
//
// The entries are made when one is first read, not when the index is bound to its list: a
// library that is only shown and counted (as at the start, before any search) never waits for
// them. The bound list must stay at its address while the index refers to it.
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
    void ensure(const QList<Track>& tracks) const;
    void invalidate() noexcept
    {
        valid_ = false;
        built_ = false;
    }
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

    mutable std::vector<Entry> entries_;
    mutable const QList<Track>* tracks_ = nullptr;
    mutable bool valid_ = false; // bound to tracks_
    mutable bool built_ = false; // entries_ holds an entry for each of tracks_
};

} // namespace velvora
