/*
 * Tests the system volume: how a volume is turned into a percent, how a percent is parsed from the
 * sound client's report, and how reads and writes go through the client. The client is a
 * FakeClient shell script in a temporary directory, which appends its arguments to a "calls" file
 * and prints the contents of "report". Reads answer through a callback, which readNow turns into a
 * blocking call. The last test checks that the default volume is only available when a client is
 * on PATH.
 */
#include "platform/system/NullSystemVolume.h"
#include "platform/system/PactlSystemVolume.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <future>
#include <gtest/gtest.h>

using namespace velvora;

namespace {

// A stand-in for the sound server's client: it records its arguments, one run per line, and
// answers a volume query with the report in "report" (or fails when that file is missing).
class FakeClient {
public:
    // The script prints nothing for commands other than get-sink-volume. For get-sink-volume it
    // exits with status 1 when "report" is absent, which stands for a sound server that does not
    // answer.
    FakeClient()
    {
        program_ = dir_.filePath("pactl");
        QFile script(program_);
        EXPECT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\n"
                     "dir=$(dirname \"$0\")\n"
                     "echo \"$*\" >> \"$dir/calls\"\n"
                     "if [ \"$1\" = get-sink-volume ]; then\n"
                     "  [ -f \"$dir/report\" ] || exit 1\n"
                     "  cat \"$dir/report\"\n"
                     "fi\n");
        script.close();
        // The client can only be run as a program with the execute bit set; it is granted to the
        // owner alone.
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // The QFile closes at the end of the scope, so the report is complete before the client next
    // runs.
    void setReport(const QByteArray& report)
    {
        QFile file(dir_.filePath("report"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(report);
    }

    [[nodiscard]] QStringList calls() const
    {
        QFile file(dir_.filePath("calls"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        // SkipEmptyParts drops the empty piece after the final newline. A missing file yields an
        // empty list, meaning the client never ran.
        return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

    [[nodiscard]] const QString& program() const { return program_; }

private:
    // The script and the files it writes are removed together with this directory when the
    // FakeClient is destroyed.
    QTemporaryDir dir_;
    QString program_;
};

// Blocks until read calls back, on whatever thread that happens. If read never calls back, get()
// waits forever.
std::optional<float> readNow(SystemVolume& volume)
{
    std::promise<std::optional<float>> answer;
    auto future = answer.get_future();
    volume.read([&answer](std::optional<float> value) { answer.set_value(value); });
    return future.get();
}

} // namespace

TEST(SystemVolumeTest, WrittenPercentIsRoundedHalfAwayFromZeroAndClamped)
{
    struct Case {
        float volume;
        int percent;
    };
    // 0.257 gives 25.7, which rounds to 26; 0.995 gives 99.5, which rounds up to 100; 1.2 and -0.1
    // are clamped to 100 and 0.
    for (const Case& c : {Case{0.5f, 50}, Case{1.0f, 100}, Case{1.2f, 100}, Case{-0.1f, 0},
             Case{0.257f, 26}, Case{0.0f, 0}, Case{0.994f, 99}, Case{0.995f, 100}})
        EXPECT_EQ(systemVolumePercent(c.volume), c.percent) << c.volume;
}

TEST(SystemVolumeTest, ParsesTheFirstPercentOfTheReport)
{
    struct Case {
        const char* report;
        std::optional<float> volume;
    };
    // Only the first channel's percent is used (37, not 38). 150% is capped at 1.0, and empty or
    // error text gives no value.
    for (const Case& c :
        {Case{"Volume: front-left: 24248 /  37% / -25.91 dB,   front-right: 24248 /  38% / "
              "-25.91 dB\n        balance 0.00\n",
             0.37f},
            Case{"Volume: mono: 65536 / 100% / 0.00 dB\n", 1.0f},
            Case{"Volume: front-left: 98304 / 150% / 10.57 dB\n", 1.0f},
            Case{"Volume: front-left: 0 /   0% / -inf dB\n", 0.0f}, Case{"", std::nullopt},
            Case{"Connection failure: Connection refused\n", std::nullopt}})
        EXPECT_EQ(PactlSystemVolume::parseVolume(QString::fromUtf8(c.report)), c.volume)
            << c.report;
}

TEST(SystemVolumeTest, ReadsTheDefaultSinkThroughTheClient)
{
    FakeClient client;
    PactlSystemVolume volume(client.program());
    // The report file does not exist yet, so the script exits with status 1.
    EXPECT_EQ(readNow(volume), std::nullopt); // the client fails: no server answers

    client.setReport("Volume: front-left: 24248 /  37% / -25.91 dB\n");
    EXPECT_EQ(readNow(volume), 0.37f);
    // Both reads appear in the calls, so each read runs the client again rather than reusing the
    // earlier answer.
    EXPECT_EQ(client.calls(),
        QStringList({"get-sink-volume @DEFAULT_SINK@", "get-sink-volume @DEFAULT_SINK@"}));
}

TEST(SystemVolumeTest, MergedWritesEndWithTheLatestValue)
{
    FakeClient client;
    {
        PactlSystemVolume volume(client.program());
        // Fewer than 50 recorded calls shows that some writes were merged, and the last call must
        // still carry the final 50%.
        for (int percent = 1; percent <= 50; ++percent)
            volume.write(percent);
    } // closing writes what still waits
    const QStringList calls = client.calls();
    ASSERT_FALSE(calls.isEmpty());
    EXPECT_LT(calls.size(), 50);
    EXPECT_EQ(calls.back(), "set-sink-volume @DEFAULT_SINK@ 50%");
}

TEST(SystemVolumeTest, MissingClientReadsNothing)
{
    PactlSystemVolume missing(QStringLiteral("/nonexistent/pactl"));
    EXPECT_EQ(readNow(missing), std::nullopt);
    missing.write(40); // must neither throw nor block

    NullSystemVolume null;
    EXPECT_EQ(readNow(null), std::nullopt);
}

// The default is the client when it is on the search path, else the null volume, which says
// that it cannot reach the sound server so that the slider can say so.
TEST(SystemVolumeTest, TheDefaultIsAvailableOnlyWithTheClientOnThePath)
{
    // PATH is pointed first at this client's directory and then at an empty directory, so only
    // createDefault's lookup differs between the two calls.
    const FakeClient client;
    const QByteArray path = qgetenv("PATH");
    QTemporaryDir empty;
    qputenv("PATH", QFileInfo(client.program()).path().toUtf8());
    const bool withClient = PactlSystemVolume::createDefault()->isAvailable();
    qputenv("PATH", empty.path().toUtf8());
    const bool withoutClient = PactlSystemVolume::createDefault()->isAvailable();
    // PATH is restored before the checks, so a failed expectation does not leave it changed for
    // later tests.
    qputenv("PATH", path);
    EXPECT_TRUE(withClient);
    EXPECT_FALSE(withoutClient);
}
