/*
 * isPlayable and isProcessable are decided from three fields of a track. In the table, a track
 * plays unless it is drmProtected or isCloud, and it is processed only when none of drmProtected,
 * isCloud or appleMusicID is set, so a track with an appleMusicID plays but is not processed.
 */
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
        std::optional<QString> appleMusicID;
        bool playable;
        bool processable;
    } cases[] = {
        {"local file", false, false, std::nullopt, true, true},
        {"DRM-protected", true, false, std::nullopt, false, false},
        {"only in iCloud", false, true, std::nullopt, false, false},
        {"Apple Music song", false, false, QStringLiteral("1440857781"), true, false},
        {"protected Apple Music song", true, false, QStringLiteral("1440857781"), false, false},
        {"protected and in iCloud", true, true, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The track starts default-constructed, so only the three fields set below differ from
        // case to case.
        Track track;
        track.drmProtected = c.drmProtected;
        track.isCloud = c.isCloud;
        track.appleMusicID = c.appleMusicID;
        EXPECT_EQ(isPlayable(track), c.playable);
        EXPECT_EQ(isProcessable(track), c.processable);
    }
}

} // namespace
