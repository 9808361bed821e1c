#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QToolButton;

namespace velvora {

class LibraryCoordinator;

// The count below the table: the plain number up to the row cap, a warning in orange above it.
struct SearchCount {
    QString text;
    bool capped = false;

    friend bool operator==(const SearchCount&, const SearchCount&) = default;
};
[[nodiscard]] SearchCount searchCount(qsizetype sectionCount, qsizetype rowCap);

// The bar below the library table: the search field that edits the library's search text at
// every keystroke, its clear button, and the count of the tracks the section and search leave.
// The field takes no drops, so files dropped on it reach the screen's drop target.
class SearchBar final : public QWidget {
    Q_OBJECT

public:
    explicit SearchBar(LibraryCoordinator& library, QWidget* parent = nullptr);

    // The number of tracks of the section narrowed by the search, before the row cap.
    void showCount(qsizetype sectionCount, qsizetype rowCap);

    [[nodiscard]] QLineEdit* field() const noexcept { return field_; }
    [[nodiscard]] QToolButton* clearButton() const noexcept { return clear_; }
    [[nodiscard]] QLabel* countLabel() const noexcept { return count_; }

private:
    void followModel();

    LibraryCoordinator& library_;
    QLineEdit* field_ = nullptr;
    QToolButton* clear_ = nullptr;
    QLabel* count_ = nullptr;
};

} // namespace velvora
