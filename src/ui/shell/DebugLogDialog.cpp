/*
 * Shows the shared DebugLog in a LogTextView, with copy, clear and close buttons. Each show loads
 * the whole text and scrolls to the top. While the dialog is visible, every textChanged asks
 * followTurn_ for one follow call, which reloads the text and scrolls to the end. Clearing writes
 * an empty string into the log, and that change comes back through textChanged like any other.
 */
#include "ui/shell/DebugLogDialog.h"

#include "core/DebugLog.h"
#include "ui/shell/LogTextView.h"
#include "ui/shell/ViewSupport.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velvora {

DebugLogDialog::DebugLogDialog(DebugLog& log, QWidget* parent)
    : QDialog(parent)
    , log_(log)
{
    const QString titleText = QStringLiteral("Debug-Log");
    setWindowTitle(titleText);
    setFixedSize(640, 480);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(8);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(titleText, this);
    title->setFont(scaledFont(title->font(), 1.0, QFont::Bold));
    auto* copyButton = new QPushButton(QStringLiteral("Kopieren"), this);
    // Without this, a focused push button in a dialog becomes the default, so Enter could copy or
    // clear instead of pressing Schließen.
    copyButton->setAutoDefault(false);
    connect(copyButton, &QPushButton::clicked, this,
        [this] { QGuiApplication::clipboard()->setText(log_.text()); });
    auto* clearButton = new QPushButton(QStringLiteral("Leeren"), this);
    clearButton->setAutoDefault(false);
    connect(clearButton, &QPushButton::clicked, this, [this] { log_.setText(QString()); });
    header->addWidget(title);
    header->addStretch();
    header->addWidget(copyButton);
    header->addWidget(clearButton);
    layout->addLayout(header);

    view_ = new LogTextView(QStringLiteral("Noch keine Einträge."), this);
    // A stretch of 1 gives the view all the spare height of the fixed 640×480 dialog.
    layout->addWidget(view_, 1);

    auto* footer = new QHBoxLayout;
    auto* closeButton = new QPushButton(QStringLiteral("Schließen"), this);
    closeButton->setDefault(true);
    connect(closeButton, &QPushButton::clicked, this, &QDialog::accept);
    footer->addStretch();
    footer->addWidget(closeButton);
    layout->addLayout(footer);

    // A closed sheet catches up when it is shown again; only an open one follows new lines.
    connect(&log_, &DebugLog::textChanged, this, [this] {
        if (isVisible())
            scheduleFollow();
    });
}

void DebugLogDialog::showEvent(QShowEvent* event)
{
    // The text is reloaded on every show because no update was followed while the dialog was
    // hidden.
    QDialog::showEvent(event);
    view_->showText(log_.text());
    view_->scrollToTop();
}

void DebugLogDialog::scheduleFollow()
{
    // Lines arrive in bursts (and twice per line once the log is full): one update per turn.
    followTurn_.request();
}

void DebugLogDialog::follow()
{
    // The queued request can run after the dialog has been hidden, so visibility is checked again
    // here.
    if (!isVisible())
        return;
    view_->showText(log_.text());
    view_->scrollToEnd();
}

} // namespace velvora
