#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <sys/resource.h>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace velvora::test {

// Someone other than the owner of the files a test made, for what that user may not write. Root
// may write every file, so as root it is the user nobody; a plain user stays itself and is kept
// out by the files' modes.
struct OtherUser {
    bool root = false; // the test runs as root, so the child runs as uid/gid
    uid_t uid = 0;
    gid_t gid = 0;
};

// The other user for this test; none where it runs as root and there is no user nobody to be.
std::optional<OtherUser> otherUser();

// Runs `test`, a DISABLED_ test of this test program, as a program of its own as `user`, with
// `variables` added to the environment, and gives what it wrote on its error stream. Fails the
// calling test (fatally) where the program does not end, or ends otherwise than successfully.
void runAsOtherUser(const OtherUser& user, const QString& test,
    const QList<std::pair<QString, QString>>& variables, QString& said);

// Makes `child`, not yet started, run as `user` where this process is root, with a real-time
// limit of 0 as an ordinary desktop user has it: the kernel then grants no real time, and only
// the desktop's real-time service (RealtimeKit) can. With `threads`, the user may have no more
// processes and threads than that (RLIMIT_NPROC, which the kernel holds no root to).
void runsAsOrdinaryUser(
    QProcess& child, const OtherUser& user, std::optional<rlim_t> threads = std::nullopt);

// The child's side: runs `attempt` and says on the error stream what came of it, `done` or
// "refused: " with the reason, for the test that started it to read.
void sayWhatComesOf(const std::function<void()>& attempt, const char* done);

// The child's side of a test of refused threads: sets the user's limit of processes and threads
// to 200, a limit the user is below, and holds threads in every place it leaves but `left`, until
// it goes.
class ThreadsHeldBack {
public:
    explicit ThreadsHeldBack(int left);
    ~ThreadsHeldBack();
    ThreadsHeldBack(const ThreadsHeldBack&) = delete;
    ThreadsHeldBack& operator=(const ThreadsHeldBack&) = delete;

    // Lets every held thread go.
    void release();

private:
    std::vector<std::thread> held_;
    std::vector<std::unique_ptr<std::binary_semaphore>> gates_;
};

} // namespace velvora::test
