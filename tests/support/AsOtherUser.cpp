/*
 * Lets a test check what another user may do. The test reruns one of this executable's own
 * disabled tests in a child process as that user, and the child reports what came of an attempt on
 * its error stream. A QProcess can also be set up to lose real-time priority, take a thread cap
 * and change user as it starts. ThreadsHeldBack, in the child, uses up nearly all of the thread
 * limit with blocked threads.
 */
#include "support/AsOtherUser.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <chrono>
#include <cstdio>
#include <exception>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>

namespace velvora::test {

std::optional<OtherUser> otherUser()
{
    const bool root = ::geteuid() == 0;
    const passwd* nobody = ::getpwnam("nobody");
    // As root with no user nobody, there is no one to switch to. For a plain user no switch is
    // made, so the ids stay zero.
    if (root && !nobody)
        return std::nullopt;
    return OtherUser{root, nobody ? nobody->pw_uid : 0, nobody ? nobody->pw_gid : 0};
}

void runAsOtherUser(const OtherUser& user, const QString& test,
    const QList<std::pair<QString, QString>>& variables, QString& said)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : variables)
        environment.insert(name, value);
    child.setProcessEnvironment(environment);
    if (user.root) {
        child.setChildProcessModifier([uid = user.uid, gid = user.gid] {
            // setgroups drops root's extra groups, and setgid has to come before setuid, because
            // once the uid is no longer root the gid can't be changed.
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                ::_exit(126);
        });
    }
    child.start(QCoreApplication::applicationFilePath(),
        {QStringLiteral("--gtest_also_run_disabled_tests"),
            QStringLiteral("--gtest_filter=") + test});
    ASSERT_TRUE(child.waitForFinished(30'000));
    ASSERT_EQ(child.exitCode(), 0) << child.readAllStandardOutput().toStdString();
    said = QString::fromUtf8(child.readAllStandardError());
}

void runsAsOrdinaryUser(QProcess& child, const OtherUser& user, std::optional<rlim_t> threads)
{
    child.setChildProcessModifier([root = user.root, uid = user.uid, gid = user.gid, threads] {
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_RTPRIO, &none) != 0)
            ::_exit(126);
        if (const rlimit most{threads.value_or(0), threads.value_or(0)};
            threads && ::setrlimit(RLIMIT_NPROC, &most) != 0)
            ::_exit(126);
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(126);
    });
}

void sayWhatComesOf(const std::function<void()>& attempt, const char* done)
{
    try {
        attempt();
        std::fprintf(stderr, "%s\n", done);
    } catch (const std::exception& refused) {
        std::fprintf(stderr, "refused: %s\n", refused.what());
    }
}

ThreadsHeldBack::ThreadsHeldBack(int left)
{
    const rlimit limit{200, 200};
    EXPECT_EQ(::setrlimit(RLIMIT_NPROC, &limit), 0);
    // Starts threads, each blocked on its own semaphore, until the system refuses one with
    // std::system_error.
    for (;;) {
        auto gate = std::make_unique<std::binary_semaphore>(0);
        try {
            held_.emplace_back([gate = gate.get()] { gate->acquire(); });
        } catch (const std::system_error&) {
            break;
        }
        gates_.push_back(std::move(gate));
    }
    // Then lets the newest `left` threads finish and joins them, so that about `left` more can be
    // started. If fewer than `left` were started, fewer are freed.
    for (int i = 0; i < left && !held_.empty(); ++i) {
        gates_.back()->release();
        held_.back().join();
        held_.pop_back();
        gates_.pop_back();
    }
    // The threads let go are gone from the user's count once the kernel has reaped them.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

ThreadsHeldBack::~ThreadsHeldBack()
{
    release();
}

void ThreadsHeldBack::release()
{
    for (auto& gate : gates_)
        gate->release();
    for (auto& thread : held_)
        thread.join();
    held_.clear();
    gates_.clear();
}

} // namespace velvora::test
