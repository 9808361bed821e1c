/*
 * Maps SQLite failures to the German cause the user reads. sqliteErrorText masks a code to its
 * primary code and picks a sentence for it. databaseErrorText tries the error's result code first,
 * then SQLite's English message text, then the error's kind. Wherever a code fits, it reuses
 * sqliteErrorText, so both paths share one wording.
 */
#include "platform/db/SqliteErrorText.h"

#include "platform/db/DatabaseError.h"

#include <sqlite3.h>

namespace velvora {

QString sqliteErrorText(int resultCode)
{
    // Extended result codes carry the primary code in the low byte.
    switch (resultCode & 0xff) {
    case SQLITE_FULL:
        return QStringLiteral("Auf dem Datenträger ist kein Platz mehr frei.");
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL:
        return QStringLiteral("Ein anderes Programm hält die Mediathek zu lange belegt.");
    case SQLITE_READONLY:
        return QStringLiteral("Die Mediathek ist schreibgeschützt.");
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return QStringLiteral("Velvora hat keine Berechtigung für die Datei der Mediathek.");
    // An extended code such as SQLITE_IOERR_READ (266) masks to 10, which is SQLITE_IOERR, and
    // lands here.
    case SQLITE_IOERR:
        return QStringLiteral("Der Datenträger meldet einen Lese- oder Schreibfehler.");
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return QStringLiteral("Die Datei der Mediathek ist beschädigt oder keine Mediathek von "
                              "Velvora.");
    case SQLITE_CANTOPEN:
        return QStringLiteral("Die Datei der Mediathek lässt sich nicht öffnen.");
    case SQLITE_NOMEM:
        return QStringLiteral("Der Arbeitsspeicher reicht nicht aus.");
    case SQLITE_CONSTRAINT:
        return QStringLiteral("Die Mediathek hat die Änderung abgelehnt.");
    case SQLITE_TOOBIG:
        return QStringLiteral("Der Eintrag ist zu groß für die Mediathek.");
    case SQLITE_INTERRUPT:
    case SQLITE_ABORT:
        return QStringLiteral("Der Zugriff auf die Mediathek wurde abgebrochen.");
    // The unmasked code is printed, so an extended code keeps its detail in the text.
    default:
        return QStringLiteral("Die Mediathek meldet einen Fehler (SQLite-Code %1).")
            .arg(resultCode);
    }
}

QString databaseErrorText(const DatabaseError& error)
{
    using Kind = DatabaseError::Kind;
    // A non-zero result code decides on its own; the message and the kind are only consulted when
    // there is none.
    if (error.resultCode() != 0)
        return sqliteErrorText(error.resultCode());
    // An error raised without a code (by a trigger, for one) in SQLite's words.
    const QString text = error.message();
    // SQLite's English messages, such as "database or disk is full" and "attempt to write a
    // readonly database", are matched by substring.
    if (text.contains(QLatin1String("disk is full")))
        return sqliteErrorText(SQLITE_FULL);
    if (text.contains(QLatin1String("readonly")))
        return sqliteErrorText(SQLITE_READONLY);
    switch (error.kind()) {
    case Kind::busy:
        return sqliteErrorText(SQLITE_BUSY);
    case Kind::constraint:
        return sqliteErrorText(SQLITE_CONSTRAINT);
    case Kind::recordNotFound:
        return QStringLiteral("Der Eintrag ist nicht mehr in der Mediathek.");
    case Kind::open:
        return QStringLiteral("Die Mediathek lässt sich nicht öffnen.");
    case Kind::decode:
        return QStringLiteral("Ein Eintrag der Mediathek ist unvollständig.");
    // Other kinds get the same generic cause that refusedWrite starts from.
    default:
        return QStringLiteral("Die Mediathek ließ sich nicht beschreiben.");
    }
}

} // namespace velvora
