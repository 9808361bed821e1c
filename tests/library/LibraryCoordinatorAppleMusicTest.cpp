/*
 * Checks LibraryCoordinator's handling of Apple Music entries that have local counterparts.
 * findAppleMusicDuplicates pairs each Apple Music entry with a local track whose folded title and
 * artist match and leaves the pairs in pendingCleanup. applyAppleMusicCleanup then hands each
 * ticked pair's playlist places to the local track and deletes the Apple Music entry, storing the
 * local track first. proposeLocalReplacements and applyLocalReplacements make the same swap but
 * only inside one named playlist. Apple Music entries are saved through the fixture's repository,
 * while local files live only in memory until merged or stored.
 */
#include "library/LibraryCoordinatorFixture.h"

using namespace velvora;
using namespace velvora::test;
using LocalMatch = LibraryCoordinator::LocalMatch;

namespace {

class LibraryCoordinatorAppleMusicTest : public LibraryCoordinatorFixture {
protected:
    // Saved with an "am:" file hash; the returned track is the repository's copy.
    Track storedApple(const QString& title, const std::optional<QString>& artist, const QString& id)
    {
        Track track = appleTrack(title, artist, id);
        track.fileHash = QStringLiteral("am:") + id;
        return repository->save(track);
    }

    // Built in memory only and never saved here; callers merge it into the coordinator.
    Track localFile(const QString& title, const std::optional<QString>& artist, const QString& path)
    {
        Track track = memoryTrack(title, artist);
        track.sourcePath = Location::fromLocalFile(path);
        return track;
    }

