#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/DecodeCache.h"
#include "platform/audio/SteadyClock.h"
#include "support/AudioFixtures.h"

#include <QTemporaryDir>
#include <array>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <utility>

using namespace velvora;
using Voice = AudioGraph::VoiceId;

namespace {

constexpr int kRate = 48000;
constexpr int64_t kQueue = kRate * 3 / 10; // what the server holds: 0.3 s
constexpr int64_t kMargin = kRate / 50; // what the sink has taken beyond the heard frame
constexpr double kHertz = 440.0;
constexpr float kLevel = 0.5f;
// A 440 Hz sine at 0.5 moves at most 0.029 per sample; a cut in it would jump further.
constexpr float kSmoothStep = 0.045f;

float sineAt(double sourceFrame)
{
    return kLevel * static_cast<float>(std::sin(2.0 * M_PI * kHertz * sourceFrame / kRate));
}

// Plays the graph as a sound server with a queue does: the graph renders kQueue frames ahead of
// the frame heard, and after a command the output may write the queue anew from a little past the
// heard frame, as the PulseAudio output does at its next refill.
class QueuedGraph : public testing::Test {
protected:
    QueuedGraph()
        : graph_(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, false})
    {
        sine_ = load(test::sineStereo(kHertz, 30.0, kRate, kLevel), "sine.wav");
        other_ = load(test::sineStereo(kHertz * 1.5, 30.0, kRate, kLevel), "other.wav");
        renderInto(kQueue);
    }

    std::shared_ptr<DecodeCache> load(const std::vector<float>& audio, const char* name)
    {
        const QString path = dir_.filePath(name);
        EXPECT_TRUE(test::writeWav(path, audio, kRate));
        return std::make_shared<DecodeCache>(
            std::make_unique<AudioDecoder>(path.toStdString(), kRate), nullptr);
    }

    // The heard frame moves on by `frames`; the graph keeps the queue full.
    void advance(int64_t frames)
    {
        heard_ += frames;
        renderInto(frames);
    }

    // The output's refill after a command: returns the first frame written anew, or -1. Retunes
    // alone go back no sooner than `retuneSpacing` seconds after the last that did.
    int64_t refill(double retuneSpacing = AudioGraph::kRetuneSpacing)
    {
        const int64_t back = graph_.rewindForCommands(heard_ + kMargin, retuneSpacing);
        if (back == 0)
            return -1;
        const auto from = static_cast<int64_t>(heard_ + kQueue - back);
        graph_.renderOffline(played_.data() + 2 * from, static_cast<int>(back));
        return from;
    }

    // The output's word of the frame it plays, dated a second ahead: the graph moves a heard frame
    // on with the clock from its date, and a busy machine may keep this thread from running for
    // longer than the few frames the tests look at. They read the position at the frame noted.
    void noteHeard(int64_t frame) { graph_.noteHeard(frame, steadySeconds() + 1.0); }

    // The left channel of what the server plays, device frames [from, from + count).
    std::vector<float> heard(int64_t from, int64_t count) const
    {
        std::vector<float> left;
        for (int64_t frame = from; frame < from + count; ++frame)
            left.push_back(played_[static_cast<std::size_t>(2 * frame)]);
        return left;
    }

    // A hole: the longest run of frames at which a 1-ms window holds nothing above 0.05.
    static int64_t longestSilence(const std::vector<float>& mono)
    {
        return test::longestQuiet(mono, 0.05f, kRate / 1000);
    }

    // Written anew from the first block boundary past the sink, not after the whole queue.
    testing::AssertionResult cutPastTheSink(int64_t cut) const
    {
        if (cut >= heard_ + kMargin && cut < heard_ + kMargin + 512)
            return testing::AssertionSuccess();
        return testing::AssertionFailure()
            << "written anew from " << cut << ", the sink takes up to " << heard_ + kMargin;
    }

    static float steepestStep(const std::vector<float>& mono)
    {
        float steepest = 0.0f;
        for (std::size_t i = 1; i < mono.size(); ++i)
            steepest = std::max(steepest, std::abs(mono[i] - mono[i - 1]));
        return steepest;
    }

    void start(float rate = 1.0f)
    {
        graph_.setRate(Voice::single, rate);
        graph_.schedule(Voice::single, sine_.get(), 1, 0, sine_->lengthFrames());
    }

    QTemporaryDir dir_;
    AudioGraph graph_;
    std::shared_ptr<DecodeCache> sine_;
    std::shared_ptr<DecodeCache> other_;
    std::vector<float> played_;
    int64_t heard_ = 0;

private:
    void renderInto(int64_t frames)
    {
        const std::size_t end = played_.size();
        played_.resize(end + static_cast<std::size_t>(2 * frames));
        graph_.renderOffline(played_.data() + end, static_cast<int>(frames));
    }
};

} // namespace

TEST_F(QueuedGraph, APauseIsHeardPastTheSinkAndTheResumeGoesOnFromTheFrameHeardThere)
{
    for (const float rate : {1.0f, 1.15f}) {
        SCOPED_TRACE(rate);
        start(rate);
        const int64_t began = refill();
        ASSERT_GE(began, heard_ + kMargin);
        advance(kRate);
        graph_.pause(Voice::single);
        const int64_t cut = refill();
        // Written anew from the first block boundary past the sink, not after the whole queue.
        ASSERT_GE(cut, heard_ + kMargin);
        ASSERT_LT(cut, heard_ + kMargin + 512);
        const double positionThen = graph_.snapshot(Voice::single).heardFrame;
        if (rate == 1.0f) {
            EXPECT_EQ(positionThen, static_cast<double>(cut - began));
        }
        advance(kRate);
        const auto pause = heard(cut - 2000, 2000 + kQueue);
        EXPECT_LT(steepestStep(pause), kSmoothStep);
        EXPECT_GT(test::rms(pause, 0, 2000), 0.3);
        EXPECT_EQ(test::rms(pause, 2000 + GraphVoice::kDeclickFrames, kQueue / 2), 0.0);

        graph_.resume(Voice::single);
        const int64_t resumed = refill();
        ASSERT_GE(resumed, heard_ + kMargin);
        advance(kRate);
        const auto resume = heard(resumed - 1000, kRate / 2);
        EXPECT_LT(steepestStep(resume), kSmoothStep);
        if (rate == 1.0f) {
            // After the fade-in the sine goes on from the frame that was heard at the pause.
            const auto from = static_cast<std::size_t>(1000 + 2 * GraphVoice::kDeclickFrames);
            for (std::size_t i = from; i < from + 2000; ++i)
                ASSERT_NEAR(resume[i], sineAt(positionThen + static_cast<double>(i) - 1000), 1e-4)
                    << i;
        }
        graph_.stop(Voice::single);
        refill();
        advance(kRate);
    }
}

