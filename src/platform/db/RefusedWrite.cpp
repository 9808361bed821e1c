/*
 * Turns the exception of a write that the database refused into two texts: a debug-log line with
 * the error's own words, and a German notice naming the lost change and its cause. The exception
 * is rethrown so it can be sorted by type. Only a DatabaseError replaces the generic cause,
 * through databaseErrorText.
 */
#include "platform/db/RefusedWrite.h"

#include "platform/db/DatabaseError.h"
#include "platform/db/SqliteErrorText.h"

namespace velvora {

RefusedWrite refusedWrite(const QString& action, const std::exception_ptr& error)
{
    QString detail;
    QString cause = QStringLiteral("Die Mediathek ließ sich nicht beschreiben.");
    try {
        std::rethrow_exception(error);
    } catch (const DatabaseError& refused) {
        detail = refused.message();
        cause = databaseErrorText(refused);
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
