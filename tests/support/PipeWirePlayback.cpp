/*
 * Describes a stereo 32-bit float raw audio format as a single format parameter and connects the
 * stream for output with it.
 */
#include "support/PipeWirePlayback.h"

#include <cstdint>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

namespace velvora::test {

bool connectStereoFloatPlayback(pw_stream* stream, int rate)
{
    // Stack space for the format pod, which only has to last until pw_stream_connect has taken it.
    uint8_t buffer[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = static_cast<uint32_t>(rate);
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* parameters[1]
        = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const auto flags = static_cast<pw_stream_flags>(
        PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    // A negative result from the connect call means it was refused.
    return pw_stream_connect(stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, parameters, 1) >= 0;
}

} // namespace velvora::test