TEST_F(QueuedGraph, ASeekAStopAndAStartAreHeardPastTheSinkWithoutAnEdge)
{
    struct Case {
        const char* name;
        bool playing; // the sine plays when the command comes
        std::function<void(AudioGraph&, DecodeCache*)> command;
        double sourceAfter; // source frame heard at the cut, or -1 for silence
    };
    const Case cases[] = {
        {"seek", true,
            [](AudioGraph& graph, DecodeCache* sine) {
                graph.schedule(Voice::single, sine, 2, 10 * kRate, 5 * kRate);
            },
            10.0 * kRate},
        {"other track", true,
            [](AudioGraph& graph, DecodeCache* sine) {
                graph.stop(Voice::single);
                graph.schedule(Voice::secondary, sine, 2, 4 * kRate, kRate);
            },
            4.0 * kRate},
        {"stop", true, [](AudioGraph& graph, DecodeCache*) { graph.stop(Voice::single); }, -1.0},
        {"start", false,
            [](AudioGraph& graph, DecodeCache* sine) {
                graph.schedule(Voice::single, sine, 2, 3 * kRate, kRate);
            },
            3.0 * kRate},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        if (each.playing)
            start();
        advance(kRate);
        {
            AudioGraph::Batch batch(graph_);
            each.command(graph_, sine_.get());
        }
        const int64_t cut = refill();
        ASSERT_TRUE(cutPastTheSink(cut));
        advance(kRate);
        const auto around = heard(cut - 2000, 6000);
        EXPECT_LT(steepestStep(around), kSmoothStep);
        const auto after = static_cast<std::size_t>(2000 + 2 * GraphVoice::kDeclickFrames);
        if (each.sourceAfter < 0) {
            EXPECT_EQ(test::rms(around, after, 2000), 0.0);
        } else {
            for (std::size_t i = after; i < after + 2000; ++i)
                ASSERT_NEAR(
                    around[i], sineAt(each.sourceAfter + static_cast<double>(i) - 2000), 1e-4)
                    << i;
        }
        graph_.stop(Voice::single);
        graph_.stop(Voice::secondary);
        refill();
        advance(kRate);
    }
}

// A voice that no command touches keeps the sound the queue holds of it, as it was rendered, while
// a pause of another voice is heard past the sink.
TEST_F(QueuedGraph, AVoiceThatSoundsOnKeepsItsQueuedSoundWhileAnotherIsPaused)
{
    graph_.scheduleStems(Voice::bed,
        AudioGraph::StemSources{other_.get(), nullptr, nullptr, nullptr},
        AudioGraph::StemFrameCounts{other_->lengthFrames(), 0, 0, 0}, 1, 0);
    start();
    const int64_t began = refill();
    ASSERT_GE(began, 0);
    advance(kRate);
    const std::vector<float> before = played_;
    graph_.pause(Voice::single);
    const int64_t cut = refill();
    ASSERT_TRUE(cutPastTheSink(cut)) << "the pause waited for the voice that sounds on";
    const int64_t rendered = heard_ + kQueue;
    advance(kRate / 2);
    EXPECT_EQ(graph_.snapshot(Voice::single).state, VoiceState::paused);
    // The two sines move at most 0.072 per sample together; a cut would jump further.
    EXPECT_LT(steepestStep(heard(cut - 2000, 4000)), 0.09f);
    // What changed is the paused voice's sound alone: the bed's is as it was.
    for (int64_t frame = cut + GraphVoice::kDeclickFrames; frame < rendered; ++frame) {
        const auto i = static_cast<std::size_t>(2 * frame);
        ASSERT_NEAR(before[i] - played_[i], sineAt(static_cast<double>(frame - began)), 1e-4)
            << frame;
    }
    graph_.stop(Voice::bed);
    refill();
    advance(kRate);

    // A voice that fell silent before the sink's frame no longer stands in the way.
    graph_.resume(Voice::single);
    const int64_t resumed = refill();
    EXPECT_GE(resumed, heard_ + kMargin);
}

TEST_F(QueuedGraph, TheHeardPositionIsTheOneTheOutputPlays)
{
    start();
    const int64_t began = refill();
    advance(2 * kRate);
    // Without word from the output, what is rendered counts as heard.
    EXPECT_EQ(
        graph_.heardSnapshot(Voice::single).heardFrame, graph_.snapshot(Voice::single).heardFrame);
    EXPECT_EQ(graph_.heardDeviceFrame(), graph_.deviceFrame());

    const int64_t heardFrame = heard_ + 100; // within a block
    noteHeard(heardFrame);
    EXPECT_NEAR(static_cast<double>(graph_.heardDeviceFrame()), static_cast<double>(heardFrame),
        kRate / 100.0);
    const VoiceSnapshot snapshot = graph_.heardSnapshot(Voice::single);
    EXPECT_EQ(snapshot.state, VoiceState::playing);
    EXPECT_NEAR(snapshot.heardFrame, static_cast<double>(heardFrame - began), kRate / 100.0);
    EXPECT_NEAR(
        graph_.snapshot(Voice::single).heardFrame, static_cast<double>(heard_ + kQueue - began), 1);

    // A pause shows once it is heard: at the cut, with the position it had there.
    graph_.pause(Voice::single);
    const int64_t cut = refill();
    noteHeard(cut - 10);
    EXPECT_EQ(graph_.heardSnapshot(Voice::single).state, VoiceState::playing);
    noteHeard(cut + 600);
    EXPECT_EQ(graph_.heardSnapshot(Voice::single).state, VoiceState::paused);
    EXPECT_NEAR(
        graph_.heardSnapshot(Voice::single).heardFrame, static_cast<double>(cut - began), 1);
}

