/*
 * Keeps the full summary text and shows a two-line version of it, recomputed on each new text,
 * resize and font change: a text layout finds where the first line breaks at the label's width,
 * and the remainder is elided into the second line.
 */
#include "ui/library/SummaryLabel.h"

#include <QEvent>
#include <QFontMetrics>
#include <QTextLayout>

namespace velvora {

SummaryLabel::SummaryLabel(QWidget* parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // Ignored width lets the layout give the label any width, since the elision fits the text to
    // it.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setMinimumWidth(0);
}

void SummaryLabel::setFullText(const QString& text)
{
    fullText_ = text;
    setToolTip(text);
    relayout();
}

QString SummaryLabel::twoLineText(const QString& text, const QFont& font, int width)
{
    // Before the label has a width there is nothing to wrap against, so the text is shown
    // unchanged.
    if (width <= 0)
        return text;
    QTextLayout layout(text, font);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    if (!first.isValid()) {
        layout.endLayout();
        return text;
    }
    first.setLineWidth(width);
    const int firstEnd = first.textStart() + first.textLength();
    layout.endLayout();
    // Everything fit on the first line, so nothing is elided.
    if (firstEnd >= text.size())
        return text;
    const QString rest = text.mid(firstEnd);
    return text.left(firstEnd).trimmed() + QLatin1Char('\n')
        + QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
}

void SummaryLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    relayout();
}

void SummaryLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // The height is two line spacings of the new font, e.g. 2 × 17 = 34 pixels.
        setFixedHeight(QFontMetrics(font()).lineSpacing() * 2);
        relayout();
    }
}

void SummaryLabel::relayout()
{
    setText(twoLineText(fullText_, font(), width()));
}

} // namespace velvora
