#include "playback/StemPlayer.h"

#include "platform/audio/AudioDecoder.h"
#include "platform/audio/OfflineOutput.h"
#include "playback/ParameterAutomation.h"
#include "support/AudioFixtures.h"
#include "support/NamedPipe.h"
#include "support/VirtualClock.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <numbers>
#include <set>
#include <thread>

using namespace velvora;
using Stem = StemPlayer::Stem;

namespace {

constexpr int kRate = 48000;

std::vector<float> silence(double seconds)
{
    return std::vector<float>(static_cast<std::size_t>(seconds * kRate) * 2, 0.0f);
}

std::vector<float> negated(std::vector<float> audio)
{
    for (float& sample : audio)
        sample = -sample;
    return audio;
}

// Single-sample pulses of 0.9 at the given times.
std::vector<float> pulses(double seconds, std::initializer_list<double> at)
{
    auto audio = silence(seconds);
    for (const double t : at) {
        const auto frame = static_cast<std::size_t>(t * kRate);
        audio[2 * frame] = audio[2 * frame + 1] = 0.9f;
    }
    return audio;
}

// A C major chord, so that a loop's period shows in every voice of it.
std::vector<float> chord(double seconds)
{
    auto audio = test::sineStereo(261.63, seconds, kRate, 0.2f);
    for (const double hertz : {329.63, 392.0}) {
        const auto tone = test::sineStereo(hertz, seconds, kRate, 0.2f);
        for (std::size_t i = 0; i < audio.size(); ++i)
            audio[i] += tone[i];
    }
    return audio;
}

double peak(const std::vector<float>& mono, std::size_t from = 0)
{
    float result = 0.0f;
    for (std::size_t i = from; i < mono.size(); ++i)
        result = std::max(result, std::abs(mono[i]));
    return result;
}

std::size_t loudest(const std::vector<float>& mono)
{
    std::size_t at = 0;
    for (std::size_t i = 1; i < mono.size(); ++i)
        if (std::abs(mono[i]) > std::abs(mono[at]))
            at = i;
    return at;
}

// A stem player on an offline graph whose audio is rendered as the virtual clock moves on.
class StemPlayerTest : public testing::Test {
protected:
    StemPlayerTest()
    {
        clock_.setRenderHook([this](double from, double to) {
            const int64_t frames = std::llround(to * kRate) - std::llround(from * kRate);
            const auto out = test::leftChannel(output_.render(frames));
            recorded_.insert(recorded_.end(), out.begin(), out.end());
        });
        player_.onPlaybackFinished = [this] { ++finished_; };
    }

    Stems write(const char* name, const std::vector<float>& drums, const std::vector<float>& bass,
        const std::vector<float>& vocals, const std::vector<float>& other)
    {
        Stems stems;
        stems.trackId = QUuid::createUuid();
        const std::array<std::pair<Location*, const std::vector<float>*>, 4> parts{
            {{&stems.drumsURL, &drums}, {&stems.bassURL, &bass}, {&stems.vocalsURL, &vocals},
                {&stems.otherURL, &other}}};
        int index = 0;
        for (const auto& [location, audio] : parts) {
            const QString path
                = dir_.filePath(QStringLiteral("%1-%2.wav").arg(QLatin1String(name)).arg(index++));
            EXPECT_TRUE(test::writeWav(path, *audio, kRate));
            *location = Location::fromLocalFile(path);
        }
        stems.modelVersion = QStringLiteral("test");
        return stems;
    }

    // Only the other stem sounds.
    Stems otherOnly(const char* name, const std::vector<float>& other)
    {
        const auto quiet = silence(static_cast<double>(other.size()) / 2 / kRate);
        return write(name, quiet, quiet, quiet, other);
    }

    // Records from now on.
    void restartRecording() { recorded_.clear(); }

    double levelBetween(double from, double to) const
    {
        const auto first = static_cast<std::size_t>(from * kRate);
        return test::rms(recorded_, first, static_cast<std::size_t>(to * kRate) - first);
    }

