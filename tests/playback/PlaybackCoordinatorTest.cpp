#include "platform/audio/AudioDecoder.h"
#include "playback/WaveformLoader.h"
#include "support/EventLoop.h"
#include "support/PlaybackCoordinatorFixture.h"

#include <QElapsedTimer>
#include <QSemaphore>
#include <atomic>

using namespace velvora;
using namespace Qt::StringLiterals;

namespace {

const QString kDrmMessage = QStringLiteral(
    "ist DRM-geschützt (iTunes-Store-Kauf oder Apple-Music-Titel) und lässt sich in keiner "
    "Dritt-App abspielen. Wähle einen MP3-/M4A-/WAV-Titel oder importiere eine eigene Datei.");

} // namespace

TEST_F(PlaybackCoordinatorTest, StartTakesTheSavedSettingsAndWritesThemBack)
{
    struct Case {
        bool enabled;
        double savedSpeed;
        float speed;
    };
    for (const Case& c : {Case{true, 1.1, 1.1f}, Case{true, 1.3, 1.15f}, Case{true, 0.5, 0.85f},
             Case{false, 1.1, 1.0f}}) {
        CrossfadeProfile profile;
        profile.fadeDuration = 6;
        write([&](DatabaseConnection& db) {
            TrackRepository::savePlaybackSettings(db, profile, c.savedSpeed, 124, c.enabled);
        });
        PlaybackCoordinator& player = start();
        EXPECT_EQ(player.profile(), profile);
        EXPECT_EQ(player.controller().profile(), profile);
        EXPECT_EQ(player.targetBPMEnabled(), c.enabled);
        EXPECT_EQ(player.targetBPM(), 124);
        EXPECT_EQ(player.playbackSpeed(), c.speed) << c.savedSpeed;
        EXPECT_EQ(player.singleEngine().rate(), c.speed);
        const auto row = read(
            [](DatabaseConnection& db) { return TrackRepository::loadPlaybackSettings(db); });
        EXPECT_EQ(row.defaultSpeed, static_cast<double>(c.speed));
        coordinator.reset();
    }
}

TEST_F(PlaybackCoordinatorTest, WithoutRepositoryDefaultsApplyAndEveryTrackPlaysAsItsFile)
{
    PlaybackCoordinator& player = start(false);
    EXPECT_EQ(player.profile(), CrossfadeProfile{});
    EXPECT_FALSE(player.targetBPMEnabled());
    EXPECT_EQ(player.playbackSpeed(), 1.0f);

    player.play(fileTrack("Rumba", 3));
    EXPECT_TRUE(player.hasTrack());
    EXPECT_FALSE(player.usingStems());
    EXPECT_EQ(wantedStems, QStringList{"Rumba"});
}

TEST_F(PlaybackCoordinatorTest, SystemVolumeIsReadOnceAndWrittenOnEveryChange)
{
    volume.setReading(0.37f);
    PlaybackCoordinator& player = start();
    EXPECT_EQ(player.masterVolume(), 0.37f);
    EXPECT_EQ(volume.readCount(), 1);
    EXPECT_TRUE(volume.written().empty());

    for (const float value : {0.5f, 1.0f, 1.2f, -0.1f, 0.257f})
        player.setMasterVolume(value);
    EXPECT_EQ(volume.written(), (std::vector<int>{50, 100, 100, 0, 26}));
    coordinator.reset();

    volume.setReading(std::nullopt);
    EXPECT_EQ(start().masterVolume(), 1.0f);
    EXPECT_EQ(volume.written().size(), 5u);
}

TEST_F(PlaybackCoordinatorTest, StemsNeedAllFourFilesOtherwiseTheFilePlaysAndStemsAreRequested)
{
    PlaybackCoordinator& player = start();
    const Track complete = stemTrack("Salsa", 3);
    const Track broken = stemTrack("Tango", 3, QStringLiteral("other"));

    player.play(broken);
    clock.runPending();
    EXPECT_FALSE(player.usingStems());
    EXPECT_TRUE(player.hasTrack());
    EXPECT_EQ(player.currentTitle(), QString("Tango"));
    EXPECT_EQ(player.currentTrackID(), broken.id);
    EXPECT_EQ(wantedStems, QStringList{"Tango"});
    EXPECT_FALSE(player.hasStems(broken));

    player.play(complete);
    clock.runPending();
    EXPECT_TRUE(player.usingStems());
    EXPECT_TRUE(player.hasStems(complete));
    EXPECT_EQ(wantedStems, QStringList{"Tango"});

    // Protected and cloud-only tracks are never sent for separation.
    Track cloud = fileTrack("Cloud", 2);
    cloud.isCloud = true;
    player.play(cloud);
    EXPECT_EQ(wantedStems, QStringList{"Tango"});
}

