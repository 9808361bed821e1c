// SHA-256 of a 256 MiB file with FileHashing::sha256Hex against coreutils' sha256sum on the same
// file in the same run. Both read from the page cache (the file is read once before timing);
// each side runs several times and its fastest run counts, so a busy moment on the machine does
// not decide the figure. Prints "ratio sha256sum = ours / sha256sum" (goal: at most 0.5).
#include "core/FileHashing.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr qint64 fileSize = 256LL * 1024 * 1024;
constexpr int runs = 5;

using Clock = std::chrono::steady_clock;

bool writeTestFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(4 * 1024 * 1024, Qt::Uninitialized);
    quint64 state = 0x9E3779B97F4A7C15ull;
    for (qint64 written = 0; written < fileSize; written += block.size()) {
        auto* words = reinterpret_cast<quint64*>(block.data());
        for (qsizetype i = 0; i < block.size() / 8; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            words[i] = state;
        }
        if (file.write(block) != block.size())
            return false;
    }
    return file.flush();
}

// Runs "sha256sum <path>" from an argument list and returns the digest it printed, or an empty
// text when it failed.
std::string runSha256sum(const QString& path)
{
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
    const QByteArray file = QFile::encodeName(path);
    char program[] = "sha256sum";
    char* arguments[] = {program, const_cast<char*>(file.constData()), nullptr};
    pid_t child = 0;
    const int spawned = ::posix_spawnp(&child, program, &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    std::string output;
    char buffer[256];
    for (ssize_t n; spawned == 0 && (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeEnds[0]);
    int status = 0;
    if (spawned != 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)
        || WEXITSTATUS(status) != 0)
        return {};
    return output.substr(0, output.find(' '));
}

template <typename Work> double fastestSeconds(Work work)
{
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

} // namespace

int main()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("hashing.bin"));
    if (!dir.isValid() || !writeTestFile(path)) {
        std::fprintf(stderr, "cannot write the test file\n");
        return 1;
    }

    // Warm the page cache and check that both sides agree before timing either.
    const std::string reference = runSha256sum(path);
    const std::string ours = velvora::FileHashing::sha256Hex(path).toStdString();
    if (reference.empty() || reference != ours) {
        std::fprintf(
            stderr, "digests differ: ours %s, sha256sum %s\n", ours.c_str(), reference.c_str());
        return 1;
    }

    const double referenceSeconds = fastestSeconds([&] { (void)runSha256sum(path); });
    const double ourSeconds = fastestSeconds([&] { (void)velvora::FileHashing::sha256Hex(path); });
    const double mebibytes = static_cast<double>(fileSize) / (1024.0 * 1024.0);
    std::printf("sha256sum: %.3f s (%.0f MiB/s)\n", referenceSeconds, mebibytes / referenceSeconds);
    std::printf("sha256Hex: %.3f s (%.0f MiB/s)\n", ourSeconds, mebibytes / ourSeconds);
    std::printf("ratio sha256sum = %.3f\n", ourSeconds / referenceSeconds);
    return 0;
}