    QTemporaryDir dir_;
    test::VirtualClock clock_;
    AudioGraph graph_{AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, false}};
    OfflineOutput output_{graph_};
    ParameterAutomation automation_{clock_};
    StemPlayer player_{graph_, AudioGraph::VoiceId::stemA, clock_, automation_};
    std::vector<float> recorded_;
    int finished_ = 0;
};

} // namespace

TEST_F(StemPlayerTest, StemsCancelExactlyThroughEveryKindOfStart)
{
    const auto music = test::sineStereo(220.0, 6.0, kRate, 0.3f);
    auto noise = music;
    for (std::size_t i = 0; i < noise.size(); ++i) // something that no stretcher keeps intact
        noise[i] += 0.2f * std::sin(static_cast<float>(i) * 0.731f) * std::sin(i * 0.0013f);
    player_.load(write("sync", noise, negated(noise), silence(6.0), silence(6.0)));

    player_.play();
    clock_.advance(0.6);
    player_.seek(1.0);
    clock_.advance(0.4);
    player_.pause();
    clock_.advance(0.2);
    player_.resume();
    clock_.advance(0.3);
    player_.setRate(1.12f);
    clock_.advance(0.5);
    player_.startLoop(3.0, 0.6);
    clock_.advance(1.5);
    player_.setRate(1.0f);
    clock_.advance(0.5);
    EXPECT_GT(player_.currentTime(), 3.6) << "the loop did not play";
    EXPECT_LT(peak(recorded_), std::pow(10.0, -90.0 / 20.0));

    // Without its counterpart the drums stem is loud: the silence above was cancellation.
    player_.setStemVolume(Stem::bass, 0.0f);
    restartRecording();
    clock_.advance(0.3);
    EXPECT_GT(levelBetween(0.1, 0.3), 0.1);
    EXPECT_EQ(finished_, 0);
}

TEST_F(StemPlayerTest, DrumsAndOtherArriveTogetherAtAnyRate)
{
    const auto impulse = pulses(2.0, {0.5});
    player_.load(write("pulse", impulse, silence(2.0), silence(2.0), impulse));
    for (const float rate : {1.0f, 1.12f, 0.8f}) {
        player_.setRate(rate);
        std::array<std::size_t, 2> arrival{};
        for (const Stem heard : {Stem::drums, Stem::other}) {
            player_.setStemVolume(Stem::drums, heard == Stem::drums ? 1.0f : 0.0f);
            player_.setStemVolume(Stem::other, heard == Stem::other ? 1.0f : 0.0f);
            restartRecording();
            player_.play();
            clock_.advance(1.2);
            ASSERT_GT(peak(recorded_), 0.2) << rate;
            arrival[heard == Stem::drums ? 0 : 1] = loudest(recorded_);
        }
        EXPECT_LE(std::max(arrival[0], arrival[1]) - std::min(arrival[0], arrival[1]), 2u) << rate;
        // The pulse lies 0.5 s into the stems, heard that long after the press: a play has no
        // lead.
        EXPECT_NEAR(static_cast<double>(arrival[0]) / kRate, 0.5 / rate, 0.01) << rate;
    }
}

TEST_F(StemPlayerTest, StartsTogetherAfterTheirLead)
{
    player_.load(otherOnly("lead", test::sineStereo(440.0, 8.0, kRate, 0.5f)));
    struct Case {
        const char* what;
        std::function<void()> start;
        double lead;
    };
    const Case cases[] = {
        {"play", [this] { player_.play(); }, 0.0},
        {"seek", [this] { player_.seek(2.0); }, 0.10},
        {"loop", [this] { player_.startLoop(4.0, 1.0); }, 0.05},
        {"resume",
            [this] {
                player_.pause();
                clock_.advance(0.3);
                restartRecording();
                player_.resume();
            },
            0.05},
    };
    for (const Case& c : cases) {
        player_.stop();
        if (std::string(c.what) == "resume")
            player_.play();
        clock_.advance(0.5); // settles, and a pause finds the stems sounding
        restartRecording();
        c.start();
        clock_.advance(0.4);
        const std::size_t first = test::firstAbove(recorded_, 0.01f);
        EXPECT_NEAR(static_cast<double>(first) / kRate, c.lead, 0.002) << c.what;
    }
}

