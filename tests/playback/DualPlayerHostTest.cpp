/*
 * Tests DualPlayerHost, which holds two StemPlayers on the stemA and stemB voices of one
 * AudioGraph and trades the active and standby roles with swap. loadIntoStandby reads four stem
 * files. Depending on asBed, it sets the standby's beat level, the volume of its other stem and
 * its ambient effects from a CrossfadeProfile, and leaves the crossfade gain and idle state as
 * they were. A load that throws keeps the earlier load.
 */
#include "playback/DualPlayerHost.h"

#include "platform/audio/AudioDecoder.h"
#include "playback/ParameterAutomation.h"
#include "support/AudioFixtures.h"
#include "support/VirtualClock.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velvora;
using Stem = StemPlayer::Stem;

namespace {

constexpr int kRate = 48000;

class DualPlayerHostTest : public testing::Test {
protected:
    // Writes the same 440 Hz tone to four WAVs, name-0 to name-3, for drums, bass, vocals and
    // other in that order, under a fresh track id.
    Stems write(const char* name, double seconds)
    {
        Stems stems;
        stems.trackId = QUuid::createUuid();
        const auto audio = test::sineStereo(440.0, seconds, kRate);
        int index = 0;
        for (Location* location :
            {&stems.drumsURL, &stems.bassURL, &stems.vocalsURL, &stems.otherURL}) {
            const QString path
                = dir_.filePath(QStringLiteral("%1-%2.wav").arg(QLatin1String(name)).arg(index++));
            EXPECT_TRUE(test::writeWav(path, audio, kRate));
            *location = Location::fromLocalFile(path);
        }
        return stems;
    }

    QTemporaryDir dir_;
    test::VirtualClock clock_;
    AudioGraph graph_{AudioGraph::Config{kRate, 512, StretcherEngine::faster, false}};
    ParameterAutomation automation_{clock_};
    DualPlayerHost host_{graph_, clock_, automation_};
};

} // namespace

TEST_F(DualPlayerHostTest, SwapTradesTheRoles)
{
    EXPECT_TRUE(host_.activeIsA);
    EXPECT_EQ(&host_.active(), &host_.playerA);
    EXPECT_EQ(&host_.standby(), &host_.playerB);
    EXPECT_EQ(host_.playerA.voice(), AudioGraph::VoiceId::stemA);
    EXPECT_EQ(host_.playerB.voice(), AudioGraph::VoiceId::stemB);
    host_.swap();
    EXPECT_FALSE(host_.activeIsA);
    EXPECT_EQ(&host_.active(), &host_.playerB);
    EXPECT_EQ(&host_.standby(), &host_.playerA);
    host_.swap();
    EXPECT_EQ(&host_.active(), &host_.playerA);
}

TEST_F(DualPlayerHostTest, LoadsTheStandbyAsBedOrAsTrack)
{
    CrossfadeProfile profile;
    profile.ambientVolumePct = 0.25f;
    profile.lowpassTargetHz = 600.0f;
    profile.reverbTargetWet = 0.5f;
    // The gain is set to zero before any load, so the checks below show that loading leaves it
    // untouched.
    host_.standby().setCrossfadeGain(0.0f);
    struct Case {
        bool asBed;
        float beat, other, hertz, wet;
    };
    for (const Case c :
        {Case{true, 0.0f, 0.25f, 600.0f, 50.0f}, {false, 1.0f, 1.0f, 20000.0f, 0.0f}}) {
        host_.loadIntoStandby(write(c.asBed ? "bed" : "next", 3.0), c.asBed, profile);
        StemPlayer& standby = host_.standby();
        EXPECT_DOUBLE_EQ(standby.duration(), 3.0);
        EXPECT_EQ(standby.beatLevel(), c.beat);
        EXPECT_EQ(standby.stemVolume(Stem::other), c.other);
        EXPECT_EQ(standby.stemVolume(Stem::drums), 1.0f);
        EXPECT_EQ(standby.ambientEffects().frequency(), c.hertz);
        EXPECT_EQ(standby.ambientEffects().wetDryMix(), c.wet);
        EXPECT_EQ(standby.crossfadeGain(), 0.0f);
        EXPECT_EQ(graph_.snapshot(standby.voice()).state, VoiceState::idle) << "started";
        EXPECT_FALSE(host_.active().isLoaded());
    }
}

TEST_F(DualPlayerHostTest, AFailedLoadChangesNothing)
{
    const CrossfadeProfile profile;
    host_.loadIntoStandby(write("first", 2.0), true, profile);
    Stems broken = write("second", 5.0);
    // The fourth stem points at a file that was never written, so decoding it throws.
    broken.otherURL = Location::fromLocalFile(dir_.filePath("gone.wav"));
    EXPECT_THROW(host_.loadIntoStandby(broken, true, profile), DecodeError);
    EXPECT_TRUE(host_.activeIsA);
    EXPECT_DOUBLE_EQ(host_.standby().duration(), 2.0);
    // These values still come from the first bed load made with the default profile (beat 0, 800
    // Hz).
    EXPECT_EQ(host_.standby().beatLevel(), 0.0f);
    EXPECT_EQ(host_.standby().ambientEffects().frequency(), 800.0f);
}
