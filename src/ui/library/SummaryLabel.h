#pragma once

#include <QLabel>

namespace velvora {

// A summary of at most two lines: the text wraps once at the label's width and the second line
// is elided; the whole text is the tool tip. Its height stays two lines of its font, so the
// footer it sits in does not jump while the summary grows and shrinks.
class SummaryLabel final : public QLabel {
    Q_OBJECT

public:
    explicit SummaryLabel(QWidget* parent);

    void setFullText(const QString& text);

    // The text shown for a summary at most two lines of the given width: the second line elided.
    [[nodiscard]] static QString twoLineText(const QString& text, const QFont& font, int width);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void relayout();

    QString fullText_;
};

} // namespace velvora
