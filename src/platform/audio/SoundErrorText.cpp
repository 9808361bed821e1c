/*
 * Turns the error codes of PulseAudio, of the system (errno) and of PortAudio into short German
 * sentences for the user. Codes that mean the same to the user share one text, and codes not
 * listed give a text that names the library and the number. libraryWords and withoutLibraryWords
 * work as a pair: the first appends a library's own message between ‹ and ›, and the second
 * removes every such part again.
 */
#include "platform/audio/SoundErrorText.h"

#include <cerrno>
#include <portaudio.h>
#include <pulse/def.h>

namespace velvora {

namespace {

constexpr std::string_view kNoAnswer = "Der Sound-Server antwortet nicht";
constexpr std::string_view kRefused = "Der Sound-Server verweigert Velvora den Zugriff";
constexpr std::string_view kNoDevice = "Kein Ausgabegerät gefunden";
constexpr std::string_view kDeviceBusy = "Das Ausgabegerät ist belegt";
constexpr std::string_view kOutOfMemory = "Der Arbeitsspeicher reicht nicht aus";

// withoutLibraryWords searches for exactly these two marks, so both functions must use the same
// ones.
constexpr std::string_view kOpen = "‹";
constexpr std::string_view kClose = "›";

} // namespace

std::string pulseAudioErrorText(int code)
{
    // Several codes lead to one text: a refused connection, a timeout and no data all give
    // kNoAnswer.
    switch (code) {
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_TIMEOUT:
    case PA_ERR_NODATA:
        return std::string(kNoAnswer);
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_KILLED:
        return "Die Verbindung zum Sound-Server ist abgebrochen";
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY:
        return std::string(kRefused);
    case PA_ERR_NOENTITY:
        return std::string(kNoDevice);
    case PA_ERR_BUSY:
        return std::string(kDeviceBusy);
    case PA_ERR_INVALIDSERVER:
        return "Der Sound-Server ist nicht richtig eingerichtet";
    case PA_ERR_VERSION:
    case PA_ERR_PROTOCOL:
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_NOTIMPLEMENTED:
        return "Der Sound-Server passt nicht zu Velvora";
    default:
        // For example, code 42 gives the general text ending in "(PulseAudio-Code 42)".
        return "Der Sound-Server meldet einen Fehler (PulseAudio-Code " + std::to_string(code)
            + ")";
    }
}

std::string soundSystemErrorText(int error)
{
    switch (error) {
    case ECONNREFUSED:
    case ENOENT:
    case EHOSTDOWN:
    case ETIMEDOUT:
        return std::string(kNoAnswer);
    case ECONNRESET:
    case EPIPE:
        return "Die Verbindung zum Sound-Server ist abgebrochen";
    case EACCES:
    case EPERM:
        return std::string(kRefused);
    case ENODEV:
    case ENXIO:
        return std::string(kNoDevice);
    case EBUSY:
        return std::string(kDeviceBusy);
    case ENOMEM:
        return std::string(kOutOfMemory);
    // pthread_create reports EAGAIN when the system or the user's limit allows no further thread.
    case EAGAIN:
        return "Das System lässt keinen weiteren Thread für die Tonausgabe zu";
    default:
        // An unlisted errno value appears as its plain number, not as its symbolic name.
        return "Der Sound-Server meldet einen Fehler (Systemfehler " + std::to_string(error) + ")";
    }
}

std::string portAudioErrorText(int code)
{
    switch (code) {
    case paNoDevice:
    case paInvalidDevice:
        return std::string(kNoDevice);
    case paDeviceUnavailable:
        return "Das Ausgabegerät ist nicht verfügbar";
    case paHostApiNotFound:
    case paInvalidHostApi:
        return "Kein Sound-System gefunden";
    case paInsufficientMemory:
        return std::string(kOutOfMemory);
    case paTimedOut:
        return "Das Ausgabegerät antwortet nicht";
    case paInvalidSampleRate:
    case paSampleFormatNotSupported:
    case paInvalidChannelCount:
        return "Das Ausgabegerät kann dieses Tonformat nicht abspielen";
    case paUnanticipatedHostError:
        return "Das Sound-System des Rechners meldet einen Fehler";
    default:
        // Unlisted PortAudio codes, such as the negative ones of its error enumeration, appear
        // here by number.
        return "Das Ausgabegerät meldet einen Fehler (PortAudio-Code " + std::to_string(code) + ")";
    }
}

std::string libraryWords(std::string_view words)
{
    // An empty input gives an empty result, so no lone space and no empty pair of marks is added.
    if (words.empty())
        return {};
    return " " + std::string(kOpen) + std::string(words) + std::string(kClose);
}

std::string withoutLibraryWords(std::string_view reason)
{
    std::string kept;
    for (;;) {
        const std::size_t open = reason.find(kOpen);
        // The closing mark is searched for only after an opening one; if either is missing, the
        // loop ends.
        const std::size_t close
            = open == std::string_view::npos ? open : reason.find(kClose, open + kOpen.size());
        if (close == std::string_view::npos) {
            // The rest, including an opening mark without a closing one, is kept as it is.
            kept += reason;
            return kept;
        }
        std::string_view before = reason.substr(0, open);
        // Drops the one space that libraryWords puts before the mark. For example, "A ‹b› C"
        // becomes "A C", and "A ‹b›" becomes "A".
        if (before.ends_with(' '))
            before.remove_suffix(1);
        kept += before;
        reason.remove_prefix(close + kClose.size());
    }
}

} // namespace velvora
