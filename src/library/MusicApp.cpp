/*
 * Builds two AppleScript texts by putting a checked persistent ID between a shared head and one of
 * two tails. It runs them through the ScriptRunner and turns the outcome into an optional message
 * or an optional path. The ID is checked before any script is built, so only 16 upper-case
 * hexadecimal digits ever reach the script text.
 */
#include "library/MusicApp.h"

namespace velvora {

namespace {

using namespace Qt::StringLiterals;

// The head ends inside an open quoted string; the ID and then the tail close it, so the ID always
// stands between quotes.
const QString head
    = u"tell application \"Music\"\n    set matches to (every track whose persistent ID is \""_s;

const QString downloadTail
    = u"\")\n"
      u"    if matches is {} then return \"Titel nicht in der Music-Mediathek gefunden.\"\n"
      u"    download (item 1 of matches)\n"
      u"    return \"\"\n"
      u"end tell"_s;

const QString locationTail = u"\")\n"
                             u"    if matches is {} then return \"\"\n"
                             u"    set loc to (location of (item 1 of matches))\n"
                             u"    if loc is missing value then return \"\"\n"
                             u"    return POSIX path of loc\n"
                             u"end tell"_s;

} // namespace

// Exactly 16 characters, each 0–9 or A–F; lower-case letters are refused. Example:
// "00AB12CD34EF5678" passes, while the same text in lower case or with 15 characters fails.
bool MusicApp::isValidPersistentID(const QString& text)
{
    if (text.size() != 16)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'F')))
            return false;
    }
    return true;
}

QString MusicApp::downloadScript(const QString& persistentID)
{
    return head + persistentID + downloadTail;
}

QString MusicApp::locationScript(const QString& persistentID)
{
    return head + persistentID + locationTail;
}

std::optional<QString> MusicApp::downloadTrack(const QString& persistentID) const
{
    if (!isValidPersistentID(persistentID))
        return u"Ungültige Titel-ID: Der Titel kann nicht über die Music-App geladen werden."_s;
    const ScriptRunner::Outcome outcome = runner_.run(downloadScript(persistentID));
    switch (outcome.kind) {
    case ScriptRunner::Outcome::Kind::notCreated:
        return u"AppleScript konnte nicht erstellt werden."_s;
    case ScriptRunner::Outcome::Kind::failed:
        return outcome.text.value_or(u"AppleScript-Fehler"_s);
    case ScriptRunner::Outcome::Kind::succeeded:
        break;
    }
    // A successful run that returned a non-empty text means the script's own not-found message,
    // which is passed on as the error. An empty text means the download command was given.
    if (outcome.text && !outcome.text->isEmpty())
        return outcome.text;
    return std::nullopt;
}

std::optional<QString> MusicApp::trackPath(const QString& persistentID) const
{
    if (!isValidPersistentID(persistentID))
        return std::nullopt;
    const ScriptRunner::Outcome outcome = runner_.run(locationScript(persistentID));
    // A failed run, a missing text and an empty text (no match, or no location yet) all give
    // nothing, so the caller cannot tell these cases apart.
    if (outcome.kind != ScriptRunner::Outcome::Kind::succeeded || !outcome.text
        || outcome.text->isEmpty())
        return std::nullopt;
    return outcome.text;
}

} // namespace velvora
