/*
 * Tests that the error-text functions turn PulseAudio, PipeWire (errno) and PortAudio codes into
 * German sentences for the user, and that text marked with libraryWords stays in the full reason
 * but is removed by withoutLibraryWords. Codes with no sentence of their own must still produce
 * the generic message with the number in it.
 */
#include "platform/audio/SoundErrorText.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <portaudio.h>
#include <pulse/def.h>
#include <string>

using namespace velvora;

// What the sound server or library answered is told in German by its code; a code none of them
// knows still says that the sound failed, and the code.
TEST(SoundErrorTextTest, EachCodeIsToldInGerman)
{
    // Each `told` is worked out when the table is built, before any check runs. `name` only labels
    // a row so that a failure shows which code was wrong.
    const struct {
        const char* name;
        std::string told;
        std::string expected;
    } cases[] = {
        {"PulseAudio refused", pulseAudioErrorText(PA_ERR_CONNECTIONREFUSED),
            "Der Sound-Server antwortet nicht"},
        {"PulseAudio timeout", pulseAudioErrorText(PA_ERR_TIMEOUT),
            "Der Sound-Server antwortet nicht"},
        {"PulseAudio gone", pulseAudioErrorText(PA_ERR_CONNECTIONTERMINATED),
            "Die Verbindung zum Sound-Server ist abgebrochen"},
        {"PulseAudio access", pulseAudioErrorText(PA_ERR_ACCESS),
            "Der Sound-Server verweigert Velvora den Zugriff"},
        {"PulseAudio no sink", pulseAudioErrorText(PA_ERR_NOENTITY), "Kein Ausgabegerät gefunden"},
        {"PulseAudio busy", pulseAudioErrorText(PA_ERR_BUSY), "Das Ausgabegerät ist belegt"},
        {"PulseAudio version", pulseAudioErrorText(PA_ERR_VERSION),
            "Der Sound-Server passt nicht zu Velvora"},
        {"PulseAudio unknown", pulseAudioErrorText(PA_ERR_INTERNAL),
            "Der Sound-Server meldet einen Fehler (PulseAudio-Code "
                + std::to_string(PA_ERR_INTERNAL) + ")"},
        {"PipeWire refused", soundSystemErrorText(ECONNREFUSED),
            "Der Sound-Server antwortet nicht"},
        {"PipeWire socket", soundSystemErrorText(ENOENT), "Der Sound-Server antwortet nicht"},
        {"PipeWire gone", soundSystemErrorText(EPIPE),
            "Die Verbindung zum Sound-Server ist abgebrochen"},
        {"PipeWire access", soundSystemErrorText(EACCES),
            "Der Sound-Server verweigert Velvora den Zugriff"},
        {"PipeWire memory", soundSystemErrorText(ENOMEM), "Der Arbeitsspeicher reicht nicht aus"},
        {"PipeWire unknown", soundSystemErrorText(EXDEV),
            "Der Sound-Server meldet einen Fehler (Systemfehler " + std::to_string(EXDEV) + ")"},
        {"PortAudio no device", portAudioErrorText(paNoDevice), "Kein Ausgabegerät gefunden"},
        {"PortAudio unavailable", portAudioErrorText(paDeviceUnavailable),
            "Das Ausgabegerät ist nicht verfügbar"},
        {"PortAudio format", portAudioErrorText(paInvalidSampleRate),
            "Das Ausgabegerät kann dieses Tonformat nicht abspielen"},
        {"PortAudio host", portAudioErrorText(paUnanticipatedHostError),
            "Das Sound-System des Rechners meldet einen Fehler"},
        {"PortAudio unknown", portAudioErrorText(paBadStreamPtr),
            "Das Ausgabegerät meldet einen Fehler (PortAudio-Code " + std::to_string(paBadStreamPtr)
                + ")"},
    };
    // EXPECT rather than ASSERT, so every row is checked and all wrong rows are reported in one
    // run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.told, c.expected);
    }
}

// The libraries' own words stay in what the debug log gets and out of what the user reads.
TEST(SoundErrorTextTest, TheUserReadsNoneOfTheLibrariesOwnWords)
{
    // Built the way a caller would: each German summary is followed by the library's own text
    // wrapped by libraryWords. The last wrapped text has its own "; " inside it, and the expected
    // result drops all of it, so removal must not stop at that semicolon.
    const std::string reason = "PipeWire: kein Server antwortet" + libraryWords("No such file")
        + "; PulseAudio: " + pulseAudioErrorText(PA_ERR_CONNECTIONREFUSED)
        + libraryWords("Connection refused") + "; kein Ausgabegerät gefunden"
        + libraryWords("zuletzt gemeldet: ALSA lib pcm.c: Unknown PCM; or so");
    // The raw reason, which goes to the debug log, must still hold the library's words. A
    // libraryWords that dropped its text would fail here, not only below.
    EXPECT_NE(reason.find("Connection refused"), std::string::npos);
    EXPECT_EQ(withoutLibraryWords(reason),
        "PipeWire: kein Server antwortet; PulseAudio: Der Sound-Server antwortet nicht; kein "
        "Ausgabegerät gefunden");
    // Empty library text adds no marker at all.
    EXPECT_EQ(libraryWords(""), "");
    // Text with no library words in it passes through unchanged.
    EXPECT_EQ(withoutLibraryWords("Kein Ausgabegerät gefunden"), "Kein Ausgabegerät gefunden");
}
