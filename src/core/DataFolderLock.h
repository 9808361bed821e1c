#pragma once

#include <QString>
#include <stdexcept>

namespace velvora {

// One running program per data folder. A second program on the same folder would take the first
// one's work for leftovers of an ended run: delete its unfinished stems and mark the track it is
// processing as failed. So whatever cleans up at start-up is built only by someone holding this
// lock, and the lock is taken before anything else touches the folder.
//
// The lock is the system's lock on a file in the folder, held while the file is open: the system
// drops it with the holder's end, however it ends, and never while the holder runs, however long
// that is. Only that lock says whether the folder is in use, never the file's contents or age, so
// a file that a power cut left empty or that holds anything else is simply taken over. The file
// stays in place when the program ends: removing it by name could remove another program's file
// that was made in its place a moment before.
class DataFolderLock final {
public:
    // What stands where the lock file must be when it is no file of its own. None of them is the
    // program's to remove or to write: a link leads out of the folder, to whatever it names, and a
    // file with a further name (a hard link) is also the file under that name.
    enum class Obstacle { folder, link, sharedFile, other };

    // Another program that is still running holds the folder; what() is the user's message:
    // heldMessage, or openingMessage while that program has not opened its library yet.
    class Held final : public std::runtime_error {
    public:
        explicit Held(bool opening);
        [[nodiscard]] bool opening() const noexcept { return opening_; }

    private:
        bool opening_;
    };

    // Something that is no lock file stands where the lock file must be; what() is the user's
    // message, naming its path.
    class Blocked final : public std::runtime_error {
    public:
        Blocked(const QString& path, Obstacle obstacle);
    };

    // The step at which taking the lock failed.
    enum class Step { folder, create, open, lock };

    // The lock cannot be taken at all: the data folder cannot be made (a parent this user may not
    // write to), the file cannot be made (a folder this user may not write to), opened (a file of
    // another user that this one may not read) or locked (a file system without locks). Without
    // the lock a second program could use the same folder, so the start ends here too; what() is
    // the user's message, naming the folder or the file and the system's reason in German.
    class Unavailable final : public std::runtime_error {
    public:
        Unavailable(const QString& path, Step step, int error);
    };

    // Takes the lock of the program's data folder, or of `folder` when given. Throws Held when
    // another running program has it, Blocked when something else is in the lock file's place,
    // Unavailable when no lock can be had there.
    explicit DataFolderLock(const QString& folder = {});
    ~DataFolderLock();

    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

    // The holder has opened the folder's library. Until then a second program that meets the
    // lock is told that this one is still opening it (Held::opening()), as its start may wait
    // long for a library that another program holds, with no window to use yet. Told by a lock
    // of a second kind on the lock file's first byte, which this holder keeps until now: it goes
    // with the holder, however it ends, and nothing is written for it.
    void opened() noexcept;

    // "Velvora läuft bereits mit dieser Mediathek. Bitte verwende das geöffnete Fenster."
    static const QString heldMessage;
    // Told instead while the program that holds the folder is still opening its library.
    static const QString openingMessage;

    // The message of Blocked for the lock file at `path`, in whose place is `obstacle`.
    [[nodiscard]] static QString blockedMessage(const QString& path, Obstacle obstacle);

    // The message of Unavailable for the lock file at `path` (the data folder at Step::folder)
    // that failed at `step` with the system's `error` (an errno value).
    [[nodiscard]] static QString unavailableMessage(const QString& path, Step step, int error);

private:
    int descriptor_ = -1;
};

} // namespace velvora