// Without a lead the first blocks of a play usually come before the decoding threads have decoded
// the stems: the voice waits silent and then starts all four together from their first frame.
// Drums and vocals sound on the left, bass and other on the right, each telling its frame, so one
// stem that came late or skipped audio shows as half of a channel or as a later frame.
TEST(StemPlayerDecodingTest, APlayStartsAllFourStemsFromTheirFirstFrameOnceTheyAreDecoded)
{
    constexpr int64_t kFrames = 4 * kRate;
    const auto valueAt = [](int64_t frame) {
        return 0.05f + 0.4f * static_cast<float>(frame) / static_cast<float>(kFrames);
    };
    std::array<std::vector<float>, 2> sides; // a ramp on the left, on the right
    for (std::size_t side = 0; side < sides.size(); ++side) {
        sides[side].assign(static_cast<std::size_t>(kFrames) * 2, 0.0f);
        for (int64_t frame = 0; frame < kFrames; ++frame)
            sides[side][static_cast<std::size_t>(2 * frame) + side] = valueAt(frame);
    }
    QTemporaryDir dir;
    Stems stems;
    const std::array<std::pair<Location*, std::size_t>, 4> parts{
        {{&stems.drumsURL, 0}, {&stems.bassURL, 1}, {&stems.vocalsURL, 0}, {&stems.otherURL, 1}}};
    int index = 0;
    for (const auto& [location, side] : parts) {
        const QString path = dir.filePath(QStringLiteral("stem-%1.wav").arg(index++));
        ASSERT_TRUE(test::writeWav(path, sides[side], kRate));
        *location = Location::fromLocalFile(path);
    }

    test::VirtualClock clock;
    ParameterAutomation automation(clock);
    AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, true});
    StemPlayer player(graph, AudioGraph::VoiceId::stemA, clock, automation);
    player.load(stems);
    player.play();
    std::vector<float> block(512 * 2);
    const auto heard = [&] { return graph.snapshot(AudioGraph::VoiceId::stemA).heardFrame > 0; };
    for (int blocks = 0; blocks < 5000; ++blocks) {
        graph.render(block.data(), 512);
        if (heard())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(heard());
    for (const int64_t frame : {int64_t{0}, int64_t{511}}) {
        for (std::size_t side = 0; side < 2; ++side) {
            EXPECT_NEAR(block[static_cast<std::size_t>(2 * frame) + side], 2 * valueAt(frame), 1e-5)
                << "frame " << frame << ", side " << side;
        }
    }
    EXPECT_NEAR(graph.snapshot(AudioGraph::VoiceId::stemA).heardFrame, 512.0, 1e-6);
}

TEST_F(StemPlayerTest, ReportsTheEndOnceWhenTheLongestScheduledStemEnds)
{
    const auto tone = [](double seconds) { return test::sineStereo(330.0, seconds, kRate); };
    // The drums stem is the shortest; the end follows the others.
    player_.load(write("uneven", tone(1.0), tone(2.0), tone(1.5), tone(2.0)));
    EXPECT_DOUBLE_EQ(player_.duration(), 1.0);

    player_.play();
    clock_.advance(1.5);
    EXPECT_EQ(finished_, 0);
    (void)output_.render(std::llround(1.0 * kRate)); // the end's report waits for the main thread
    EXPECT_NEAR(player_.currentTime(), 2.0, 1e-9);
    clock_.advance(1.0);
    EXPECT_EQ(finished_, 1);
    EXPECT_EQ(player_.finishedCount(), 4);
    EXPECT_NEAR(player_.currentTime(), 2.0, 1e-9);

    // A seek to the drums' end leaves them unscheduled; the others still end the track.
    player_.seek(5.0);
    EXPECT_EQ(player_.startFrameOffset(), kRate);
    clock_.advance(0.5);
    EXPECT_EQ(finished_, 1);
    EXPECT_GT(levelBetween(2.7, 2.9), 0.1) << "the other stems go on after the drums' end";
    clock_.advance(1.0);
    EXPECT_EQ(finished_, 2);
    EXPECT_EQ(player_.finishedCount(), 3);

    // With nothing left in any stem the end comes at once instead of never.
    player_.load(write("even", tone(1.0), tone(1.0), tone(1.0), tone(1.0)));
    player_.seek(1.0);
    clock_.runPending();
    EXPECT_EQ(finished_, 3);
    EXPECT_NEAR(player_.currentTime(), 1.0, 1e-9);
}

