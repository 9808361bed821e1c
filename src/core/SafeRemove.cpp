#include "core/SafeRemove.h"

#include <QFile>
#include <filesystem>
#include <system_error>

namespace velvora::SafeRemove {

namespace {

std::filesystem::path nativePath(const QString& path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

} // namespace

bool removeTree(const QString& path)
{
    // libstdc++ opens each folder with O_NOFOLLOW and removes its entries relative to that open
    // folder, so neither a link at `path` nor one swapped in during the walk is descended into.
    std::error_code error;
    std::filesystem::remove_all(nativePath(path), error);
    return !error;
}

bool makeFreshFolder(const QString& path)
{
    if (!removeTree(path))
        return false;
    // create_directory also answers false without an error when a folder (or a link to one)
    // already stands there again; only a folder made by this call is ours.
    std::error_code error;
    return std::filesystem::create_directory(nativePath(path), error) && !error;
}

} // namespace velvora::SafeRemove