TEST_F(QueuedGraph, AnEndedTrackIsHeardToItsLastFrameBeforeWhatFollows)
{
    // A track that ends within the queue, reported at once, and the next one started on the
    // report, as the coordinator does.
    graph_.schedule(Voice::single, sine_.get(), 1, 0, kRate / 2);
    const int64_t began = refill();
    ASSERT_GE(began, 0);
    const int64_t end = began + kRate / 2;
    advance(end - kQueue / 2 - heard_); // the end is rendered, not yet heard
    {
        AudioGraph::Batch batch(graph_);
        graph_.stop(Voice::single);
        graph_.schedule(Voice::secondary, other_.get(), 2, 0, kRate);
    }
    const int64_t next = refill();
    EXPECT_TRUE(next < 0 || next >= end) << next << " cuts the end at " << end;
    advance(kRate);
    // The first track to its end: the sine is whole up to the last frame before it.
    const auto tail = heard(end - 2000, 2000);
    for (std::size_t i = 0; i < tail.size(); ++i)
        ASSERT_NEAR(tail[i], sineAt(kRate / 2 - 2000 + static_cast<double>(i)), 1e-4) << i;
}

TEST_F(QueuedGraph, AStemSeekPlaysTheOldSoundUntilTheNewOneStarts)
{
    // A stem seek starts a lead after the frame heard, so that four stems can be decoded; until
    // then the old sound goes on, whether the queue is written anew or not.
    const AudioGraph::StemFrameCounts counts{sine_->lengthFrames(), 0, 0, 0};
    const AudioGraph::StemSources sources{sine_.get(), nullptr, nullptr, nullptr};
    constexpr int64_t kLead = kRate / 10;
    struct Case {
        bool rewrite;
        double to; // seconds
        float rate;
    };
    int64_t generation = 0;
    for (const Case each : {Case{true, 12.0, 1.0f}, Case{true, 1.0, 1.0f}, Case{true, 12.0, 1.12f},
             Case{true, 1.0, 1.12f}, Case{false, 12.0, 1.0f}, Case{false, 1.0, 1.12f}}) {
        SCOPED_TRACE(
            testing::Message() << each.rewrite << " to " << each.to << " at " << each.rate);
        graph_.setRate(Voice::stemA, each.rate);
        graph_.scheduleStems(Voice::stemA, sources, counts, ++generation, 4 * kRate);
        refill();
        advance(kRate);
        const auto target = static_cast<int64_t>(each.to * kRate);
        // The lead counts from what is heard: past the sink when the queue is written anew,
        // else past what is rendered.
        const int64_t start = (each.rewrite ? heard_ : heard_ + kQueue) + kLead;
        graph_.scheduleStems(Voice::stemA, sources, counts, ++generation, target, start);
        const int64_t cut = each.rewrite ? refill() : -1;
        if (each.rewrite) {
            ASSERT_GE(cut, start);
            ASSERT_LT(cut, start + 512);
        }
        advance(kRate);
        const auto around = heard(start - kRate / 10, kRate / 5);
        EXPECT_LT(longestSilence(around), kRate / 200) << "a hole in the sound";
        if (each.rate == 1.0f) {
            EXPECT_LT(steepestStep(around), kSmoothStep);
            // The new position from the start frame on (within a block where nothing is
            // written anew), after the fades.
            const int64_t from = each.rewrite ? cut : start;
            const auto after = heard(from + 2 * GraphVoice::kDeclickFrames, 2000);
            for (std::size_t i = 0; i < after.size(); ++i)
                ASSERT_NEAR(after[i],
                    sineAt(static_cast<double>(target + 2 * GraphVoice::kDeclickFrames)
                        + static_cast<double>(i)),
                    1e-4)
                    << i;
        }
        graph_.stop(Voice::stemA);
        refill();
        advance(kRate / 2);
    }
}

TEST_F(QueuedGraph, ChangedSettingsAreHeardPastTheSink)
{
    struct Case {
        const char* name;
        Voice voice;
        std::function<void(AudioGraph&)> change;
        // What is heard right after the cut: the level, or the source frame the voice plays
        // from at the cut (-1: not checked).
        double level;
        double sourceAtCut;
    };
    const Case cases[] = {
        {"gain", Voice::single, [](AudioGraph& graph) { graph.setGain(Voice::single, 0.25f); },
            0.25 * kLevel / std::sqrt(2.0), -1.0},
        {"stem level", Voice::stemA,
            [](AudioGraph& graph) { graph.setLevel(Voice::stemA, 0, 0.0f); }, 0.0, -1.0},
        {"loop behind", Voice::single,
            [](AudioGraph& graph) { graph.setLoop(Voice::single, kRate / 5, kRate / 2); },
            kLevel / std::sqrt(2.0), kRate / 5.0},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        if (each.voice == Voice::single)
            start();
        else
            graph_.scheduleStems(Voice::stemA, {sine_.get(), nullptr, nullptr, nullptr},
                {sine_->lengthFrames(), 0, 0, 0}, 1, 0);
        refill();
        advance(kRate);
        each.change(graph_);
        const int64_t cut = refill();
        ASSERT_TRUE(cutPastTheSink(cut));
        advance(kRate);
        const auto around = heard(cut - 2000, 8000);
        EXPECT_LT(steepestStep(around), kSmoothStep);
        // Past the fades and the glide of the level.
        const std::size_t settled = 2000 + 2 * GraphVoice::kDeclickFrames + 480;
        EXPECT_NEAR(test::rms(around, settled, 4000), each.level, 0.01);
        if (each.sourceAtCut >= 0) {
            const auto after = static_cast<std::size_t>(2000 + 2 * GraphVoice::kDeclickFrames);
            for (std::size_t i = after; i < after + 1000; ++i)
                ASSERT_NEAR(
                    around[i], sineAt(each.sourceAtCut + static_cast<double>(i) - 2000), 1e-4)
                    << i;
        }
        graph_.stop(each.voice);
        graph_.setGain(each.voice, 1.0f);
        if (each.voice == Voice::stemA)
            graph_.setLevel(Voice::stemA, 0, 1.0f);
        refill();
        advance(kRate);
    }
}

