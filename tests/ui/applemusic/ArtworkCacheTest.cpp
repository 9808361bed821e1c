/*
 * Tests the cover-art cache and the list views that paint through it. `HeldArtworkLoader` records
 * every request and leaves it open until the test answers it; `settleArtwork` then lets the cache
 * take in the answers. Request counts show three things: one load is made per key and pixel size,
 * an empty answer is remembered, and the queue panel and the song row delegate ask only for rows
 * that are actually painted. Pixel colours read from grabbed images check the rounded-corner cut
 * and the placeholder.
 */
#include "AppleMusicViewFixture.h"
#include "ui/applemusic/AppleQueuePanel.h"
#include "ui/applemusic/SongListModel.h"
#include "ui/applemusic/SongRowDelegate.h"
#include "ui/applemusic/UpcomingEntriesModel.h"

#include <QListView>
#include <QScrollBar>

using namespace velvora;
using namespace velvora::test;

namespace {

class ArtworkCacheTest : public AppleMusicFixture<ClockOnly> {
protected:
    // `loader` must stay declared before `cache`, because members are built in declaration order
    // and `cache` is built from a reference to `loader`.
    HeldArtworkLoader loader;
    ArtworkCache cache{loader};

    // A queue of `count` songs, each with a cover of its own, the first one current.
    void queueOf(int count)
    {
        std::vector<MusicSong> songs;
        songs.push_back(song(QStringLiteral("now"), QStringLiteral("Now")));
        for (int i = 0; i < count; ++i)
            songs.push_back(song(QStringLiteral("s%1").arg(i), QStringLiteral("Song %1").arg(i),
                MusicArtwork{QStringLiteral("cover%1").arg(i)}));
        player.setQueue(songs);
    }

    static std::set<QString> keysOf(const HeldArtworkLoader& loader)
    {
        std::set<QString> keys;
        for (const auto& request : loader.requests)
            keys.insert(request.key);
        return keys;
    }
};

TEST_F(ArtworkCacheTest, OneLoadPerKeyAndSizeAndAnEmptyAnswerIsRemembered)
{
    const MusicArtwork red{QStringLiteral("red")};
    const MusicArtwork none{QStringLiteral("none")};
    // The three rounds make nine lookups but only three requests. "red" at 32 and at 64 pixels are
    // separate loads, and repeats while a load is pending ask nothing new.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cache.lookup(red, 32, 6).state, ArtworkCache::State::loading);
        EXPECT_EQ(cache.lookup(red, 64, 12).state, ArtworkCache::State::loading);
        EXPECT_EQ(cache.lookup(none, 32, 6).state, ArtworkCache::State::loading);
    }
    ASSERT_EQ(loader.requests.size(), 3u);
    EXPECT_EQ(loader.requests[0].pixelSize, 32);
    EXPECT_EQ(loader.requests[1].pixelSize, 64);

    loader.requests[0].done(HeldArtworkLoader::png(Qt::red, 32));
    loader.requests[1].done(HeldArtworkLoader::png(Qt::red, 64));
    // "none" gets an empty byte array. Its later lookups report `State::none` and do not ask
    // again.
    loader.requests[2].done(QByteArray());
    // Clearing the callbacks means that later lookups can only be served from what the cache
    // already stored.
    for (auto& request : loader.requests)
        request.done = nullptr;
    settleArtwork(cache);

    const ArtworkCache::Lookup small = cache.lookup(red, 32, 6);
    ASSERT_EQ(small.state, ArtworkCache::State::picture);
    EXPECT_EQ(small.picture.size(), QSize(32, 32));
    EXPECT_EQ(small.picture.pixelColor(16, 16), QColor(Qt::red));
    EXPECT_EQ(small.picture.pixelColor(0, 0).alpha(), 0); // the rounded corner is cut
    EXPECT_EQ(cache.lookup(red, 64, 12).picture.size(), QSize(64, 64));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(cache.lookup(none, 32, 6).state, ArtworkCache::State::none);
    EXPECT_EQ(loader.requests.size(), 3u);
}

