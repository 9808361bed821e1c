#include "core/TrackCapabilities.h"

#include <gtest/gtest.h>

using namespace velvora;

namespace {

TEST(TrackCapabilitiesTest, OnlyAFileOfItsOwnIsProcessedAndOnlyAnAvailableOneIsPlayed)
{
    const struct {
        const char* name;
        bool drmProtected;
        bool isCloud;
        bool appleMusic;
        bool playable;
        bool processable;
    } cases[] = {
        {"local file", false, false, false, true, true},
        {"DRM-protected", true, false, false, false, false},
        {"only in iCloud", false, true, false, false, false},
        {"Apple Music song", false, false, true, true, false},
        {"protected Apple Music song", true, false, true, false, false},
        {"protected and in iCloud", true, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Track track;
        track.drmProtected = c.drmProtected;
        track.isCloud = c.isCloud;
        if (c.appleMusic)
            track.appleMusicID = QStringLiteral("1440857781");
        EXPECT_EQ(isPlayable(track), c.playable);
        EXPECT_EQ(isProcessable(track), c.processable);
    }
}

} // namespace
