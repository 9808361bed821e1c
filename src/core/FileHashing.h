#pragma once

#include <QString>
#include <stdexcept>

namespace velvora::FileHashing {

// Opening or reading the file failed; `message` is the file system's own description.
class HashError final : public std::runtime_error {
public:
    HashError(const QString& path, const QString& message);

    [[nodiscard]] QString path() const { return path_; }
    [[nodiscard]] QString message() const { return QString::fromUtf8(what()); }

private:
    QString path_;
};

// The SHA-256 of the file's bytes as 64 lower-case hexadecimal digits, which identifies an
// audio file in the library. Memory use does not grow with the file: it is read in chunks of
// 1 MiB. Slow for large files, so callers run it away from the main thread. Throws HashError.
[[nodiscard]] QString sha256Hex(const QString& path);

} // namespace velvora::FileHashing
