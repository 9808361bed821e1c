#pragma once

#include <QString>

// Where the program keeps what it stores: the database, copied media, artwork, stems and the
// Python environment. Every call works the location out again and creates the folder when it is
// missing; creation errors are ignored, so callers always get an absolute path and find out
// through their own file operations when it is unusable.
namespace velvora::LibraryFolders {

// The program's own folder, "Velvora" in the user's data folder (XDG_DATA_HOME or
// ~/.local/share). When that cannot be found or created, a private folder in the temporary
// directory stands in for it.
[[nodiscard]] QString applicationSupport();

// A folder of that name inside the program's folder.
[[nodiscard]] QString subfolder(const QString& name);

[[nodiscard]] QString stems();
[[nodiscard]] QString media();
[[nodiscard]] QString artwork();

} // namespace velvora::LibraryFolders
