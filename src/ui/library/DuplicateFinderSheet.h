#pragma once

#include "library/LibraryCoordinator.h"

#include <QDialog>
#include <QList>
#include <QUuid>

class QCheckBox;
class QLabel;
class QPushButton;

namespace velvora {

// The review of the library's duplicates: one section per group of tracks with the same title
// and artist, best copy first, each copy with a check box that marks it for removal. The sheet
// edits its own copy of the published report and hands it back only on "n entfernen"; closing
// it in any way clears the report it was opened for (and no newer one).
class DuplicateFinderSheet final : public QDialog {
    Q_OBJECT

public:
    static constexpr QSize listSize{540, 560};
    static constexpr int emptyWidth = 420;

    DuplicateFinderSheet(LibraryCoordinator& library, QWidget* parent = nullptr);

    [[nodiscard]] const QList<DuplicateGroup>& groups() const noexcept { return groups_; }
    // The entries that removal will really delete: the marked ones of every group that keeps
    // at least one entry. A group marked through and through stays in the library, so none of
    // its entries counts.
    [[nodiscard]] static int markedCount(const QList<DuplicateGroup>& groups);

    // The pieces the tests and the keyboard reach; null on the empty panel.
    [[nodiscard]] QCheckBox* entryToggle(int group, int entry) const;
    [[nodiscard]] bool showsKeepBadge(int group, int entry) const;
    [[nodiscard]] QLabel* countLabel() const noexcept { return countLabel_; }
    [[nodiscard]] QPushButton* removeButton() const noexcept { return removeButton_; }
    [[nodiscard]] QPushButton* cancelButton() const noexcept { return cancelButton_; }
    [[nodiscard]] QPushButton* closeButton() const noexcept { return closeButton_; }

    // Hands the groups with the user's marks to the library model and closes the sheet.
    void removeMarked();

private:
    struct EntryRow {
        QCheckBox* toggle = nullptr;
        QLabel* badge = nullptr;
    };

    void buildList();
    QWidget* buildEntryRow(int group, int entry, QWidget* parent);
    void setMarked(int group, int entry, bool marked);
    void refreshCounts();
    void clearOwnReport();

    LibraryCoordinator& library_;
    QUuid reportID_;
    QList<DuplicateGroup> groups_;
    QList<QList<EntryRow>> rows_;
    QLabel* countLabel_ = nullptr;
    QPushButton* removeButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;
};

} // namespace velvora