TEST_F(PlaybackCoordinatorTest, StemsThatCannotBeLoadedFallBackToTheFileWithALogLine)
{
    PlaybackCoordinator& player = start();
    const Track track = stemTrack("Polka", 2);
    const std::optional<Stems> stems = player.stems(track);
    ASSERT_TRUE(stems);
    {
        QFile drums(stems->drumsURL.localPath());
        ASSERT_TRUE(drums.open(QIODevice::WriteOnly | QIODevice::Truncate));
        drums.write(QByteArray(4096, '\x33'));
    }
    capturedLog().clear();
    player.play(track);
    clock.runPending();
    EXPECT_FALSE(player.usingStems());
    EXPECT_TRUE(player.hasTrack());
    EXPECT_TRUE(player.isPlaying());
    EXPECT_EQ(player.currentTitle(), QString("Polka"));
    const QStringList lines = capturedLog().filter(u"Velvora:"_s);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().startsWith(u"Velvora: Stems laden fehlgeschlagen – "_s));
    EXPECT_TRUE(wantedStems.isEmpty()); // the stems exist; only loading them failed
}

TEST_F(PlaybackCoordinatorTest, ProtectedTrackShowsTheExactErrorWithoutLogLine)
{
    PlaybackCoordinator& player = start();
    player.play(fileTrack("Walzer", 2));
    Track track = makeTrack("Bolero", QString());
    track.sourcePath = Location::fromLocalFile(home.filePath("Bolero.m4p"));
    track.drmProtected = true;
    capturedLog().clear();

    player.play(track);
    clock.runPending();
    EXPECT_FALSE(player.hasTrack());
    EXPECT_FALSE(player.isPlaying());
    EXPECT_EQ(player.currentTitle(), std::nullopt);
    EXPECT_EQ(player.duration(), 0.0);
    EXPECT_EQ(player.playbackError(), u"»Bolero« "_s + kDrmMessage);
    EXPECT_EQ(player.currentTrackID(), track.id); // the failed track stays the current one
    EXPECT_TRUE(capturedLog().filter(u"Velvora:"_s).isEmpty())
        << capturedLog().join('\n').toStdString();
    EXPECT_EQ(wantedStems, QStringList{"Walzer"});
}

TEST_F(PlaybackCoordinatorTest, BareFileShowsItsNameWithoutExtensionAndErrorsNameItWithExtension)
{
    PlaybackCoordinator& player = start();
    player.play(fileTrack("Foxtrott", 2, 120));
    ASSERT_TRUE(player.currentBPM());

    player.play(writeTone("Cha Cha.wav", 2));
    clock.runPending();
    EXPECT_EQ(player.currentTitle(), QString("Cha Cha"));
    EXPECT_EQ(player.currentTrack(), std::nullopt);
    EXPECT_EQ(player.currentTrackID(), std::nullopt);
    EXPECT_EQ(player.currentBPM(), std::nullopt);
    EXPECT_NEAR(player.duration(), 2.0, 0.01);
    EXPECT_TRUE(wantedStems == QStringList{"Foxtrott"});

    const QString garbage = home.filePath("Samba.mp3");
    {
        QFile file(garbage);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, '\x33'));
    }
    capturedLog().clear();
    player.play(garbage);
    clock.runPending();
    ASSERT_TRUE(player.playbackError());
    EXPECT_TRUE(player.playbackError()->startsWith(
        u"»Samba.mp3« kann nicht abgespielt werden – das Format wird nicht unterstützt. ("_s))
        << player.playbackError()->toStdString();
    EXPECT_TRUE(player.playbackError()->endsWith(u')'));
    const QStringList lines = capturedLog().filter(u"Velvora:"_s);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().startsWith(u"Velvora: Laden fehlgeschlagen – "_s));
    EXPECT_FALSE(player.hasTrack());

    // A given title names the failure instead.
    player.play(garbage, u"Mein Samba"_s);
    clock.runPending();
    EXPECT_TRUE(player.playbackError()->startsWith(u"»Mein Samba« kann"_s));
}

