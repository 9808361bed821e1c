#pragma once

class QWidget;

namespace velvora {

class RootModel;
class SidebarView;

// The screens that the main window places. Each is made by one function, so a screen that grows
// up replaces its function and nothing else.
[[nodiscard]] QWidget* makeLibraryScreen(RootModel& root, QWidget* parent);
[[nodiscard]] QWidget* makeQueueView(RootModel& root, QWidget* parent);
[[nodiscard]] QWidget* makePlayerView(RootModel& root, QWidget* parent);
[[nodiscard]] QWidget* makeAppleMusicPlayerBar(RootModel& root, QWidget* parent);
[[nodiscard]] QWidget* makeAppleMusicView(RootModel& root, QWidget* parent);
// Hands the sidebar the sheets it opens (Apple Music playlist import, smart-playlist editor).
void configureSidebar(SidebarView& sidebar, RootModel& root);

} // namespace velvora
