#pragma once

#include "platform/system/SystemVolume.h"

#include <QString>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace velvora {

// The default sink's volume through the sound server's command-line client (PulseAudio, and
// PipeWire through its PulseAudio interface). Every run of the client happens on a worker thread
// of this object. A slider sends many values a second, so writes are merged: only the latest
// value waiting is written, and writes are at least minWriteInterval apart.
class PactlSystemVolume final : public SystemVolume {
public:
    static constexpr std::chrono::milliseconds minWriteInterval{50};
    static constexpr int runTimeoutMs = 3000;

    explicit PactlSystemVolume(QString program = QStringLiteral("pactl"));
    // Writes the latest waiting value (without the spacing), answers waiting reads with none,
    // and joins the worker.
    ~PactlSystemVolume() override;

    // The client when it is on the search path and the system gives a thread for it, else the
    // null volume.
    [[nodiscard]] static std::unique_ptr<SystemVolume> createDefault();

    // The first whole percent in the client's report ("Volume: front-left: 24248 /  37% / ..."),
    // limited to 100; none when the report holds none.
    [[nodiscard]] static std::optional<float> parseVolume(const QString& report);

    void read(ReadDone done) override;
    void write(int percent) override;

private:
    void run();
    [[nodiscard]] std::optional<float> runRead() const;
    void runWrite(int percent) const;

    const QString program_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<ReadDone> reads_; // guarded
    std::optional<int> pendingWrite_; // guarded
    bool quitting_ = false; // guarded
    std::thread worker_; // last, so that it starts after the fields above exist
};

} // namespace velvora