TEST_F(StemPlayerTest, LoopRegionIsClamped)
{
    // A quiet, long and cheap file: only the lengths matter here.
    const auto quiet = silence(20.0);
    player_.load(write("clamp", quiet, quiet, quiet, quiet));
    struct Case {
        double start, length;
        double firstSeconds, countSeconds;
    };
    for (const Case c : {Case{2.0, 0.2, 2.0, 0.5}, {15.0, 16.0, 4.0, 16.0}, {3.0, 60.0, 0.0, 20.0},
             {-4.0, 1.0, 0.0, 1.0}, {INFINITY, INFINITY, 0.0, 20.0}}) {
        player_.startLoop(c.start, c.length);
        EXPECT_TRUE(player_.isLooping());
        EXPECT_EQ(player_.loopStartFrame(), std::llround(c.firstSeconds * kRate)) << c.start;
        EXPECT_EQ(player_.loopFrameCount(), std::llround(c.countSeconds * kRate)) << c.start;
        EXPECT_EQ(player_.startFrameOffset(), player_.loopStartFrame());
    }
}

TEST_F(StemPlayerTest, LoopRepeatsSeamlesslyAndTheClockRunsOn)
{
    player_.load(otherOnly("chord", chord(4.0)));
    player_.startLoop(1.0, 0.75);
    clock_.advance(3.05);
    const std::size_t period = std::llround(0.75 * kRate);
    const std::size_t from = std::llround(0.1 * kRate);
    double product = 0, first = 0, second = 0;
    for (std::size_t i = from; i < from + 2 * period; ++i) {
        product += recorded_[i] * recorded_[i + period];
        first += recorded_[i] * recorded_[i];
        second += recorded_[i + period] * recorded_[i + period];
    }
    EXPECT_GT(product / std::sqrt(first * second), 0.99);
    // No gap at the wraps: never 1 ms of near silence once the loop sounds.
    std::size_t quietRun = 0, longest = 0;
    for (std::size_t i = from; i < recorded_.size(); ++i) {
        quietRun = std::abs(recorded_[i]) < 1e-3f ? quietRun + 1 : 0;
        longest = std::max(longest, quietRun);
    }
    EXPECT_LT(longest, static_cast<std::size_t>(kRate / 1000));
    // Loop start plus the time played since it started, past the loop's end.
    EXPECT_NEAR(player_.currentTime(), 1.0 + 3.0, 0.002);
    EXPECT_EQ(finished_, 0) << "a loop never ends by itself";
}

TEST_F(StemPlayerTest, AmbientMixMovesLevelsAndChain)
{
    player_.load(otherOnly("ambient", test::sineStereo(440.0, 6.0, kRate)));
    const CrossfadeProfile profile;
    struct Expect {
        float beat, other, hertz, wet;
    };
    auto check = [this](const Expect& e, const char* when) {
        EXPECT_FLOAT_EQ(player_.beatLevel(), e.beat) << when;
        EXPECT_FLOAT_EQ(player_.stemVolume(Stem::other), e.other) << when;
        EXPECT_FLOAT_EQ(player_.ambientEffects().frequency(), e.hertz) << when;
        EXPECT_FLOAT_EQ(player_.ambientEffects().wetDryMix(), e.wet) << when;
    };
    player_.enterAmbient(profile, 0.0);
    check({0.0f, 0.3f, 800.0f, 60.0f}, "enter at once");
    player_.exitAmbient(0.0);
    check({1.0f, 1.0f, 20000.0f, 0.0f}, "exit at once");

    player_.play();
    clock_.advance(0.5);
    player_.enterAmbient(profile, 1.0);
    clock_.advance(0.5);
    // Halfway, give or take one 60 Hz step.
    EXPECT_NEAR(player_.stemVolume(Stem::other), 1.0f - 0.7f * 0.75f, 0.04f); // easeOut
    EXPECT_NEAR(player_.beatLevel(), 0.5f, 0.04f); // easeInOut
    clock_.advance(0.6);
    check({0.0f, 0.3f, 800.0f, 60.0f}, "after entering");
    // The bed is quieter: the other stem at 0.3 and a dull 440 Hz through the hall.
    EXPECT_LT(levelBetween(1.5, 1.6), 0.5 * levelBetween(0.3, 0.4));
    player_.exitAmbient(1.0);
    clock_.advance(1.1);
    check({1.0f, 1.0f, 20000.0f, 0.0f}, "after leaving");

    // A new load starts neutral and at full level but keeps the transition gain.
    player_.enterAmbient(profile, 0.0);
    player_.setCrossfadeGain(0.4f);
    player_.load(otherOnly("again", test::sineStereo(440.0, 1.0, kRate)));
    check({1.0f, 1.0f, 20000.0f, 0.0f}, "after a load");
    EXPECT_EQ(player_.crossfadeGain(), 0.4f);
}

