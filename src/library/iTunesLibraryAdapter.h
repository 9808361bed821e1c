#pragma once

#include "library/iTunesExportReader.h"
#include "library/iTunesTrack.h"

#include <QException>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace velvora {

// Reads the system music library from its XML export (the property list that the Music app and
// iTunes write) and turns every song into an iTunesTrack. Each read also writes a short report
// on the library to the debug log and to a report file.
//
// The export is streamed through expat in one pass: whatever is malformed XML is refused as
// expat refuses it, with expat's cause and the line in the message. Entities that the file
// defines are expanded; a reference to one that it does not define refuses the file, since
// leaving it out would change a song's data. Memory stays near the size of what is kept: only
// the texts of the fields that become part of a song are collected, and hostile shapes (a token
// of hundreds of megabytes, entities that multiply, endless nesting, floods of names) are
// bounded or refused.
class iTunesLibraryAdapter final {
public:
    // The library could not be opened: no export found, or the export is not readable as one.
    // A QException, so that it reaches a QFuture's waiter unchanged.
    class LibraryError final : public QException {
    public:
        enum class Kind { loadingFailed };

        explicit LibraryError(QString underlying);

        [[nodiscard]] Kind kind() const noexcept { return Kind::loadingFailed; }
        // The cause as the reader saw it (file name, parser message, line).
        [[nodiscard]] const QString& underlying() const noexcept { return underlying_; }

        [[nodiscard]] const char* what() const noexcept override { return what_.constData(); }
        void raise() const override { throw *this; }
        [[nodiscard]] LibraryError* clone() const override { return new LibraryError(*this); }

    private:
        QString underlying_;
        QByteArray what_;
    };

    struct Options {
        // Export files in the order they are tried; the first that exists and reads as an
        // export is the library.
        QStringList candidates = defaultCandidates();
        QString reportPath = QStringLiteral("/tmp/velvora-library-stats.txt");
        // Receives the report; by default it is appended to the debug log on the main thread.
        std::function<void(const QString&)> log;
    };

    // What reading one export cost, as the reader counts it.
    using ReadCost = itunesexport::ReadCost;

    iTunesLibraryAdapter();
    explicit iTunesLibraryAdapter(Options options);
    // `measured` receives the cost of every export read, for tests and benchmarks that hold
    // large and hostile exports to their bounds.
    iTunesLibraryAdapter(Options options, std::function<void(const ReadCost&)> measured);

    // Every song of the library in export order. Synchronous; meant for a worker thread.
    // Throws LibraryError.
    [[nodiscard]] std::vector<iTunesTrack> loadTracks() const;
    // The same songs handed over one by one as they are read, for callers that convert them on
    // the way, so that a large library is never held twice. `expect` is called before the first
    // song of each export tried, with an upper estimate of their number from the file's size:
    // songs handed over before a later call of `expect` came from an export that failed and are
    // no library. Both are called on the calling thread. On a LibraryError the songs handed over
    // so far are no library; an exception thrown by `sink` ends the read and is passed on. Which
    // export was read, and why the ones before it were skipped, goes to the log.
    void loadTracks(const std::function<void(std::size_t expected)>& expect,
        const std::function<void(iTunesTrack&&)>& sink) const;

    // The program's data folder first, then the places where the Music app and iTunes keep
    // their export.
    [[nodiscard]] static QStringList defaultCandidates();

    // The local path of a file URL ("file:///..." or "file://localhost/..."), percent-decoded;
    // nothing for any other location.
    [[nodiscard]] static std::optional<QString> localPathFromFileURL(QStringView url);
    // Copy protection, judged by the file's extension, its folders and the kind text.
    [[nodiscard]] static bool isProtected(QStringView path, std::optional<QStringView> kind);

private:
    // Reads one export; returns its report. Throws LibraryError.
    [[nodiscard]] QString readExport(const QString& exportPath,
        const std::function<void(std::size_t expected)>& expect,
        const std::function<void(iTunesTrack&&)>& sink) const;

    Options options_;
    std::function<void(const ReadCost&)> measured_;
};

} // namespace velvora
