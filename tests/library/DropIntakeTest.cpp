#include "library/DropIntake.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>
#include <thread>

using namespace velvora;
using DroppedAudioFiles::ItemProvider;

namespace {

ItemProvider answering(std::optional<QUrl> url)
{
    return [url](std::function<void(std::optional<QUrl>)> answer) { answer(url); };
}

// Answers from a thread of its own, as the platform's providers do.
ItemProvider answeringLater(std::optional<QUrl> url)
{
    return [url](std::function<void(std::optional<QUrl>)> answer) {
        std::thread([url, answer] { answer(url); }).detach();
    };
}

struct Completion {
    int calls = 0;
    QList<QUrl> urls;
    bool onMainThread = false;
};

Completion drop(const QList<ItemProvider>& providers)
{
    Completion result;
    bool returned = false;
    const bool accepted = DroppedAudioFiles::loadURLs(providers, [&](QList<QUrl> urls) {
        EXPECT_TRUE(returned) << "the completion ran inside the call";
        ++result.calls;
        result.urls = std::move(urls);
        result.onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
    });
    returned = true;
    EXPECT_TRUE(accepted);
    QElapsedTimer timer;
    timer.start();
    while (result.calls == 0 && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::processEvents(); // a second completion would show here
    return result;
}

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

TEST(DropIntakeTest, AudioFilesOfADropArriveOnceOnTheMainThread)
{
    const QUrl mp3 = QUrl::fromLocalFile(QStringLiteral("/m/a.mp3"));
    const QUrl wav = QUrl::fromLocalFile(QStringLiteral("/m/b.wav"));
    const Completion result = drop(
        {answeringLater(mp3), answeringLater(QUrl::fromLocalFile(QStringLiteral("/m/readme.txt"))),
            answering(wav), answeringLater(std::nullopt)});
    EXPECT_EQ(result.calls, 1);
    EXPECT_TRUE(result.onMainThread);
    ASSERT_EQ(result.urls.size(), 2);
    EXPECT_TRUE(result.urls.contains(mp3) && result.urls.contains(wav));
}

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