TEST_F(StemPlayerTest, OtherStemFilterAndHall)
{
    struct Case {
        double hertz;
        float cutoff, wet;
        double minDb, maxDb;
    };
    const Case cases[] = {
        {5000.0, 800.0f, 0.0f, -200.0, -25.0},
        {200.0, 800.0f, 0.0f, -1.0, 1.0},
        {9000.0, 20000.0f, 0.0f, -0.01, 0.01},
        {300.0, 20000.0f, 0.0f, -0.01, 0.01},
    };
    for (const Case& c : cases) {
        const auto tone = test::sineStereo(c.hertz, 1.0, kRate, 0.5f);
        player_.load(otherOnly("filter", tone));
        player_.ambientEffects().setFrequency(c.cutoff);
        player_.ambientEffects().setWetDryMix(c.wet * 100.0f);
        restartRecording();
        player_.play();
        clock_.advance(1.0);
        const double db = 20.0 * std::log10(levelBetween(0.5, 0.9) / (0.5 / std::sqrt(2.0)));
        EXPECT_GE(db, c.minDb) << c.hertz << " Hz at " << c.cutoff;
        EXPECT_LE(db, c.maxDb) << c.hertz << " Hz at " << c.cutoff;
    }

    // Dry, the stem comes out sample for sample; wet, a burst leaves a decaying tail.
    const auto burst = test::sineStereo(660.0, 0.3, kRate, 0.5f);
    auto audio = silence(2.0);
    std::copy(burst.begin(), burst.end(), audio.begin());
    player_.load(otherOnly("hall", audio));
    restartRecording();
    player_.play();
    clock_.advance(1.0); // the first half of the source
    const auto source = test::leftChannel(audio);
    ASSERT_GE(recorded_.size(), source.size() / 2);
    for (std::size_t i = 0; i < source.size() / 2; ++i)
        ASSERT_EQ(recorded_[i], source[i]) << i;

    player_.ambientEffects().setWetDryMix(60.0f);
    restartRecording();
    player_.play();
    clock_.advance(1.5);
    const double early = levelBetween(0.35, 0.45);
    const double late = levelBetween(1.0, 1.1);
    EXPECT_GT(early, 1e-3);
    EXPECT_LT(late, 0.7 * early);
}

TEST_F(StemPlayerTest, RefusedLoadThrowsAndKeepsWhatWasLoaded)
{
    const auto tone = test::sineStereo(440.0, 2.0, kRate);
    player_.load(write("good", tone, tone, tone, tone));
    player_.setCrossfadeGain(0.7f);
    Stems broken = write("bad", tone, tone, tone, tone);
    broken.vocalsURL = Location::fromLocalFile(dir_.filePath("missing.wav"));
    // Only regular files are audio files: a pipe would keep the main thread waiting for a writer.
    const test::NamedPipe pipe(dir_.filePath("pipe.wav"));
    const QString folder = dir_.filePath("folder.wav");
    ASSERT_TRUE(QDir().mkpath(folder));
    const auto withVocals = [&](const QString& path) {
        Stems stems = broken;
        stems.vocalsURL = Location::fromLocalFile(path);
        return stems;
    };
    Stems remote = broken;
    remote.drumsURL = Location::fromText("applemusic://1440857781");
    for (const Stems& stems :
        {broken, remote, withVocals(pipe.path()), withVocals("/dev/zero"), withVocals(folder)}) {
        player_.play();
        clock_.advance(0.3);
        const int64_t generation = player_.generation();
        try {
            player_.load(stems);
            ADD_FAILURE() << "loaded " << stems.vocalsURL.text().toStdString();
        } catch (const DecodeError& error) {
            EXPECT_EQ(error.kind(), DecodeError::Kind::openFailed);
        }
        EXPECT_EQ(player_.generation(), generation + 1); // stopped on the way
        EXPECT_DOUBLE_EQ(player_.duration(), 2.0);
        EXPECT_EQ(player_.crossfadeGain(), 0.7f);
        restartRecording();
        clock_.advance(0.3);
        EXPECT_EQ(peak(recorded_, GraphVoice::kDeclickFrames), 0.0); // after the stop's fade-out
    }
    EXPECT_FALSE(pipe.releasedAWaitingReader());
    player_.play();
    clock_.advance(0.5);
    EXPECT_GT(levelBetween(0.3, 0.5), 0.1) << "the previous stems still play";
}

