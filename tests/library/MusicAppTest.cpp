/*
 * Tests MusicApp, which builds script text for the music app from a track's persistent id and runs
 * it through a ScriptRunner. It turns the runner's outcome into an optional message (download) or
 * an optional path. The fake runner returns one fixed outcome and records each source it was
 * given. That lets the tests check the exact script text, the mapping of each outcome, that
 * malformed ids never reach the runner, and the text reported when scripting is unavailable.
 */
#include "library/MusicApp.h"

#include "platform/system/UnavailableScriptRunner.h"
#include "support/FakeScriptRunner.h"

#include <gtest/gtest.h>

using namespace velvora;
using velvora::test::FakeScriptRunner;
using Kind = ScriptRunner::Outcome::Kind;

namespace {

// A well-formed id of sixteen upper-case hex digits, the shape that the refusal test below varies.
const QString id = QStringLiteral("00000000000000FF");

TEST(MusicAppTest, ScriptTextsAreExact)
{
    EXPECT_EQ(MusicApp::downloadScript(id),
        QStringLiteral(
            "tell application \"Music\"\n"
            "    set matches to (every track whose persistent ID is \"00000000000000FF\")\n"
            "    if matches is {} then return \"Titel nicht in der Music-Mediathek gefunden.\"\n"
            "    download (item 1 of matches)\n"
            "    return \"\"\n"
            "end tell"));
    EXPECT_EQ(MusicApp::locationScript(id),
        QStringLiteral(
            "tell application \"Music\"\n"
            "    set matches to (every track whose persistent ID is \"00000000000000FF\")\n"
            "    if matches is {} then return \"\"\n"
            "    set loc to (location of (item 1 of matches))\n"
            "    if loc is missing value then return \"\"\n"
            "    return POSIX path of loc\n"
            "end tell"));
}

TEST(MusicAppTest, OutcomesBecomeMessagesAndPaths)
{
    // A succeeded outcome's text is passed on by both calls, even the not-found message, and an
    // empty or absent text gives nothing. Failures give the download a message, falling back to
    // fixed texts when the runner has none, and give the path nothing.
    const struct {
        const char* name;
        ScriptRunner::Outcome outcome;
        std::optional<QString> download;
        std::optional<QString> path;
    } cases[] = {
        {"accepted", {Kind::succeeded, QString()}, std::nullopt, std::nullopt},
        {"no result", {Kind::succeeded, std::nullopt}, std::nullopt, std::nullopt},
        {"not found",
            {Kind::succeeded, QStringLiteral("Titel nicht in der Music-Mediathek gefunden.")},
            QStringLiteral("Titel nicht in der Music-Mediathek gefunden."),
            QStringLiteral("Titel nicht in der Music-Mediathek gefunden.")},
        {"path", {Kind::succeeded, QStringLiteral("/Musik/a b.m4a")},
            QStringLiteral("/Musik/a b.m4a"), QStringLiteral("/Musik/a b.m4a")},
        {"not created", {Kind::notCreated, std::nullopt},
            QStringLiteral("AppleScript konnte nicht erstellt werden."), std::nullopt},
        {"error with message", {Kind::failed, QStringLiteral("Zugriff verweigert.")},
            QStringLiteral("Zugriff verweigert."), std::nullopt},
        {"error without message", {Kind::failed, std::nullopt},
            QStringLiteral("AppleScript-Fehler"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeScriptRunner runner(c.outcome);
        const MusicApp app(runner);
        EXPECT_EQ(app.downloadTrack(id), c.download);
        EXPECT_EQ(app.trackPath(id), c.path);
        // Each call runs exactly one script, in call order: the download script first, then the
        // location script.
        EXPECT_EQ(runner.sources(),
            QStringList({MusicApp::downloadScript(id), MusicApp::locationScript(id)}));
    }
}

TEST(MusicAppTest, RefusesIdsThatAreNotSixteenUpperCaseHexDigits)
{
    // Empty, lower-case, too short, too long, containing a quote that would close the id's string
    // literal, a non-hex digit and a trailing space: each is refused before any script is run. The
    // download then reports a message and the path is empty.
    for (const char* bad : {"", "00000000000000ff", "FF", "00000000000000FFF", "0000000\" & quit",
             "00000000000000G1", "00000000000000F "}) {
        SCOPED_TRACE(bad);
        FakeScriptRunner runner;
        const MusicApp app(runner);
        EXPECT_TRUE(app.downloadTrack(QString::fromUtf8(bad)).has_value());
        EXPECT_EQ(app.trackPath(QString::fromUtf8(bad)), std::nullopt);
        EXPECT_TRUE(runner.sources().isEmpty());
    }
}

TEST(MusicAppTest, WithoutTheMusicAppTheDownloadReportsWhy)
{
    UnavailableScriptRunner runner;
    const MusicApp app(runner);
    EXPECT_EQ(app.downloadTrack(id), UnavailableScriptRunner::message());
    EXPECT_EQ(app.trackPath(id), std::nullopt);
}

} // namespace
