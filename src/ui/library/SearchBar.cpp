/*
 * Builds the library's search bar and formats its track count. Edits flow one way: keystrokes and
 * the clear button write the coordinator's search text, and the coordinator's searchTextChanged
 * signal drives followModel, which mirrors that text back into the field and shows the clear
 * button only for a non-empty text. showCount is called from outside with the section's count and
 * the row cap, and takes its text and colour from searchCount.
 */
#include "ui/library/SearchBar.h"

#include "library/LibraryCoordinator.h"
#include "ui/library/ProcessingBadgePainter.h"
#include "ui/shell/Icons.h"
#include "ui/shell/ViewSupport.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QToolButton>

namespace velvora {

SearchCount searchCount(qsizetype sectionCount, qsizetype rowCap)
{
    // A count equal to the cap is not capped: with a cap of 500, 500 tracks read "500 Titel",
    // while 501 read "Zeige 500 von 501 …" and set capped.
    if (sectionCount <= rowCap)
        return {QString::number(sectionCount) + QStringLiteral(" Titel"), false};
    return {QStringLiteral("Zeige %1 von %2 – per Suche/Filter eingrenzen")
                .arg(rowCap)
                .arg(sectionCount),
        true};
}

SearchBar::SearchBar(LibraryCoordinator& library, QWidget* parent)
    : QWidget(parent)
    , library_(library)
{
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    auto* layout = new QHBoxLayout(this);
    layout->setSpacing(6);
    layout->setContentsMargins(10, 6, 10, 6);

    const QColor secondary = secondaryColour(palette());
    auto* magnifier = new QLabel(this);
    magnifier->setPixmap(
        icons::symbol(QStringLiteral("magnifyingglass"), secondary).pixmap(16, 16));
    layout->addWidget(magnifier);

    field_ = new QLineEdit(this);
    field_->setFrame(false);
    field_->setAcceptDrops(false);
    field_->setPlaceholderText(QStringLiteral("Suchen (Titel, Künstler, Album, Kommentar) …"));
    // The field is kept at least as wide as its placeholder plus a small margin, so the hint is
    // never cut off.
    field_->setMinimumWidth(
        field_->fontMetrics().horizontalAdvance(field_->placeholderText()) + 12);
    layout->addWidget(field_, 1);

    clear_ = new QToolButton(this);
    clear_->setAutoRaise(true);
    clear_->setIcon(icons::symbol(QStringLiteral("xmark.circle.fill"), secondary));
    clear_->setAccessibleName(QStringLiteral("Suche leeren"));
    // Without focus the button leaves the keyboard focus in the search field when clicked.
    clear_->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(clear_);

    layout->addStretch(1);
    count_ = new QLabel(this);
    count_->setFont(scaledFont(count_->font(), 0.9));
    layout->addWidget(count_);

    // textEdited fires only for the user's edits and not for setText, so the model's text written
    // back by followModel does not loop into setSearchText.
    connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
        guarded(QStringLiteral("Suche"), [&] { library_.setSearchText(text); });
    });
    connect(clear_, &QToolButton::clicked, this, [this] {
        guarded(QStringLiteral("Suche leeren"), [&] { library_.setSearchText(QString()); });
    });
    connect(&library_, &LibraryCoordinator::searchTextChanged, this, &SearchBar::followModel);
    // Run once so the field and the clear button start from the model's current search text.
    followModel();
}

void SearchBar::showCount(qsizetype sectionCount, qsizetype rowCap)
{
    const SearchCount count = searchCount(sectionCount, rowCap);
    count_->setText(count.text);
    QPalette colours = count_->palette();
    colours.setColor(
        QPalette::WindowText, count.capped ? warningColour() : secondaryColour(palette()));
    count_->setPalette(colours);
}

void SearchBar::followModel()
{
    const QString& text = library_.searchText();
    // Rewriting the text the user is typing would move the cursor and end an input method's
    // composition, so the field is only set when the model's text differs.
    if (field_->text() != text) {
        // Blocks the field's signals while the model's text is written in, so no listener of the
        // field reacts to a change that came from the model.
        const QSignalBlocker blocker(field_);
        field_->setText(text);
    }
    clear_->setVisible(!text.isEmpty());
}

} // namespace velvora
