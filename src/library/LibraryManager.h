#pragma once

#include "core/Track.h"
#include "library/LibraryBackend.h"
#include "library/iTunesLibraryAdapter.h"

#include <QException>
#include <QFuture>
#include <QString>
#include <exception>
#include <optional>
#include <vector>

namespace velvora {

class TrackRepository;

// The library service: turns songs of the system music library and added audio files into
// tracks, and stores a track in the library database and its Media folder the first time it is
// used. Keeps no state of its own beyond its two references, so its operations may run
// concurrently.
class LibraryManager final {
public:
    // Storing a track failed: its file could not be hashed, or a database statement failed.
    // The cause is kept as it was thrown. A QException, so that a QFuture hands it on unchanged.
    class MaterializeError final : public QException {
    public:
        MaterializeError(QString message, std::exception_ptr cause);

        [[nodiscard]] const QString& message() const noexcept { return message_; }
        [[nodiscard]] std::exception_ptr cause() const noexcept { return cause_; }

        [[nodiscard]] const char* what() const noexcept override { return what_.constData(); }
        void raise() const override { throw *this; }
        [[nodiscard]] MaterializeError* clone() const override
        {
            return new MaterializeError(*this);
        }

    private:
        QString message_;
        QByteArray what_;
        std::exception_ptr cause_;
    };

    LibraryManager(iTunesLibraryAdapter adapter, TrackRepository& repository);

    [[nodiscard]] const iTunesLibraryAdapter& adapter() const noexcept { return adapter_; }
    [[nodiscard]] TrackRepository& repository() const noexcept { return repository_; }

    // Every song of the system music library as a new track (new ids at every call), in the
    // library's order. Synchronous, for a worker thread; writes nothing to the database.
    // Throws iTunesLibraryAdapter::LibraryError.
    [[nodiscard]] std::vector<Track> loadLibraryTracks() const;
    [[nodiscard]] static Track makeTrack(const iTunesTrack& record);
    [[nodiscard]] static Track makeTrack(iTunesTrack record, const QDateTime& createdAt);

    // Stores the track for good on a worker thread: hashes its file when it has no hash yet,
    // returns an already stored track with the same content, otherwise copies the file into
    // Media and inserts the track. The future fails with MaterializeError.
    [[nodiscard]] QFuture<Track> materialize(Track track) const;
    // The first half of a store, for a caller that writes the row itself in order with other
    // writes: on a worker thread, hashes the file when the track has no hash yet and copies it
    // into Media (unless it lies there), touching no database. The future fails with
    // MaterializeError when the file cannot be hashed.
    [[nodiscard]] static QFuture<Track> prepareStore(Track track);
    // Removes the copy prepareStore made for `given`, when no row is to name it: the row was
    // refused, or the library holds the content under another row.
    static void discardPreparedCopy(const Track& given, const Track& prepared);

    // A new track for an added audio file, read on a worker thread; never fails: what cannot be
    // read keeps its fallback value.
    [[nodiscard]] static QFuture<Track> trackFromAudioFile(const QString& path);

    // Tells added files from byte copies of listed songs without reading the whole library: the
    // listed files are only measured, and hashed only where an added file has their size (then
    // that added file is hashed too). Synchronous, for a worker thread.
    [[nodiscard]] static LibraryBackend::ContentHashes contentHashes(
        const QStringList& added, const QList<LibraryBackend::UnhashedFile>& listed);
    // The content hash that storing the file would give its track; empty when the file is no
    // regular file or cannot be read. Synchronous, for a worker thread.
    [[nodiscard]] static QString contentHash(const QString& path);

    // Seconds of audio in the file; 0 when it cannot be opened as audio.
    [[nodiscard]] static double audioDuration(const QString& path);
    // The first four digits in a row, read as a number ("c. 1987" gives 1987).
    [[nodiscard]] static std::optional<int> yearFromDateString(const QString& text);

private:
    [[nodiscard]] Track materializeNow(Track track) const;
    [[nodiscard]] static Track readAudioFile(const QString& path);

    iTunesLibraryAdapter adapter_;
    TrackRepository& repository_;
};

} // namespace velvora
