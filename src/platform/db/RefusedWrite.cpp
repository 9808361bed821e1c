#include "platform/db/RefusedWrite.h"

#include "platform/db/DatabaseError.h"

namespace velvora {

namespace {

// SQLite's messages are stable English texts; the user is told the cause in German.
QString germanCause(const DatabaseError& error)
{
    using Kind = DatabaseError::Kind;
    const QString text = error.message();
    if (text.contains(QLatin1String("readonly")))
        return QStringLiteral("Die Mediathek ist schreibgeschützt.");
    if (text.contains(QLatin1String("disk is full")))
        return QStringLiteral("Auf dem Datenträger ist kein Platz mehr frei.");
    switch (error.kind()) {
    case Kind::busy:
        return QStringLiteral("Ein anderes Programm hält die Mediathek zu lange belegt.");
    case Kind::constraint:
        return QStringLiteral("Die Mediathek hat die Änderung abgelehnt.");
    case Kind::recordNotFound:
        return QStringLiteral("Der Eintrag ist nicht mehr in der Mediathek.");
    default:
        return QStringLiteral("Die Mediathek ließ sich nicht beschreiben.");
    }
}

} // namespace

RefusedWrite refusedWrite(const QString& action, const std::exception_ptr& error)
{
    QString detail;
    QString cause = QStringLiteral("Die Mediathek ließ sich nicht beschreiben.");
    try {
        std::rethrow_exception(error);
    } catch (const DatabaseError& refused) {
        detail = refused.message();
        cause = germanCause(refused);
    } catch (const std::exception& other) {
        detail = QString::fromUtf8(other.what());
    } catch (...) {
        detail = QStringLiteral("unbekannter Fehler");
    }
    return {QStringLiteral("⚠️ %1 fehlgeschlagen: %2").arg(action, detail),
        QStringLiteral("Die Änderung „%1“ konnte nicht gespeichert werden: %2 Einzelheiten stehen "
                       "im Debug-Log.\nVelvora zeigt wieder, was gespeichert ist.")
            .arg(action, cause)};
}

} // namespace velvora
