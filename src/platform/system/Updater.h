#pragma once

#include <QObject>

namespace velvora {

// The program's contact with a self-updater: whether a check for updates may be started now, and
// starting one. What a check finds and shows is the updater's own business.
class Updater : public QObject {
    Q_OBJECT

public:
    ~Updater() override = default;

    [[nodiscard]] virtual bool canCheckForUpdates() const = 0;
    // Does nothing while canCheckForUpdates() is false.
    virtual void checkForUpdates() = 0;

signals:
    void canCheckForUpdatesChanged(bool canCheck);

protected:
    explicit Updater(QObject* parent = nullptr)
        : QObject(parent)
    {
    }
};

// The updater of the Linux build: the system's package manager updates the program, so a check
// is never possible and the menu item stays disabled.
class NeverUpdater final : public Updater {
    Q_OBJECT

public:
    explicit NeverUpdater(QObject* parent = nullptr)
        : Updater(parent)
    {
    }

    [[nodiscard]] bool canCheckForUpdates() const override { return false; }
    void checkForUpdates() override { }
};

} // namespace velvora
