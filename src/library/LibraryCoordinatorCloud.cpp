// The library model's iCloud downloads: a song of the system music library that is only in the
// cloud is asked for through the Music app, and the library is read anew once its file is there.

#include "core/DebugLog.h"
#include "library/LibraryBackend.h"
#include "library/LibraryCoordinator.h"

namespace velvora {

void LibraryCoordinator::requestCloudDownload(const Track& track)
{
    if (!track.isCloud || !track.musicPersistentID || downloadingTrackIDs_.contains(track.id))
        return;
    const QUuid id = track.id;
    const QString title = track.title;
    const QString persistentID = *track.musicPersistentID;
    setDownloading(id, true);
    logLater(QStringLiteral("⬇️ iCloud-Download angestoßen: ") + title);
    steps_.post([this, persistentID, title, id] {
        if (const std::optional<QString> message = backend_.downloadTrack(persistentID)) {
            logLater(QStringLiteral("⬇️ Download-Fehler (") + title + QStringLiteral("): ")
                + *message);
            setDownloading(id, false);
            return;
        }
        pollCloudDownload(persistentID, title, id, 0);
    });
}

void LibraryCoordinator::pollCloudDownload(
    const QString& persistentID, const QString& title, const QUuid& id, int checks)
{
    steps_.after(cloudPollInterval_, [this, persistentID, title, id, checks] {
        const std::optional<QString> path = backend_.trackPath(persistentID);
        if (path && !path->isEmpty()) {
            setDownloading(id, false);
            logLater(QStringLiteral("⬇️ Download fertig: ") + title
                + QStringLiteral(" – Bibliothek wird neu eingelesen"));
            TrackList kept = tracks_.list();
            kept.removeIf([](const Track& t) { return t.isCloud; });
            assignTracks(std::move(kept));
            (void)load();
            return;
        }
        if (checks + 1 >= cloudPollLimit) {
            setDownloading(id, false);
            logLater(QStringLiteral("⬇️ Download nicht bestätigt: ") + title);
            return;
        }
        pollCloudDownload(persistentID, title, id, checks + 1);
    });
}

} // namespace velvora