TEST_F(QueuedGraph, ATempoChangeIsHeardPastTheSink)
{
    start();
    const int64_t began = refill();
    advance(kRate);
    graph_.setRate(Voice::single, 1.12f);
    const int64_t cut = refill();
    ASSERT_TRUE(cutPastTheSink(cut));
    const double atCut = static_cast<double>(cut - began);
    advance(kRate);
    // The position moves at the new rate from the cut on.
    noteHeard(cut + kRate / 2);
    EXPECT_NEAR(graph_.heardSnapshot(Voice::single).heardFrame, atCut + 1.12 * kRate / 2, 600);
    const auto after = heard(cut - 2000, kRate / 2);
    EXPECT_LT(longestSilence(after), kRate / 200);
}

// An output whose rewrites take long spaces the retunes of a gain glide wider, so that it does not
// render the queue again faster than it can; a press still goes back at once, and a retune that
// waits is owed and taken back once the spacing has passed.
TEST_F(QueuedGraph, RetunesGoBackNoSoonerThanTheOutputsSpacingAndAPressAtOnce)
{
    constexpr double kSpacing = 0.5;
    start();
    refill(kSpacing);
    advance(kRate);
    int wentBack = 0;
    int64_t lastCut = -1;
    for (int step = 1; step <= 20; ++step) { // a glide of a second, a step each 50 ms
        graph_.setGain(Voice::single, 1.0f - 0.03f * static_cast<float>(step));
        if (const int64_t cut = refill(kSpacing); cut >= 0) {
            ++wentBack;
            if (lastCut >= 0) {
                EXPECT_GE(cut - lastCut, std::llround(kSpacing * kRate) - kRate / 20) << step;
            }
            lastCut = cut;
        }
        advance(kRate / 20);
    }
    EXPECT_GE(wentBack, 2) << "the owed retunes were never taken back";
    EXPECT_LE(wentBack, 3);
    graph_.pause(Voice::single);
    EXPECT_TRUE(cutPastTheSink(refill(kSpacing))) << "a press waited for the retunes' spacing";
}

// The output asks the graph to go back before a refill renders, and the main thread does not wait
// for that render: a press published while it runs is the next refill's to write back, not left to
// be heard once the whole queue has played.
TEST_F(QueuedGraph, APressPublishedWhileARefillRendersIsWrittenBackByTheNext)
{
    struct Case {
        const char* name;
        std::function<void(AudioGraph&)> press;
        double rateAfter; // source frames heard per frame after the cut
    };
    const Case cases[] = {
        {"tempo", [](AudioGraph& graph) { graph.setRate(Voice::single, 1.12f); }, 1.12},
        {"pause", [](AudioGraph& graph) { graph.pause(Voice::single); }, 0.0},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        start();
        const int64_t began = refill();
        advance(kRate);
        ASSERT_EQ(refill(), -1) << "nothing to write back: the refill renders on";
        each.press(graph_);
        advance(kRate / 50);
        const int64_t cut = refill();
        ASSERT_TRUE(cutPastTheSink(cut));
        advance(kRate);
        noteHeard(cut + kRate / 4);
        EXPECT_NEAR(graph_.heardSnapshot(Voice::single).heardFrame,
            static_cast<double>(cut - began) + each.rateAfter * kRate / 4, 600);
        graph_.stop(Voice::single);
        refill();
        advance(kRate);
    }
}

TEST_F(QueuedGraph, APauseRightAfterAGainChangeIsHeardPastTheSink)
{
    // As when a volume crossfade is undone and the player paused in one step, or paused while
    // a ramp of the gain goes on (a step of it taken back, the next one not yet).
    for (const int gainSteps : {1, 2}) {
        SCOPED_TRACE(gainSteps);
        start();
        refill();
        advance(kRate);
        for (int step = 1; step < gainSteps; ++step) {
            graph_.setGain(Voice::single, 0.9f);
            refill();
            advance(kRate / 60);
        }
        graph_.setGain(Voice::single, 0.8f);
        if (gainSteps > 1) {
            refill();
            advance(kRate / 60);
        }
        graph_.pause(Voice::single);
        const int64_t cut = refill();
        ASSERT_TRUE(cutPastTheSink(cut));
        advance(kRate / 2);
        EXPECT_EQ(test::rms(heard(cut + GraphVoice::kDeclickFrames, kRate / 4), 0, kRate / 4), 0.0);
        graph_.stop(Voice::single);
        graph_.setGain(Voice::single, 1.0f);
        refill();
        advance(kRate);
    }
}

TEST_F(QueuedGraph, ARampGoesBackAtMostEveryTenthOfASecondAndEndsHeardOnTime)
{
    start();
    refill();
    advance(kRate);
    int rewrites = 0;
    constexpr int kSteps = 30; // half a second at 60 steps a second
    for (int step = 1; step <= kSteps; ++step) {
        graph_.setGain(Voice::single, 1.0f - 0.75f * static_cast<float>(step) / kSteps);
        if (refill() >= 0)
            ++rewrites;
        advance(kRate / 60);
    }
    EXPECT_LE(rewrites, 6);
    const int64_t ended = heard_;
    // The last step is taken back at a later refill, within the spacing.
    for (int i = 0; i < 10; ++i) {
        refill();
        advance(kRate / 50);
    }
    const auto soon = heard(ended + std::llround(AudioGraph::kRetuneSpacing * kRate) + kMargin
            + 2 * GraphVoice::kDeclickFrames + 480,
        2000);
    EXPECT_NEAR(test::rms(soon, 0, 2000), 0.25 * kLevel / std::sqrt(2.0), 0.01);
}

