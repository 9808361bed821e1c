#pragma once

#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace velvora {

// A quiet full-area message: a large symbol, a title, a description under it and, below that,
// whatever actions the owner adds; all centred in the space it is given.
class EmptyStateView final : public QWidget {
    Q_OBJECT

public:
    EmptyStateView(const QString& symbol, const QString& title, const QString& description,
        QWidget* parent = nullptr);

    // Shown verbatim; an empty text hides the description.
    void setDescription(const QString& description);

    [[nodiscard]] QLabel* titleLabel() const noexcept { return title_; }
    [[nodiscard]] QLabel* descriptionLabel() const noexcept { return description_; }
    // Where the owner puts buttons and notes, one under the other, as wide as the texts.
    [[nodiscard]] QVBoxLayout* actions() const noexcept { return actions_; }

private:
    QLabel* title_ = nullptr;
    QLabel* description_ = nullptr;
    QVBoxLayout* actions_ = nullptr;
};

} // namespace velvora
