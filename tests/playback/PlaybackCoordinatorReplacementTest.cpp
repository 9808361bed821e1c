// A request that replaces another (a new track, a seek, a pause, a stop) leaves no edge in the
// sound: what stops fades out as any stop does and what starts comes in as any start does, at the
// track's own tempo and at a target tempo; a new track follows one that was heard without a hole;
// and a track whose files are still opening, or that waits for its lead, is never heard once
// another was asked for, even while the main thread is still busy with the new request and the
// audio goes on.

#include "support/PlaybackCoordinatorFixture.h"
#include "support/SignalMeasure.h"

using namespace velvora;
using namespace Qt::StringLiterals;

namespace {

// Stem track A (its other stem at 1000 Hz is the loudest), stem track B, file tracks C and D.
constexpr std::array<double, 4> kToneA{150, 250, 350, 1000};
constexpr std::array<double, 4> kToneB{170, 270, 370, 1300};
constexpr double kFileC = 660;
constexpr double kFileD = 440;
constexpr double kBPM = 120;
constexpr int kFileRate = 8000;

class PlaybackCoordinatorReplacementTest : public PlaybackCoordinatorTest {
protected:
    // A mono tone that comes up over its first 10 ms, as music does: the file's own start has no
    // edge, so that every edge heard is one that playback made. `silentStart` seconds of digital
    // silence come first, as in an MP3 whose encoder's delay no header notes (the stems a
    // separation writes).
    QString writeSoftTone(
        const QString& name, double hertz, float amplitude, double silentStart = 0.0)
    {
        std::vector<float> mono
            = test::leftChannel(test::sineStereo(hertz, kSeconds, kFileRate, amplitude));
        const std::size_t ramp = kFileRate / 100;
        for (std::size_t i = 0; i < ramp; ++i)
            mono[i] *= static_cast<float>(i) / static_cast<float>(ramp);
        mono.insert(mono.begin(), static_cast<std::size_t>(silentStart * kFileRate), 0.0f);
        const QString path = home.filePath(name);
        EXPECT_TRUE(test::writeWav(path, mono, kFileRate, 1));
        return path;
    }
    Track softFileTrack(const QString& title, double hertz, double silentStart = 0.0)
    {
        Track track = makeTrack(title, QString());
        track.sourcePath
            = Location::fromLocalFile(writeSoftTone(title + u".wav"_s, hertz, 0.5f, silentStart));
        track.duration = kSeconds;
        track.bpm = kBPM;
        return track;
    }
    Track softStemTrack(
        const QString& title, const std::array<double, 4>& hertz, double silentStart = 0.0)
    {
        Track track = softFileTrack(title, hertz[3]);
        track.fileHash = title;
        track = repository->save(track);
        Stems stems;
        stems.trackId = track.id;
        stems.modelVersion = u"htdemucs"_s;
        Location* files[] = {&stems.drumsURL, &stems.bassURL, &stems.vocalsURL, &stems.otherURL};
        for (std::size_t i = 0; i < std::size(files); ++i) {
            *files[i] = Location::fromLocalFile(
                writeSoftTone(title + u'-' + QString::number(i) + u".wav"_s, hertz[i],
                    i == 3 ? 0.5f : 0.25f, silentStart));
        }
        repository->saveStems(stems);
        return track;
    }

    // The largest step between neighbouring samples while the track plays undisturbed: the
    // material's own.
    double ownStep(const Track& track)
    {
        PlaybackCoordinator& player = start();
        startRecording();
        const double t0 = clock.now();
        player.play(track);
        clock.runPending();
        advanceTo(t0 + 1.5);
        const std::vector<float> heard = recordedBetween(t0, t0 + 1.5);
        coordinator.reset();
        advanceTo(clock.now() + 0.2); // its stop fades out
        return test::largestStep(heard);
    }

    // The audio goes on for `seconds` while the main thread is held up (recorded, though the
    // clock stands).
    void renderMeanwhile(double seconds)
    {
        const std::vector<float> block = output.render(std::llround(seconds * kRate));
        for (std::size_t i = 0; i < block.size(); i += 2)
            recorded.push_back(block[i]);
    }

    static constexpr double kSeconds = 20;
    static constexpr double kSilentStart = 0.025;
};

} // namespace

