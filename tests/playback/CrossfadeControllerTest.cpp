#include "playback/CrossfadeController.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using velvora::CrossfadeController;
using velvora::CrossfadeProfile;

namespace {

// A controller armed for a track of `duration` seconds that records its cues in order.
struct Recorded {
    CrossfadeController controller;
    std::vector<std::string> cues;

    explicit Recorded(double duration, CrossfadeProfile profile = {})
        : controller(profile)
    {
        controller.arm(duration, true);
        controller.setCallbacks(recording());
    }

    CrossfadeController::Callbacks recording()
    {
        return {
            [this] { cues.push_back("ambient"); },
            [this] { cues.push_back("preload"); },
            [this] { cues.push_back("complete"); },
        };
    }
};

using Cues = std::vector<std::string>;

TEST(CrossfadeControllerTest, CueTimesBeforeTheEnd)
{
    CrossfadeProfile late; // preload cue before the ambient cue: pulled up to it
    late.ambientOffset = 5;
    struct Case {
        double duration;
        CrossfadeProfile profile;
        double ambient, preload, complete;
    } const cases[] = {
        {200, {}, 170, 192, 199.95},
        {20, {}, 0, 12, 19.95},
        {5, {}, 0, 0, 4.95}, // shorter than both offsets
        {100, late, 95, 95, 99.95},
    };
    for (const Case& c : cases) {
        Recorded recorded(c.duration, c.profile);
        const auto cues = recorded.controller.cueTimes();
        EXPECT_DOUBLE_EQ(cues.ambient, c.ambient) << c.duration << " s";
        EXPECT_DOUBLE_EQ(cues.preload, c.preload) << c.duration << " s";
        EXPECT_DOUBLE_EQ(cues.complete, c.complete) << c.duration << " s";
    }
}

TEST(CrossfadeControllerTest, FiresEachCueOnceInOrder)
{
    struct Step {
        double position;
        Cues fired; // by this update
    };
    struct Case {
        const char* name;
        double duration;
        std::vector<Step> steps;
    } const cases[] = {
        {"a 200 s track played through", 200,
            {{100, {}}, {169.9, {}}, {170, {"ambient"}}, {191.9, {}}, {192, {"preload"}},
                {199.9, {}}, {199.95, {"complete"}}, {200, {}}}},
        {"a jump past all three cues", 200,
            {{100, {}}, {199.99, {"ambient", "preload", "complete"}}}},
        {"a jump past two cues", 200, {{193, {"ambient", "preload"}}, {199.96, {"complete"}}}},
        {"an offset longer than the track", 20, {{0, {"ambient"}}, {12, {"preload"}}}},
        {"back before a fired cue", 200, {{171, {"ambient"}}, {100, {}}, {171, {}}}},
    };
    for (const Case& c : cases) {
        Recorded recorded(c.duration);
        for (const Step& step : c.steps) {
            recorded.cues.clear();
            recorded.controller.update(step.position);
            EXPECT_EQ(recorded.cues, step.fired) << c.name << ", at " << step.position << " s";
        }
    }
}

TEST(CrossfadeControllerTest, DisarmedControllerFiresNothing)
{
    struct Case {
        const char* name;
        bool enabled, hasNext;
        double duration;
    } const cases[] = {
        {"ambient transitions off", false, true, 200},
        {"no next track", true, false, 200},
        {"no duration", true, true, 0},
    };
    for (const Case& c : cases) {
        CrossfadeProfile profile;
        profile.enabled = c.enabled;
        Recorded recorded(c.duration, profile);
        recorded.controller.arm(c.duration, c.hasNext);
        EXPECT_FALSE(recorded.controller.isArmed()) << c.name;
        for (double position : {0.0, 170.0, 199.99, 1000.0})
            recorded.controller.update(position);
        EXPECT_EQ(recorded.cues, Cues{}) << c.name;
        const CrossfadeController::Fired& fired = recorded.controller.fired();
        EXPECT_FALSE(fired.ambient || fired.preload || fired.complete) << c.name;
    }
}

TEST(CrossfadeControllerTest, CueWithoutCallbacksCountsAsFired)
{
    Recorded recorded(200);
    recorded.controller.setCallbacks(std::nullopt);
    recorded.controller.update(180);
    EXPECT_TRUE(recorded.controller.fired().ambient);

    // Callbacks that arrive later never hear the missed cue, only the ones still to come.
    recorded.controller.setCallbacks(recorded.recording());
    recorded.controller.update(195);
    EXPECT_EQ(recorded.cues, Cues{"preload"});
}

TEST(CrossfadeControllerTest, RearmingStartsTheCuesAfresh)
{
    Recorded recorded(200);
    recorded.controller.update(199.99);
    recorded.cues.clear();

    // The coordinator arms it for the next track: new duration, flags cleared.
    recorded.controller.arm(60, true);
    recorded.controller.update(10);
    EXPECT_EQ(recorded.cues, Cues{});
    recorded.controller.update(30);
    EXPECT_EQ(recorded.cues, Cues{"ambient"});
}

TEST(CrossfadeControllerTest, CueMayDisarmTheControllerFromItsCallback)
{
    // The ambient bridge begins and disarms the controller from inside the first cue; the later
    // cues of the same jump still fire once each, and nothing fires afterwards.
    const auto disarmingOnAmbient = [](Recorded& recorded) {
        CrossfadeController::Callbacks callbacks = recorded.recording();
        callbacks.beginAmbient = [&recorded] {
            recorded.cues.push_back("ambient");
            recorded.controller.disarm();
        };
        recorded.controller.setCallbacks(callbacks);
    };
    Recorded jump(200);
    disarmingOnAmbient(jump);
    jump.controller.update(199.99);
    EXPECT_EQ(jump.cues, (Cues{"ambient", "preload", "complete"}));

    Recorded step(200);
    disarmingOnAmbient(step);
    step.controller.update(171);
    step.controller.update(199.99); // the preload and completion cues are due, but disarmed
    EXPECT_EQ(step.cues, Cues{"ambient"});
}

} // namespace

// The one lead-time rule of the volume crossfade, which the coordinator starts by and the status
// card counts down to: the profile's fade duration held within 2 … 8 s.
TEST(VolumeCrossfadeLead, TheFadeDurationWithinTwoToEightSeconds)
{
    for (const auto& [fade, lead] : {std::pair{0.5, 2.0}, {2.0, 2.0}, {5.0, 5.0}, {12.0, 8.0}}) {
        CrossfadeProfile profile;
        profile.fadeDuration = fade;
        EXPECT_EQ(velvora::volumeCrossfadeLead(profile), lead) << fade;
    }
}
