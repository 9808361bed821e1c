/*
 * Stacks a tinted symbol, a bold title at 1.3 times the font size, a description in the secondary
 * colour and an empty action layout in one column. The column sits inside the body widget that
 * centredColumn returns for a width of 420. After construction only the description changes,
 * through setDescription; owners reach the labels and the actions layout through accessors.
 */
#include "ui/shell/EmptyStateView.h"

#include "ui/shell/Icons.h"
#include "ui/shell/ViewSupport.h"

#include <QLabel>
#include <QVBoxLayout>

namespace velvora {

namespace {

constexpr int symbolSide = 44;
constexpr int textWidth = 420;

} // namespace

EmptyStateView::EmptyStateView(
    const QString& symbol, const QString& title, const QString& description, QWidget* parent)
    : QWidget(parent)
{
    QWidget* body = centredColumn(this, textWidth);

    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* icon = new QLabel(body);
    icon->setAlignment(Qt::AlignCenter);
    // The symbol is rasterised once, at 44×44, in the palette's secondary colour at construction
    // time.
    icon->setPixmap(
        icons::symbol(symbol, secondaryColour(palette())).pixmap(symbolSide, symbolSide));
    column->addWidget(icon);
    title_ = new QLabel(title, body);
    title_->setAlignment(Qt::AlignCenter);
    // Plain text keeps titles that look like markup from being rendered as rich text.
    title_->setTextFormat(Qt::PlainText);
    title_->setWordWrap(true);
    title_->setFont(scaledFont(font(), 1.3, QFont::Bold));
    column->addWidget(title_);
    description_ = new QLabel(body);
    description_->setAlignment(Qt::AlignCenter);
    description_->setTextFormat(Qt::PlainText);
    description_->setWordWrap(true);
    setTextColour(description_, secondaryColour(palette()));
    column->addWidget(description_);
    actions_ = new QVBoxLayout;
    actions_->setSpacing(8);
    column->addLayout(actions_);
    // Passing the first description through setDescription means an empty one starts hidden.
    setDescription(description);
}

void EmptyStateView::setDescription(const QString& description)
{
    description_->setText(description);
    // A hidden label also gives up its spacing in the column, so the actions move up under the
    // title.
    description_->setVisible(!description.isEmpty());
}

} // namespace velvora
