#pragma once

#include "library/iTunesLibraryAdapter.h"

#include <QString>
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

// The parser runs on a thread of its own and hands over nothing but entries, so expat and the
// state its handlers keep stay out of the code that turns entries into records.
class ExportReader final {
public:
    // Receives every entry that has a persistent id or a Track ID and is no podcast, video or
    // the like; false stops the read.
    using Deliver = std::function<bool(Entry&)>;

    explicit ExportReader(const Deliver& deliver);
    ~ExportReader();
    ExportReader(const ExportReader&) = delete;
    ExportReader& operator=(const ExportReader&) = delete;

    // Reads the whole file; why it is refused, if it is. An exception of `deliver` is passed on.
    [[nodiscard]] std::optional<QString> read(QFile& file, iTunesLibraryAdapter::ReadCost& cost);

private:
    class State;
    std::unique_ptr<State> state_;
};

} // namespace velvora::itunesexport
