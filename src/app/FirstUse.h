#pragma once

namespace velvora {

// Starts paying, on a worker, the one-time costs that the window's first parts would otherwise
// pay on the main thread: the font database (fontconfig reads its configuration and caches and
// matches the application's font) and the collation data of the library's sort order. Both are
// shared between threads behind locks of their own, so the window finds them ready, or waits
// for what is left. Returns at once; call once, after the application object exists.
void prepareWindowFirstUse();

} // namespace velvora