TEST_F(PlaybackCoordinatorTest, StopThenToggleResumesTheSameEngineWhereItStood)
{
    PlaybackCoordinator& player = start();
    player.play(fileTrack("Quickstep", 6));
    advanceTo(2.0);
    player.stop();
    const double stoppedAt = player.singleEngine().currentTime();
    EXPECT_NEAR(stoppedAt, 2.0, 0.1);
    EXPECT_TRUE(player.hasTrack());
    EXPECT_FALSE(player.isPlaying());

    advanceTo(4.0); // nothing moves while stopped
    EXPECT_NEAR(player.singleEngine().currentTime(), stoppedAt, 0.02);
    EXPECT_NEAR(player.playhead().position(), stoppedAt, 0.02);

    player.togglePlayPause();
    EXPECT_TRUE(player.isPlaying());
    EXPECT_FALSE(player.usingStems());
    advanceTo(5.0);
    EXPECT_NEAR(player.singleEngine().currentTime(), stoppedAt + 1.0, 0.1);

    player.togglePlayPause();
    EXPECT_FALSE(player.isPlaying());
}

TEST_F(PlaybackCoordinatorTest, SeekClampsTheFractionAndIsBlockedWhileTransitionsHoldTheTrack)
{
    PlaybackCoordinator& player = start();
    player.seek(0.5); // nothing loaded
    EXPECT_EQ(player.currentPosition(), 0.0);
    player.play(fileTrack("Jive", 4));
    clock.runPending();
    const double duration = player.duration();

    struct Case {
        double fraction;
        double position;
    };
    for (const Case& c : {Case{1.5, duration}, Case{-0.2, 0.0}, Case{0.25, duration * 0.25}}) {
        player.stop();
        player.seek(c.fraction);
        EXPECT_DOUBLE_EQ(player.currentPosition(), c.position) << c.fraction;
        EXPECT_DOUBLE_EQ(player.playhead().position(), c.position);
        EXPECT_TRUE(player.isPlaying());
    }

    const std::function<void(bool)> blockers[] = {
        [this](bool on) { setHoldingAmbient(on); },
        [this](bool on) { setTransitioning(on); },
        [this](bool on) { setBridgeMainEnded(on); },
    };
    for (const auto& block : blockers) {
        block(true);
        player.seek(0.75);
        EXPECT_DOUBLE_EQ(player.currentPosition(), duration * 0.25);
        block(false);
    }
}

TEST_F(PlaybackCoordinatorTest, ALateWaveformIsDroppedForTheLaterTrack)
{
    PlaybackCoordinator& player = start();
    player.play(fileTrack("Erster", 2));
    const Track second = fileTrack("Zweiter", 1);
    player.play(second);
    ASSERT_EQ(backgroundJobs.size(), 2u);
    EXPECT_TRUE(player.waveform().empty());

    int changes = 0;
    QObject::connect(&player, &PlaybackCoordinator::waveformChanged, [&] { ++changes; });
    runBackgroundJob(1);
    ASSERT_EQ(changes, 1);
    const std::vector<float> peaks = loadSamples(second.sourcePath.localPath(), 220);
    EXPECT_EQ(player.waveform(), peaks);

    runBackgroundJob(0); // the first file's scan finishes last
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(player.waveform(), peaks);
}

TEST_F(PlaybackCoordinatorTest, ObservableFieldsNotifyOnEveryAssignment)
{
    PlaybackCoordinator& player = start();
    int playing = 0;
    int trackID = 0;
    QObject::connect(&player, &PlaybackCoordinator::isPlayingChanged, [&] { ++playing; });
    QObject::connect(&player, &PlaybackCoordinator::currentTrackIDChanged, [&] { ++trackID; });
    const Track track = fileTrack("Slowfox", 2);
    player.play(track);
    player.play(track);
    EXPECT_EQ(playing, 2);
    EXPECT_EQ(trackID, 2);
}