    // Returns an empty list when nothing is pending, so callers fail on a size check instead of
    // dereferencing an empty optional.
    QList<LocalMatch> cleanupItems()
    {
        model().findAppleMusicDuplicates();
        EXPECT_TRUE(model().pendingCleanup());
        return model().pendingCleanup() ? model().pendingCleanup()->items : QList<LocalMatch>{};
    }
};

// Case, accents and blanks fold away, and a missing artist matches an empty one. A DRM local copy
// is never paired, a cloud-only copy is, and a different title is not. Every offered pair starts
// ticked.
TEST_F(LibraryCoordinatorAppleMusicTest, MatchesFoldCaseAccentsAndBlanksButNeverOfferDRM)
{
    const struct {
        QString appleTitle;
        std::optional<QString> appleArtist;
        QString localTitle;
        std::optional<QString> localArtist;
        bool drm;
        bool cloud;
        bool matched;
    } cases[] = {
        {QStringLiteral("Cafe  del MAR"), QStringLiteral("Ana"), QStringLiteral("Café del Mar"),
            QStringLiteral(" ana"), false, false, true},
        {QStringLiteral("Solo"), std::nullopt, QStringLiteral("solo"), QString(), false, false,
            true},
        {QStringLiteral("Locked"), QStringLiteral("X"), QStringLiteral("Locked"),
            QStringLiteral("X"), true, false, false},
        {QStringLiteral("Cloudy"), QStringLiteral("Y"), QStringLiteral("Cloudy"),
            QStringLiteral("Y"), false, true, true},
        {QStringLiteral("Other"), QStringLiteral("Z"), QStringLiteral("Another"),
            QStringLiteral("Z"), false, false, false},
    };
    std::vector<Track> locals;
    // Counts 1 to 5, giving both the Apple Music IDs and the paths /m/1.mp3 to /m/5.mp3.
    int n = 0;
    for (const auto& c : cases) {
        storedApple(c.appleTitle, c.appleArtist, QString::number(++n));
        Track local = localFile(c.localTitle, c.localArtist, QStringLiteral("/m/%1.mp3").arg(n));
        local.drmProtected = c.drm;
        local.isCloud = c.cloud;
        locals.push_back(local);
    }
    // Two local files with the same key: the earlier one is offered.
    locals.push_back(
        localFile(QStringLiteral("Solo"), std::nullopt, QStringLiteral("/m/late.mp3")));
    model().mergeLibraryTracks(locals);

    const QList<LocalMatch> items = cleanupItems();
    for (const auto& c : cases) {
        const auto found = std::find_if(items.cbegin(), items.cend(),
            [&](const LocalMatch& m) { return m.appleTrack.title == c.appleTitle; });
        EXPECT_EQ(found != items.cend(), c.matched) << c.appleTitle.toStdString();
        if (found != items.cend()) {
            EXPECT_EQ(found->localTrack.title, c.localTitle);
            EXPECT_TRUE(found->accepted);
        }
    }
    const auto solo = std::find_if(items.cbegin(), items.cend(),
        [](const LocalMatch& m) { return m.appleTrack.title == QStringLiteral("Solo"); });
    ASSERT_NE(solo, items.cend());
    // Solo is the second case, so its earlier local file is /m/2.mp3, not late.mp3.
    EXPECT_EQ(solo->localTrack.sourcePath.localPath(), QStringLiteral("/m/2.mp3"));
}

TEST_F(LibraryCoordinatorAppleMusicTest, CleanUpGivesTheAppleEntrysPlacesToTheStoredLocalVersion)
{
    const Track apple
        = storedApple(QStringLiteral("Tango"), QStringLiteral("Orq"), QStringLiteral("1"));
    const Track filler = stored(QStringLiteral("Filler"), QStringLiteral("f"));
    // The stored local copy gets artist "l" and is then set to "orq" in the database directly, so
    // that it matches "Tango — Orq" after folding.
    const Track storedLocal = stored(QStringLiteral("tango"), QStringLiteral("l"));
    exec(QStringLiteral("UPDATE tracks SET artist = 'orq' WHERE id = ?"),
        {uuidText(storedLocal.id)});
    const QUuid both
        = storedPlaylist(QStringLiteral("Both"), {storedLocal.id, filler.id, apple.id});
    const QUuid onlyApple = storedPlaylist(QStringLiteral("Apple"), {apple.id, filler.id});
    LibraryCoordinator& m = model();

    QList<LocalMatch> items = cleanupItems();
    ASSERT_EQ(items.size(), 1);
    waitFor(m.applyAppleMusicCleanup(items));

    EXPECT_FALSE(m.pendingCleanup());
    // The local copy already sat in Both, so its old row goes and it takes the Apple Music entry's
    // position, leaving no duplicate.
    EXPECT_EQ(playlistRows(both), (QList<QUuid>{filler.id, storedLocal.id}));
    EXPECT_EQ(playlistRows(onlyApple), (QList<QUuid>{storedLocal.id, filler.id}));
    EXPECT_FALSE(repository->track(apple.id));
    EXPECT_EQ(m.tracks().size(), 2);
    // The coordinator's in-memory playlist matches the stored rows after the swap.
    EXPECT_EQ(m.playlistTrackIDs().value(onlyApple), (QList<QUuid>{storedLocal.id, filler.id}));
}

// An unticked pair clears the proposal without trying to store anything. A cloud-only match is
// attempted once, fails to materialize, and the Apple Music entry, its playlist row and both
// tracks all remain.
TEST_F(LibraryCoordinatorAppleMusicTest, UntickedOrUnstorableMatchesChangeNothing)
{
    const Track apple = storedApple(QStringLiteral("Wolke"), std::nullopt, QStringLiteral("1"));
    const QUuid list = storedPlaylist(QStringLiteral("P"), {apple.id});
    LibraryCoordinator& m = model();
    Track cloudOnly
        = localFile(QStringLiteral("Wolke"), std::nullopt, QStringLiteral("/VelvoraCloud/1"));
    cloudOnly.isCloud = true;
    m.mergeLibraryTracks({cloudOnly});

    QList<LocalMatch> items = cleanupItems();
    ASSERT_EQ(items.size(), 1);
    items.first().accepted = false;
    waitFor(m.applyAppleMusicCleanup(items));
    EXPECT_FALSE(m.pendingCleanup());
    EXPECT_EQ(service.materializeCalls, 0);

    // The iCloud-only version cannot be stored: the Apple Music entry keeps its places.
    items = cleanupItems();
    waitFor(m.applyAppleMusicCleanup(items));
    EXPECT_EQ(service.materializeCalls, 1);
    EXPECT_TRUE(repository->track(apple.id));
    EXPECT_EQ(playlistRows(list), QList<QUuid>{apple.id});
    EXPECT_EQ(m.tracks().size(), 2);
}

// With false, a playlist with no local match yields no proposal; with true, it yields one with no
// matches. Applying the one Rumba match swaps it only in Import: Other keeps the Apple Music
// entry, which is not deleted, and the local track is stored.
TEST_F(LibraryCoordinatorAppleMusicTest, LocalReplacementsSwapOnlyInTheirPlaylist)
{
    const Track apple
        = storedApple(QStringLiteral("Rumba"), QStringLiteral("B"), QStringLiteral("1"));
    const Track lonely
        = storedApple(QStringLiteral("Lonely"), QStringLiteral("B"), QStringLiteral("2"));
    const QUuid target = storedPlaylist(QStringLiteral("Import"), {lonely.id, apple.id});
    const QUuid other = storedPlaylist(QStringLiteral("Other"), {apple.id});
    LibraryCoordinator& m = model();
    const Track local
        = localFile(QStringLiteral("Rumba"), QStringLiteral("B"), QStringLiteral("/m/r.mp3"));
    m.mergeLibraryTracks({local});

    m.proposeLocalReplacements(other, QStringLiteral("Other"), false);
    ASSERT_TRUE(m.pendingReplacement());
    // Clears the proposal from the Other playlist so the next checks start with nothing pending.
    m.setPendingReplacement(std::nullopt);
    const QUuid empty = storedPlaylist(QStringLiteral("Empty"), {lonely.id});
    // Empty was written straight to the repository, so the coordinator reloads its playlists
    // before proposing for it.
    m.reloadPlaylists();
    m.proposeLocalReplacements(empty, QStringLiteral("Empty"), false);
    EXPECT_FALSE(m.pendingReplacement());
    m.proposeLocalReplacements(empty, QStringLiteral("Empty"), true);
    ASSERT_TRUE(m.pendingReplacement());
    EXPECT_TRUE(m.pendingReplacement()->matches.isEmpty());

    m.proposeLocalReplacements(target, QStringLiteral("Import"), false);
    const LibraryCoordinator::PendingReplacement proposal = *m.pendingReplacement();
    ASSERT_EQ(proposal.matches.size(), 1);
    waitFor(m.applyLocalReplacements(target, proposal.matches));

    EXPECT_FALSE(m.pendingReplacement());
    EXPECT_EQ(playlistRows(target), (QList<QUuid>{lonely.id, local.id}));
    EXPECT_EQ(playlistRows(other), QList<QUuid>{apple.id});
    EXPECT_TRUE(repository->track(apple.id));
    EXPECT_TRUE(repository->track(local.id)); // stored on the way
    EXPECT_EQ(m.tracks().size(), 3);
}

} // namespace
