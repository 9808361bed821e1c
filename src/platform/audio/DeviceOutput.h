#pragma once

#include "platform/audio/AudioOutput.h"

#include <memory>
#include <vector>

namespace velvora {

// The first of several ways to a sound device that starts: each start() tries them in order, so
// a sound server that comes back is preferred again. lastError() names why each one failed.
class DeviceOutput final : public AudioOutput {
public:
    explicit DeviceOutput(std::vector<std::unique_ptr<AudioOutput>> choices);
    ~DeviceOutput() override;

    bool start() override;
    void stop() override;
    // False also when the way it plays on has lost its server.
    [[nodiscard]] bool isRunning() const override
    {
        return running_ != nullptr && running_->isRunning();
    }
    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string lastError() const override;
    [[nodiscard]] int64_t dropouts() const override;
    void holdBack(bool held) noexcept override;

private:
    std::vector<std::unique_ptr<AudioOutput>> choices_;
    AudioOutput* running_ = nullptr;
    std::string lastError_;
};

} // namespace velvora
