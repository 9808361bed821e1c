#pragma once

#include "platform/system/FileRevealer.h"

#include <QObject>

namespace velvora {

// Asks the desktop's file manager (org.freedesktop.FileManager1.ShowItems on the session bus)
// to show the file selected in its folder. Without a session bus or when the call fails, the
// folder is opened with the desktop's default handler instead. Nothing runs through a shell, and
// the call does not wait for the file manager. Main thread only.
class DesktopFileRevealer final : public QObject, public FileRevealer {
    Q_OBJECT

public:
    explicit DesktopFileRevealer(QObject* parent = nullptr);

    void reveal(const QString& path) override;

private:
    static void openFolder(const QString& path);
};

} // namespace velvora
