#pragma once

#include "ui/shell/OncePerTurn.h"

#include <QList>
#include <QObject>
#include <QString>
#include <optional>
#include <vector>

class QAbstractButton;
class QAction;
class QHBoxLayout;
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

// Fills the library screen's header bar: in a playlist or smart playlist "Playlist abspielen"
// (and, in a sorted playlist, "Manuelle Reihenfolge"), the summary of the marks, the actions on
// the marked tracks (disabled while nothing is marked) and the BPM menu. It keeps no state; it is
// brought up to date once per turn after the section or the playlists change, and when the screen
// asks for it after its marks or its manual-order flag changed. A label is never cut. Where one
// line is too narrow for every symbol and title, the bar wraps onto a second line at its flexible
// space, the actions and the BPM menu below; where that line is too narrow too, the BPM menu stays
// on the first line. Where even two lines are too narrow, buttons show only their symbol, with the
// label in the tool tip, in a fixed order (the BPM menu first, "Playlist abspielen" last); where
// even the symbols do not fit, buttons move in the same order into the menu of a "Mehr" button
// after the actions.
class LibraryHeaderBar final : public QObject {
    Q_OBJECT

public:
    // `row` is the bar's widget with a vertical layout for its lines.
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
    // Whether the actions stand on a line of their own below the summary.
    [[nodiscard]] bool wrapped() const noexcept { return wrap_ && *wrap_ != Wrap::none; }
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

    // Where the row breaks into two lines: nowhere; at the flexible space, the actions and the
    // BPM menu on the second line; or before the actions alone, the BPM menu on the first.
    enum class Wrap { none, atSpace, beforeActions };

    void build(QWidget& row);
    // Takes the fewest lines with which the most labels fit: one line, then the two ways of
    // wrapping, then on two lines gives as many buttons as needed, in collapse order, the symbol
    // alone, and then moves as many as needed into the overflow menu.
    void fitToWidth();
    void arrange(Wrap wrap);
    [[nodiscard]] bool fits();
    void setWanted(QAbstractButton* button, bool wanted);
    static void showLabel(const Labelled& entry, bool shown);
    void fillOverflowMenu(std::size_t moved);
    void rebuildPlaylistMenu();

    LibraryTrackActions& trackActions_;
    const LibraryScreenState& screen_;
    QWidget& row_;
    QHBoxLayout* firstLine_ = nullptr;
    QHBoxLayout* secondLine_ = nullptr;
    std::optional<Wrap> wrap_; // empty before the first arrangement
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
