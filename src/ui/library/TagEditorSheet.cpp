/*
 * Builds the tag dialog and the comma split used on its text: a bold title, a wrapped hint, one
 * line edit seeded with the draft and a save/cancel button box. Each user edit is forwarded as
 * draftEdited, and the buttons only accept or reject the dialog.
 */
#include "ui/library/TagEditorSheet.h"

#include "ui/shell/ViewSupport.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace velvora {

QStringList splitTagDraft(const QString& draft)
{
    // Blanks stay with the pieces: " a, b" gives " a" and " b", while ",," gives an empty list.
    return draft.split(u',', Qt::SkipEmptyParts);
}

TagEditorSheet::TagEditorSheet(const QString& draft, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Tags bearbeiten"));
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Tags bearbeiten"), this);
    title->setFont(scaledFont(font(), 1.0, QFont::Bold));
    layout->addWidget(title);
    auto* message = new QLabel(
        QStringLiteral("Mehrere Tags mit Komma trennen, z. B.: Anfänger, Sommer, Lieblingslied"),
        this);
    message->setWordWrap(true);
    layout->addWidget(message);

    field_ = new QLineEdit(draft, this);
    field_->setPlaceholderText(QStringLiteral("Tags (mit Komma trennen)"));
    field_->setMinimumWidth(320);
    // textEdited fires only for the user's edits, so the draft set above is not reported when the
    // sheet opens.
    connect(field_, &QLineEdit::textEdited, this, &TagEditorSheet::draftEdited);
    layout->addWidget(field_);

    auto* buttons = new QDialogButtonBox(this);
    save_ = buttons->addButton(QStringLiteral("Sichern"), QDialogButtonBox::AcceptRole);
    cancel_ = buttons->addButton(QStringLiteral("Abbrechen"), QDialogButtonBox::RejectRole);
    // Return in the field saves, and cancel never becomes the default through focus.
    save_->setDefault(true);
    cancel_->setAutoDefault(false);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

} // namespace velvora
