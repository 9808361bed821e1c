// Which audio a cache decodes first, and what it tells the decoding threads about its need.
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/DecodeCache.h"
#include "support/AudioFixtures.h"
#include "support/EventLoop.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velvora;

namespace {

constexpr int kRate = 48000;
constexpr int64_t kChunk = DecodeCache::kChunkFrames;

class DecodePriorityTest : public testing::Test {
protected:
    DecodePriorityTest()
    {
        const QString path = dir_.filePath("long.wav");
        EXPECT_TRUE(test::writeWav(path, test::sineStereo(440, 10.0, kRate), kRate));
        // No pool: the test decodes chunk by chunk itself.
        cache_ = std::make_unique<DecodeCache>(
            std::make_unique<AudioDecoder>(path.toStdString(), kRate), nullptr, 16);
    }

    QTemporaryDir dir_;
    std::unique_ptr<DecodeCache> cache_;
};

} // namespace

TEST_F(DecodePriorityTest, AfterAJumpTheChunkAtTheReadPositionComesFirst)
{
    const int64_t target = 40 * kChunk + 100; // just inside a chunk
    cache_->setReadHint(target);
    ASSERT_TRUE(cache_->fillNext());
    EXPECT_TRUE(cache_->isResident(target, kChunk - 100)) << "the target's chunk first";
    EXPECT_FALSE(cache_->isResident(target - 200, 1));
    ASSERT_TRUE(cache_->fillNext());
    EXPECT_TRUE(cache_->isResident(target, 2 * kChunk - 100)) << "then the next one";
    EXPECT_FALSE(cache_->isResident(target - 200, 1));
    ASSERT_TRUE(cache_->fillNext());
    EXPECT_TRUE(cache_->isResident(target, 3 * kChunk - 100)) << "and the one after it";
    EXPECT_FALSE(cache_->isResident(target - 200, 1));
    EXPECT_FALSE(cache_->endKnown());
    ASSERT_TRUE(cache_->fillNext());
    EXPECT_TRUE(cache_->endKnown()) << "then whether the header's length holds";
    EXPECT_FALSE(cache_->isResident(target - 200, 1));
    ASSERT_TRUE(cache_->fillNext());
    EXPECT_TRUE(cache_->isResident(target - 200, 1)) << "then the audio just behind";
}

TEST_F(DecodePriorityTest, TellsHowMuchIsDecodedAheadAndWhenNothingIsDue)
{
    const int64_t target = 10 * kChunk + 1000;
    cache_->setReadHint(target);
    DecodeCache::Need need = cache_->need();
    EXPECT_TRUE(need.due);
    EXPECT_EQ(need.framesAhead, 0);
    ASSERT_TRUE(cache_->fillNext());
    ASSERT_TRUE(cache_->fillNext());
    need = cache_->need();
    EXPECT_TRUE(need.due);
    EXPECT_EQ(need.framesAhead, 2 * kChunk - 1000);
    ASSERT_TRUE(cache_->fillNext());

    while (cache_->fillNext()) { }
    need = cache_->need();
    EXPECT_FALSE(need.due) << "the window is full";
    // Sixteen slots: two behind the reader (a queue written anew renders again from there), the
    // reader's own and eleven after it.
    EXPECT_GE(need.framesAhead, 11 * kChunk);
    EXPECT_LT(need.framesAhead, DecodeCache::kAllAhead);

    // Near the end everything that is left is there.
    cache_->setReadHint(cache_->lengthFrames() - kChunk);
    while (cache_->fillNext()) { }
    need = cache_->need();
    EXPECT_FALSE(need.due);
    EXPECT_EQ(need.framesAhead, DecodeCache::kAllAhead);
}

