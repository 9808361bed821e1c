#pragma once

#include "platform/sched/ScopedSteps.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <optional>

class QMessageBox;
class QWidget;

namespace velvora {

class RootModel;

// A quit while the user's changes still wait for the library file: its part of the story of one
// edit through busy, refused and quit is told in library/LibraryCoordinatorWrites.cpp. Every way
// to quit (the menu, closing the window, a termination signal) asks the window to close, and the
// window asks this first.
class SavingBeforeQuit final : public QObject {
    Q_OBJECT

public:
    // How long a quit waits silently before the notice shows, and how often it looks again.
    static constexpr double noticeDelay = 0.5;
    static constexpr double lookInterval = 0.1;
    // How long a quit that a termination signal asked for waits for the changes: well within
    // the time a session's end gives a program before it kills it.
    static constexpr double signalGrace = 4.0;

    SavingBeforeQuit(RootModel& root, QWidget& window);

    // From the window's close event: true when it may close now; otherwise the wait begins (or
    // goes on) and the window closes once the changes are stored.
    [[nodiscard]] bool mayClose();
    // The notice, while it shows.
    [[nodiscard]] QMessageBox* notice() const { return notice_; }

    // The waiting changes as the notice lists them: one line each, repeats counted.
    [[nodiscard]] static QString listed(const QStringList& edits);

private:
    void look();
    void showNotice(const QStringList& edits);
    void stopWaiting();
    void leave();
    // The signal's wait is over: what still waits is named and given up.
    void endForSignal(const QStringList& edits);

    RootModel& root_;
    QWidget& window_;
    ScopedSteps steps_;
    TaskId looking_{};
    bool waiting_ = false;
    bool leaving_ = false;
    double waitingSince_ = 0;
    std::optional<double> signalSince_;
    QStringList shown_;
    QPointer<QMessageBox> notice_;
};

} // namespace velvora
