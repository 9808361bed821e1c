#include "platform/audio/DecodeCache.h"

#include "platform/audio/AudioDecoder.h"
#include "platform/audio/DecodePool.h"
#include "support/AudioFixtures.h"

#include <QDataStream>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <gtest/gtest.h>
#include <limits>
#include <thread>

using namespace velvora;

namespace {

constexpr int kRate = 48000;
constexpr int64_t kSecond = kRate;

class DecodeCacheTest : public testing::Test {
protected:
    DecodeCacheTest()
    {
        const QString path = dir_.filePath("long.wav");
        EXPECT_TRUE(test::writeWav(path, test::sineStereo(440, 30.0, kRate), kRate));
        // 16 chunks: under three seconds of a thirty-second file.
        cache_ = std::make_unique<DecodeCache>(
            std::make_unique<AudioDecoder>(path.toStdString(), kRate), &pool_, 16);
    }

    // Frames of [frame, frame + frames) that are not decoded yet.
    int64_t missing(int64_t frame, int64_t frames)
    {
        std::vector<float> left(static_cast<std::size_t>(frames)),
            right(static_cast<std::size_t>(frames));
        return cache_->read(frame, frames, left.data(), right.data());
    }

    // The pool works in the background; give it time without making the test depend on speed.
    bool eventuallyResident(int64_t frame, int64_t frames)
    {
        for (int i = 0; i < 1000; ++i) {
            if (missing(frame, frames) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    QTemporaryDir dir_;
    DecodePool pool_{2};
    std::unique_ptr<DecodeCache> cache_;
};

} // namespace

TEST(DecodeCacheClaims, ALengthClaimedBeyondReasonStillDecodesWhatIsThere)
{
    const struct {
        std::uint64_t claimed;
        int rate;
    } cases[] = {
        {std::numeric_limits<std::int64_t>::max(), kRate}, // the end of the frame numbers
        {std::uint64_t{1} << 62, 8000}, // more engine frames than there are numbers
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        QTemporaryDir dir;
        const QString path = dir.filePath("claims.wav");
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(test::rf64Claiming(
                c.claimed, 4800, c.rate, [](int) { return std::int16_t{8000}; }));
        }
        auto decoder = std::make_unique<AudioDecoder>(path.toStdString(), kRate);
        EXPECT_GE(decoder->lengthFrames(), 0);
        DecodeCache cache(std::move(decoder), nullptr, 16);
        while (cache.fillNext()) { }
        const int64_t frames = 4800 * kRate / c.rate;
        EXPECT_EQ(cache.knownEnd(), frames);
        std::vector<float> left(static_cast<std::size_t>(frames)), right(left.size());
        EXPECT_EQ(cache.read(0, frames, left.data(), right.data()), 0);
        EXPECT_FLOAT_EQ(left[static_cast<std::size_t>(frames) / 2], 8000.0f / 32768.0f);
    }
}

TEST_F(DecodeCacheTest, KeepsABoundedWindowAheadOfTheReader)
{
    cache_->setReadHint(20 * kSecond);
    ASSERT_TRUE(eventuallyResident(20 * kSecond, 2 * kSecond));
    EXPECT_EQ(missing(2 * kSecond, kSecond), kSecond)
        << "the window does not reach back to the start";
    EXPECT_GT(missing(26 * kSecond, kSecond), 0) << "nor far ahead";
}

TEST_F(DecodeCacheTest, LoopRegionThatFitsStaysResident)
{
    cache_->setLoopHint(10 * kSecond, kSecond);
    cache_->setReadHint(10 * kSecond + kSecond / 2);
    ASSERT_TRUE(eventuallyResident(10 * kSecond, kSecond));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the pool may go on working
    EXPECT_EQ(missing(10 * kSecond, kSecond), 0);
}

TEST(DecodeCacheBehind, WhatALongQueueRendersAgainStaysBehindTheReader)
{
    // An output that keeps a second queued writes that second anew at a change, and the voice
    // reads again from where it was heard, a second (at up to 1.5 times the speed) behind where
    // it reads now. A short queue needs a few tenths of that, and leaves the ring to what is ahead.
    QTemporaryDir dir;
    const QString path = dir.filePath("long.wav");
    ASSERT_TRUE(test::writeWav(path, test::sineStereo(440, 30.0, kRate), kRate));
    for (const double queued : {0.0, 1.0}) {
        SCOPED_TRACE(queued);
        DecodePool pool(0, 0, {});
        pool.setRenderedAhead(queued);
        DecodeCache cache(std::make_unique<AudioDecoder>(path.toStdString(), kRate), &pool, 16);
        const auto fill = [&cache] {
            for (int i = 0; i < 100 && cache.fillNext(); ++i) { }
        };
        cache.setReadHint(2 * kSecond);
        fill();
        const int64_t reading = 4 * kSecond;
        cache.setReadHint(reading);
        fill();
        const int64_t heard = reading - 3 * kSecond / 2;
        EXPECT_EQ(cache.isResident(heard, reading - heard), queued > 0);
        EXPECT_TRUE(cache.isResident(reading, DecodeCache::kChunkFrames));
    }
}

TEST(DecodeCacheJump, TheChunksTheReaderReadsStayWhileItsJumpIsOnItsWay)
{
    // The voice a seek replaces fades out from where it reads, until the render thread takes the
    // seek; the decoding that turns to the seek at once must not take those chunks away.
    QTemporaryDir dir;
    const QString path = dir.filePath("long.wav");
    ASSERT_TRUE(test::writeWav(path, test::sineStereo(440, 30.0, kRate), kRate));
    DecodeCache cache(std::make_unique<AudioDecoder>(path.toStdString(), kRate), nullptr, 16);
    const auto fill = [&cache] {
        for (int i = 0; i < 100 && cache.fillNext(); ++i) { }
    };
    const int64_t reading = 2 * kSecond;
    for (const int64_t jump : {reading + 3 * kSecond / 2, reading - 3 * kSecond / 2}) {
        SCOPED_TRACE(jump);
        cache.setReadHint(reading);
        fill();
        ASSERT_TRUE(cache.isResident(reading, 2 * DecodeCache::kChunkFrames));
        cache.expectJump(jump);
        fill();
        EXPECT_TRUE(cache.isResident(reading, 2 * DecodeCache::kChunkFrames));
        EXPECT_TRUE(cache.isResident(jump, DecodeCache::kChunkFrames));
    }
}

TEST(DecodeCacheJump, AReaderInALoopKeepsWhereItWrapsToWhileItsJumpIsOnItsWay)
{
    // A voice that plays a loop and seeks out of it plays the loop on until the render thread
    // takes the seek: near the loop's end it wraps to the loop's start, whose chunk must stay,
    // wherever the jump's own chunks fall in the ring.
    QTemporaryDir dir;
    const QString path = dir.filePath("long.wav");
    ASSERT_TRUE(test::writeWav(path, test::sineStereo(440, 30.0, kRate), kRate));
    constexpr int kSlots = 16;
    DecodeCache cache(std::make_unique<AudioDecoder>(path.toStdString(), kRate), nullptr, kSlots);
    constexpr int64_t kChunk = DecodeCache::kChunkFrames;
    const int64_t loopStart = 10 * kSecond;
    const int64_t loopFirst = loopStart / kChunk;
    cache.setLoopHint(loopStart, kSecond);
    cache.setReadHint(loopStart + kSecond - 1000);
    for (int i = 0; i < 100 && cache.fillNext(); ++i) { }
    ASSERT_TRUE(cache.isResident(loopStart, kSecond));
    // The jump's first chunks fall on the ring slots of the loop's first two.
    for (const int64_t jumpChunk : {loopFirst - 1 + 4 * kSlots, loopFirst + 4 * kSlots}) {
        SCOPED_TRACE(jumpChunk);
        cache.expectJump(jumpChunk * kChunk);
        for (int i = 0; i < 100 && cache.fillNext(); ++i) { }
        EXPECT_TRUE(cache.isResident(jumpChunk * kChunk, 3 * kChunk));
        EXPECT_TRUE(cache.isResident(loopStart, kChunk));
        EXPECT_TRUE(cache.isResident(loopStart + kSecond - 1000, 1000));
    }
}
