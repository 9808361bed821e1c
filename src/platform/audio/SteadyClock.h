#pragma once

#include <chrono>

namespace velvora {

// The clock that the outputs stamp their callbacks with, for the heard frame
// (AudioGraph::noteHeard) and the gaps (DropoutCounter): seconds on std::chrono::steady_clock,
// which is CLOCK_MONOTONIC, the clock PipeWire's own times are on. Reading it costs no system
// call, so the render thread may.
[[nodiscard]] inline double steadySeconds() noexcept
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace velvora
