#pragma once

#include <QString>
#include <optional>

// Where the program keeps what it stores: the database, copied media, artwork, stems and the
// Python environment. Every call works the location out again and creates the folder when it is
// missing; creation errors are ignored, so callers always get an absolute path and find out
// through their own file operations when it is unusable.
namespace velvora::LibraryFolders {

// The program's own folder, "Velvora" in the user's data folder (XDG_DATA_HOME or
// ~/.local/share). When that cannot be found or created, a private folder in the temporary
// directory stands in for it.
[[nodiscard]] QString applicationSupport();
// Why the program's folder stands in the temporary directory and where, in German, to be told
// once per start; none while the user's data folder can be made.
[[nodiscard]] std::optional<QString> fallbackNotice();

// A folder of that name inside the program's folder.
[[nodiscard]] QString subfolder(const QString& name);

// Makes the folder `path` and every missing folder above it. 0 when it is a folder afterwards,
// otherwise the system's reason (an errno value) at the first level that could not be made;
// ENOTDIR when a file stands in a level's place.
[[nodiscard]] int makeFolder(const QString& path);

// Why a file or folder could not be made, opened or written, in German words that follow a colon
// or stand in parentheses, from the system's reason (an errno value).
[[nodiscard]] QString reasonText(int error);

[[nodiscard]] QString stems();
[[nodiscard]] QString media();
[[nodiscard]] QString artwork();

} // namespace velvora::LibraryFolders