namespace {

// The output's side of a graph that decodes in the background, as in the program: a queue kept
// full as the heard frame moves on, and written anew from past the sink after a command.
struct DecodingQueue {
    DecodingQueue()
        : graph(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, true})
        , played(static_cast<std::size_t>(2 * kQueue))
    {
        graph.render(played.data(), static_cast<int>(kQueue));
    }

    void advance(int64_t frames)
    {
        heard += frames;
        const std::size_t end = played.size();
        played.resize(end + static_cast<std::size_t>(2 * frames));
        graph.render(played.data() + end, static_cast<int>(frames));
    }

    // Returns the first frame written anew, or -1.
    int64_t refill()
    {
        const int64_t back = graph.rewindForCommands(heard + kMargin);
        if (back == 0)
            return -1;
        const int64_t from = heard + kQueue - back;
        graph.render(played.data() + 2 * from, static_cast<int>(back));
        return from;
    }

    // The left channel, device frames [from, to).
    std::vector<float> left(int64_t from, int64_t to) const
    {
        std::vector<float> mono;
        for (int64_t frame = from; frame < to; ++frame)
            mono.push_back(played[static_cast<std::size_t>(2 * frame)]);
        return mono;
    }

    AudioGraph graph;
    std::vector<float> played;
    int64_t heard = 0;
};

} // namespace

TEST(QueuedGraphDecoding, ASeekWaitsForItsAudioWhileTheOldSoundPlaysOn)
{
    // A graph that decodes in the background, as in the program, over a source that only this
    // test fills: the seek's audio comes when the test says.
    QTemporaryDir dir;
    const QString path = dir.filePath("sine.wav");
    ASSERT_TRUE(test::writeWav(path, test::sineStereo(kHertz, 30.0, kRate, kLevel), kRate));
    DecodeCache sine(std::make_unique<AudioDecoder>(path.toStdString(), kRate), nullptr);
    sine.ensureResident(0, 5 * kRate);
    DecodingQueue queue;

    queue.graph.schedule(Voice::single, &sine, 1, 0, sine.lengthFrames());
    const int64_t began = queue.refill();
    ASSERT_GE(began, 0);
    queue.advance(kRate);
    const int64_t pressed = queue.heard;
    queue.graph.schedule(Voice::single, &sine, 2, 20 * kRate, sine.lengthFrames());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(queue.refill(), -1) << "written anew before the seek's audio is there";
        queue.advance(kRate / 50);
    }
    sine.ensureResident(20 * kRate, kRate);
    const int64_t cut = queue.refill();
    ASSERT_GE(cut, queue.heard + kMargin);
    ASSERT_LT(cut, queue.heard + kMargin + 512);
    queue.advance(kRate);

    const std::vector<float> left = queue.left(pressed, cut + kRate / 2);
    EXPECT_LT(test::longestQuiet(left, 0.05f, kRate / 1000), kRate / 200) << "a hole";
    // The old place up to the cut, the seek's place after it.
    const auto at
        = [&](int64_t frame) { return queue.played[static_cast<std::size_t>(2 * frame)]; };
    for (int64_t frame = cut - 1000; frame < cut; ++frame)
        ASSERT_NEAR(at(frame), sineAt(static_cast<double>(frame - began)), 1e-4) << frame;
    const int64_t settled = cut + 2 * GraphVoice::kDeclickFrames;
    for (int64_t frame = settled; frame < settled + 1000; ++frame)
        ASSERT_NEAR(at(frame), sineAt(static_cast<double>(20 * kRate + frame - cut)), 1e-4)
            << frame;
}

// A stretched voice reads more of its source than the queue it renders: at 1.12 a queue written
// anew from a seek reads an eighth more than it plays, and the stretcher a process block ahead of
// that. The seek waits until that much is decoded, whatever comes in meanwhile, or the voice runs
// dry inside the rewrite and the seek is heard with a hole after its first chunks.
TEST(QueuedGraphDecoding, AStretchedSeekWaitsForWhatTheRewriteReads)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("sine.wav");
    ASSERT_TRUE(test::writeWav(path, test::sineStereo(kHertz, 30.0, kRate, kLevel), kRate));
    constexpr int64_t kChunk = DecodeCache::kChunkFrames;
    for (const float rate : {1.0f, 1.12f, 1.5f}) {
        SCOPED_TRACE(testing::Message() << "at " << rate);
        DecodeCache sine(std::make_unique<AudioDecoder>(path.toStdString(), kRate), nullptr);
        sine.ensureResident(0, 5 * kRate);
        DecodingQueue queue;
        queue.graph.setRate(Voice::single, rate);
        queue.graph.schedule(Voice::single, &sine, 1, 0, sine.lengthFrames());
        ASSERT_GE(queue.refill(), 0);
        queue.advance(kRate);

        // The seek's first two chunks are there at once (more than a quarter of a second), the
        // rest one chunk per refill; so is the chunk before, whose end primes the stretcher.
        const int64_t target = 120 * kChunk;
        sine.ensureResident(target - kChunk, 3 * kChunk);
        const int64_t pressed = queue.heard;
        queue.graph.schedule(Voice::single, &sine, 2, target, sine.lengthFrames() - target);
        int64_t cut = queue.refill();
        for (int64_t chunks = 3; cut < 0 && chunks < 8; ++chunks) {
            queue.advance(kRate / 50);
            sine.ensureResident(target - kChunk, (chunks + 1) * kChunk);
            cut = queue.refill();
        }
        ASSERT_GE(cut, 0);
        // Decoded well ahead from here on, as the pool keeps it.
        for (int i = 0; i < 50; ++i) {
            sine.ensureResident(target, 16 * kChunk);
            queue.advance(kRate / 50);
        }
        const std::vector<float> left = queue.left(pressed, cut + kRate / 2);
        EXPECT_LT(test::longestQuiet(left, 0.05f, kRate / 1000), kRate / 200) << "a hole";
        EXPECT_EQ(queue.graph.underruns(), 0);
    }
}

