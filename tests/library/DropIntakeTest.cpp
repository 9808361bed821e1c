/*
 * Checks how DroppedAudioFiles treats dropped items: which URLs count as audio by extension alone,
 * which also need a local regular file behind them, and how loadURLs gathers the answers of item
 * providers into one completion. Providers answer either inside the request or later from a
 * detached thread. The drop helper records every completion call and pumps the event loop until
 * the first one arrives. It then processes events once more, so a second call would be counted.
 */
#include "library/DropIntake.h"

#include "support/EventLoop.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <thread>

using namespace velvora;
using DroppedAudioFiles::ItemProvider;

namespace {

// A provider that calls its answer before returning, with the URL or with no URL at all.
ItemProvider answering(std::optional<QUrl> url)
{
    return [url](std::function<void(std::optional<QUrl>)> answer) { answer(url); };
}

// Answers from a thread of its own, as the platform's providers do.
ItemProvider answeringLater(std::optional<QUrl> url)
{
    // The answer is copied into the thread, so it stays callable after the provider has returned
    // to loadURLs.
    return [url](std::function<void(std::optional<QUrl>)> answer) {
        std::thread([url, answer] { answer(url); }).detach();
    };
}

// An empty file of that name in the folder, as a file URL.
QUrl fileIn(const QTemporaryDir& folder, const QString& name)
{
    // Opening for writing creates the file empty; it is closed when `file` leaves scope, before
    // the URL is used.
    QFile file(folder.filePath(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    return QUrl::fromLocalFile(file.fileName());
}

struct Completion {
    int calls = 0;
    QList<QUrl> urls;
    bool onMainThread = false;
};

Completion drop(const QList<ItemProvider>& providers)
{
    Completion result;
    // Stays false until loadURLs has returned, so a completion run synchronously inside the call
    // trips the check below.
    bool returned = false;
    const bool accepted = DroppedAudioFiles::loadURLs(providers, [&](QList<QUrl> urls) {
        EXPECT_TRUE(returned) << "the completion ran inside the call";
        ++result.calls;
        result.urls = std::move(urls);
        // Compares against the application object's thread, which is where the main event loop
        // runs.
        result.onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
    });
    returned = true;
    EXPECT_TRUE(accepted);
    test::runUntil([&] { return result.calls != 0; });
    QCoreApplication::processEvents(); // a second completion would show here
    return result;
}

// Paths that do not exist still pass, so no file check is made here; the comparison ignores case,
// as "a.MP3" and "g.Aif" show.
TEST(DropIntakeTest, OnlyTheExtensionDecides)
{
    const struct {
        const char* path;
        bool accepted;
    } cases[] = {{"/m/a.MP3", true}, {"/m/b.m4a", true}, {"/m/c.wav", true}, {"/m/d.flac", true},
        {"/m/e.aac", true}, {"/m/f.aiff", true}, {"/m/g.Aif", true}, {"/m/h.ogg", false},
        {"/m/noextension", false}, {"/m/notes.txt", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(DroppedAudioFiles::isSupported(QUrl::fromLocalFile(QString::fromUtf8(c.path))),
            c.accepted)
            << c.path;
    }
}

// A directory named x.mp3, a missing gone.mp3 and an http URL all fail despite their extensions,
// while a symlink to a real wav file passes.
TEST(DropIntakeTest, OnlyLocalRegularFilesWithASupportedExtensionAreAudioFiles)
{
    QTemporaryDir folder;
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("x.mp3")));
    ASSERT_TRUE(QFile::link(fileIn(folder, QStringLiteral("real.wav")).toLocalFile(),
        folder.filePath(QStringLiteral("link.wav"))));
    const struct {
        QUrl url;
        bool accepted;
    } cases[] = {{fileIn(folder, QStringLiteral("a.mp3")), true},
        {QUrl::fromLocalFile(folder.filePath(QStringLiteral("link.wav"))), true},
        {fileIn(folder, QStringLiteral("song.ogg")), false},
        {QUrl::fromLocalFile(folder.filePath(QStringLiteral("x.mp3"))), false},
        {QUrl::fromLocalFile(folder.filePath(QStringLiteral("gone.mp3"))), false},
        {QUrl(QStringLiteral("http://example.com/a.mp3")), false}};
    for (const auto& c : cases)
        EXPECT_EQ(DroppedAudioFiles::isLocalAudioFile(c.url), c.accepted)
            << c.url.toString().toStdString();
}

// Five providers, mixed synchronous and threaded, yield only the mp3 and the wav: the text file,
// the empty answer and the remote URL are dropped. Arrival order is not fixed, so only membership
// is checked.
TEST(DropIntakeTest, AudioFilesOfADropArriveOnceOnTheMainThread)
{
    QTemporaryDir folder;
    const QUrl mp3 = fileIn(folder, QStringLiteral("a.mp3"));
    const QUrl wav = fileIn(folder, QStringLiteral("b.wav"));
    const Completion result
        = drop({answeringLater(mp3), answeringLater(fileIn(folder, QStringLiteral("readme.txt"))),
            answering(wav), answeringLater(std::nullopt),
            answeringLater(QUrl(QStringLiteral("http://example.com/c.mp3")))});
    EXPECT_EQ(result.calls, 1);
    EXPECT_TRUE(result.onMainThread);
    ASSERT_EQ(result.urls.size(), 2);
    EXPECT_TRUE(result.urls.contains(mp3) && result.urls.contains(wav));
}

// Both an empty provider list and providers that all answer without a URL must still complete
// exactly once, with an empty list.
TEST(DropIntakeTest, DropsWithoutUsableItemsCompleteEmpty)
{
    for (const QList<ItemProvider>& providers : {QList<ItemProvider>{},
             QList<ItemProvider>{answering(std::nullopt), answeringLater(std::nullopt)}}) {
        const Completion result = drop(providers);
        EXPECT_EQ(result.calls, 1);
        EXPECT_TRUE(result.onMainThread);
        EXPECT_TRUE(result.urls.isEmpty());
    }
}

} // namespace
