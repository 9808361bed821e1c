#pragma once

#include "platform/system/SystemVolume.h"

namespace velvora {

// Where no sound server can be reached (its client is not installed): nothing can be read,
// writes go nowhere, and it says that it is not available.
class NullSystemVolume final : public SystemVolume {
public:
    NullSystemVolume() = default;

    void read(ReadDone done) override;
    void write(int percent) override;
    [[nodiscard]] bool isAvailable() const noexcept override { return false; }
};

} // namespace velvora
