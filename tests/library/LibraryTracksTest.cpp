/*
 * Checks that LibraryTracks calls its change callback the expected number of times for each kind
 * of change. It also checks that, both inside that callback and afterwards, the search texts, id
 * positions and content lookup agree with a plain scan of the list. Each case starts from a fresh
 * four-song list with every index built and the work pool drained, so an index left stale by the
 * change would show up.
 */
#include "library/LibraryTracks.h"

#include "platform/sched/WorkPool.h"

#include <functional>
#include <gtest/gtest.h>

using namespace velvora;

namespace {

// Every call draws a new random id, so songs with equal titles are still different tracks; the
// empty default hash stands for content not yet known.
Track song(const QString& title, const QString& hash = {})
{
    Track t;
    t.id = QUuid::createUuid();
    t.title = title;
    t.fileHash = hash;
    return t;
}

// The first song's content is not known yet.
QList<Track> songs(int count)
{
    QList<Track> list;
    // For count 4 this gives titles Lied 0 to Lied 3 with hashes empty, h1, h2 and h3; the `i ?`
    // test leaves only index 0 without a hash.
    for (int i = 0; i < count; ++i)
        list.append(
            song(QStringLiteral("Lied %1").arg(i), i ? QStringLiteral("h%1").arg(i) : QString()));
    return list;
}

// A linear scan that returns the index of the first track whose member `field` equals `key`, or
// -1; it is the reference every index is compared with, so a repeated key answers with its
// earliest row.
template <typename Key>
qsizetype firstWith(const TrackList& list, Key Track::*field, const Key& key)
{
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list.at(i).*field == key)
            return i;
    }
    return -1;
}

// What a reader that kept rows finds when it is told of a change: every index answers for the
// list as it is then, as going through the list would.
void expectInStep(const LibraryTracks& tracks)
{
    const TrackList& list = tracks.list();
    for (qsizetype i = 0; i < list.size(); ++i) {
        const Track& track = list.at(i);
        ASSERT_EQ(tracks.searchTexts().at(i).searchText, SearchIndex::searchText(track))
            << "track " << i;
        const qsizetype first = firstWith(list, &Track::id, track.id);
        ASSERT_EQ(tracks.positionOf(track.id), first) << "track " << i;
        ASSERT_EQ(tracks.positionsOf({track.id}).value(track.id), first) << "track " << i;
        // Tracks without a hash are skipped. For the rest, withContent must point into the list
        // itself at the first track with that hash: after track 0 is given h3, the answer for h3
        // moves from row 3 to row 0.
        if (!track.fileHash.isEmpty()) {
            ASSERT_EQ(tracks.withContent(track.fileHash),
                &list.at(firstWith(list, &Track::fileHash, track.fileHash)))
                << "track " << i;
        }
    }
}

// The rows of the library point into the list and stay valid only until the next change: every
// way of changing the list tells of it, once, and only once the indexes are in step. Each change
// is made with every index made and ready, so that one it left behind would answer wrong.
TEST(LibraryTracksTest, EveryChangeIsToldOnceWithItsIndexesInStep)
{
    // `told` is the number of callbacks expected. Removing an unknown id still expects one, while
    // editFirst on an unknown id, a hash for a track that already has one and an empty together()
    // expect none.
    struct Case {
        const char* name;
        std::function<void(LibraryTracks&)> change;
        int told;
    };
    const auto renamed = [](Track& t) { t.title = QStringLiteral("Neu ") + t.title; };
    const std::vector<Case> cases{
        {"the list given anew, texts at the first search",
            [](LibraryTracks& t) {
                QList<Track> other = songs(4);
                other[0].title = QStringLiteral("Anders");
                (void)t.replace(TrackList(other), LibraryTracks::SearchTexts::atFirstSearch);
            },
            1},
        {"the list given anew, texts ahead",
            [](LibraryTracks& t) {
                (void)t.replace(TrackList(songs(4)), LibraryTracks::SearchTexts::aheadOnWorker);
            },
            1},
        {"one appended",
            [](LibraryTracks& t) { t.append(song(QStringLiteral("Neu"), QStringLiteral("h9"))); },
            1},
        {"several appended",
            [](LibraryTracks& t) {
                t.append(QList<Track>{
                    song(QStringLiteral("A"), QStringLiteral("h0")), song(QStringLiteral("B"))});
            },
            1},
        {"a title edited", [&](LibraryTracks& t) { t.editAt(2, renamed); }, 1},
        {"an id given anew",
            [](LibraryTracks& t) { t.editAt(1, [](Track& x) { x.id = QUuid::createUuid(); }); }, 1},
        {"a hash given to a track that had none, one a later track has",
            [](LibraryTracks& t) {
                t.editAt(0, [](Track& x) { x.fileHash = QStringLiteral("h3"); });
            },
            1},
        {"a hash changed",
            [](LibraryTracks& t) {
                t.editAt(1, [](Track& x) { x.fileHash = QStringLiteral("h3"); });
            },
            1},
        {"the first with an id edited",
            [&](LibraryTracks& t) { EXPECT_TRUE(t.editFirst(t.at(3).id, renamed)); }, 1},
        {"an unknown id edited",
            [&](LibraryTracks& t) { EXPECT_FALSE(t.editFirst(QUuid::createUuid(), renamed)); }, 0},
        {"a track removed", [](LibraryTracks& t) { t.removeWithID(t.at(1).id); }, 1},
        {"an unknown id removed", [](LibraryTracks& t) { t.removeWithID(QUuid::createUuid()); }, 1},
        {"a hash learnt",
            [](LibraryTracks& t) {
                // Track 0 has no hash, so learning one for it is a change; h2 is also track 2's
                // hash, so the content lookup must now answer with row 0.
                t.learnContent({{t.at(0).id, QStringLiteral("h2")}});
            },
            1},
        {"a known hash not learnt anew",
            [](LibraryTracks& t) {
                t.learnContent({{t.at(1).id, QStringLiteral("h7")}});
            },
            0},
        {"changes made together",
            [&](LibraryTracks& t) {
                t.together([&] {
                    t.editAt(0, renamed);
                    t.removeWithID(t.at(1).id);
                    t.append(song(QStringLiteral("Neu")));
                });
            },
            1},
        {"edits together, texts anew",
            [&](LibraryTracks& t) {
                t.together(
                    [&] {
                        t.editAt(0, renamed);
                        t.editAt(3, renamed);
                    },
                    LibraryTracks::SearchTexts::aheadOnWorker);
            },
            1},
        {"nothing together", [](LibraryTracks& t) { t.together([] {}); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int told = 0;
        LibraryTracks* reader = nullptr;
        // The callback reaches the object through `reader`, which is set just after construction,
        // because the lambda is built before `tracks` exists.
        LibraryTracks tracks([&] {
            ++told;
            expectInStep(*reader);
        });
        reader = &tracks;
        (void)tracks.replace(TrackList(songs(4)), LibraryTracks::SearchTexts::atFirstSearch);
        // Builds the content index and, through a lookup of an unknown id, the position index,
        // then waits for pool work to finish.
        tracks.prepareContentIndex();
        (void)tracks.positionOf(QUuid::createUuid());
        waitForWorkPool();
        expectInStep(tracks);
        // Drops the callback from the setup replace, so only the case's own change is counted.
        told = 0;

        c.change(tracks);
        EXPECT_EQ(told, c.told);
        expectInStep(tracks);
    }
}

} // namespace
