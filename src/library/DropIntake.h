#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

namespace velvora {

// Turns the items of a drop on the library into the audio files the library can take.
namespace DroppedAudioFiles {

// Lower-case file-name extensions that are accepted.
[[nodiscard]] const QSet<QString>& supportedExtensions();

// One dropped item. It is asked once for its file URL and answers once, on a thread of its own
// choosing, with the URL or with nothing (its error is of no use here).
using ItemProvider = std::function<void(std::function<void(std::optional<QUrl>)> answer)>;

// Asks every provider at once and calls the completion exactly once, later, on the main thread,
// with the accepted URLs (those of isLocalAudioFile) in the order the answers came. Always
// accepts the drop (returns true).
bool loadURLs(const QList<ItemProvider>& providers, std::function<void(QList<QUrl>)> completion);

// Only the extension decides; the file is not looked at.
[[nodiscard]] bool isSupported(const QUrl& url);

// A local regular file (or a link to one) with a supported extension: a web address, a folder
// named like an audio file or a file that is gone is not.
[[nodiscard]] bool isLocalAudioFile(const QUrl& url);

} // namespace DroppedAudioFiles

} // namespace velvora
