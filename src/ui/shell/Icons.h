#pragma once

#include <QColor>
#include <QIcon>
#include <QString>
#include <QStringList>

namespace velvora {
class PacedSteps;
}

namespace velvora::icons {

// Points Qt at the freedesktop icon themes (Adwaita) and our own compiled-in SVGs, so that
// icons resolve under every platform plugin, the offscreen one included. Call once, after the
// application object exists and before the first window is built.
void install();

// Pays, in steps of one symbol each on `paced` (which must outlive them), what a symbol's first
// painting costs: finding it in the theme, reading its file and rasterising it at the sizes the
// views use. Every icon made from a symbol shares that rasterised source, so the window's first
// paint only tints; the start calls this while the main thread waits for the library file and the
// audio graph. Returns at once; call after install().
void warmUpSymbols(PacedSteps& paced);

// The icon for one of the views' symbol names ("music.note.list", "lock.fill", "plus", ...):
// an Adwaita symbolic icon tinted with the given colour, or our own SVG where the theme has no
// match. Without a colour the application palette's text colour is used. An unknown name gives
// a null icon.
[[nodiscard]] QIcon symbol(const QString& name);
[[nodiscard]] QIcon symbol(const QString& name, const QColor& tint);

// Whether a symbol name is known (theme or our own SVG).
[[nodiscard]] bool isKnown(const QString& name);

// Every known symbol name, in table order.
[[nodiscard]] QStringList knownSymbols();

// The program's own icon (window and .desktop file).
[[nodiscard]] QIcon applicationIcon();

} // namespace velvora::icons