TEST_F(PlaybackCoordinatorReplacementTest, ARequestThatReplacesAnotherLeavesNoEdgeAndNoUnheardTrack)
{
    // Where the first track stands when the second request comes.
    enum class When {
        opening, // its files are still being opened; they arrive first, then the new track's
        openingOvertaken, // the same, but the new track's files arrive first
        justStarted, // open and started 0.1 s before: heard from then on (a play has no lead)
        sounding, // heard for a second
    };
    enum class Then { stemTrack, fileTrack, seek, pause, stop };
    struct Case {
        const char* name;
        bool firstIsStems;
        When when;
        Then then;
        // The main thread is held up for 0.2 s while it handles the new request (it asks for the
        // new track's stems, reads and writes the database), and the audio goes on meanwhile.
        bool heldUp = false;
    };
    const Case cases[] = {
        {"stems opening, other stems", true, When::opening, Then::stemTrack},
        {"stems opening, a file", true, When::opening, Then::fileTrack},
        {"stems opening, other stems open first", true, When::openingOvertaken, Then::stemTrack},
        {"stems just started, other stems", true, When::justStarted, Then::stemTrack},
        {"stems just started, a file", true, When::justStarted, Then::fileTrack},
        {"stems just started, a file, held up", true, When::justStarted, Then::fileTrack, true},
        {"stems just started, pause", true, When::justStarted, Then::pause},
        {"stems sounding, other stems", true, When::sounding, Then::stemTrack},
        {"stems sounding, a file", true, When::sounding, Then::fileTrack},
        {"stems sounding, seek", true, When::sounding, Then::seek},
        {"stems sounding, pause", true, When::sounding, Then::pause},
        {"stems sounding, stop", true, When::sounding, Then::stop},
        {"file opening, stems", false, When::opening, Then::stemTrack},
        {"file sounding, stems", false, When::sounding, Then::stemTrack},
        {"file sounding, a file", false, When::sounding, Then::fileTrack},
        {"file sounding, seek", false, When::sounding, Then::seek},
    };

    // The tracks that come second begin with 25 ms of digital silence.
    const Track a = softStemTrack(u"A"_s, kToneA);
    const Track b = softStemTrack(u"B"_s, kToneB, kSilentStart);
    const Track c = softFileTrack(u"C"_s, kFileC, kSilentStart);
    const Track d = softFileTrack(u"D"_s, kFileD);
    const double stepA = ownStep(a), stepB = ownStep(b), stepC = ownStep(c), stepD = ownStep(d);
    const double material = std::max({stepA, stepB, stepC, stepD});

    // At the tracks' own tempo, and at a target tempo (through the stretcher).
    for (const double target : {kBPM, 112.0}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.name) + " at " + std::to_string(target) + " BPM");
            PlaybackCoordinator& player = start();
            player.setTargetBPMEnabled(true);
            player.setTargetBPM(target);
            if (k.heldUp)
                player.onWantStems = [this](const Track&) { renderMeanwhile(0.2); };
            const bool opening = k.when == When::opening || k.when == When::openingOvertaken;
            if (opening)
                holdBackOpening();
            const Track& first = k.firstIsStems ? a : d;
            startRecording();
            const double t0 = clock.now();
            player.play(first);
            if (k.when == When::sounding) {
                advanceTo(t0 + 1);
            } else {
                clock.runPending(); // unless held back, the files are open and the track starts
                clock.advance(0.1);
            }

            const double asked = clock.now();
            switch (k.then) {
            case Then::stemTrack:
                player.play(b);
                break;
            case Then::fileTrack:
                player.play(c);
                break;
            case Then::seek:
                player.seek(0.5);
                break;
            case Then::pause:
                player.togglePlayPause();
                break;
            case Then::stop:
                player.stop();
                break;
            }
            if (k.when == When::openingOvertaken)
                std::swap(openJobs.front(), openJobs.back());
            if (opening)
                runOpenJobs();
            advanceTo(asked + 1.5);

            // A track that was heard fades out while the new one comes in on another voice: for
            // that moment the two sound together, and so do their own steps.
            const bool heard = k.when == When::sounding || k.when == When::justStarted;
            const bool overlap = heard && (k.then == Then::fileTrack || k.then == Then::stemTrack);
            const double own = overlap
                ? (k.firstIsStems ? stepA : stepD) + (k.then == Then::fileTrack ? stepC : stepB)
                : material;
            EXPECT_LE(test::largestStep(recordedBetween(asked - 0.05, asked + 1.5)), own * 1.05)
                << "an edge beyond the material's own";
            // The first track was not heard yet, and now never is (40 ms of it would give 0.0125;
            // the onset of the track that follows leaks about 0.002).
            if (!heard && k.then != Then::seek) {
                const double firstTone = k.firstIsStems ? kToneA[3] : kFileD;
                EXPECT_LT(recordedTone(t0, asked + 1.5, firstTone), 0.006) << "the first is heard";
            }
            if (k.then == Then::stemTrack || k.then == Then::fileTrack) {
                const double secondTone = k.then == Then::stemTrack ? kToneB[3] : kFileC;
                EXPECT_GT(recordedTone(asked + 0.5, asked + 1.5, secondTone), 0.2)
                    << "the second track is heard";
                // A track that was heard goes on until the new one takes over.
                if (heard) {
                    EXPECT_LT(
                        test::longestQuiet(recordedBetween(asked - 0.05, asked + 1.0), 1e-4f, 1),
                        kRate / 200)
                        << "a hole between the two tracks";
                }
            }
            coordinator.reset();
            advanceTo(clock.now() + 0.2);
        }
    }
}

