/*
 * Checks that UnavailableMusicService refuses everything: authorization stays restricted, and each
 * catalog, library and player request fails with UnavailableMusicService::unavailableText().
 * Answers come only once the virtual clock runs its pending work, never inside the call that
 * asked. The fixture shares one clock, the service built on it and a context object. An answer
 * whose context is destroyed before the clock runs is dropped.
 */
#include "platform/musicservice/UnavailableMusicService.h"

#include "support/VirtualClock.h"

#include <gtest/gtest.h>
#include <memory>

namespace velvora {
namespace {

class UnavailableMusicServiceTest : public ::testing::Test {
protected:
    test::VirtualClock clock;
    // Members are built in declaration order, so the clock exists before the service that is
    // handed it.
    UnavailableMusicService service{clock};
    QObject context;
};

TEST_F(UnavailableMusicServiceTest, AccessStaysRestricted)
{
    EXPECT_EQ(service.authorizationStatus(), MusicAuthorizationStatus::restricted);
    std::optional<MusicAuthorizationStatus> answer;
    service.requestAuthorization(&context, [&](MusicAuthorizationStatus s) { answer = s; });
    EXPECT_FALSE(answer) << "answered inside the call";
    clock.runPending();
    EXPECT_EQ(answer, MusicAuthorizationStatus::restricted);
}

TEST_F(UnavailableMusicServiceTest, EveryRequestFailsLaterWithTheSameText)
{
    std::vector<QString> errors;
    auto record = [&](const auto& result) {
        // A failed ASSERT here leaves only this lambda, so nothing is recorded for that result,
        // and the size check further down catches it.
        ASSERT_FALSE(result.ok());
        errors.push_back(result.error().localizedDescription);
    };
    service.searchCatalogSongs("Tango", 25, &context, record);
    service.catalogSong("1", &context, record);
    service.librarySong("1", &context, record);
    service.librarySongs(std::nullopt, &context, record);
    service.libraryPlaylists(&context, record);
    service.playlistTracks(MusicPlaylist{"p", "P"}, &context, record);
    auto recordDone = [&](std::optional<MusicError> error) {
        ASSERT_TRUE(error);
        errors.push_back(error->localizedDescription);
    };
    service.player().play(&context, recordDone);
    service.player().insertAtTail(MusicSong{}, &context, recordDone);
    service.player().skipToNext(&context, recordDone);
    EXPECT_TRUE(errors.empty()) << "answered inside the call";

    clock.runPending();
    // 9 is the six service requests plus the three player calls.
    ASSERT_EQ(errors.size(), 9u);
    for (const QString& text : errors)
        EXPECT_EQ(text, UnavailableMusicService::unavailableText());
    // The failed player calls leave no current entry behind, and playback stays stopped.
    EXPECT_FALSE(service.player().currentEntry());
    EXPECT_EQ(service.player().playbackStatus(), MusicPlayer::PlaybackStatus::stopped);
}

TEST_F(UnavailableMusicServiceTest, AnswerForAContextThatIsGoneIsDropped)
{
    int answers = 0;
    {
        QObject shortLived;
        // Both answers are queued while shortLived lives, and it is gone before the clock delivers
        // them.
        service.librarySongs(std::nullopt, &shortLived, [&](const auto&) { ++answers; });
        service.artworkLoader().load(
            MusicArtwork{"x"}, 32, &shortLived, [&](QByteArray) { ++answers; });
    }
    clock.runPending();
    EXPECT_EQ(answers, 0);
}

} // namespace
} // namespace velvora