namespace {

// Plays the graph as QueuedGraph does, but the graph decodes in the background as in the program,
// over sources that only the test fills: each is decoded a little ahead of where its voice reads,
// and a schedule's new place only when the test says. The single voice plays on the left channel,
// the secondary one on the right, so that each is heard apart.
class HeldDecoding : public testing::Test {
protected:
    HeldDecoding()
        : graph_(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, true})
    {
        played_.resize(static_cast<std::size_t>(2 * kQueue));
        graph_.render(played_.data(), static_cast<int>(kQueue));
    }

    // A sine on one channel.
    std::unique_ptr<DecodeCache> load(int channel, double hertz, const char* name)
    {
        std::vector<float> audio = test::sineStereo(hertz, 10.0, kRate, kLevel);
        for (std::size_t i = static_cast<std::size_t>(1 - channel); i < audio.size(); i += 2)
            audio[i] = 0.0f;
        const QString path = dir_.filePath(name);
        EXPECT_TRUE(test::writeWav(path, audio, kRate));
        return std::make_unique<DecodeCache>(
            std::make_unique<AudioDecoder>(path.toStdString(), kRate), nullptr, kChunks);
    }

    // With `nothingBehind`, the source is decoded as far ahead as it holds chunks, so that none of
    // the audio behind the one read is left: the voice cannot be rendered again from a queue's
    // length back.
    void play(Voice voice, DecodeCache& source, int64_t generation, bool nothingBehind = false)
    {
        constexpr int64_t from = 0;
        fed_[voice == Voice::single ? 0 : 1] = {&source, nothingBehind};
        // What a start written into the queue waits for: the queue's worth and a start's beyond.
        source.ensureResident(from, kQueue + GraphVoice::kStartReadyFrames);
        graph_.schedule(voice, &source, generation, from, source.lengthFrames() - from);
    }

    // Decodes what each voice reads next.
    void feed()
    {
        for (const Voice voice : {Voice::single, Voice::secondary}) {
            const auto [source, nothingBehind] = fed_[voice == Voice::single ? 0 : 1];
            if (!source)
                continue;
            const auto at = static_cast<int64_t>(graph_.snapshot(voice).heardFrame);
            constexpr int64_t kChunk = DecodeCache::kChunkFrames;
            if (nothingBehind)
                source->ensureResident((at / kChunk + 1) * kChunk, (kChunks - 1) * kChunk);
            source->ensureResident(at, 1024);
        }
    }

    void advance(int64_t frames)
    {
        heard_ += frames;
        while (frames > 0) {
            const int64_t count = std::min<int64_t>(frames, 480);
            feed();
            const std::size_t end = played_.size();
            played_.resize(end + static_cast<std::size_t>(2 * count));
            graph_.render(played_.data() + end, static_cast<int>(count));
            frames -= count;
        }
    }

    int64_t refill()
    {
        const int64_t back = graph_.rewindForCommands(heard_ + kMargin);
        if (back == 0)
            return -1;
        const int64_t from = heard_ + kQueue - back;
        graph_.render(played_.data() + 2 * from, static_cast<int>(back));
        return from;
    }

    [[nodiscard]] float at(int64_t frame, int channel) const
    {
        return played_[static_cast<std::size_t>(2 * frame + channel)];
    }
    [[nodiscard]] std::vector<float> channel(int channel, int64_t from, int64_t count) const
    {
        std::vector<float> out;
        for (int64_t frame = from; frame < from + count; ++frame)
            out.push_back(at(frame, channel));
        return out;
    }

    // Written anew from the first block boundary past the sink, not after the whole queue.
    testing::AssertionResult cutPastTheSink(int64_t cut) const
    {
        if (cut >= heard_ + kMargin && cut < heard_ + kMargin + 512)
            return testing::AssertionSuccess();
        return testing::AssertionFailure()
            << "written anew from " << cut << ", the sink takes up to " << heard_ + kMargin;
    }

    QTemporaryDir dir_;
    AudioGraph graph_;
    static constexpr int kChunks = 8; // the fewest a source holds
    std::array<std::pair<DecodeCache*, bool>, 2> fed_{};
    std::vector<float> played_;
    int64_t heard_ = 0;
};

} // namespace

// One voice's seek waits for its audio while the other voice is paused by a later press: the pause
// is heard past the sink, and the waiting voice sounds on as it did, untouched, until its new place
// is decoded and written anew from past the sink in turn.
TEST_F(HeldDecoding, APauseIsHeardPastTheSinkWhileAnotherVoicesSeekWaitsForItsAudio)
{
    const auto left = load(0, kHertz, "left.wav");
    const auto right = load(1, kHertz * 1.5, "right.wav");
    play(Voice::single, *left, 1);
    play(Voice::secondary, *right, 1);
    const int64_t began = refill();
    ASSERT_GE(began, 0);
    advance(kRate);

    constexpr int64_t kSeek = 8 * kRate;
    graph_.schedule(Voice::single, left.get(), 2, kSeek, left->lengthFrames() - kSeek);
    EXPECT_EQ(refill(), -1) << "written anew before the seek's audio is there";
    advance(kRate / 50);
    graph_.pause(Voice::secondary);
    const int64_t cut = refill();
    ASSERT_TRUE(cutPastTheSink(cut)) << "the pause waited for the other voice's seek";
    const int64_t rendered = heard_ + kQueue;
    advance(kRate / 50);
    EXPECT_EQ(test::rms(channel(1, cut + GraphVoice::kDeclickFrames, rendered - cut), 0,
                  static_cast<std::size_t>(rendered - cut - GraphVoice::kDeclickFrames)),
        0.0)
        << "the paused voice sounds on";
    // The waiting voice's old place through the rewrite, as it was rendered.
    for (int64_t frame = cut - 1000; frame < rendered; ++frame)
        ASSERT_NEAR(at(frame, 0), sineAt(static_cast<double>(frame - began)), 1e-6) << frame;

    left->ensureResident(kSeek, kRate);
    const int64_t seek = refill();
    ASSERT_TRUE(cutPastTheSink(seek));
    advance(kRate / 2);
    const int64_t settled = seek + 2 * GraphVoice::kDeclickFrames;
    for (int64_t frame = settled; frame < settled + 2000; ++frame)
        ASSERT_NEAR(at(frame, 0), sineAt(static_cast<double>(kSeek + frame - seek)), 1e-4) << frame;
    EXPECT_EQ(
        test::rms(channel(1, cut + GraphVoice::kDeclickFrames, kRate / 2), 0, kRate / 2), 0.0);
}