TEST_F(PlaybackCoordinatorReplacementTest, TheTitleNamesTheTrackThatIsHeard)
{
    // The first track sounds for a second; the second one's files take `opening` seconds to open
    // (a busy machine), all the while the first is what is heard.
    struct Case {
        const char* name;
        bool firstIsStems;
        bool secondIsStems;
        double opening;
    };
    const Case cases[] = {
        {"file, stems opening slowly", false, true, 0.4},
        {"stems, stems opening slowly", true, true, 0.4},
        {"stems, a file opening slowly", true, false, 0.3},
        {"file, stems opening at once", false, true, 0.0},
    };
    const Track a = softStemTrack(u"A"_s, kToneA);
    const Track b = softStemTrack(u"B"_s, kToneB, kSilentStart);
    const Track c = softFileTrack(u"C"_s, kFileC, kSilentStart);
    const Track d = softFileTrack(u"D"_s, kFileD);
    constexpr double kStep = 0.01;
    constexpr double kWindow = 0.02;

    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        PlaybackCoordinator& player = start();
        const Track& first = k.firstIsStems ? a : d;
        const Track& second = k.secondIsStems ? b : c;
        const double secondTone = k.secondIsStems ? kToneB[3] : kFileC;
        startRecording();
        const double t0 = clock.now();
        player.play(first);
        advanceTo(t0 + 1);
        holdBackOpening();

        const double asked = clock.now();
        const double shownAtPress = player.currentPosition();
        player.play(second);
        std::optional<double> titled; // when the title first named the second track
        std::optional<double> heard; // when the second's tone first filled a window
        bool opened = false;
        while (clock.now() < asked + 1.0 && !(titled && heard)) {
            if (!opened && clock.now() >= asked + k.opening) {
                runOpenJobs();
                opened = true;
            }
            clock.advance(kStep);
            const double now = clock.now();
            if (!titled && player.currentTitle() == second.title)
                titled = now;
            if (!heard && recordedTone(now - kWindow, now, secondTone) > 0.1)
                heard = now;
            if (!titled) {
                EXPECT_EQ(player.currentTitle(), first.title);
                // The first track's position runs on, as it is heard (moved at each tick).
                EXPECT_NEAR(player.currentPosition(), shownAtPress + (now - asked), 0.11);
            }
        }
        ASSERT_TRUE(titled.has_value()) << "the second track was never named";
        ASSERT_TRUE(heard.has_value()) << "the second track was never heard";
        // Named as it is heard: its first frames are the silence before its tone, and the tone
        // fills the window a little after it begins.
        EXPECT_NEAR(*titled, *heard, kSilentStart + kWindow + kStep)
            << "named " << *titled - asked << " s after the press, heard " << *heard - asked;
        EXPECT_LT(player.currentPosition(), 0.2) << "the second track's own position";
        coordinator.reset();
        advanceTo(clock.now() + 0.2);
    }
}
