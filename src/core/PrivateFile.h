#pragma once

#include <QByteArray>
#include <QString>

namespace velvora::PrivateFile {

// Writers for diagnostic files in shared folders such as /tmp, where another user may have
// planted a link or a file of their own under the name we use. Neither follows a link at the
// last path component, neither touches a file that belongs to another user or is no regular
// file, and files they create are readable by their owner only (0600). Both return whether the
// bytes were written; a refusal or an I/O error writes nothing further and is not reported
// otherwise, because diagnostics must never disturb the program.

// Appends the bytes at the end of the file, creating it when missing.
[[nodiscard]] bool appendPrivate(const QString& path, const QByteArray& bytes);

// Replaces the file's whole content: the bytes go to a new file in the same folder, which is
// flushed to disk and then renamed over the target, so a reader sees the old or the new
// content, never a part.
[[nodiscard]] bool writePrivateAtomically(const QString& path, const QByteArray& bytes);

} // namespace velvora::PrivateFile