TEST_F(PlaybackCoordinatorTest, ReloadRefreshesOnlyTheCurrentTrackAndKeepsTheSpeed)
{
    Track track = fileTrack("Paso", 3, 120);
    track.fileHash = "paso";
    track = repository->save(track);
    PlaybackCoordinator& player = start();
    player.setTargetBPMEnabled(true);
    player.setTargetBPM(126);
    player.play(track);
    const float speed = player.playbackSpeed();
    EXPECT_FLOAT_EQ(speed, 1.05f);

    write([&](DatabaseConnection& db) {
        db.execute(u"UPDATE tracks SET bpm = 100 WHERE id = ?"_s, {uuidText(track.id)});
    });
    player.reloadCurrentTrack(QUuid::createUuid());
    EXPECT_EQ(player.currentBPM(), 120.0);

    player.reloadCurrentTrack(track.id);
    ASSERT_TRUE(test::runUntil([&] { return player.currentBPM() == 100.0; }));
    EXPECT_EQ(player.playbackSpeed(), speed);
}

// The row is read behind whatever the database's queue has to do first (here a write that waits
// for the lock), without the main thread waiting for it; a track started meanwhile stays.
TEST_F(PlaybackCoordinatorTest, ReloadReturnsAtOnceWhileTheDatabaseIsBusy)
{
    Track track = fileTrack("Paso", 3, 120);
    track.fileHash = "paso";
    track = repository->save(track);
    const Track other = fileTrack("Rumba", 3, 100);
    PlaybackCoordinator& player = start();
    // As the composition root wires it: a press asks the library's memory for stems.
    player.storedStems = [](const QUuid&) { return std::optional<Stems>(); };
    write([&](DatabaseConnection& db) {
        db.execute(u"UPDATE tracks SET bpm = 90 WHERE id = ?"_s, {uuidText(track.id)});
    });

    for (const bool startsAnother : {false, true}) {
        SCOPED_TRACE(startsAnother);
        player.play(track);
        ASSERT_EQ(player.currentBPM(), 120.0);
        auto letGo = std::make_shared<QSemaphore>();
        auto gaveUp = std::make_shared<std::atomic<bool>>(false);
        (void)database->dbQueue().writeLater([letGo, gaveUp](DatabaseConnection&) {
            if (!letGo->tryAcquire(1, 3000))
                *gaveUp = true;
        });
        QElapsedTimer took;
        took.start();
        player.reloadCurrentTrack(track.id);
        EXPECT_LT(took.elapsed(), 50);
        if (startsAnother)
            player.play(other);
        letGo->release();
        EXPECT_FALSE(*gaveUp) << "the reload waited for the database's queue";

        if (startsAnother) {
            (void)read([](DatabaseConnection&) {});
            (void)test::runUntil([] { return false; }, std::chrono::milliseconds(50));
            EXPECT_EQ(player.currentTitle(), QStringLiteral("Rumba"));
            EXPECT_EQ(player.currentBPM(), 100.0);
        } else {
            EXPECT_TRUE(test::runUntil([&] { return player.currentBPM() == 90.0; }));
        }
    }
}
TEST_F(PlaybackCoordinatorTest, StemSwitchesActOnlyOnStemsAndStartOnForEveryStemTrack)
{
    PlaybackCoordinator& player = start();
    player.play(fileTrack("Merengue", 2));
    player.setVocalsEnabled(false);
    EXPECT_EQ(player.host().active().stemVolume(StemPlayer::Stem::vocals), 1.0f);

    player.play(stemTrack("Bachata", 2));
    clock.runPending();
    ASSERT_TRUE(player.usingStems());
    EXPECT_TRUE(player.vocalsEnabled());
    player.setDrumsEnabled(false);
    EXPECT_EQ(player.host().active().stemVolume(StemPlayer::Stem::drums), 0.0f);
    player.setDrumsEnabled(true);
    EXPECT_EQ(player.host().active().stemVolume(StemPlayer::Stem::drums), 1.0f);
}

