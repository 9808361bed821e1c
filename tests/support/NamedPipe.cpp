#include "support/NamedPipe.h"

#include <QFile>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velvora::test {

NamedPipe::NamedPipe(const QString& path, int patienceMs)
    : path_(path)
{
    EXPECT_EQ(::mkfifo(QFile::encodeName(path_).constData(), 0600), 0) << path_.toStdString();
    watcher_ = std::thread([this, patienceMs] { watch(patienceMs); });
}

NamedPipe::~NamedPipe()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    watcher_.join();
    QFile::remove(path_);
}

void NamedPipe::watch(int patienceMs)
{
    const QByteArray name = QFile::encodeName(path_);
    std::unique_lock lock(mutex_);
    if (wake_.wait_for(lock, std::chrono::milliseconds(patienceMs), [this] { return stopping_; }))
        return;
    // Without a reader a non-blocking open for writing fails (ENXIO); with one it succeeds and
    // closing it again hands the reader the end of the stream.
    while (!wake_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stopping_; })) {
        const int fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            released_ = true;
            ::close(fd);
        }
    }
}

} // namespace velvora::test
