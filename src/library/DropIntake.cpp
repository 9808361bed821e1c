/*
 * Gathers the file URLs that a drop's item providers answer with into one list and hands it to a
 * completion on the main thread. loadURLs gives every provider a one-shot answer callback, and all
 * of them share a single Collected block. Each answer, on whatever thread it comes, appends an
 * accepted URL under the mutex and counts down outstanding. The answer that brings the count to
 * zero queues the completion on the application object's event loop.
 */
#include "library/DropIntake.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMetaObject>
#include <atomic>
#include <memory>
#include <mutex>

namespace velvora::DroppedAudioFiles {

namespace {

// What the answers of one drop share until the last of them has come.
struct Collected {
    std::mutex mutex;
    QList<QUrl> urls;
    qsizetype outstanding = 0;
    std::function<void(QList<QUrl>)> completion;
};

// The event loop, not a Scheduler: the answer goes to the view that took the drop (Scheduler.h).
void completeOnMainThread(const std::shared_ptr<Collected>& collected)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [collected] {
            QList<QUrl> urls;
            {
                const std::lock_guard lock(collected->mutex);
                // The list is copied under the lock and the completion is called outside it, so
                // the completion never runs while the mutex is held.
                urls = collected->urls;
            }
            collected->completion(std::move(urls));
        },
        Qt::QueuedConnection);
}

void collectURL(const std::optional<QUrl>& url, const std::shared_ptr<Collected>& collected)
{
    bool last = false;
    {
        const std::lock_guard lock(collected->mutex);
        if (url && isLocalAudioFile(*url))
            collected->urls.append(*url);
        // The count drops under the same lock as the append. Only the answer that takes it from 1
        // to 0 completes: with three providers, that is the third to arrive, whichever thread it
        // runs on.
        last = --collected->outstanding == 0;
    }
    if (last)
        completeOnMainThread(collected);
}

} // namespace

const QSet<QString>& supportedExtensions()
{
    static const QSet<QString> extensions{QStringLiteral("mp3"), QStringLiteral("m4a"),
        QStringLiteral("wav"), QStringLiteral("flac"), QStringLiteral("aac"),
        QStringLiteral("aiff"), QStringLiteral("aif")};
    return extensions;
}

bool isSupported(const QUrl& url)
{
    // The suffix comes from the URL's path and is lower-cased, so "Song.MP3" gives "mp3", and
    // "x.tar.mp3" gives "mp3" too.
    return supportedExtensions().contains(QFileInfo(url.path()).suffix().toLower());
}

bool isLocalAudioFile(const QUrl& url)
{
    return url.isLocalFile() && isSupported(url) && QFileInfo(url.toLocalFile()).isFile();
}

bool loadURLs(const QList<ItemProvider>& providers, std::function<void(QList<QUrl>)> completion)
{
    auto collected = std::make_shared<Collected>();
    collected->completion = std::move(completion);
    collected->outstanding = providers.size();
    // With no providers nothing would ever count down, so the completion is queued at once with an
    // empty list.
    if (providers.isEmpty()) {
        completeOnMainThread(collected);
        return true;
    }
    for (const ItemProvider& provider : providers) {
        // A provider that answers twice is counted once.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        provider([collected, answered](std::optional<QUrl> url) {
            if (!answered->exchange(true))
                collectURL(url, collected);
        });
    }
    return true;
}

} // namespace velvora::DroppedAudioFiles
