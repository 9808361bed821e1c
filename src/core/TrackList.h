#pragma once

#include "core/Track.h"

#include <QList>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

namespace velvora {

// The library's tracks, in order, kept in chunks of a few hundred that are each shared between
// copies. A copy of the list (for a worker that counts, sorts or indexes it) costs a pointer per
// chunk, and a change of one track afterwards copies that track's chunk only, not the list: with
// tens of thousands of tracks a plain QList<Track> made every edit during such a worker's run copy
// every track on the main thread, some hundred milliseconds each on a busy machine.
class TrackList final {
public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Track;
        using difference_type = std::ptrdiff_t;
        using pointer = const Track*;
        using reference = const Track&;

        const_iterator() = default;
        reference operator*() const { return list_->chunks_.at(chunk_).at(offset_); }
        pointer operator->() const { return &**this; }
        const_iterator& operator++()
        {
            if (++offset_ == list_->chunks_.at(chunk_).size()) {
                ++chunk_;
                offset_ = 0;
            }
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept
        {
            return a.chunk_ == b.chunk_ && a.offset_ == b.offset_;
        }

    private:
        friend class TrackList;
        const_iterator(const TrackList* list, qsizetype chunk, qsizetype offset)
            : list_(list)
            , chunk_(chunk)
            , offset_(offset)
        {
        }
        const TrackList* list_ = nullptr;
        qsizetype chunk_ = 0;
        qsizetype offset_ = 0;
    };
    using value_type = Track;
    using size_type = qsizetype;
    using iterator = const_iterator;

    TrackList() = default;
    TrackList(std::initializer_list<Track> tracks);
    explicit TrackList(const QList<Track>& tracks);

    [[nodiscard]] qsizetype size() const noexcept { return size_; }
    [[nodiscard]] qsizetype count() const noexcept { return size_; }
    [[nodiscard]] bool isEmpty() const noexcept { return size_ == 0; }
    [[nodiscard]] const Track& at(qsizetype i) const
    {
        const auto [chunk, offset] = locate(i);
        return chunks_.at(chunk).at(offset);
    }
    [[nodiscard]] const Track& operator[](qsizetype i) const { return at(i); }
    [[nodiscard]] const Track& first() const { return chunks_.first().first(); }
    [[nodiscard]] const Track& last() const { return chunks_.last().last(); }

    // The track at `i` for a change: copies its chunk when another list shares it.
    [[nodiscard]] Track& edit(qsizetype i);

    void append(const Track& track);
    void append(const QList<Track>& tracks);
    void append(const TrackList& tracks);
    void removeAt(qsizetype i);
    template <typename Predicate> qsizetype removeIf(Predicate predicate)
    {
        qsizetype removed = 0;
        for (qsizetype chunk = 0; chunk < chunks_.size(); ++chunk) {
            const QList<Track>& tracks = std::as_const(chunks_).at(chunk);
            bool any = false;
            for (const Track& track : tracks)
                any = any || predicate(track);
            if (any)
                removed += chunks_[chunk].removeIf(predicate);
        }
        if (removed > 0)
            reindex();
        return removed;
    }
    void clear();

    // The tracks as one plain list: a copy of every track.
    [[nodiscard]] QList<Track> toList() const;
    // Whether both lists are the same copy: nothing was changed in either since one was made from
    // the other.
    [[nodiscard]] bool isSameCopy(const TrackList& other) const noexcept;

    [[nodiscard]] const_iterator begin() const { return {this, 0, 0}; }
    [[nodiscard]] const_iterator end() const { return {this, chunks_.size(), 0}; }
    [[nodiscard]] const_iterator cbegin() const { return begin(); }
    [[nodiscard]] const_iterator cend() const { return end(); }

    friend bool operator==(const TrackList& a, const TrackList& b);

    // Finds the position of a track given by its address in the list, as it is while the finder
    // lives: for rows that point into the list. Made in one pass over the chunks.
    class Positions {
    public:
        // -1 for an address outside the list.
        [[nodiscard]] qsizetype of(const Track* track) const;

    private:
        friend class TrackList;
        struct Span {
            const Track* begin;
            const Track* end;
            qsizetype start;
        };
        std::vector<Span> spans_; // by address
    };
    [[nodiscard]] Positions positions() const;

private:
    // Small enough that copying a chunk stays well below a millisecond; large enough that a
    // copy of the whole list stays a few hundred pointers.
    static constexpr qsizetype chunkSize = 256;

    [[nodiscard]] std::pair<qsizetype, qsizetype> locate(qsizetype i) const;
    // Recomputes the chunks' starts after a removal, dropping chunks left empty.
    void reindex();

    QList<QList<Track>> chunks_;
    // starts_[c]: the position of chunk c's first track.
    std::vector<qsizetype> starts_;
    qsizetype size_ = 0;
    // Every chunk but the last is full, so a position is found by division.
    bool uniform_ = true;
};

} // namespace velvora
