#pragma once

#include <QString>

// Removal and replacement inside the program's own folders, which a restored backup, a sync tool
// or a careless hand may have filled with links to folders elsewhere. Nothing here follows a
// link: a link is removed as itself and what it points to stays as it was.
namespace velvora::SafeRemove {

// Removes whatever is at `path`: a file, a link, or a folder with everything in it. Returns
// whether nothing is left there; a missing path counts as removed.
[[nodiscard]] bool removeTree(const QString& path);

// Replaces whatever is at `path` by a new, empty folder, so that what is written into it lands
// in a folder of our own. Returns false when that folder could not be made, also when something
// took the name between the removal and the creation (it is then left alone).
[[nodiscard]] bool makeFreshFolder(const QString& path);

} // namespace velvora::SafeRemove
