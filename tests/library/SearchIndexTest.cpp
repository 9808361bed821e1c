#include "library/SearchIndex.h"

#include "platform/sched/WorkPool.h"
#include "support/HeldPool.h"

#include <QThreadPool>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace velvora;

namespace {

TrackList library(int count)
{
    TrackList tracks;
    for (int i = 0; i < count; ++i) {
        Track t;
        t.id = QUuid::createUuid();
        t.title = QStringLiteral("Lied %1").arg(i);
        t.artist = i % 2 ? QStringLiteral("Ärzte") : QStringLiteral("ZEBRA");
        t.tags = {QStringLiteral("Tag %1").arg(i % 7)};
        tracks.append(t);
    }
    return tracks;
}

// Compares every entry with what the track's own texts give.
void expectEntriesOf(const SearchIndex& index, const TrackList& tracks)
{
    for (qsizetype i = 0; i < tracks.size(); ++i) {
        ASSERT_EQ(index.at(i).searchText, SearchIndex::searchText(tracks.at(i))) << "track " << i;
        ASSERT_EQ(index.at(i).mergeKey, SearchIndex::mergeKey(tracks.at(i))) << "track " << i;
    }
}

// Small lists are made where they are read, large ones on several threads at once; either way
// the entries are those of the list as it is at the read, also after a change that came while
// entries made ahead were on their way.
TEST(SearchIndexTest, TheEntriesAreThoseOfTheListAsItIsWhenRead)
{
    for (const int count : {10, 3000}) {
        SCOPED_TRACE(count);
        TrackList tracks = library(count);
        SearchIndex index;
        index.ensure(tracks);
        expectEntriesOf(index, tracks);

        index.prepare(tracks);
        waitForWorkPool();
        expectEntriesOf(index, tracks);

        index.invalidate();
        index.prepare(tracks);
        tracks.edit(count - 1).title = QStringLiteral("Neuer Titel");
        index.update(count - 1, tracks.at(count - 1));
        waitForWorkPool();
        expectEntriesOf(index, tracks);
    }
}

// The entries made ahead wait in a busy machine's pool: the first read makes them itself, and
// what the worker makes when it runs at last is not taken. Should the read wait for the worker,
// a watchdog lets the pool go after a while, and the test fails instead of hanging.
TEST(SearchIndexTest, AReadDoesNotWaitForEntriesMadeAheadOnAWorker)
{
    const TrackList tracks = library(3000);
    SearchIndex index;
    test::HeldPool held;
    index.prepare(tracks);
    std::atomic<bool> read{false};
    std::atomic<bool> watchdogReleased{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 200 && !read; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!read) {
            watchdogReleased = true;
            held.release();
        }
    });
    const QString first = index.at(0).searchText;
    read = true;
    watchdog.join();
    EXPECT_FALSE(watchdogReleased) << "the read waited for the worker";
    EXPECT_EQ(first, SearchIndex::searchText(tracks.first()));
    expectEntriesOf(index, tracks);

    // The worker runs late; what it made is not taken.
    held.release();
    waitForWorkPool();
    expectEntriesOf(index, tracks);
}

} // namespace
