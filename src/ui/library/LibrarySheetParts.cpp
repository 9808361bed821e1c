/*
 * Builds the parts of modal sheets: plain-text labels in headline, callout and caption fonts, a
 * centred panel with a symbol and a close button, and a review sheet. The review sheet has a
 * header, a scrolled list the caller fills and a footer with cancel and confirm buttons. Every
 * widget is parented to the dialog or one of its children, so Qt frees them with it. The builders
 * return the buttons and labels that callers still need to wire or fill.
 */
#include "ui/library/LibrarySheetParts.h"

#include "ui/shell/Icons.h"
#include "ui/shell/ViewSupport.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velvora::sheetparts {

namespace {

constexpr double headlineScale = 1.0;
constexpr double largeTitleScale = 2.4;

} // namespace

QLabel* headline(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(parent);
    // Plain text keeps markup in titles or track names from being rendered.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(scaledFont(label->font(), headlineScale, QFont::DemiBold));
    return label;
}

QLabel* callout(const QString& text, bool secondary, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(scaledFont(label->font(), calloutScale));
    // Secondary labels take the palette's secondary colour; others keep the default text colour.
    if (secondary)
        setTextColour(label, secondaryColour(label->palette()));
    return label;
}

QLabel* caption(const QString& text, bool secondary, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(captionFont(label->font()));
    if (secondary)
        setTextColour(label, secondaryColour(label->palette()));
    return label;
}

QPushButton* buildNothingFoundPanel(
    QDialog& dialog, int width, const QString& title, const QString& explanation)
{
    // Only the width is fixed; the height follows the wrapped explanation.
    dialog.setFixedWidth(width);
    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->setSpacing(12);

    auto* symbol = new QLabel(&dialog);
    // The symbol's side scales with the font, e.g. 13 px × 2.4 = 31.2, rounded to 31; the pixmap
    // is drawn at the dialog's device pixel ratio so it stays sharp.
    const int side = qRound(QFontInfo(dialog.font()).pixelSize() * largeTitleScale);
    symbol->setPixmap(
        icons::symbol(QStringLiteral("checkmark.circle"), secondaryColour(dialog.palette()))
            .pixmap(QSize(side, side), dialog.devicePixelRatio()));
    layout->addWidget(symbol, 0, Qt::AlignHCenter);
    layout->addWidget(headline(title, &dialog), 0, Qt::AlignHCenter);
    auto* text = callout(explanation, true, &dialog);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignHCenter);
    layout->addWidget(text);

    auto* close = new QPushButton(QStringLiteral("Schließen"), &dialog);
    close->setDefault(true);
    // Closing rejects the dialog, so exec() reports it as cancelled.
    QObject::connect(close, &QPushButton::clicked, &dialog, &QDialog::reject);
    layout->addWidget(close, 0, Qt::AlignHCenter);
    return close;
}

ReviewSheet buildReviewSheet(QDialog& dialog, QSize size, const QString& title,
    const QString& explanation, int rowSpacing,
    const std::function<void(QWidget* list, QVBoxLayout* rows)>& fillList,
    const std::function<QWidget*(QWidget* footer)>& makeFooterLead)
{
    ReviewSheet sheet;
    dialog.setFixedSize(size);
    auto* layout = new QVBoxLayout(&dialog);
    // Zero margins let the divider lines run to the dialog's edges.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget(&dialog);
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setSpacing(4);
    headerLayout->addWidget(headline(title, header));
    sheet.explanation = callout(explanation, true, header);
    sheet.explanation->setWordWrap(true);
    headerLayout->addWidget(sheet.explanation);
    layout->addWidget(header);
    layout->addWidget(dividerLine(&dialog));

    auto* scroll = new QScrollArea(&dialog);
    scroll->setFrameShape(QFrame::NoFrame);
    // A resizable widget makes the list follow the viewport width, and with no horizontal bar rows
    // must fit that width.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget(scroll);
    auto* listLayout = new QVBoxLayout(list);
    listLayout->setSpacing(rowSpacing);
    // The caller adds rows before the stretch, so the stretch stays last and keeps short lists at
    // the top.
    fillList(list, listLayout);
    listLayout->addStretch(1);
    scroll->setWidget(list);
    // Stretch factor 1 gives the scroll area all height the fixed size leaves over.
    layout->addWidget(scroll, 1);
    layout->addWidget(dividerLine(&dialog));

    auto* footer = new QWidget(&dialog);
    auto* footerLayout = new QHBoxLayout(footer);
    // The caller's widget leads on the left; the stretch pushes cancel and confirm to the right.
    footerLayout->addWidget(makeFooterLead(footer));
    footerLayout->addStretch(1);
    sheet.cancel = plainButton(QStringLiteral("Abbrechen"), footer);
    QObject::connect(sheet.cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    footerLayout->addWidget(sheet.cancel);
    // The confirm button has no text or handler here; the caller sets both from the returned
    // sheet.
    sheet.confirm = new QPushButton(footer);
    sheet.confirm->setDefault(true);
    footerLayout->addWidget(sheet.confirm);
    layout->addWidget(footer);
    return sheet;
}

QPushButton* plainButton(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    // Without auto-default, a focused plain button does not take over Return from the dialog's
    // default button.
    button->setAutoDefault(false);
    return button;
}

} // namespace velvora::sheetparts
