/*
 * Checks the controller's playback side on a fake player: the position timer feeding the playhead,
 * duration lookups, seek clamping, how a song id is resolved, and how play, stop, enqueue, skip
 * and queue removal reach the player. Controller calls only schedule their work. The answers and
 * the timer ticks come when clock.runPending or clock.advance runs, which is why many tests check
 * the state both before and after the clock moves. The fake player records each command as a
 * string such as "setQueue:2,3" or "play", so tests can compare both which commands were sent and
 * their order.
 */
#include "AppleMusicControllerTestSupport.h"

namespace velvora::test {
namespace {

class AppleMusicPlaybackTest : public AppleMusicControllerFixture { };

// --- Position timer and playhead ---

TEST_F(AppleMusicPlaybackTest, TicksChangeNothingWhileInactive)
{
    // Known values are set before anything plays, so any write by a tick would show.
    controller.playhead().setPosition(7);
    controller.playhead().setDuration(99);
    player.setQueue({fakeSong("1", "Tango")});
    player.setTime(42);
    // A full second of ticks while the controller is inactive must leave the playhead as it was
    // and start no lookup.
    clock.advance(1.0);
    EXPECT_EQ(controller.playhead().position(), 7);
    EXPECT_EQ(controller.playhead().duration(), 99);
    EXPECT_EQ(callsOf(Request::librarySong), 0u);
}

TEST_F(AppleMusicPlaybackTest, DurationFollowsTheCurrentSongAndIsSetOncePerSong)
{
    // The entry knows no duration; the library does.
    service.library = {fakeSong("1", "Tango", 180.0)};
    // playNow makes the controller active. The entry has no duration, so the figure must come from
    // a library lookup.
    controller.playNow(fakeSong("1", "Tango", std::nullopt));
    clock.runPending();
    std::vector<double> durations;
    QObject::connect(&controller.playhead(), &AppleMusicPlayhead::durationChanged,
        [&](double d) { durations.push_back(d); });

    player.setTime(3.5);
    // One tick of 0.2 s reads the player's time into the playhead and notices the new current
    // song.
    clock.advance(0.2);
    EXPECT_EQ(controller.playhead().position(), 3.5);
    ASSERT_EQ(durations.size(), 2) << "0 at once, then the looked-up figure";
    EXPECT_EQ(durations[0], 0.0);
    EXPECT_EQ(durations[1], 180.0);

    clock.advance(2.0); // same song: nothing more
    EXPECT_EQ(durations.size(), 2);
    EXPECT_EQ(callsOf(Request::librarySong), 1u);

    // With no current entry, the duration is 0 and no lookup is made.
    player.setCurrentIndex(std::nullopt); // no current entry: 0 and no lookup
    clock.advance(0.2);
    EXPECT_EQ(controller.playhead().duration(), 0);
    EXPECT_EQ(callsOf(Request::librarySong), 1u);

    player.setCurrentIndex(0); // the song again counts as a change; the cache answers
    clock.advance(0.2);
    EXPECT_EQ(controller.playhead().duration(), 180);
    EXPECT_EQ(callsOf(Request::librarySong), 1u);
}

// Two lookups are held. Song 1's answer is released while song 2 is current, so it must be ignored
// (duration stays 0); song 2's answer then sets 200.
TEST_F(AppleMusicPlaybackTest, DurationLookupOfASongNoLongerCurrentIsDropped)
{
    service.library = {fakeSong("1", "Tango", 180.0), fakeSong("2", "Walzer", 200.0)};
    service.hold(Request::librarySong);
    controller.playNow(fakeSong("1", "Tango", std::nullopt));
    clock.runPending();
    // The queue's entries carry no duration, so each tick must look it up.
    player.setQueue({fakeSong("1", "Tango", std::nullopt), fakeSong("2", "Walzer", 0.0)});
    clock.advance(0.2); // the lookup of song 1 waits
    player.setCurrentIndex(1);
    clock.advance(0.2); // the lookup of song 2 waits too
    ASSERT_EQ(service.heldCount(Request::librarySong), 2u);
    service.release(Request::librarySong);
    clock.runPending();
    EXPECT_EQ(controller.playhead().duration(), 0) << "the answer for song 1 came too late";
    service.release(Request::librarySong);
    clock.runPending();
    EXPECT_EQ(controller.playhead().duration(), 200);
}

TEST_F(AppleMusicPlaybackTest, SeekClampsToTheKnownDuration)
{
    struct Case {
        bool active;
        double duration;
        double fraction;
        std::optional<double> seconds; // none: the player is not moved
    };
    // Traces with a duration of 200: 0.25 gives 50, -0.5 clamps to 0, 1.7 clamps to 200, and NaN
    // becomes 0. A duration of 0, or an inactive controller, sends no seek at all.
    const Case cases[] = {
        {true, 200, 0.25, 50},
        {true, 200, -0.5, 0},
        {true, 200, 1.7, 200},
        {true, 200, std::nan(""), 0},
        {true, 0, 0.5, std::nullopt},
        {false, 200, 0.5, std::nullopt},
    };
    for (const Case& c : cases) {
        VirtualClock caseClock;
        FakeMusicService caseService(caseClock);
        AppleMusicController subject(caseService, caseClock);
        if (c.active)
            subject.playNow(fakeSong("1", "Tango"));
        // The clock runs in every case, so the inactive case starts from the same settled state.
        caseClock.runPending();
        subject.playhead().setDuration(c.duration);
        // Earlier commands such as setQueue and play are cleared, so only the seek is compared.
        caseService.fakePlayer().clearCalls();
        subject.seek(c.fraction);
        const QStringList expected
            = c.seconds ? QStringList{QStringLiteral("seek:%1").arg(*c.seconds)} : QStringList{};
        EXPECT_EQ(caseService.fakePlayer().calls(), expected) << c.fraction;
        if (c.seconds) {
            // After a seek, the playhead shows the new position at once, without waiting for a
            // tick.
            EXPECT_EQ(subject.playhead().position(), *c.seconds);
        }
    }
}

// --- Song resolution ---

TEST_F(AppleMusicPlaybackTest, ResolutionAsksCacheThenLibraryThenCatalogueAndCachesOnlyHits)
{
    service.library = {fakeSong("L", "Im Archiv")};
    service.catalogue = {fakeSong("C", "Im Katalog")};
    // The fixture's controller and its cache carry over from one case to the next;
    // service.clearCalls resets only the request counts.
    struct Case {
        QString id;
        bool found;
        std::size_t libraryCalls, catalogueCalls; // per resolution, first and second
        std::size_t secondLibraryCalls, secondCatalogueCalls;
    };
    // "L" is found in the library and cached, so the second round asks nothing. "C" misses the
    // library, is found in the catalogue and is cached. "X" misses both and is not cached, so the
    // second round asks both again.
    const Case cases[] = {
        {"L", true, 1, 0, 0, 0},
        {"C", true, 1, 1, 0, 0},
        {"X", false, 1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        for (int round = 0; round < 2; ++round) {
            service.clearCalls();
            // The nested optional tells "not yet answered" apart from "answered with no song".
            std::optional<std::optional<MusicSong>> answer;
            controller.resolveSong(c.id, [&](std::optional<MusicSong> song) { answer = song; });
            EXPECT_FALSE(answer) << "answered inside the call";
            clock.runPending();
            ASSERT_TRUE(answer) << c.id.toStdString();
            EXPECT_EQ(answer->has_value(), c.found);
            EXPECT_EQ(
                callsOf(Request::librarySong), round == 0 ? c.libraryCalls : c.secondLibraryCalls);
            EXPECT_EQ(callsOf(Request::catalogSong),
                round == 0 ? c.catalogueCalls : c.secondCatalogueCalls);
        }
    }
}

TEST_F(AppleMusicPlaybackTest, FailedLibraryLookupFallsBackToTheCatalogue)
{
    // A failed library lookup counts as a miss, and the catalogue is asked next.
    service.setFailure(Request::librarySong, QStringLiteral("offline"));
    service.catalogue = {fakeSong("1", "Tango")};
    std::optional<MusicSong> answer;
    controller.resolveSong("1", [&](std::optional<MusicSong> song) { answer = song; });
    clock.runPending();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->title, "Tango");
}

// --- Playing library tracks ---

TEST_F(AppleMusicPlaybackTest, PlayQueuesTheFoundSongsInListOrder)
{
    service.library = {fakeSong("2", "Zwei")};
    service.catalogue = {fakeSong("3", "Drei")};
    // Id "1" is in neither the library nor the catalogue.
    const Track missing = track("Fehlt", "1");
    controller.play(
        {track("Lokal"), missing, track("Zwei", "2"), track("Lokal 2"), track("Drei", "3")});
    EXPECT_TRUE(controller.isActive());
    EXPECT_EQ(controller.currentTrackID(), missing.id)
        << "the first Apple Music track, found or not";
    EXPECT_TRUE(player.calls().isEmpty()) << "the player is touched only later";
    clock.runPending();
    // Local tracks are skipped, and the unresolved "1" is left out. "2" comes from the library and
    // "3" from the catalogue, and they are queued in list order and then started.
    EXPECT_EQ(player.calls(), (QStringList{"setQueue:2,3", "play"}));
    EXPECT_EQ(player.playbackStatus(), MusicPlayer::PlaybackStatus::playing);
    EXPECT_EQ(controller.currentSongID(), "2");
    // No message is set for the song that could not be found.
    EXPECT_EQ(controller.statusMessage(), std::nullopt);
}

TEST_F(AppleMusicPlaybackTest, PlayWithoutAppleMusicTracksOrWithoutFoundSongsLeavesThePlayerAlone)
{
    // A list with no Apple Music track leaves the controller inactive, with no current track.
    controller.play({track("Lokal")});
    clock.runPending();
    EXPECT_FALSE(controller.isActive());
    EXPECT_FALSE(controller.currentTrackID());

    const Track missing = track("Fehlt", "404");
    // If no song resolves, the controller still becomes active and sets the current track, but it
    // sends no command to the player.
    controller.play({missing});
    clock.runPending();
    EXPECT_TRUE(controller.isActive());
    EXPECT_EQ(controller.currentTrackID(), missing.id);
    EXPECT_TRUE(player.calls().isEmpty());
}

TEST_F(AppleMusicPlaybackTest, FailedStartIsReported)
{
    service.library = {fakeSong("1", "Tango")};
    // When the player fails to start, its error text is appended to the playback failure message.
    player.setFailure(FakeMusicPlayer::Call::play, QStringLiteral("Keine Verbindung"));
    controller.play({track("Tango", "1")});
    clock.runPending();
    EXPECT_EQ(controller.statusMessage(), "Wiedergabe fehlgeschlagen: Keine Verbindung");
}

TEST_F(AppleMusicPlaybackTest, StopWhilePlayIsResolvingSetsTheQueueButDoesNotStart)
{
    service.library = {fakeSong("1", "Tango")};
    service.hold(Request::librarySong);
    controller.play({track("Tango", "1")});
    clock.runPending();
    // While the controller is active, stop pauses the player at once. The held lookup answers
    // later and sets the queue, but play is not called again.
    controller.stop();
    EXPECT_FALSE(controller.isActive());
    EXPECT_FALSE(controller.currentTrackID());
    service.release(Request::librarySong);
    clock.runPending();
    EXPECT_EQ(player.calls(), (QStringList{"pause", "setQueue:1"}));
}

TEST_F(AppleMusicPlaybackTest, StopPausesOnlyWhileActiveAndToggleThenStaysSilent)
{
    // Stopping an inactive controller sends nothing.
    controller.stop();
    EXPECT_TRUE(player.calls().isEmpty());

    controller.playNow(fakeSong("1", "Tango"));
    clock.runPending();
    // Stop pauses and keeps the queue. Afterwards the controller is inactive, so toggling play and
    // pause sends nothing.
    controller.stop();
    EXPECT_EQ(player.playbackStatus(), MusicPlayer::PlaybackStatus::paused);
    EXPECT_EQ(player.entries().size(), 1u) << "the queue stays";
    player.clearCalls();
    controller.togglePlayPause();
    clock.runPending();
    EXPECT_TRUE(player.calls().isEmpty());
}

TEST_F(AppleMusicPlaybackTest, EnqueueTrackStartsAnEmptyQueueOrAppendsWithAMessage)
{
    service.library = {fakeSong("1", "Tango"), fakeSong("2", "Walzer")};
    const Track first = track("Tango", "1");
    const Track second = track("Walzer (Bibliothek)", "2");

    // A local track is ignored, and the controller stays inactive.
    controller.enqueueTrack(track("Lokal"));
    EXPECT_FALSE(controller.isActive());

    // Into an empty queue, the first Apple Music track makes the controller active at once; it
    // becomes the current track only after it resolves, and it starts with setQueue and play.
    controller.enqueueTrack(first);
    EXPECT_TRUE(controller.isActive());
    EXPECT_FALSE(controller.currentTrackID()) << "set only once the song was found";
    clock.runPending();
    EXPECT_EQ(controller.currentTrackID(), first.id);
    EXPECT_EQ(player.calls(), (QStringList{"setQueue:1", "play"}));

    // With a queue in place, a track is appended: the current track does not change, and a message
    // names the title of the added track.
    controller.enqueueTrack(second);
    clock.runPending();
    EXPECT_EQ(controller.currentTrackID(), first.id);
    EXPECT_EQ(player.entries().size(), 2u);
    EXPECT_EQ(controller.statusMessage(), "„Walzer (Bibliothek)“ zur Warteschlange hinzugefügt.");

    // A failed insert reports the player's error in the message.
    player.setFailure(FakeMusicPlayer::Call::insertAtTail, QStringLiteral("Voll"));
    controller.enqueueTrack(second);
    clock.runPending();
    EXPECT_EQ(controller.statusMessage(), "Konnte nicht zur Warteschlange hinzufügen: Voll");

    player.clearCalls();
    // A track that cannot be resolved sends no command to the player.
    controller.enqueueTrack(track("Fehlt", "404"));
    clock.runPending();
    EXPECT_TRUE(player.calls().isEmpty());
}

TEST_F(AppleMusicPlaybackTest, CatalogueSongsPlayAtOnceOrJoinTheQueue)
{
    service.library = {fakeSong("x", "Aus der Bibliothek")};
    controller.play({track("Aus der Bibliothek", "x")});
    // playNow needs no lookup, so its setQueue:1 and play come first. It also clears the current
    // track id that play set at once. play's library lookup answers later and replaces the queue
    // with x.
    controller.playNow(fakeSong("1", "Tango"));
    EXPECT_FALSE(controller.currentTrackID());
    clock.runPending();
    // The queue is not empty, so the catalogue song is inserted rather than made into a new queue.
    controller.enqueueSong(fakeSong("2", "Walzer"));
    clock.runPending();
    EXPECT_EQ(player.calls(), (QStringList{"setQueue:1", "play", "setQueue:x", "play", "insert:2"}))
        << "both replace the queue; the later resolution lands last";
    EXPECT_EQ(controller.statusMessage(), "„Walzer“ zur Warteschlange hinzugefügt.");

    // Once the queue is empty, enqueueSong starts a new queue with setQueue and play.
    player.setQueue({});
    player.clearCalls();
    controller.enqueueSong(fakeSong("3", "Rumba"));
    clock.runPending();
    EXPECT_EQ(player.calls(), (QStringList{"setQueue:3", "play"}));
    EXPECT_EQ(callsOf(Request::librarySong) + callsOf(Request::catalogSong), 1u)
        << "only the library track of play() was looked up";
}

TEST_F(AppleMusicPlaybackTest, UpcomingEntriesAndRemoval)
{
    EXPECT_TRUE(controller.upcomingEntries().empty());
    player.setQueue({fakeSong("1", "A"), fakeSong("2", "B"), fakeSong("3", "C")});
    const auto all = player.entries();

    struct Case {
        std::optional<qsizetype> current;
        std::size_t upcoming;
    };
    // With no current index, all 3 entries are upcoming. At index 0, two are; at the last index,
    // none are.
    for (const Case& c : {Case{std::nullopt, 3}, Case{0, 2}, Case{2, 0}}) {
        player.setCurrentIndex(c.current);
        EXPECT_EQ(controller.upcomingEntries().size(), c.upcoming);
    }

    player.setCurrentIndex(0);
    // Removing the middle entry leaves only C upcoming.
    controller.removeQueueEntry(all[1]);
    ASSERT_EQ(controller.upcomingEntries().size(), 1u);
    EXPECT_EQ(controller.upcomingEntries()[0].id, all[2].id);
    player.clearCalls();
    controller.removeQueueEntry(all[1]); // gone already
    EXPECT_TRUE(player.calls().isEmpty());
}

TEST_F(AppleMusicPlaybackTest, SkipFailuresAreIgnoredAndPlayerChangesAreForwarded)
{
    int changes = 0;
    QObject::connect(&controller, &AppleMusicController::changed, [&] { ++changes; });
    controller.playNow(fakeSong("1", "Tango"));
    clock.runPending();
    const int before = changes;
    // Both skips fail or do nothing, yet no status message is set.
    controller.skipToNext(); // nothing follows: the player fails
    controller.skipToPrevious();
    clock.runPending();
    EXPECT_EQ(controller.statusMessage(), std::nullopt);
    // A change to the player's time is passed on through the controller's changed signal.
    player.setTime(5);
    EXPECT_GT(changes, before);
}

// The controller is destroyed while a song lookup and a search are held. When they are released
// afterwards, no command may reach the player.
TEST_F(AppleMusicPlaybackTest, AnswersArrivingAfterTheControllerIsGoneAreDropped)
{
    service.library = {fakeSong("1", "Tango")};
    service.hold(Request::librarySong);
    service.hold(Request::search);
    {
        AppleMusicController shortLived(service, clock);
        shortLived.play({track("Tango", "1")});
        shortLived.setSearchTerm("Tango");
        shortLived.search();
        // Advancing 0.3 s lets the search's quiet time run out, so the query is sent and held.
        clock.advance(0.3);
        ASSERT_EQ(service.heldCount(Request::search), 1u);
    }
    service.release(Request::librarySong);
    service.release(Request::search);
    clock.advance(1.0);
    EXPECT_TRUE(player.calls().isEmpty());
}

} // namespace
} // namespace velvora::test
