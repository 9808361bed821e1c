#pragma once

#include <QString>
#include <memory>
#include <stdexcept>

class QLockFile;

namespace velvora {

// One running program per data folder. A second program on the same folder would take the first
// one's work for leftovers of an ended run: delete its unfinished stems and mark the track it is
// processing as failed. So whatever cleans up at start-up is built only by someone holding this
// lock, and the lock is taken before anything else touches the folder.
//
// The lock is a file in the folder that the holder keeps locked while it runs; the system drops
// the lock with the holder's end, however it ends, so a lock left by a program that is gone is
// taken over.
class DataFolderLock final {
public:
    // Another program that is still running holds the folder; what() is the user's message.
    class Held final : public std::runtime_error {
    public:
        Held();
    };

    // Takes the lock of the program's data folder, or of `folder` when given. Throws Held when
    // another running program has it. When no lock can be made there at all (a folder that is
    // not writable), the run goes on without one and says so in the debug log: it could not
    // store or remove anything there either.
    explicit DataFolderLock(const QString& folder = {});
    ~DataFolderLock();

    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

    // "Velvora läuft bereits mit dieser Mediathek. Bitte verwende das geöffnete Fenster."
    static const QString heldMessage;

private:
    std::unique_ptr<QLockFile> file_;
};

} // namespace velvora
