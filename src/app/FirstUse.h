#pragma once

namespace velvora {

// Starts paying, on a worker, the one-time costs that the window's first parts would otherwise
// pay on the main thread: the font database (fontconfig reads its configuration and caches and
// matches the application's font) and the collation data of the library's sort order. Both are
// shared between threads behind locks of their own, so the window finds them ready, or waits
// for what is left. The symbols' first rendering and the glyphs of the window's fonts belong to
// the thread that paints (pixmaps and the glyph cache are the main thread's): they are paid in
// short paced steps of the main thread while that waits for the services, the glyphs once the
// worker has loaded the font database. Returns at once; call once, after the application object
// exists and the icons are installed.
void prepareWindowFirstUse();

} // namespace velvora
