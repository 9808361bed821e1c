#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <exception>
#include <optional>
#include <utility>

class QFrame;
class QWidget;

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

// The font at `factor` times its size (points, or pixels for a font set in pixels), with the
// given weight or its own.
[[nodiscard]] QFont scaledFont(
    const QFont& base, double factor, std::optional<QFont::Weight> weight = std::nullopt);

// The caption size of the views' small secondary texts.
[[nodiscard]] inline QFont captionFont(const QFont& base)
{
    return scaledFont(base, 0.85);
}

// The system's fixed-width font at `factor` times the size of `base`, for figures that must not
// shift as they count (times, percentages, queue numbers).
[[nodiscard]] QFont digitsFont(const QFont& base, double factor = 1.0);

// A thin plain horizontal line between groups of a panel.
[[nodiscard]] QFrame* dividerLine(QWidget* parent);

// A column at most `maxWidth` wide, centred in `area` both ways with a 16-pixel margin, for texts
// that wrap: a wrapped label gets the height of its lines only when its layout hands it a width,
// so the labels in the column take no alignment flags themselves. The column is returned empty.
[[nodiscard]] QWidget* centredColumn(QWidget* area, int maxWidth);

// Sets the colour in which a label or similar widget draws its text.
void setTextColour(QWidget* widget, const QColor& colour);

} // namespace velvora
