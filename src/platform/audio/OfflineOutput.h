#pragma once

#include <cstdint>
#include <vector>

namespace velvora {

class AudioGraph;

// Renders a graph on demand on the calling thread, as fast as it can: for tests and tools.
class OfflineOutput final {
public:
    explicit OfflineOutput(AudioGraph& graph)
        : graph_(graph)
    {
    }

    // Interleaved stereo.
    [[nodiscard]] std::vector<float> render(int64_t frames);
    void render(float* out, int64_t frames);

private:
    AudioGraph& graph_;
};

} // namespace velvora
