#pragma once

#include "ui/shell/OncePerTurn.h"

#include <QWidget>
#include <memory>

class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QToolButton;

namespace velvora {

class AppleMusicController;
class AppleMusicPlayerBar;
class AppleQueuePanel;
class ArtworkCache;
class BusyIndicator;
class EmptyStateView;
class PlaybackCoordinator;
class SongListModel;

// The Apple Music browser: until access is granted a prompt that asks for it; then a catalogue
// search with its hits beside the Apple Music queue, and the Apple Music player bar below both.
// It keeps no state of its own: everything shown is read from the controller once per
// event-loop turn after it announced a change, and every action calls one of its operations.
class AppleMusicView final : public QWidget {
    Q_OBJECT

public:
    AppleMusicView(
        AppleMusicController& appleMusic, PlaybackCoordinator& playback, QWidget* parent = nullptr);
    ~AppleMusicView() override;

    // Reads the controller now rather than in the next turn.
    void refresh();

    // For tests and the benchmark.
    [[nodiscard]] QWidget* prompt() const noexcept;
    [[nodiscard]] QLabel* promptMessage() const noexcept { return promptMessage_; }
    [[nodiscard]] QPushButton* allowButton() const noexcept { return allow_; }
    [[nodiscard]] QWidget* browser() const noexcept { return browser_; }
    [[nodiscard]] QLineEdit* searchField() const noexcept { return field_; }
    [[nodiscard]] BusyIndicator* searchIndicator() const noexcept { return searching_; }
    [[nodiscard]] QToolButton* clearButton() const noexcept { return clear_; }
    [[nodiscard]] EmptyStateView* messageState() const noexcept { return message_; }
    [[nodiscard]] EmptyStateView* hintState() const noexcept { return hint_; }
    [[nodiscard]] QListView* resultList() const noexcept { return results_; }
    [[nodiscard]] SongListModel* resultModel() const noexcept { return resultModel_; }
    [[nodiscard]] AppleQueuePanel* queuePanel() const noexcept { return queue_; }
    [[nodiscard]] AppleMusicPlayerBar* playerBar() const noexcept { return playerBar_; }
    [[nodiscard]] ArtworkCache& artworkCache() const noexcept { return *cache_; }
    // The widget the results area shows: the message, the hit list or the hint.
    [[nodiscard]] QWidget* shownResults() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* buildPrompt();
    QWidget* buildBrowser(PlaybackCoordinator& playback);
    QWidget* buildResultsColumn(QWidget* parent);
    void changeTerm(const QString& term);
    void clearTerm();
    void requestAccess();

    AppleMusicController& appleMusic_;
    std::unique_ptr<ArtworkCache> cache_;
    QStackedWidget* pages_ = nullptr;
    EmptyStateView* prompt_ = nullptr;
    QLabel* promptMessage_ = nullptr;
    QPushButton* allow_ = nullptr;
    QWidget* browser_ = nullptr;
    QLineEdit* field_ = nullptr;
    BusyIndicator* searching_ = nullptr;
    QToolButton* clear_ = nullptr;
    QStackedWidget* resultsArea_ = nullptr;
    EmptyStateView* message_ = nullptr;
    EmptyStateView* hint_ = nullptr;
    QListView* results_ = nullptr;
    SongListModel* resultModel_ = nullptr;
    AppleQueuePanel* queue_ = nullptr;
    AppleMusicPlayerBar* playerBar_ = nullptr;
    OncePerTurn refreshTurn_{this, [this] { refresh(); }};
};

} // namespace velvora
