// Settings changed from the window while another connection holds the database, or while the
// database refuses them: the change returns at once and is stored once the lock goes; a refusal
// is told and the settings go back to what is stored.

#include "core/DebugLog.h"
#include "support/EventLoop.h"
#include "support/OtherConnection.h"
#include "support/PlaybackCoordinatorFixture.h"

#include <QElapsedTimer>
#include <QSemaphore>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace velvora;
using namespace velvora::test;
using namespace std::chrono_literals;

namespace {

class PlaybackCoordinatorSettingsTest : public PlaybackCoordinatorTest {
protected:
    void SetUp() override
    {
        PlaybackCoordinatorTest::SetUp();
        reopenWithBusyTimeout(shortBusyTimeout);
        DebugLog::shared().setText(QString());
    }

    // Read behind every write handed on before.
    TrackRepository::PlaybackSettings storedRow()
    {
        return read(
            [](DatabaseConnection& db) { return TrackRepository::loadPlaybackSettings(db); });
    }
};

TEST_F(PlaybackCoordinatorSettingsTest, AChangeReturnsAtOnceAndIsStoredOnceTheLockGoes)
{
    PlaybackCoordinator& player = start();
    (void)storedRow(); // the start's own write is done
    OtherConnection other(Database::defaultPath());
    other.holdWriteLock();

    QElapsedTimer took;
    took.start();
    player.setTargetBPMEnabled(true);
    player.setTargetBPM(118);
    CrossfadeProfile profile = player.profile();
    profile.fadeDuration = 9;
    player.setProfile(profile);
    EXPECT_LT(took.elapsed(), 50);

    std::this_thread::sleep_for(otherHoldsTheLock);
    other.releaseWriteLock();
    const TrackRepository::PlaybackSettings stored = storedRow();
    EXPECT_TRUE(stored.targetBPMEnabled);
    EXPECT_EQ(stored.targetBPM, 118);
    EXPECT_EQ(stored.profile.fadeDuration, 9);
}

// The settings a start writes back are the program's own write: while another connection holds
// the lock it waits unnamed and holds no quit. A change of the user's that comes meanwhile is
// named, though the start's write will take it along.
TEST_F(PlaybackCoordinatorSettingsTest, TheStartsOwnWriteIsNotNamedButAChangeMeanwhileIs)
{
    OtherConnection other(Database::defaultPath());
    other.holdWriteLock();
    PlaybackCoordinator& player = start();
    EXPECT_EQ(database->dbQueue().waitingWrites().join(u'|').toStdString(), "");
    player.setTargetBPM(118);
    EXPECT_EQ(
        database->dbQueue().waitingWrites().join(u'|').toStdString(), "Wiedergabe-Einstellungen");

    std::this_thread::sleep_for(otherHoldsTheLock);
    other.releaseWriteLock();
    EXPECT_EQ(storedRow().targetBPM, 118);
    EXPECT_TRUE(database->dbQueue().waitingWrites().isEmpty());
}

TEST_F(PlaybackCoordinatorSettingsTest, ARefusedChangeIsToldAndTheSettingsGoBackToWhatIsStored)
{
    PlaybackCoordinator& player = start();
    player.setTargetBPM(100);
    ASSERT_TRUE(runUntil([&] { return storedRow().targetBPM == 100; }));
    QStringList notices;
    QObject::connect(&player, &PlaybackCoordinator::settingsNotStored,
        [&](const QString& text) { notices << text; });
    OtherConnection other(Database::defaultPath());
    for (const char* event : {"INSERT", "UPDATE", "DELETE"}) {
        other.exec(QStringLiteral("CREATE TRIGGER refuse_%1 BEFORE %1 ON playback_settings "
                                  "BEGIN SELECT RAISE(ABORT, 'schreibgeschützt'); END")
                       .arg(QLatin1String(event)));
    }

    player.setTargetBPM(131);
    EXPECT_EQ(player.targetBPM(), 131); // shown at once

    ASSERT_TRUE(runUntil([&] { return notices.size() == 1 && player.targetBPM() == 100; }))
        << notices.join(u'\n').toStdString() << " target " << player.targetBPM();
    EXPECT_TRUE(notices.at(0).startsWith(
        QStringLiteral("Die Änderung „Wiedergabe-Einstellungen“ konnte nicht gespeichert werden")))
        << notices.at(0).toStdString();
    EXPECT_TRUE(
        notices.at(0).contains(QStringLiteral("Die Mediathek hat die Änderung abgelehnt.")));
    EXPECT_TRUE(DebugLog::shared().text().contains(
        QStringLiteral("⚠️ Wiedergabe-Einstellungen fehlgeschlagen")));
    // Going back writes nothing, so it is not refused again.
    (void)runUntil([] { return false; }, 100ms);
    EXPECT_EQ(notices.size(), 1);
}

// A start on the main thread takes the settings a worker read before, while the database's queue
// is busy with the library: the coordinator is built without waiting for the queue, shows the
// stored values at once and writes them back once the queue is free.
TEST_F(PlaybackCoordinatorSettingsTest, SettingsReadBeforeAreTakenWhileTheQueueIsBusy)
{
    CrossfadeProfile profile;
    profile.fadeDuration = 7;
    write([&](DatabaseConnection& db) {
        TrackRepository::savePlaybackSettings(db, profile, 1.1, 120, true);
    });
    const auto settings = PlaybackCoordinator::readStoredSettings(*database);
    ASSERT_TRUE(settings.has_value());

    auto letGo = std::make_shared<QSemaphore>();
    auto gaveUp = std::make_shared<std::atomic<bool>>(false);
    (void)database->dbQueue().writeLater([letGo, gaveUp](DatabaseConnection&) {
        if (!letGo->tryAcquire(1, 3000))
            *gaveUp = true;
    });
    coordinator = std::make_unique<PlaybackCoordinator>(
        graph, clock, automation, volume, repository.get(), settings);
    letGo->release();
    EXPECT_FALSE(*gaveUp) << "the start waited for the database's queue";
    EXPECT_EQ(coordinator->profile(), profile);
    EXPECT_TRUE(coordinator->targetBPMEnabled());
    EXPECT_EQ(coordinator->targetBPM(), 120);
    EXPECT_FLOAT_EQ(coordinator->playbackSpeed(), 1.1f);
    const TrackRepository::PlaybackSettings row = storedRow();
    EXPECT_EQ(row.profile, profile);
    EXPECT_EQ(row.defaultSpeed, static_cast<double>(coordinator->playbackSpeed()));
}

// A row that cannot be read gives no settings, and the defaults stand in for it.
TEST_F(PlaybackCoordinatorSettingsTest, AnUnreadableRowGivesNoStoredSettings)
{
    OtherConnection other(Database::defaultPath());
    other.exec(QStringLiteral("DROP TABLE playback_settings"));
    EXPECT_EQ(PlaybackCoordinator::readStoredSettings(*database), std::nullopt);
    coordinator = std::make_unique<PlaybackCoordinator>(
        graph, clock, automation, volume, repository.get(), std::nullopt);
    EXPECT_EQ(coordinator->profile(), CrossfadeProfile{});
    EXPECT_EQ(coordinator->playbackSpeed(), 1.0f);
}

} // namespace
