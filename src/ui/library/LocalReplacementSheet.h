#pragma once

#include "library/LibraryCoordinator.h"

#include <QDialog>
#include <QList>

class QCheckBox;
class QLabel;
class QPushButton;

namespace velvora {

// Offers to replace the Apple Music tracks of one playlist by the local versions the library
// holds. It shows the library model's pending proposal as it was when the sheet was made; the
// toggles change only the sheet's working copy, which the model sees when the user confirms.
// Closing the sheet drops the proposal, but only while it is still this sheet's own: a newer
// proposal that came in meanwhile survives for its own sheet.
class LocalReplacementSheet final : public QDialog {
    Q_OBJECT

public:
    static constexpr int sheetWidth = 480;
    static constexpr int sheetHeight = 460;
    static constexpr int emptyWidth = 420;

    LocalReplacementSheet(LibraryCoordinator& library, QWidget* parent = nullptr);
    ~LocalReplacementSheet() override;

    [[nodiscard]] const QList<LibraryCoordinator::LocalMatch>& matches() const noexcept
    {
        return matches_;
    }
    [[nodiscard]] int selectedCount() const;

    [[nodiscard]] QLabel* explanation() const noexcept { return explanation_; }
    [[nodiscard]] const QList<QCheckBox*>& toggles() const noexcept { return toggles_; }
    [[nodiscard]] QPushButton* selectAllButton() const noexcept { return selectAll_; }
    [[nodiscard]] QPushButton* keepButton() const noexcept { return keep_; }
    [[nodiscard]] QPushButton* replaceButton() const noexcept { return replace_; }
    [[nodiscard]] QPushButton* closeButton() const noexcept { return close_; }

    void done(int result) override;

private:
    void buildMatches();
    void buildEmpty();
    QWidget* buildRow(QWidget* parent, int index);
    void toggleAll();
    void replace();
    void showSelection();

    LibraryCoordinator& library_;
    LibraryCoordinator::PendingReplacement pending_;
    QList<LibraryCoordinator::LocalMatch> matches_;
    QLabel* explanation_ = nullptr;
    QList<QCheckBox*> toggles_;
    QPushButton* selectAll_ = nullptr;
    QPushButton* keep_ = nullptr;
    QPushButton* replace_ = nullptr;
    QPushButton* close_ = nullptr;
    bool closed_ = false;
};

} // namespace velvora
