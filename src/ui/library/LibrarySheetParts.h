#pragma once

#include <QSize>
#include <QString>
#include <functional>

class QDialog;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace velvora::sheetparts {

// Font sizes relative to the body text, after the platform's headline, callout and caption.
inline constexpr double calloutScale = 0.92;

// Labels show their text as plain text (titles may hold markup characters).
[[nodiscard]] QLabel* headline(const QString& text, QWidget* parent);
[[nodiscard]] QLabel* callout(const QString& text, bool secondary, QWidget* parent);
[[nodiscard]] QLabel* caption(const QString& text, bool secondary, QWidget* parent);

// The panel of a search that found nothing: a check mark, the headline, the explanation and
// "Schließen", the default button, which rejects the dialog. Lays out `dialog` at the given
// width and returns the button.
QPushButton* buildNothingFoundPanel(
    QDialog& dialog, int width, const QString& title, const QString& explanation);

// The parts of a review sheet that its owner keeps.
struct ReviewSheet {
    QLabel* explanation = nullptr;
    QPushButton* cancel = nullptr;
    QPushButton* confirm = nullptr;
};

// Lays out `dialog` at `size` as a review sheet, each part parted from the next by a line: at
// the top the headline and the explanation (secondary, wrapped); then a scrolling list, which
// `fillList` fills (given the list and its layout, whose rows stand `rowSpacing` apart); at the
// bottom what `makeFooterLead` makes (given the footer), then "Abbrechen", which rejects the
// dialog, and the default button, whose text and action are the owner's.
ReviewSheet buildReviewSheet(QDialog& dialog, QSize size, const QString& title,
    const QString& explanation, int rowSpacing,
    const std::function<void(QWidget* list, QVBoxLayout* rows)>& fillList,
    const std::function<QWidget*(QWidget* footer)>& makeFooterLead);

// A push button that Return does not reach (only the default button takes Return).
[[nodiscard]] QPushButton* plainButton(const QString& text, QWidget* parent);

} // namespace velvora::sheetparts