// A seek lands while the render thread is inside a block: that block still plays the old place and
// says so after the seek has announced its target. The decoding goes to the target all the same,
// and the old place keeps what the reader reads there until the reader comes.
TEST_F(DecodePriorityTest, AnExpectedJumpIsDecodedBeforeTheReaderGetsThere)
{
    const int64_t old = 2 * kChunk + 100;
    cache_->setReadHint(old);
    while (cache_->fillNext()) { }
    // Sixteen slots: the window from the target would reach round to the old place's.
    const int64_t target = 40 * kChunk + 3000;
    cache_->expectJump(target);
    cache_->setReadHint(old + 512);

    ASSERT_TRUE(cache_->fillNext());
    ASSERT_TRUE(cache_->fillNext());
    EXPECT_TRUE(cache_->isResident(target, 2 * kChunk - 3000)) << "the jump's first two chunks";
    while (cache_->fillNext()) { }
    EXPECT_TRUE(cache_->isResident(target, 9 * kChunk)) << "the window from the jump on";
    EXPECT_TRUE(cache_->isResident(old, 2 * kChunk - 100)) << "the reader's own chunks stay";

    // The render thread takes the schedule: the window goes on from there, and follows the reader
    // wherever it goes next.
    cache_->setReadHint(target);
    while (cache_->fillNext()) { }
    EXPECT_TRUE(cache_->isResident(target, 11 * kChunk));
    cache_->setReadHint(old);
    EXPECT_TRUE(cache_->need().due);
}

// A seek by a multiple of the slots' span, give or take a chunk or two, puts the jump's first
// chunks on the slots of the reader's, which the old sound still plays from until the render
// thread takes the seek; and the seek waits for its first chunks. Both are decoded at once, or the
// seek would wait until the old sound had moved on (a third of a second) and start with a hole.
TEST_F(DecodePriorityTest, AJumpOntoTheReadersSlotsIsDecodedAtOnce)
{
    const int64_t reader = 20 * kChunk + 100;
    constexpr int64_t kSlots = 16;
    for (const int64_t apart : {kSlots - 3, kSlots - 2, kSlots - 1, kSlots, kSlots + 1, -kSlots}) {
        SCOPED_TRACE(testing::Message() << "a jump " << apart << " chunks away");
        DecodeCache cache(
            std::make_unique<AudioDecoder>(dir_.filePath("long.wav").toStdString(), kRate), nullptr,
            kSlots);
        cache.ensureResident(reader, 2 * kChunk);
        cache.setReadHint(reader);
        const int64_t target = reader + apart * kChunk + 2900;
        cache.expectJump(target);
        cache.setReadHint(reader + 512); // the old sound's next block
        for (int chunk = 0; chunk < 4; ++chunk)
            ASSERT_TRUE(cache.fillNext()) << "chunk " << chunk << " of the jump";
        EXPECT_TRUE(cache.isResident(target, 3 * kChunk + 1)) << "the jump's first chunks";
        EXPECT_TRUE(cache.isResident(reader, 2 * kChunk - 100)) << "the reader's chunks stay";
        std::vector<float> left(kChunk), right(kChunk);
        EXPECT_EQ(cache.read(target, kChunk, left.data(), right.data()), 0);
        EXPECT_EQ(cache.read(reader, kChunk, left.data(), right.data()), 0);

        // Once the render thread has taken the seek, the window goes on from there.
        cache.setReadHint(target);
        while (cache.fillNext()) { }
        EXPECT_TRUE(cache.isResident(target, 11 * kChunk));
    }
}

// A jump whose schedule never reaches the reader (a stop took its place) holds the decoding only
// for a while: a reader elsewhere is followed again.
TEST_F(DecodePriorityTest, AJumpThatNeverArrivesIsLetGo)
{
    cache_->expectJump(40 * kChunk);
    cache_->setReadHint(10 * kChunk);
    while (cache_->fillNext()) { }
    EXPECT_FALSE(cache_->isResident(10 * kChunk, 1)) << "the decoding waits for the jump";
    EXPECT_TRUE(test::runUntil(
        [&] { return cache_->need().due; }, DecodeCache::kJumpPatience + std::chrono::seconds(5)));
    while (cache_->fillNext()) { }
    EXPECT_TRUE(cache_->isResident(10 * kChunk, 12 * kChunk));
}
