#pragma once

#include "library/LibraryCoordinator.h"

#include <QDialog>
#include <QList>
#include <QUuid>

class QCheckBox;
class QLabel;
class QPushButton;

namespace velvora {

// The Apple Music clean-up: every Apple Music track that has a local, DRM-free version, each
// with a check box; the ticked ones leave the library and their local versions take their
// places in the playlists. The sheet edits its own copy of the published proposal and hands it
// back only on "n entfernen"; closing it in any way clears the proposal it was opened for (and
// no newer one).
class DuplicateCleanupSheet final : public QDialog {
    Q_OBJECT

public:
    static constexpr QSize listSize{500, 480};
    static constexpr int emptyWidth = 420;

    DuplicateCleanupSheet(LibraryCoordinator& library, QWidget* parent = nullptr);

    [[nodiscard]] const QList<LibraryCoordinator::LocalMatch>& items() const noexcept
    {
        return items_;
    }
    [[nodiscard]] int acceptedCount() const;
    [[nodiscard]] bool allAccepted() const;

    // Null on the empty panel.
    [[nodiscard]] QCheckBox* itemToggle(int item) const;
    [[nodiscard]] QPushButton* selectAllButton() const noexcept { return selectAllButton_; }
    [[nodiscard]] QPushButton* confirmButton() const noexcept { return confirmButton_; }
    [[nodiscard]] QPushButton* cancelButton() const noexcept { return cancelButton_; }
    [[nodiscard]] QPushButton* closeButton() const noexcept { return closeButton_; }

    // Hands the whole edited list to the library model and closes the sheet.
    void confirm();

private:
    void buildList();
    QWidget* buildRow(int item, QWidget* parent);
    void toggleAll();
    void refresh();
    void clearOwnProposal();

    LibraryCoordinator& library_;
    QUuid proposalID_;
    QList<LibraryCoordinator::LocalMatch> items_;
    QList<QCheckBox*> toggles_;
    QPushButton* selectAllButton_ = nullptr;
    QPushButton* confirmButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;
};

} // namespace velvora
