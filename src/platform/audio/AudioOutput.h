#pragma once

#include <memory>
#include <string>

namespace velvora {

class AudioGraph;

// Drives an AudioGraph's render thread. start() may fail (no device); stop() waits for the thread.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    virtual bool start() = 0;
    virtual void stop() = 0;
    [[nodiscard]] virtual bool isRunning() const = 0;
    [[nodiscard]] virtual std::string name() const = 0;
};

// The sound device when there is one, else the paced null output.
[[nodiscard]] std::unique_ptr<AudioOutput> createDefaultOutput(AudioGraph& graph);

} // namespace velvora
