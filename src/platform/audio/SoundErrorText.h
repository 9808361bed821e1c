#pragma once

#include <string>
#include <string_view>

namespace velvora {

// What a sound server's or sound library's error means for the user, in German, by its code: the
// PulseAudio client's (pa_context_errno), the system's errno as PipeWire hands it on, PortAudio's
// PaError. A code none of them knows still says that the sound failed, with the code.
[[nodiscard]] std::string pulseAudioErrorText(int code);
[[nodiscard]] std::string soundSystemErrorText(int error);
[[nodiscard]] std::string portAudioErrorText(int code);

// An output's lastError() says each way it tried in German, "PulseAudio: Der Sound-Server
// antwortet nicht", each followed by the library's own words in ‹›, for the debug log, which keeps
// all of it. libraryWords() makes that addition (nothing for no words); withoutLibraryWords()
// leaves what the user reads.
[[nodiscard]] std::string libraryWords(std::string_view words);
[[nodiscard]] std::string withoutLibraryWords(std::string_view reason);

} // namespace velvora
