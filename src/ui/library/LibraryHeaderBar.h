#pragma once

#include "ui/shell/OncePerTurn.h"

#include <QObject>
#include <QString>

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QToolButton;
class QWidget;

namespace velvora {

class LibraryView;

// "Nichts markiert", "1 Titel markiert", "<n> Titel markiert" (no digit grouping).
[[nodiscard]] QString selectionSummaryText(qsizetype marked);
// The first item of the BPM menu: "Für <n> markierte Titel".
[[nodiscard]] QString bpmSelectedItemText(qsizetype marked);

// Fills the library screen's header bar row: in a playlist or smart playlist "Playlist
// abspielen" (and, in a sorted playlist, "Manuelle Reihenfolge"), the summary of the marks, the
// actions on the marked tracks (disabled while nothing is marked) and the BPM menu. It keeps no
// state; it is brought up to date once per turn after the section, the marks, the manual-order
// flag or the playlists change.
class LibraryHeaderBar final : public QObject {
    Q_OBJECT

public:
    // `row` is the bar's row with its horizontal layout.
    LibraryHeaderBar(LibraryView& view, QWidget& row);

    [[nodiscard]] QPushButton* playPlaylistButton() const noexcept { return playPlaylist_; }
    [[nodiscard]] QPushButton* manualOrderButton() const noexcept { return manualOrder_; }
    [[nodiscard]] QLabel* summaryLabel() const noexcept { return summary_; }
    // The group of the actions on the marked tracks.
    [[nodiscard]] QWidget* actionGroup() const noexcept { return actions_; }
    [[nodiscard]] QPushButton* playButton() const noexcept { return play_; }
    [[nodiscard]] QPushButton* queueButton() const noexcept { return queue_; }
    [[nodiscard]] QPushButton* autoProcessButton() const noexcept { return autoProcess_; }
    [[nodiscard]] QToolButton* danceStyleButton() const noexcept { return danceStyle_; }
    [[nodiscard]] QToolButton* playlistButton() const noexcept { return playlist_; }
    [[nodiscard]] QToolButton* bpmButton() const noexcept { return bpm_; }
    [[nodiscard]] QAction* bpmSelectedAction() const noexcept { return bpmSelected_; }
    [[nodiscard]] QAction* bpmAllLocalAction() const noexcept { return bpmAllLocal_; }

    // Brings the bar up to date now.
    void refresh();

private:
    void build(QWidget& row);
    void rebuildPlaylistMenu();
    void scheduleRefresh() { refreshTurn_.request(); }

    LibraryView& view_;
    QPushButton* playPlaylist_ = nullptr;
    QPushButton* manualOrder_ = nullptr;
    QWidget* playlistDivider_ = nullptr;
    QLabel* summary_ = nullptr;
    QWidget* actions_ = nullptr;
    QPushButton* play_ = nullptr;
    QPushButton* queue_ = nullptr;
    QPushButton* autoProcess_ = nullptr;
    QToolButton* danceStyle_ = nullptr;
    QToolButton* playlist_ = nullptr;
    QMenu* playlistMenu_ = nullptr;
    QToolButton* bpm_ = nullptr;
    QAction* bpmSelected_ = nullptr;
    QAction* bpmAllLocal_ = nullptr;
    OncePerTurn refreshTurn_{this, [this] { refresh(); }};
};

} // namespace velvora
