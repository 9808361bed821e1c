#pragma once

// Sizes that several screens share, so that the library page and the Apple Music browser line up
// and the two player bars take turns in the same place without the window jumping.
namespace velvora::sizes {

// The player area under the library and the browser: the local player and the Apple Music bar.
inline constexpr int playerAreaHeight = 210;

// The column beside the queue: the library table, or the browser's search hits.
inline constexpr int mainColumnMinWidth = 460;

// The queue column beside it: the local queue with its card, or the Apple Music queue.
inline constexpr int queueMinWidth = 240;
inline constexpr int queueIdealWidth = 300;
inline constexpr int queueMaxWidth = 440;

// An overall-volume column of a player bar.
inline constexpr int volumeColumnWidth = 150;

} // namespace velvora::sizes
