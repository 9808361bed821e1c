/*
 * Answers every read at once with no volume and drops every write.
 */
#include "platform/system/NullSystemVolume.h"

namespace velvora {

void NullSystemVolume::read(ReadDone done)
{
    if (done)
        done(std::nullopt);
}

void NullSystemVolume::write(int /*percent*/)
{
}

} // namespace velvora
