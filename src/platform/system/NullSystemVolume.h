#pragma once

#include "platform/system/SystemVolume.h"

namespace velvora {

// Where no sound server can be reached: nothing can be read, and writes go nowhere.
class NullSystemVolume final : public SystemVolume {
public:
    NullSystemVolume() = default;

    void read(ReadDone done) override;
    void write(int percent) override;
};

} // namespace velvora
