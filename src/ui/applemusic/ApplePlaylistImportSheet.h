#pragma once

#include "applemusic/ImportablePlaylist.h"
#include "ui/shell/OncePerTurn.h"

#include <QDialog>
#include <vector>

class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace velvora {

class AppleMusicController;
class EmptyStateView;

// The sheet in which the user imports playlists of the Apple Music library: the access prompt,
// a loading indicator, the playlists with one import button each, or "no playlists"; the
// controller's last message in the footer. It keeps no state of its own beyond what it shows,
// loads the playlists each time it comes on screen and stays open until "Fertig".
class ApplePlaylistImportSheet final : public QDialog {
    Q_OBJECT

public:
    static constexpr int sheetWidth = 460;
    static constexpr int sheetHeight = 460;

    explicit ApplePlaylistImportSheet(AppleMusicController& appleMusic, QWidget* parent = nullptr);
    ~ApplePlaylistImportSheet() override;

    // Reads the controller now rather than in the next turn.
    void refresh();

    [[nodiscard]] QToolButton* reloadButton() const noexcept { return reload_; }
    [[nodiscard]] QPushButton* doneButton() const noexcept { return done_; }
    [[nodiscard]] QPushButton* allowButton() const noexcept { return allow_; }
    [[nodiscard]] QLabel* footerMessage() const noexcept { return message_; }
    // The page the content area shows: prompt, loading, list or empty state.
    [[nodiscard]] QWidget* shownContent() const;
    [[nodiscard]] QWidget* promptPage() const noexcept { return promptPage_; }
    [[nodiscard]] QWidget* loadingPage() const noexcept { return loadingPage_; }
    [[nodiscard]] QWidget* listPage() const noexcept { return listPage_; }
    [[nodiscard]] QWidget* emptyPage() const noexcept;
    // The "Importieren" button of each listed playlist, in list order.
    [[nodiscard]] QList<QPushButton*> importButtons() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* buildPrompt();
    QWidget* buildLoading();
    QWidget* buildList();
    void showPlaylists(const std::vector<ImportablePlaylist>& playlists);
    void load();

    AppleMusicController& appleMusic_;
    QToolButton* reload_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QWidget* promptPage_ = nullptr;
    QPushButton* allow_ = nullptr;
    QWidget* loadingPage_ = nullptr;
    QWidget* listPage_ = nullptr;
    QWidget* rows_ = nullptr;
    QVBoxLayout* rowLayout_ = nullptr;
    EmptyStateView* empty_ = nullptr;
    QLabel* message_ = nullptr;
    QPushButton* done_ = nullptr;
    std::vector<ImportablePlaylist> shownPlaylists_;
    bool rowsBuilt_ = false;
    // Set while the access prompt is shown, so that a grant given from it loads the playlists.
    bool awaitingAccess_ = false;
    OncePerTurn refreshTurn_{this, [this] { refresh(); }};
};

} // namespace velvora
