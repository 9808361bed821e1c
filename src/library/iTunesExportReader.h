#pragma once

#include <QByteArrayView>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QFile;

namespace velvora::itunesexport {

// One track entry as the export gives it, before the file system is asked.
struct Entry {
    std::optional<std::uint64_t> id;
    std::optional<std::uint64_t> trackID;
    std::optional<QString> title;
    std::optional<QString> artist;
    std::optional<QString> album;
    std::optional<QString> comment;
    std::optional<QString> kind;
    std::optional<QString> location; // the URL as written
    qint64 totalTimeMs = 0;
    qint64 year = 0;
    bool notSong = false;
};

// What reading one export cost, whether it was read or refused.
struct ReadCost {
    std::uint64_t fileBytes = 0; // what was read of the file
    // The parser's own memory and the texts being collected, at most at once.
    std::size_t peakBytesHeld = 0;
    // What the parser went over: a token that a read cut in two is gone over again.
    std::uint64_t bytesScanned = 0;
};

// The persistent id of an entry ("Persistent ID", 1 to 16 hexadecimal digits of either case, with
// white space around them) from the UTF-8 text the export gives.
[[nodiscard]] std::optional<std::uint64_t> parsePersistentID(QByteArrayView text);

// Streams one export through expat and hands over nothing but entries, so that expat and the
// state its handlers keep stay out of the code that turns entries into records.
//
// A reader is built, read and destroyed on one thread, and on that thread the reader built last
// is the one that reads: expat's allocator takes no context, so the parser's memory is found
// through a thread-local pointer that the reader sets when it is built and gives back when it is
// destroyed. The adapter runs one reader on a thread of its own while it builds the records.
class ExportReader final {
public:
    // Receives every entry that is no podcast, video or the like, also one without a persistent
    // id and a Track ID, which names no song and is only counted; false stops the read.
    using Deliver = std::function<bool(Entry&)>;

    explicit ExportReader(Deliver deliver);
    ~ExportReader();
    ExportReader(const ExportReader&) = delete;
    ExportReader& operator=(const ExportReader&) = delete;

    // Reads the whole file; why it is refused, if it is. An exception of `deliver` is passed on.
    [[nodiscard]] std::optional<QString> read(QFile& file, ReadCost& cost);

private:
    class State;
    std::unique_ptr<State> state_;
};

} // namespace velvora::itunesexport