// A new track on the other voice and the old one's stop, in one press: the stop waits with the
// start, so that the old track plays until the new one is there, without a hole between them.
TEST_F(HeldDecoding, AStopPressedWithAWaitingStartWaitsForItsAudio)
{
    const auto left = load(0, kHertz, "left.wav");
    const auto right = load(1, kHertz * 1.5, "right.wav");
    play(Voice::secondary, *right, 1);
    refill();
    advance(kRate);
    constexpr int64_t kStart = 4 * kRate;
    {
        AudioGraph::Batch batch(graph_);
        graph_.stop(Voice::secondary);
        graph_.schedule(Voice::single, left.get(), 2, kStart, kRate);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(refill(), -1) << "the old track stopped before the new one's audio is there";
        advance(kRate / 50);
    }
    left->ensureResident(kStart, kRate);
    const int64_t cut = refill();
    ASSERT_TRUE(cutPastTheSink(cut));
    advance(kRate / 2);
    EXPECT_GT(test::rms(channel(1, cut - 2000, 2000), 0, 2000), 0.3) << "a hole before the cut";
    EXPECT_GT(test::rms(channel(0, cut + 2 * GraphVoice::kDeclickFrames, 2000), 0, 2000), 0.3);
    EXPECT_EQ(test::rms(channel(1, cut + GraphVoice::kDeclickFrames, 2000), 0, 2000), 0.0);
}

// A gain change for a voice whose audio to render it again is no longer decoded, pressed together
// with a pause of the other voice: the pause is heard past the sink all the same, and the gain
// after the queue, with the voice's queued sound kept as it was rendered.
TEST_F(HeldDecoding, AVoiceThatCannotBeRenderedAgainDoesNotHoldBackAnothersPause)
{
    const auto left = load(0, kHertz, "left.wav");
    const auto right = load(1, kHertz * 1.5, "right.wav");
    play(Voice::single, *left, 1, true);
    play(Voice::secondary, *right, 1);
    const int64_t began = refill();
    ASSERT_GE(began, 0);
    advance(kRate);
    {
        AudioGraph::Batch batch(graph_);
        graph_.setGain(Voice::single, 0.25f);
        graph_.pause(Voice::secondary);
    }
    const int64_t cut = refill();
    ASSERT_TRUE(cutPastTheSink(cut))
        << "the pause waited for a voice that cannot be rendered again";
    const int64_t rendered = heard_ + kQueue;
    advance(kRate / 2);
    EXPECT_EQ(test::rms(channel(1, cut + GraphVoice::kDeclickFrames, kRate / 4), 0, kRate / 4), 0.0)
        << "the paused voice sounds on";
    for (int64_t frame = cut - 1000; frame < rendered; ++frame)
        ASSERT_NEAR(at(frame, 0), sineAt(static_cast<double>(frame - began)), 1e-6) << frame;
    const int64_t glided = rendered + GraphVoice::kGainGlideFrames;
    EXPECT_NEAR(test::rms(channel(0, glided, 4000), 0, 4000), 0.25 * kLevel / std::sqrt(2.0), 0.01);
}

namespace {

// A seek 0.85 s into a 1 s loop, 20 times, as a press that schedules the new place and the loop
// together, from 8 s past the loop or from within the loop itself (`looped`): the source decodes
// through its own planner, a chunk per 10 ms (a quiet machine), while the output refills every
// 10 ms. `heardAfter` is the worst delay from the
// press to the cut, `hole` the longest silence from the press to half a second past the cut (past
// the loop's first wrap).
struct LoopSeekResult {
    int64_t heardAfter = 0;
    int64_t hole = 0;
    int64_t underruns = 0;
};

LoopSeekResult seekIntoLoops(const QString& path, bool stems, bool looped, float rate)
{
    constexpr int64_t kTick = kRate / 100;
    DecodeCache sine(std::make_unique<AudioDecoder>(path.toStdString(), kRate), nullptr);
    const auto decode = [&sine] { (void)sine.fillNext(); };
    DecodingQueue queue;
    const auto advance = [&](int64_t frames) {
        for (int64_t done = 0; done < frames; done += kTick) {
            decode();
            queue.advance(kTick);
        }
    };
    const Voice voice = stems ? Voice::stemA : Voice::single;
    const auto play = [&](int64_t generation, int64_t from, int64_t startAt) {
        if (stems)
            queue.graph.scheduleStems(voice, {&sine, nullptr, nullptr, nullptr},
                {sine.lengthFrames() - from, 0, 0, 0}, generation, from, startAt);
        else
            queue.graph.schedule(
                voice, &sine, generation, from, sine.lengthFrames() - from, startAt);
    };
    queue.graph.setRate(voice, rate);
    LoopSeekResult result;
    for (int seek = 0; seek < 20; ++seek) {
        // Settled and decoded ahead.
        const int64_t loopStart = kRate + seek * 997; // the chunks fall differently each time
        {
            AudioGraph::Batch batch(queue.graph);
            play(2 * seek + 1, looped ? loopStart : loopStart + 8 * kRate, -1);
            if (looped)
                queue.graph.setLoop(voice, loopStart, kRate);
        }
        for (int64_t cut = -1; cut < 0; advance(kTick))
            cut = queue.refill();
        advance(kRate / 2);

        const int64_t pressed = queue.heard;
        {
            AudioGraph::Batch batch(queue.graph);
            play(2 * seek + 2, loopStart + kRate * 85 / 100, queue.heard + kMargin);
            queue.graph.setLoop(voice, loopStart, kRate);
        }
        int64_t cut = -1;
        while (cut < 0 && queue.heard - pressed < kRate) {
            decode();
            cut = queue.refill();
            if (cut < 0)
                queue.advance(kTick);
        }
        if (cut < 0)
            cut = pressed + kRate;
        advance(kRate * 6 / 10);
        result.heardAfter = std::max(result.heardAfter, cut - pressed);
        result.hole = std::max(result.hole,
            test::longestQuiet(queue.left(pressed, cut + kRate / 2), 0.05f, kRate / 1000));
    }
    result.underruns = queue.graph.underruns();
    return result;
}

} // namespace

