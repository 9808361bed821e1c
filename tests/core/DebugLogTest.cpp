/*
 * Tests the shared debug log, whose log call appends a bracketed local time stamp, the message as
 * given and a line feed, and then cuts the text to the last DebugLog::maxChars grapheme clusters.
 * The fixture works on the one shared instance, so it clears the text around every test and counts
 * textChanged signals through a connection that lasts only for that test. Two local helpers count
 * clusters and take the last n clusters with QTextBoundaryFinder, and so give the reference
 * reading of the limit. Writes from another thread appear only once the main thread processes its
 * events.
 */
#include "core/DebugLog.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QTime>
#include <gtest/gtest.h>
#include <thread>

using velvora::DebugLog;

namespace {

constexpr qsizetype limit = DebugLog::maxChars;

// Counts clusters by stepping forward boundary by boundary; the loop ends when toNextBoundary
// reports -1 because no boundary follows.
qsizetype graphemes(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

// The plain reading of the limit: the last `count` clusters of the whole text.
QString lastGraphemes(const QString& text, qsizetype count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    qsizetype position = text.size();
    for (qsizetype i = 0; i < count; ++i) {
        const qsizetype previous = finder.toPreviousBoundary();
        if (previous < 0)
            break;
        position = previous;
    }
    return text.sliced(position);
}

// One bracket, eight time characters, one bracket and one space.
constexpr qsizetype stampLength = 11; // "[HH:mm:ss] "

class DebugLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The shared log keeps text from earlier tests; it is cleared before connecting, so this
        // clear is not counted.
        log.setText(QString());
        connection_ = QObject::connect(&log, &DebugLog::textChanged, [this] { ++notifications; });
        notifications = 0;
    }
    void TearDown() override
    {
        // The lambda captures this, and the singleton outlives the fixture, so a later signal
        // would reach a destroyed fixture unless the connection is dropped here.
        QObject::disconnect(connection_);
        log.setText(QString());
    }

    DebugLog& log = DebugLog::shared();
    int notifications = 0;

private:
    QMetaObject::Connection connection_;
};

TEST_F(DebugLogTest, LineCarriesTheLocalTimeAndTheMessageUnchanged)
{
    const QTime before = QTime::currentTime();
    log.log(QStringLiteral("✓ Fertig: eins\nzwei  \n"));
    const QTime after = QTime::currentTime();

    // The message's own trailing spaces and line feed must survive untrimmed, followed by the
    // log's line feed.
    const QRegularExpression line(
        QStringLiteral("^\\[(\\d\\d:\\d\\d:\\d\\d)\\] ✓ Fertig: eins\\nzwei  \\n\\n$"));
    const auto match = line.match(log.text());
    ASSERT_TRUE(match.hasMatch()) << log.text().toStdString();
    const QTime stamp = QTime::fromString(match.captured(1), QStringLiteral("HH:mm:ss"));
    const bool acrossMidnight = after < before;
    // The stamp holds whole seconds, so the lower bound drops before's milliseconds: 10:00:00.700
    // becomes 10:00:00. A run that wraps past midnight skips the check.
    EXPECT_TRUE(acrossMidnight || (stamp >= before.addMSecs(-before.msec()) && stamp <= after))
        << match.captured(1).toStdString();
    EXPECT_EQ(notifications, 1);

    log.log(QStringLiteral("zweite"));
    EXPECT_TRUE(log.text().endsWith(QStringLiteral("] zweite\n")));
    EXPECT_EQ(log.text().count(QLatin1Char('[')), 2);
}

TEST_F(DebugLogTest, AssigningNotifiesEveryTimeAndEmptyClears)
{
    log.log(QStringLiteral("eins"));
    log.setText(QString());
    log.setText(QString());
    EXPECT_EQ(log.text(), QString());
    EXPECT_EQ(notifications, 3);
}

