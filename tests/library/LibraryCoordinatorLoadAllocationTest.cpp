#include "library/LibraryCoordinatorFixture.h"
#include "support/AllocationCounter.h"

using namespace velvora;
using namespace velvora::test;

namespace {

using LibraryCoordinatorLoadAllocationTest = LibraryCoordinatorFixture;

// A read of a large system library reaches the model without the main thread making room for
// its songs: they are merged on a worker and handed over, never copied. The main thread may
// allocate a little for the hand-over, far less than one copy of the list would take.
TEST_F(LibraryCoordinatorLoadAllocationTest, TheMainThreadTakesTheReadSongsWithoutCopyingThem)
{
    if (!allocationCountingAvailable())
        GTEST_SKIP() << "the sanitizer owns malloc";
    constexpr int songs = 20'000;
    const Track played = stored(QStringLiteral("Gespielt"), QStringLiteral("h1"));
    std::vector<Track> read;
    read.reserve(songs);
    for (int i = 0; i < songs; ++i) {
        Track song = memoryTrack(QStringLiteral("Song %1").arg(i));
        song.sourcePath = Location::fromLocalFile(QStringLiteral("/m/%1.mp3").arg(i));
        read.push_back(std::move(song));
    }
    // The stored track's file is listed too: merged, not added.
    read[songs / 2].sourcePath = played.sourcePath;
    read[songs / 2].comment = QStringLiteral("Rumba");
    service.reader = [read] { return read; };
    LibraryCoordinator& m = model();

    startCountingAllocations();
    const QFuture<void> loaded = m.load();
    const bool finished = runUntil([&] { return loaded.isFinished(); });
    (void)stopCountingAllocations();
    const std::size_t bytes = countedAllocationBytes();

    ASSERT_TRUE(finished);
    ASSERT_EQ(m.tracks().size(), songs);
    EXPECT_EQ(m.tracks().first().comment, QStringLiteral("Rumba"));
    EXPECT_LT(bytes, songs * sizeof(Track) / 4);
}

} // namespace
