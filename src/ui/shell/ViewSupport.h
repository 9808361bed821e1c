#pragma once

#include <QColor>
#include <QPalette>
#include <QString>
#include <exception>
#include <utility>

namespace velvora {

// Writes "⚠️ <action> fehlgeschlagen: <reason>" to the debug log.
void logViewFailure(const QString& action, const QString& reason);

// No exception may leave a slot: a failing model or service call is logged, and the view shows
// the failure only where it has a place for it.
template <typename F> void guarded(const QString& action, F&& work) noexcept
{
    try {
        std::forward<F>(work)();
    } catch (const std::exception& error) {
        logViewFailure(action, QString::fromUtf8(error.what()));
    } catch (...) {
        logViewFailure(action, QStringLiteral("unbekannter Fehler"));
    }
}

// The colour of secondary text (captions, placeholders, counts).
[[nodiscard]] inline QColor secondaryColour(const QPalette& palette)
{
    return palette.color(QPalette::PlaceholderText);
}

} // namespace velvora
