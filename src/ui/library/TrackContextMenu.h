#pragma once

#include "core/DanceStyle.h"
#include "core/Track.h"

#include <QList>
#include <functional>
#include <optional>

class QMenu;
class QWidget;

namespace velvora {

class LibraryTrackActions;

// Which single-track menu a track gets; the first test that holds wins (iCloud-only, then
// DRM-protected, then Apple Music, else a local file).
enum class TrackMenuKind { cloud, drm, appleMusic, local };
[[nodiscard]] TrackMenuKind trackMenuKind(const Track& track);

// "— (keine)", a divider and one item per dance style in declaration order; choosing one calls
// `chosen` with the style (none for the first).
void addDanceStyleItems(QMenu& menu, std::function<void(std::optional<DanceStyle>)> chosen);

// The context menu of one track, or of two or more tracks in table order, built from the state
// of this moment. The items hold copies of the tracks. The caller owns the menu.
[[nodiscard]] QMenu* makeTrackContextMenu(
    LibraryTrackActions& actions, const Track& track, QWidget* parent);
[[nodiscard]] QMenu* makeMultiSelectionMenu(
    LibraryTrackActions& actions, const QList<Track>& tracks, QWidget* parent);

} // namespace velvora
