#pragma once

#include "ui/shell/OncePerTurn.h"

#include <QList>
#include <QObject>
#include <QString>
#include <vector>

class QAbstractButton;
class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QToolButton;
class QWidget;

namespace velvora {

class LibraryScreenState;
class LibraryTrackActions;

// "Nichts markiert", "1 Titel markiert", "<n> Titel markiert" (no digit grouping).
[[nodiscard]] QString selectionSummaryText(qsizetype marked);
// The first item of the BPM menu: "Für <n> markierte Titel".
[[nodiscard]] QString bpmSelectedItemText(qsizetype marked);

// Fills the library screen's header bar row: in a playlist or smart playlist "Playlist
// abspielen" (and, in a sorted playlist, "Manuelle Reihenfolge"), the summary of the marks, the
// actions on the marked tracks (disabled while nothing is marked) and the BPM menu. It keeps no
// state; it is brought up to date once per turn after the section or the playlists change, and
// when the screen asks for it after its marks or its manual-order flag changed. A label is never
// cut: where the row is too narrow for all of them, buttons show only their symbol, with the label
// in the tool tip, in a fixed order (the BPM menu first, "Playlist abspielen" last); where even the
// symbols do not fit, buttons move in the same order into the menu of a "Mehr" button at the row's
// end.
class LibraryHeaderBar final : public QObject {
    Q_OBJECT

public:
    // `row` is the bar's row with its horizontal layout.
    LibraryHeaderBar(LibraryTrackActions& actions, const LibraryScreenState& screen, QWidget& row);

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

    // Brings the bar up to date now, or once on the next turn.
    void refresh();
    void scheduleRefresh() { refreshTurn_.request(); }

    // The buttons in the order in which they give up their labels when room runs out.
    [[nodiscard]] QList<QAbstractButton*> collapseOrder() const;
    // Whether the button shows only its symbol.
    [[nodiscard]] static bool showsSymbolOnly(const QAbstractButton& button);
    // "Mehr": shown while buttons that do not fit wait in its menu.
    [[nodiscard]] QToolButton* overflowButton() const noexcept { return overflow_; }

signals:
    // "Manuelle Reihenfolge" was chosen.
    void manualOrderRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Labelled {
        QAbstractButton* button;
        QString title;
        QString help;
        bool wanted = true; // shown at all in the current section
    };

    void build(QWidget& row);
    // Gives as many buttons as needed, in collapse order, the symbol alone, and then moves as
    // many as needed into the overflow menu.
    void fitToWidth();
    [[nodiscard]] bool fits();
    void setWanted(QAbstractButton* button, bool wanted);
    static void showLabel(const Labelled& entry, bool shown);
    void fillOverflowMenu(std::size_t moved);
    void rebuildPlaylistMenu();

    LibraryTrackActions& trackActions_;
    const LibraryScreenState& screen_;
    QWidget& row_;
    std::vector<Labelled> labelled_; // in collapse order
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
    QToolButton* overflow_ = nullptr;
    OncePerTurn refreshTurn_{this, [this] { refresh(); }};
};

} // namespace velvora
