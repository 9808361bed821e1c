/*
 * A read-only monospaced log view that keeps its own copy of what it shows and compares each new
 * text with it: a text that only extends the old one has its new tail appended at the document's
 * end, and any other text replaces the document.
 */
#include "ui/shell/LogTextView.h"

#include "ui/shell/ViewSupport.h"

#include <QFontDatabase>
#include <QScrollBar>
#include <QTextCursor>

namespace velvora {

LogTextView::LogTextView(const QString& placeholder, QWidget* parent)
    : QPlainTextEdit(parent)
{
    setReadOnly(true);
    setPlaceholderText(placeholder);
    setUndoRedoEnabled(false); // a long transcript would otherwise be kept twice
    document()->setDocumentMargin(8);

    setFont(scaledFont(QFontDatabase::systemFont(QFontDatabase::FixedFont), 0.9));

    // The background is the text colour at 6 % opacity, so it follows the theme's own text colour.
    QColor background = palette().color(QPalette::Text);
    background.setAlphaF(0.06);
    setFrameShape(QFrame::NoFrame);
    setStyleSheet(QStringLiteral("QPlainTextEdit { background-color: %1; border-radius: 8px; }")
                      .arg(background.name(QColor::HexArgb)));
}

void LogTextView::showText(const QString& text)
{
    if (text == shown_)
        return;
    // A strict prefix test: going from "abc" to "abcde" appends "de"; an equal text has already
    // returned, and a shorter or edited one falls through to setPlainText.
    if (text.size() > shown_.size() && text.startsWith(shown_)) {
        const QStringView added = QStringView(text).sliced(shown_.size());
        QTextCursor end(document());
        end.movePosition(QTextCursor::End);
        end.insertText(added.toString());
        shown_.append(added.data(), added.size());
        return;
    }
    setPlainText(text);
    shown_ = QString(text.constData(), text.size());
}

void LogTextView::scrollToEnd()
{
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(bar->maximum());
}

void LogTextView::scrollToTop()
{
    verticalScrollBar()->setValue(0);
}

} // namespace velvora
