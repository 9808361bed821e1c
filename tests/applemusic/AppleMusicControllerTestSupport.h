#pragma once

#include "applemusic/AppleMusicController.h"
#include "support/FakeMusicService.h"
#include "support/VirtualClock.h"

#include <gtest/gtest.h>

namespace velvora::test {

// The controller on a fake service and the virtual clock.
class AppleMusicControllerFixture : public ::testing::Test {
protected:
    using Request = FakeMusicService::Request;

    VirtualClock clock;
    FakeMusicService service{clock};
    FakeMusicPlayer& player = service.fakePlayer();
    AppleMusicController controller{service, clock};

    // A library track; an Apple Music one when it has an id.
    static Track track(const QString& title, std::optional<QString> appleMusicID = std::nullopt)
    {
        Track t;
        t.id = QUuid::createUuid();
        t.title = title;
        t.appleMusicID = std::move(appleMusicID);
        return t;
    }

    std::size_t callsOf(Request request) const { return service.argumentsOf(request).size(); }
};

} // namespace velvora::test