// A file that changes its format midway (stereo at 44.1 kHz, then mono at 48 kHz): its header
// only estimates its length. While nothing has decoded it whole, it plays on past the estimate and
// nothing ends or fades in at the estimate. The scan, which decodes it whole, reports the real
// length; playback that meets the end corrects the total shown and reports it again.
TEST_F(PlaybackCoordinatorTest, AFileDecodedWholeReportsItsRealLengthAndTheTotalFollows)
{
    const QString path = home.filePath(QStringLiteral("wechsel.mp3"));
    ASSERT_TRUE(test::writeJoinedMp3(
        path, {{440.0, 3.0, 44100, 2, 128}, {660.0, 3.0, 48000, 1, 64}}, false));
    Track track = makeTrack(QStringLiteral("Wechsel"), QStringLiteral("wechsel"));
    track.sourcePath = Location::fromLocalFile(path);
    track.duration = static_cast<double>(AudioDecoder(path.toStdString(), kRate).lengthFrames())
        / kRate; // the estimate, as the intake stores it
    ASSERT_LT(track.duration, 5.0);
    track = repository->save(track);
    PlaybackCoordinator& player = start();
    std::vector<std::pair<QUuid, double>> reports;
    player.onDurationDecoded
        = [&](const QUuid& id, double seconds) { reports.emplace_back(id, seconds); };

    startRecording();
    player.play(track);
    player.setQueue({fileTrack(QStringLiteral("Danach"), 2.0)});
    EXPECT_DOUBLE_EQ(player.duration(), track.duration);

    // Past the header's estimate the file plays on, and the next track waits for its real end.
    advanceTo(5.6);
    EXPECT_EQ(player.currentTrackID(), track.id);
    EXPECT_GT(recordedTone(5.0, 5.5, 660.0), 0.08);
    runBackgroundJob(0);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().first, track.id);
    EXPECT_NEAR(reports.back().second, 6.03, 0.05);
    advanceTo(6.5);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].first, track.id);
    EXPECT_NEAR(reports[1].second, reports[0].second, 0.005);
    EXPECT_NEAR(player.duration(), 2.0, 1e-9) << "the next track plays";
}

// An MP3 joined from a 20-s file with a header frame and a short tail: its header claims 20 s, the
// data decodes to 30 s. Once a whole decode (the waveform scan) knows the length, the total shown
// is the decoded one, whether the scan ends before the file opens or after it started, and a seek
// by a fraction of that total lands where the sound is, past the claim; the track ends at its
// decoded end.
TEST_F(PlaybackCoordinatorTest, TheDecodedLengthOfAFileWhoseHeaderClaimsLessIsWhatThePlayerGoesBy)
{
    const QString path = home.filePath(QStringLiteral("verbunden.mp3"));
    // The tail stays below a sixteenth of the first part, or FFmpeg sees the join and estimates.
    ASSERT_TRUE(test::writeJoinedMp3(path,
        {{440.0, 20.0, 44100, 2, 320}, {660.0, 5.0, 44100, 2, 32}, {880.0, 5.0, 44100, 2, 32}}));
    // FFmpeg's sine has an amplitude of 1/8.
    const auto lastTone = [](const std::vector<float>& part) {
        return toneLevel(part, 880.0) > 0.08 && toneLevel(part, 660.0) < 0.03;
    };
    // Where the last tone begins in a decode from the start, and how long the whole is.
    double decoded = 0;
    double lastToneAt = -1;
    double claimed = 0;
    {
        AudioDecoder decoder(path.toStdString(), kRate);
        claimed = static_cast<double>(decoder.lengthFrames()) / kRate;
        const int64_t window = kRate / 100;
        std::vector<float> block(static_cast<std::size_t>(window) * 2);
        for (int64_t at = 0;; at += window) {
            const int64_t got = decoder.read(block.data(), window);
            if (got < window)
                break;
            const std::vector<float> left = test::leftChannel(block);
            if (lastToneAt < 0 && lastTone(left))
                lastToneAt = static_cast<double>(at) / kRate;
        }
        decoded = static_cast<double>(decoder.decodedLengthFrames()) / kRate;
    }
    ASSERT_NEAR(claimed, 20.0, 0.1) << "the header no longer claims the first part alone";
    ASSERT_NEAR(decoded, 30.0, 0.2);
    ASSERT_NEAR(lastToneAt, 25.0, 0.2);

    for (const bool scanFirst : {false, true}) {
        const char* name = scanFirst ? "scanned before the file opened" : "scanned while playing";
        Track track = makeTrack(QStringLiteral("Verbunden"), QStringLiteral("verbunden"));
        track.sourcePath = Location::fromLocalFile(path);
        track.duration = claimed; // as the intake stores it
        PlaybackCoordinator& player = start();
        backgroundJobs.clear();
        if (scanFirst) {
            holdBackOpening();
            player.play(track);
            runBackgroundJob(0);
            runOpenJobs();
        } else {
            player.play(track);
            clock.runPending();
            EXPECT_NEAR(player.duration(), claimed, 0.01)
                << name << ": the header's claim at first";
            runBackgroundJob(0);
        }
        EXPECT_NEAR(player.duration(), decoded, 0.01) << name;
        EXPECT_FALSE(player.waveform().empty()) << name;

        // A click at the waveform's place for half a second before the last tone.
        const double target = lastToneAt - 0.5;
        startRecording();
        const double t0 = clock.now();
        player.seek(target / player.duration());
        EXPECT_NEAR(player.currentPosition(), target, 0.01) << name;
        advanceTo(t0 + 1.0);
        EXPECT_NEAR(player.currentPosition(), target + 1.0, 0.15) << name;
        EXPECT_NEAR(
            player.playhead().position() / player.duration(), (target + 1.0) / decoded, 0.01)
            << name;
        // The last tone is heard where the decode from the start has it.
        double heardAt = -1;
        for (double from = t0; from < t0 + 1.0; from += 0.01) {
            const std::vector<float> part = recordedBetween(from, from + 0.01);
            if (lastTone(part)) {
                heardAt = from - t0;
                break;
            }
        }
        EXPECT_NEAR(heardAt, 0.5, 0.03) << name;
        EXPECT_GT(recordedTone(t0 + 0.05, t0 + 0.45, 660.0), 0.05) << name;
        EXPECT_LT(recordedTone(t0 + 0.05, t0 + 0.45, 440.0), 0.01) << name;

        // It ends at its decoded end, not at the claim.
        advanceTo(clock.now() + (decoded - target - 1.0) - 0.3);
        EXPECT_EQ(runsFinished, 0) << name;
        EXPECT_TRUE(player.isPlaying()) << name;
        advanceTo(clock.now() + 0.6);
        EXPECT_EQ(runsFinished, 1) << name;
        runsFinished = 0;
        coordinator.reset();
    }
}

