#pragma once

#include "support/PrivateSoundServer.h"

#include <QString>
#include <gtest/gtest.h>
#include <optional>

namespace velvora::test {

// Starts a private sound server of `kind` in `folder` into `server` for the running test and points
// this process's sound clients at it. Called from a fixture's SetUp(): the test is skipped where
// the server is not installed, and fails where it does not start.
inline void startTestSoundServer(std::optional<PrivateSoundServer>& server, const QString& kind,
    const QString& folder, PrivateSoundServer::Cycles cycles = PrivateSoundServer::Cycles::asAsked)
{
    server.emplace(kind, folder, cycles);
    if (server->missing())
        GTEST_SKIP() << server->error().toStdString();
    ASSERT_TRUE(server->error().isEmpty()) << server->error().toStdString();
    server->adoptInCurrentProcess();
}

} // namespace velvora::test

// The same in a test's body, which it leaves where startTestSoundServer() skipped or failed it:
// START_TEST_SOUND_SERVER(server, QStringLiteral("pipewire"), dir.path()).
#define START_TEST_SOUND_SERVER(...)                                                               \
    do {                                                                                           \
        ::velvora::test::startTestSoundServer(__VA_ARGS__);                                        \
        if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure())                    \
            return;                                                                                \
    } while (false)
