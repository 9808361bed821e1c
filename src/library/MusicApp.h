#pragma once

#include "platform/system/ScriptRunner.h"

#include <QString>
#include <optional>

namespace velvora {

// Asks the Music app, through its scripting interface, to download a cloud-only track of the
// system music library or where that track's file lies. Tracks are named by their persistent id
// as 16 upper-case hexadecimal digits (Track::musicPersistentID). Keeps no state; each call
// blocks its thread until the script has run.
class MusicApp final {
public:
    explicit MusicApp(ScriptRunner& runner)
        : runner_(runner)
    {
    }

    // Nothing when the Music app took the download command; otherwise a German message for the
    // user.
    [[nodiscard]] std::optional<QString> downloadTrack(const QString& persistentID) const;
    // The POSIX path of the track's file, or nothing when there is none yet or the script failed.
    [[nodiscard]] std::optional<QString> trackPath(const QString& persistentID) const;

    [[nodiscard]] static QString downloadScript(const QString& persistentID);
    [[nodiscard]] static QString locationScript(const QString& persistentID);
    // Only ids of this form are put into a script, so that no other text can reach it.
    [[nodiscard]] static bool isValidPersistentID(const QString& text);

private:
    ScriptRunner& runner_;
};

} // namespace velvora
