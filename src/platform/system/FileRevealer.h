#pragma once

#include <QString>

namespace velvora {

// Shows a file in the desktop's file manager, selected in its folder. The caller checks that the
// file exists; a failure is not reported.
class FileRevealer {
public:
    virtual ~FileRevealer() = default;

    virtual void reveal(const QString& path) = 0;

protected:
    FileRevealer() = default;
    FileRevealer(const FileRevealer&) = delete;
    FileRevealer& operator=(const FileRevealer&) = delete;
};

} // namespace velvora
