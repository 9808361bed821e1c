#pragma once

#include <QPointer>
#include <functional>
#include <memory>
#include <thread>

class QMessageBox;
class QObject;
class QString;

namespace velvora {

class MainWindow;
class PacedSteps;
class RootModel;
struct Platform;

// The program's start, in the order it runs. Each step runs in a turn of the event loop of its
// own (PacedSteps.h) or on a worker, so that the program repaints and answers from the first
// moment on. A step that is not due yet runs at once when something asks for what it makes (a
// service of RootModel, a part of MainWindow): nobody ever meets half a program.
//
//  0. Threads. The painter's helpers (Qt's global pool) and the program's pool are started, each
//     thread for good (ThreadStart.h lists every thread and what its refusal does). Where the
//     system gives the painter no helper at all, the start ends here, with exit code 1 and its
//     reason on standard error only: a window would wait for good on the work it hands them.
//     Where it gives the program's pool no thread, the start ends here with ThreadRefused. Where
//     it gives either fewer than asked, the debug log says so and the start goes on.
//  1. Lock. The data folder's lock is taken before anything is read or written there; when
//     another program works on the folder, the start stops here (RootModel's constructor).
//  2. Workers. The library file is opened and the audio graph made, side by side on threads of
//     their own (RootModel's constructor). The window's warm-ups have begun just before the lock,
//     as they need nothing of the data folder: warmUpBesideTheWindow() (Startup.cpp)
//     and icons::warmUpSymbols(). While another program holds the library file, a notice says
//     so and the opener waits for it; when it stays held past Platform::databaseWaitLimit, the
//     start ends here, with exit code 1, instead of going on (RootModel::openDatabase).
//  3. Services. In the turn after both workers are done, every service is built in one step
//     (RootModel::buildServices), which starts the library's read; the sound device opens on a
//     worker and AudioDecoder::warmUp() pays FFmpeg's first use on the program's pool.
//  4. The window's parts. One per step: the sidebar, the library screen, the queue, the player,
//     the menus (MainWindow).
//  5. Its first paint. Still hidden, the window is placed and its buffer made, then each part is
//     drawn once into an image that is thrown away, one part per step
//     (MainWindow::warmUpFirstPaint).
//  6. Shown, in the step after, complete. From here on the window can be pressed: nothing of the
//     program is on screen before, and the showing builds any part still missing first.
//  7. The views made later. Once the window has painted, the views that do not show yet (the
//     Apple Music page and its player bar) are made, one per step; asked for earlier, at once.
//
// The warm-ups pay, before the step that would pay it while the user waits, what something costs
// only the first time; none of them changes what is seen:
//  - warmUpBesideTheWindow(): the pages of the window's code, the font database and the
//    collation of the library's sort order on a thread of its own at the main thread's level,
//    then the glyphs of the window's fonts in paced steps of the main thread.
//  - icons::warmUpSymbols(): each symbol found, read and rasterised, one per step.
//  - AudioDecoder::warmUp(): FFmpeg's first decoding, which the first opened track would pay
//    (bench/heard_latency); the window's start does not open one.
//  - MainWindow::warmUpFirstPaint(): the window's buffer, and each part drawn once.
// What each buys is measured by the start's benchmark, bench/library_view; its figures, with the
// load they were taken at, are in bench/library_view/README.md. A warm-up stays until a quiet
// machine shows that it buys nothing.
class Startup final {
public:
    using Shown = std::function<void(RootModel&, MainWindow&)>;

    // Runs steps 0 to 2 and returns, throwing what RootModel's constructor throws when the data
    // folder's lock is not had, and ThreadRefused when the system refuses a thread it needs (but
    // for the painter's helpers, whose refusal ends the process here: step 0); the other steps
    // follow in the event loop. `shown` is called in step 6, once the window is shown.
    // Call once the application object exists and the icons are installed (icons::install()).
    explicit Startup(Platform platform, Shown shown = {});
    ~Startup();

    Startup(const Startup&) = delete;
    Startup& operator=(const Startup&) = delete;

    [[nodiscard]] RootModel& root() const { return *root_; }
    // None before step 4.
    [[nodiscard]] MainWindow* window() const { return window_.get(); }

private:
    void buildWindow();
    void show();
    // Another program holds the library file, and the start waits for it (RootModel).
    void tellWhileWaiting(const QString& notice);
    // It stayed held: the start ends, with exit code 1 once the user has read why.
    void refuse(const QString& reason);

    Shown shown_;
    QPointer<QMessageBox> waitingNotice_;
    // Joined last, as the start goes (also when it stops at the lock): it reads the application
    // object's font database, which must outlive it.
    std::jthread warmUp_;
    // In this order, so that the window goes before the services it shows.
    std::unique_ptr<RootModel> root_;
    std::unique_ptr<MainWindow> window_;
};

// The program's one queue of paced steps (PacedSteps.h): the window's parts and their warm-ups, the
// fonts' and the symbols'. It runs on the event loop's scheduler (QtScheduler::shared()) whatever
// scheduler the root is given: its steps are passes of the event loop, between which the window
// paints, never the models' time, so that a window beside a root on the virtual clock is built in
// them too. Made on first use, owned by that scheduler; main thread only.
[[nodiscard]] PacedSteps& pacedSteps();
// Queues the step on pacedSteps().
void queuePacedStep(QObject* context, std::function<void()> step);

// Shows why a start cannot work on its data folder (another program works on it, something stands
// in the lock file's place, or the lock cannot be had) in a box of its own, which ends the
// program's event loop once closed. `besideAStart`: the program that holds the folder is still
// opening its library, and the notice of its wait stands in the middle of the screen
// (Startup::tellWhileWaiting); this box then stands at the top, so that neither covers the other.
[[nodiscard]] std::unique_ptr<QMessageBox> showStartRefusal(
    const QString& message, bool besideAStart);

} // namespace velvora