// A press waits for the four stems to open; one after the other they would take four times as
// long as one. Each opening here waits until all four have begun, which only happens when they
// run side by side. When some fail, the first of them in the order drums, bass, vocals, other is
// the one reported, whichever failed first.
TEST_F(StemPlayerTest, TheFourStemsOpenSideBySide)
{
    const auto tone = test::sineStereo(440.0, 0.5, kRate);
    const Stems stems = write("side", tone, tone, tone, tone);
    const auto nameOf = [&](const std::string& path) {
        for (const auto& [location, name] :
            {std::pair{&stems.drumsURL, "drums"}, {&stems.bassURL, "bass"},
                {&stems.vocalsURL, "vocals"}, {&stems.otherURL, "other"}}) {
            if (QFile::encodeName(location->localPath()).toStdString() == path)
                return std::string(name);
        }
        return std::string("?");
    };

    std::mutex mutex;
    std::condition_variable changed;
    int begun = 0;
    bool otherFailed = false;
    std::set<std::thread::id> threads;
    const auto openTogether = [&](const std::string& path, int rate) {
        std::unique_lock lock(mutex);
        ++begun;
        threads.insert(std::this_thread::get_id());
        changed.notify_all();
        // Generous: one after the other, the first opening would wait here in vain.
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return begun == 4; }))
            << nameOf(path) << " opened alone";
        return std::make_unique<AudioDecoder>(path, rate);
    };
    StemPlayer::OpenedStems opened = StemPlayer::openWith(stems, kRate, openTogether);
    EXPECT_EQ(threads.size(), 4u);
    for (const auto& decoder : opened.decoders)
        ASSERT_NE(decoder, nullptr);
    player_.load(std::move(opened));
    player_.play();
    clock_.advance(0.4);
    EXPECT_GT(levelBetween(0.2, 0.4), 0.1);

    // Bass and other fail, other first: bass is reported.
    const auto bassAndOtherFail = [&](const std::string& path, int rate) {
        const std::string name = nameOf(path);
        std::unique_lock lock(mutex);
        if (name == "other") {
            otherFailed = true;
            changed.notify_all();
            throw DecodeError(DecodeError::Kind::openFailed, "kaputt: " + name);
        }
        if (name == "bass") {
            changed.wait_for(lock, std::chrono::seconds(5), [&] { return otherFailed; });
            throw DecodeError(DecodeError::Kind::openFailed, "kaputt: " + name);
        }
        lock.unlock();
        return std::make_unique<AudioDecoder>(path, rate);
    };
    try {
        (void)StemPlayer::openWith(stems, kRate, bassAndOtherFail);
        ADD_FAILURE() << "opened with two stems failing";
    } catch (const DecodeError& error) {
        EXPECT_STREQ(error.what(), "kaputt: bass");
    }
    EXPECT_TRUE(otherFailed);
}

