/*
 * Renders the graph synchronously into interleaved stereo, at most 65536 frames per call, so each
 * count fits an int.
 */
#include "platform/audio/OfflineOutput.h"

#include "platform/audio/AudioGraph.h"

#include <algorithm>

namespace velvora {

std::vector<float> OfflineOutput::render(int64_t frames)
{
    // A negative count yields an empty vector, and the loop renders nothing.
    std::vector<float> out(static_cast<std::size_t>(std::max<int64_t>(frames, 0)) * 2);
    render(out.data(), frames);
    return out;
}

void OfflineOutput::render(float* out, int64_t frames)
{
    constexpr int64_t kStep = 1 << 16;
    while (frames > 0) {
        const int64_t count = std::min(frames, kStep);
        graph_.renderOffline(out, static_cast<int>(count));
        out += count * 2;
        frames -= count;
    }
}

} // namespace velvora
