#pragma once

#include <QList>
#include <QUrl>
#include <functional>

class QWidget;

namespace velvora {

// Asks the user for audio files over `parent` without blocking, and calls `chosen` exactly once
// when the question is closed: with the chosen files in the order given, or with none when it
// was cancelled or failed.
using FilePicker
    = std::function<void(QWidget* parent, std::function<void(const QList<QUrl>&)> chosen)>;

// The system's file dialog, window-modal over the parent, for several existing files of the
// supported audio types.
[[nodiscard]] FilePicker systemFilePicker();

// The dialog's name filter: the supported extensions, in lower and upper case.
[[nodiscard]] QString audioFileNameFilter();

} // namespace velvora