// Stems joined from two MP3s: each header tells only the first part's length.
TEST_F(StemPlayerTest, JoinedStemsPlayToTheirDecodedEndAndTheLengthIsCorrectedOnce)
{
    const QString path = dir_.filePath("joined.mp3");
    ASSERT_TRUE(
        test::writeJoinedMp3(path, {{440.0, 1.0, 44100, 2, 320}, {660.0, 3.0, 44100, 2, 32}}));
    int64_t decoded = 0;
    {
        AudioDecoder decoder(path.toStdString(), kRate);
        std::vector<float> block(4096 * 2);
        while (const int64_t got = decoder.read(block.data(), 4096))
            decoded += got;
        ASSERT_LT(decoder.lengthFrames(), decoded - kRate) << "the header tells the whole length";
    }
    const double seconds = static_cast<double>(decoded) / kRate;
    Stems stems;
    stems.trackId = QUuid::createUuid();
    for (Location* file : {&stems.drumsURL, &stems.bassURL, &stems.vocalsURL, &stems.otherURL})
        *file = Location::fromLocalFile(path);
    int changes = 0;
    player_.onDurationChanged = [&] { ++changes; };

    player_.load(stems);
    const double claimed = player_.duration();
    EXPECT_LT(claimed, seconds - 1.0);
    player_.play();
    clock_.advance(seconds + 1.0);
    EXPECT_EQ(finished_, 1);
    EXPECT_EQ(changes, 1);
    EXPECT_DOUBLE_EQ(player_.duration(), seconds);
    EXPECT_NEAR(player_.currentTime(), seconds, 0.001);
    const double end = seconds;
    EXPECT_GT(levelBetween(end - 0.3, end - 0.1), 0.05) << "the second part is heard to its end";
}

// Stems as the separation writes them (bare MP3 frames, whose decode runs on past the song by its
// encoder's padding) end where their song does: duration, end, the end on the device's clock and a
// loop at the end agree on it. Stems far off their song, or shorter, play to their decoded end.
TEST_F(StemPlayerTest, SeparatedStemsEndWhereTheirSongEnds)
{
    // A tone to the song's last sample, so that any audio cut shows.
    const QString path = dir_.filePath("stem.mp3");
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg",
        {"-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
            "sine=frequency=330:duration=1:sample_rate=44100", "-ac", "2", "-c:a", "libmp3lame",
            "-b:a", "320k", "-compression_level", "2", "-write_xing", "0", "-id3v2_version", "0",
            path});
    ASSERT_TRUE(ffmpeg.waitForFinished(60000));
    ASSERT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
    Stems stems;
    stems.trackId = QUuid::createUuid();
    for (Location* file : {&stems.drumsURL, &stems.bassURL, &stems.vocalsURL, &stems.otherURL})
        *file = Location::fromLocalFile(path);
    int64_t decodedFrames = 0;
    {
        AudioDecoder decoder(path.toStdString(), kRate, AudioDecoder::Content::stem);
        std::vector<float> block(4096 * 2);
        while (const int64_t got = decoder.read(block.data(), 4096))
            decodedFrames += got;
    }
    const double decoded = static_cast<double>(decodedFrames) / kRate;
    ASSERT_GT(decoded, 1.0 + 0.001) << "the stem's decode holds its encoder's padding";

    struct Case {
        const char* name;
        double song; // 0: not known
        double end;
    };
    const Case cases[] = {
        {"song known", 1.0, 1.0},
        {"song not known", 0.0, decoded},
        {"song far shorter", 0.9, decoded},
        {"song longer", 1.05, decoded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        player_.load(stems);
        player_.setSongDuration(c.song);
        player_.play();
        clock_.advance(0.5);
        const std::optional<int64_t> endFrame = player_.endDeviceFrame();
        ASSERT_TRUE(endFrame.has_value());
        EXPECT_NEAR(static_cast<double>(*endFrame - graph_.heardDeviceFrame()) / kRate,
            c.end - player_.currentTime(), 0.0005);
        const int before = finished_;
        clock_.advance(1.0);
        EXPECT_EQ(finished_, before + 1);
        EXPECT_NEAR(player_.duration(), c.end, 1e-9);
        EXPECT_NEAR(player_.currentTime(), c.end, 0.0005);

        // A loop that would run past the end is moved back to end there.
        player_.startLoop(c.end - 0.3, 0.5);
        EXPECT_EQ(player_.loopStartFrame() + player_.loopFrameCount(), std::llround(c.end * kRate));
        player_.stop();
    }
}