TEST_F(ArtworkCacheTest, OnlyPaintedRowsAskAndRepaintsAskNoMore)
{
    queueOf(200);
    AppleQueuePanel& panel
        = show(std::make_unique<AppleQueuePanel>(controller(), &cache), {300, 400});
    QListView* list = panel.list();
    ASSERT_EQ(panel.model()->rowCount(), 200);

    int visible = 0;
    // A row counts as visible when its rect meets the viewport; the bool adds 0 or 1 per row.
    for (int row = 0; row < 200; ++row)
        visible += list->visualRect(panel.model()->index(row)).intersects(list->viewport()->rect());
    // The bounds make sure that a 300×400 panel shows only part of the 200 rows, so any request
    // for an unseen row would show up in the count.
    ASSERT_GT(visible, 3);
    ASSERT_LT(visible, 20);
    EXPECT_EQ(loader.requests.size(), std::size_t(visible));

    // Repainting rows that are still loading does not ask again.
    for (int i = 0; i < 3; ++i) {
        list->viewport()->repaint();
        settle();
    }
    EXPECT_EQ(loader.requests.size(), std::size_t(visible));

    loader.answerAll(Qt::red);
    settleArtwork(cache);
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    settle();
    const std::size_t afterScroll = loader.requests.size();
    // Scrolling to the end paints new rows, which ask for their covers. The upper bound of two
    // screenfuls plus two allows for rows cut off at both edges.
    EXPECT_GT(afterScroll, std::size_t(visible));
    EXPECT_LT(afterScroll, std::size_t(2 * visible + 2));
    EXPECT_EQ(keysOf(loader).size(), afterScroll);

    list->verticalScrollBar()->setValue(0);
    settle();
    // Back at the top, the answered covers come from the cache, so the count does not change.
    EXPECT_EQ(loader.requests.size(), afterScroll);
}

TEST_F(ArtworkCacheTest, ASongWithoutArtworkShowsThePlaceholderAndAsksNothing)
{
    SongListModel model;
    model.setSongs({song(QStringLiteral("1"), QStringLiteral("Bare")),
        song(QStringLiteral("2"), QStringLiteral("Covered"), MusicArtwork{QStringLiteral("c")})});
    auto owned = std::make_unique<QListView>();
    QListView& list = *owned;
    list.setModel(&model);
    list.setItemDelegate(new SongRowDelegate(&cache, &list));
    list.setFrameShape(QFrame::NoFrame);
    show(std::move(owned), {500, 200});
    // Only the covered song ("c") asks; the bare song asks nothing.
    ASSERT_EQ(loader.requests.size(), 1u);
    loader.answerAll(Qt::red);
    settleArtwork(cache);
    list.viewport()->repaint();

    const QImage shot = list.viewport()->grab().toImage();
    const QColor background = shot.pixelColor(2, 2);
    const auto thumb = [&](int row) {
        // This is the expected 44×44 thumbnail: 8 px in from the cell's left edge and centred
        // vertically. For example, a cell 60 px high puts it (60 − 44) / 2 = 8 px below the cell's
        // top.
        const QRect cell = list.visualRect(model.index(row));
        return QRect(cell.left() + 8, cell.top() + (cell.height() - 44) / 2, 44, 44);
    };
    // The placeholder: a soft fill inside the rounded square, the corner left out, no red.
    const QRect bare = thumb(0);
    // The top-left pixel matches the background because the rounded corner is cut away. Three
    // pixels in at mid-height, the placeholder fill differs from both the background and red.
    EXPECT_EQ(shot.pixelColor(bare.topLeft()), background);
    EXPECT_NE(shot.pixelColor(bare.left() + 3, bare.center().y()), background);
    EXPECT_NE(shot.pixelColor(bare.left() + 3, bare.center().y()), QColor(Qt::red));
    // The picture once its cover arrived.
    const QRect covered = thumb(1);
    EXPECT_EQ(shot.pixelColor(covered.center()), QColor(Qt::red));
    EXPECT_EQ(shot.pixelColor(covered.topLeft()), background);
    EXPECT_EQ(loader.requests.size(), 1u);
}

} // namespace