// A length belongs to the file that was decoded. A short track may end, and the next one start,
// before the scan of its file is done; an engine may learn the length of what it played while the
// next track's file is still opening. Either way the length goes to the track whose file it is,
// none to the one that plays by then, and a file that decodes to nothing has a length of 0.
TEST_F(PlaybackCoordinatorTest, ADecodedLengthGoesToTheTrackWhoseFileWasDecoded)
{
    const auto claimingTrack = [this](const QString& title, int frames) {
        const QString path = home.filePath(title + QStringLiteral(".wav"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(test::rf64Claiming(
            std::uint64_t{1} << 60, frames, kRate, [](int) { return std::int16_t{8000}; }));
        Track track = makeTrack(title, QString());
        track.sourcePath = Location::fromLocalFile(path);
        track.duration = 86400; // the header's claim, as far as it is believed
        return track;
    };
    const Track empty = claimingTrack(QStringLiteral("Leer"), 0);
    const Track claiming = claimingTrack(QStringLiteral("Kurz"), 4800);
    const Track next = fileTrack(QStringLiteral("Danach"), 2.0);
    PlaybackCoordinator& player = start();
    std::vector<std::pair<QUuid, double>> reports;
    player.onDurationDecoded
        = [&](const QUuid& id, double seconds) { reports.emplace_back(id, seconds); };

    // The scans finish after the next track has started.
    player.play(empty);
    player.play(next);
    runBackgroundJob(0);
    runBackgroundJob(1);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], std::make_pair(empty.id, 0.0));
    EXPECT_EQ(reports[1].first, next.id);
    EXPECT_NEAR(reports[1].second, 2.0, 1e-9);

    // The engine learns the end of the short file once the next track is already opening.
    reports.clear();
    player.play(claiming);
    advanceTo(clock.now() + 0.3);
    ASSERT_NEAR(player.singleEngine().duration(), 0.1, 1e-9);
    holdBackOpening();
    player.play(next);
    player.singleEngine().onDurationChanged();
    ASSERT_FALSE(reports.empty());
    for (const auto& [id, seconds] : reports) {
        EXPECT_EQ(id, claiming.id);
        EXPECT_NEAR(seconds, 0.1, 1e-9);
    }
    EXPECT_DOUBLE_EQ(player.duration(), 2.0) << "the opening track shows its stored length";
    runOpenJobs();
    EXPECT_EQ(player.currentTrackID(), next.id);
    EXPECT_NEAR(player.duration(), 2.0, 1e-9);
}