// The planner follows the jump it expects, loop and all, and the rewrite waits for the audio the
// loop plays, not for what lies past its end: the seek is heard within a refill or two, and its
// first wrap finds the loop's start decoded.
TEST(QueuedGraphDecoding, ASeekIntoALoopBehindThePositionIsHeardPromptlyAndWhole)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("sine.wav");
    ASSERT_TRUE(test::writeWav(path, test::sineStereo(kHertz, 20.0, kRate, kLevel), kRate));
    for (const bool stems : {false, true}) {
        for (const bool looped : {false, true}) {
            for (const float rate : {1.0f, 1.12f}) {
                SCOPED_TRACE(testing::Message()
                    << (stems ? "stems" : "file") << (looped ? " in the loop" : " past it")
                    << " at " << rate);
                const LoopSeekResult result = seekIntoLoops(path, stems, looped, rate);
                EXPECT_LT(result.heardAfter, kRate * 15 / 100);
                EXPECT_LT(result.hole, kRate / 200) << "a hole";
                EXPECT_EQ(result.underruns, 0);
            }
        }
    }
}

namespace {

// What a busy machine does to a stem voice: after each press the decoding stalls for a while (a
// different while each time, up to past the start's patience), then catches up. `steepest` is the
// largest step heard, `natural` the largest of the material's own (the stretched sine played
// steadily), `holes` the silences longer than 5 ms after the first sound, `underruns` what the
// graph counted.
struct LateDecodingResult {
    float natural = 0.0f;
    float steepest = 0.0f;
    int holes = 0;
    int64_t underruns = 0;
};

LateDecodingResult pressUnderLoad(const QString& path, float rate, bool seeks)
{
    constexpr int64_t kTick = kRate / 100;
    DecodeCache sine(std::make_unique<AudioDecoder>(path.toStdString(), kRate), nullptr);
    DecodingQueue queue;
    int64_t stalledUntil = 0;
    const auto tick = [&] {
        if (queue.heard >= stalledUntil) {
            for (int i = 0; i < 4 && sine.fillNext(); ++i) { }
        }
    };
    const auto advance = [&](int64_t frames) {
        for (int64_t done = 0; done < frames; done += kTick) {
            tick();
            (void)queue.refill();
            queue.advance(kTick);
        }
    };
    const auto play = [&](int64_t generation, int64_t from, int64_t startAt) {
        queue.graph.scheduleStems(Voice::stemA, {&sine, nullptr, nullptr, nullptr},
            {sine.lengthFrames() - from, 0, 0, 0}, generation, from, startAt);
    };
    // The material's own steps: the stretched sine played steadily, at each rate the presses use.
    LateDecodingResult result;
    play(1, 0, -1);
    for (const float each : {seeks ? rate : 1.0f, rate}) {
        queue.graph.setRate(Voice::stemA, each);
        advance(kRate);
        const std::vector<float> steady = queue.left(queue.heard - kRate / 2, queue.heard);
        for (std::size_t i = 1; i < steady.size(); ++i)
            result.natural = std::max(result.natural, std::abs(steady[i] - steady[i - 1]));
    }
    queue.graph.setRate(Voice::stemA, seeks ? rate : 1.0f);
    advance(kRate / 2);
    const int64_t sounding = queue.heard;
    for (int press = 0; press < 12; ++press) {
        stalledUntil = queue.heard + (press % 6) * kRate / 8; // 0 … 0.63 s
        if (seeks) {
            // Far from what is decoded around the position: 5 s, then 40 s, and so on.
            const int64_t to = (press % 2 == 0 ? 40 : 5) * kRate + press * 1234;
            play(press + 2, to, queue.heard + kRate / 10);
        } else {
            queue.graph.setRate(Voice::stemA, press % 2 == 0 ? rate : 1.0f);
        }
        advance(kRate);
    }
    const std::vector<float> heard = queue.left(sounding, queue.heard);
    for (std::size_t i = 1; i < heard.size(); ++i)
        result.steepest = std::max(result.steepest, std::abs(heard[i] - heard[i - 1]));
    // Runs of 5 ms in which a 1-ms window holds nothing above 0.05.
    const int window = kRate / 1000;
    for (std::size_t at = 0; at + static_cast<std::size_t>(window) < heard.size();) {
        std::size_t quiet = at;
        while (quiet < heard.size() && std::abs(heard[quiet]) <= 0.05f)
            ++quiet;
        if (quiet - at > static_cast<std::size_t>(kRate / 200))
            ++result.holes;
        at = quiet + 1;
    }
    result.underruns = queue.graph.underruns();
    return result;
}

} // namespace

// However late the audio of a seek or a tempo change comes, it enters through the fade, and every
// silence that the wait leaves is counted.
TEST(QueuedGraphDecoding, UnderLoadEveryCutIsFadedAndEverySilenceCounted)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("sine.wav");
    ASSERT_TRUE(test::writeWav(path, test::sineStereo(kHertz, 60.0, kRate, kLevel), kRate));
    for (const bool seeks : {true, false}) {
        for (const float rate : {1.12f, 0.9f}) {
            SCOPED_TRACE(
                testing::Message() << (seeks ? "seeks" : "tempo changes") << " at " << rate);
            const LateDecodingResult result = pressUnderLoad(path, rate, seeks);
            // Primed from silence, the stretcher's first splice after a seek at 0.9 made a step
            // of 2.1 times the material's, some 50 ms into the new sound.
            EXPECT_LE(result.steepest, 2.0f * result.natural);
            EXPECT_LE(result.holes, result.underruns) << "a silence counted nowhere";
        }
    }
}