// A first line of exactly the limit in clusters of several UTF-16 units; each following line
// pushes its own length off the front, so the cut moves through the run one cluster at a time.
TEST_F(DebugLogTest, KeepsTheLastClustersWithoutSplittingOne)
{
    const QString clusters[] = {
        QStringLiteral("👍🏽"), // four units
        QStringLiteral("e\u0301"), // letter and combining accent
    };
    // The first entry is 11 stamp clusters, firstLength clusters and a line feed, which is exactly
    // limit clusters.
    const qsizetype firstLength = limit - stampLength - 1;
    for (const QString& cluster : clusters) {
        for (qsizetype second = 0; second <= 40; ++second) {
            SCOPED_TRACE(second);
            log.setText(QString());
            log.log(cluster.repeated(firstLength));
            ASSERT_EQ(graphemes(log.text()), limit);
            notifications = 0;
            log.log(QString(second, QLatin1Char('x')));

            EXPECT_EQ(notifications, 2);
            // The second line's stamp, text and line feed drop the first line's stamp and
            // `second + 1` clusters.
            const QString expected = cluster.repeated(firstLength - second - 1) + QLatin1Char('\n');
            // With second = 0 the new entry adds 12 clusters, which drop the first stamp's 11 and
            // one run cluster, leaving firstLength - 1 clusters and the line feed.
            EXPECT_TRUE(log.text().startsWith(expected));
            // Sizes are in UTF-16 units, because the run clusters span several units each.
            EXPECT_EQ(log.text().size(), expected.size() + stampLength + second + 1);
        }
    }
}

TEST_F(DebugLogTest, MessageLongerThanTheLimitLeavesItsEnd)
{
    log.log(QStringLiteral("davor"));
    // Each "ab⏱️" is three clusters, so the message alone holds about limit + 11 clusters. The
    // earlier line, the new stamp and the message's start are all cut.
    const QString message = QStringLiteral("Anfang ")
        + QStringLiteral("ab⏱️").repeated(limit / 3) + QStringLiteral("Ende");
    log.log(message);
    EXPECT_EQ(log.text(), lastGraphemes(message + QLatin1Char('\n'), limit));
}

// Many lines of mixed scripts, marks, flags, joined emoji and line ends: after every line the
// log must equal the plain reading of the limit over everything written.
TEST_F(DebugLogTest, RepeatedAppendsMatchThePlainReadingOfTheLimit)
{
    const QString pieces[] = {
        QStringLiteral("plain ascii "),
        QStringLiteral("Ä ü é\u0301 "),
        QStringLiteral("🇩🇪🇦🇹🇨"),
        QStringLiteral("👩‍👩‍👧 "),
        QStringLiteral("⏱️"),
        QStringLiteral("\r"),
        QStringLiteral("한국어 "),
    };
    QString everything;
    for (int line = 0; line < 150; ++line) {
        QString message;
        for (int i = 0; i < 40 + (line * 37) % 200; ++i)
            message += pieces[(line + i * i) % std::size(pieces)];
        log.log(message);
        const qsizetype entryLength = message.size() + stampLength + 1;
        // Reads the newest entry back as the log's last entryLength units and applies the
        // reference limit to everything written so far.
        everything = lastGraphemes(everything + log.text().right(entryLength), limit);
        ASSERT_EQ(log.text(), everything) << "line " << line;
    }
    // Makes sure the log has filled close to the limit, so the cut has really been exercised.
    EXPECT_GT(graphemes(everything), limit - 2000);
}

TEST_F(DebugLogTest, OtherThreadsWriteThroughTheMainThread)
{
    std::thread worker([] {
        DebugLog::logOnMainActor(QStringLiteral("⬇️ vom Arbeiter"));
        DebugLog::shared().log(QStringLiteral("direkt vom Arbeiter"));
    });
    worker.join();
    // Both writes from the worker were queued, not applied, so nothing shows before the event loop
    // runs.
    EXPECT_EQ(log.text(), QString());

    QCoreApplication::processEvents();
    const QStringList lines = log.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("] ⬇️ vom Arbeiter")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("] direkt vom Arbeiter")));
}

} // namespace
