#pragma once

#include <QString>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velvora::test {

// A named pipe for checking that code refuses to open one. Opening a pipe for reading waits for a
// writer; so that such a test fails instead of hanging, a writer comes by once `patience` has
// passed, lets every waiting reader go (they read the end at once) and is remembered.
class NamedPipe final {
public:
    explicit NamedPipe(const QString& path, int patienceMs = 2000);
    ~NamedPipe();
    NamedPipe(const NamedPipe&) = delete;
    NamedPipe& operator=(const NamedPipe&) = delete;

    [[nodiscard]] const QString& path() const noexcept { return path_; }
    // Whether someone waited in open() until the writer came.
    [[nodiscard]] bool releasedAWaitingReader() const noexcept { return released_.load(); }

private:
    void watch(int patienceMs);

    QString path_;
    std::atomic<bool> released_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread watcher_;
};

} // namespace velvora::test
