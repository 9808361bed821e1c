/*
 * Builds a dialog that lists a playlist's tracks which the library also holds as local files, each
 * with a check box, and hands the checked ones to the library model. The constructor copies the
 * model's pending proposal once, then builds either the list of rows or, when there are no
 * matches, a short notice with one close button. The check boxes and the select-all button change
 * only the working copy matches_, and showSelection then writes that copy back into the check
 * boxes and button labels. However the sheet closes, done drops the model's proposal if it is
 * still the one copied here.
 */
#include "ui/library/LocalReplacementSheet.h"

#include "ui/shell/Icons.h"
#include "ui/shell/ViewSupport.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

namespace velvora {

namespace {

// An icon label for a named symbol, drawn in the parent palette's secondary colour at side by side
// pixels; the rows use 11.
QLabel* symbolLabel(QWidget* parent, const QString& symbol, int side)
{
    auto* label = new QLabel(parent);
    label->setPixmap(icons::symbol(symbol, secondaryColour(parent->palette())).pixmap(side, side));
    return label;
}

// Plain text format, so an artist name is never read as markup.
QLabel* captionLabel(QWidget* parent, const QString& text)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(captionFont(parent->font()));
    setTextColour(label, secondaryColour(parent->palette()));
    return label;
}

} // namespace

LocalReplacementSheet::LocalReplacementSheet(LibraryCoordinator& library, QWidget* parent)
    : QDialog(parent)
    , library_(library)
{
    setWindowTitle(QStringLiteral("Lokale Versionen verwenden?"));
    // Without a pending proposal, pending_ keeps its default value and the sheet takes the empty
    // layout below whenever its matches are empty.
    if (library_.pendingReplacement())
        pending_ = *library_.pendingReplacement();
    // Every match comes proposed as accepted, so every row starts selected.
    matches_ = pending_.matches;
    // The layout is chosen once; later changes to the model's proposal do not rebuild the sheet.
    if (matches_.isEmpty())
        buildEmpty();
    else
        buildMatches();
}

LocalReplacementSheet::~LocalReplacementSheet() = default;

int LocalReplacementSheet::selectedCount() const
{
    // Counts the working copy, not the check boxes, so the count stays right while showSelection
    // sets them with their signals blocked.
    return static_cast<int>(std::count_if(matches_.begin(), matches_.end(),
        [](const LibraryCoordinator::LocalMatch& match) { return match.accepted; }));
}

void LocalReplacementSheet::buildMatches()
{
    // The fixed size keeps a long list inside the scroll area instead of growing the dialog.
    setFixedSize(sheetWidth, sheetHeight);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QVBoxLayout;
    header->setContentsMargins(16, 16, 16, 16);
    header->setSpacing(4);
    auto* title = new QLabel(QStringLiteral("Lokale Versionen verwenden?"), this);
    title->setFont(scaledFont(font(), 1.0, QFont::Bold));
    header->addWidget(title);
    // The number counts every match, selected or not.
    explanation_
        = new QLabel(QStringLiteral("In „") + pending_.playlistName + QStringLiteral("“ sind ")
                + QString::number(matches_.size()) + QStringLiteral(" Titel auch lokal vorhanden. ")
                + QStringLiteral(
                    "Lokale Titel kannst du mit Stems, Time-Stretch und Ambient-Brücke nutzen – ")
                + QStringLiteral("Apple-Music-Titel nur abspielen."),
            this);
    explanation_->setTextFormat(Qt::PlainText);
    explanation_->setWordWrap(true);
    explanation_->setFont(scaledFont(font(), 0.95));
    setTextColour(explanation_, secondaryColour(palette()));
    header->addWidget(explanation_);
    column->addLayout(header);
    column->addWidget(dividerLine(this));

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // The rows scroll only vertically; a long local label is cut rather than widening the list,
    // because of its size policy in buildRow.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* rows = new QWidget(scroll);
    auto* rowLayout = new QVBoxLayout(rows);
    rowLayout->setContentsMargins(12, 8, 12, 8);
    rowLayout->setSpacing(6);
    // Rows are built in the order of matches_, so toggles_[i] always belongs to matches_[i], which
    // showSelection and the row's click handler rely on.
    for (int i = 0; i < matches_.size(); ++i)
        rowLayout->addWidget(buildRow(rows, i));
    rowLayout->addStretch(1);
    scroll->setWidget(rows);
    column->addWidget(scroll, 1);
    column->addWidget(dividerLine(this));

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(16, 12, 16, 12);
    selectAll_ = new QPushButton(this);
    // Only replace_ is the default button, so Enter confirms the replacement and focus on another
    // button does not take that role.
    selectAll_->setAutoDefault(false);
    footer->addWidget(selectAll_);
    footer->addStretch(1);
    keep_ = new QPushButton(QStringLiteral("Behalten"), this);
    keep_->setAutoDefault(false);
    footer->addWidget(keep_);
    replace_ = new QPushButton(this);
    replace_->setDefault(true);
    footer->addWidget(replace_);
    column->addLayout(footer);

    connect(selectAll_, &QPushButton::clicked, this, &LocalReplacementSheet::toggleAll);
    connect(keep_, &QPushButton::clicked, this, &QDialog::reject);
    connect(replace_, &QPushButton::clicked, this, &LocalReplacementSheet::replace);
    // Sets the first labels: with 3 matches, all proposed as accepted, the select-all button
    // offers to deselect and the replace button reads "3 ersetzen".
    showSelection();
}

QWidget* LocalReplacementSheet::buildRow(QWidget* parent, int index)
{
    const LibraryCoordinator::LocalMatch& match = matches_.at(index);
    auto* row = new QWidget(parent);
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* toggle = new QCheckBox(match.appleTrack.title, row);
    toggle->setChecked(match.accepted);
    column->addWidget(toggle);
    toggles_.append(toggle);

    // The second line stands under the title, past the check box's indicator.
    auto* detail = new QHBoxLayout;
    detail->setSpacing(4);
    // The indent is the style's indicator width plus its label spacing, so the detail line starts
    // under the check box's text in any style.
    const int indent = style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, toggle)
        + style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, toggle);
    detail->setContentsMargins(indent, 0, 0, 0);
    detail->addWidget(symbolLabel(row, QStringLiteral("applelogo"), 11));
    detail->addWidget(captionLabel(row, QStringLiteral("Apple Music")));
    detail->addWidget(symbolLabel(row, QStringLiteral("arrow.right"), 11));
    detail->addWidget(symbolLabel(row, QStringLiteral("music.note"), 11));
    QString local = QStringLiteral("lokale Datei");
    // The artist is optional; only a present, non-empty one is added after a middle dot.
    if (match.localTrack.artist && !match.localTrack.artist->isEmpty())
        local += QStringLiteral(" · ") + *match.localTrack.artist;
    QLabel* localLabel = captionLabel(row, local);
    // An ignored horizontal size policy lets the label shrink below its text's width, so the
    // fixed-width sheet never gets wider.
    localLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    detail->addWidget(localLabel, 1);
    column->addLayout(detail);

    // The row's index is captured by value and writes straight into matches_; clicked comes only
    // from the user, so showSelection's own setChecked calls do not come back here.
    connect(toggle, &QCheckBox::clicked, this, [this, index](bool checked) {
        matches_[index].accepted = checked;
        showSelection();
    });
    return row;
}

void LocalReplacementSheet::buildEmpty()
{
    // Only the width is fixed; adjustSize at the end takes the height from the wrapped
    // explanation.
    setFixedWidth(emptyWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(12);
    auto* icon = new QLabel(this);
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(icons::symbol(QStringLiteral("checkmark.circle"), secondaryColour(palette()))
                        .pixmap(40, 40));
    column->addWidget(icon);
    auto* title = new QLabel(QStringLiteral("Keine lokalen Versionen gefunden"), this);
    title->setAlignment(Qt::AlignCenter);
    title->setFont(scaledFont(font(), 1.0, QFont::Bold));
    column->addWidget(title);
    explanation_ = new QLabel(QStringLiteral("Für die Apple-Music-Titel in „")
            + pending_.playlistName
            + QStringLiteral("“ wurde keine lokale, DRM-freie Entsprechung in deiner Bibliothek "
                             "gefunden."),
        this);
    explanation_->setTextFormat(Qt::PlainText);
    explanation_->setWordWrap(true);
    explanation_->setAlignment(Qt::AlignCenter);
    explanation_->setFont(scaledFont(font(), 0.95));
    setTextColour(explanation_, secondaryColour(palette()));
    column->addWidget(explanation_);
    close_ = new QPushButton(QStringLiteral("Schließen"), this);
    close_->setDefault(true);
    column->addWidget(close_, 0, Qt::AlignHCenter);
    // Closing accepts; done still drops the proposal, as it does for every way out.
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
    adjustSize();
}

void LocalReplacementSheet::showSelection()
{
    const int selected = selectedCount();
    // With every match selected the button offers to deselect; otherwise it offers to select all.
    const bool all = selected == matches_.size();
    selectAll_->setText(all ? QStringLiteral("Keine auswählen") : QStringLiteral("Alle auswählen"));
    replace_->setText(QString::number(selected) + QStringLiteral(" ersetzen"));
    // With nothing selected the button is disabled, and replace checks the count again.
    replace_->setEnabled(selected > 0);
    for (int i = 0; i < toggles_.size(); ++i) {
        const QSignalBlocker blocker(toggles_.at(i));
        toggles_.at(i)->setChecked(matches_.at(i).accepted);
    }
}

void LocalReplacementSheet::toggleAll()
{
    // When every row is selected all are cleared, otherwise all are selected: with 2 of 5 selected
    // a click selects all 5.
    const bool all = selectedCount() == matches_.size();
    for (LibraryCoordinator::LocalMatch& match : matches_)
        match.accepted = !all;
    showSelection();
}

void LocalReplacementSheet::replace()
{
    // A confirm with nothing selected does nothing and leaves the sheet open.
    if (selectedCount() == 0)
        return;
    // The whole working list: the model takes the selected entries and clears the proposal.
    guarded(QStringLiteral("Lokale Versionen übernehmen"),
        [&] { (void)library_.applyLocalReplacements(pending_.playlistID, matches_); });
    // accept goes through done, which then drops the proposal if the model has not replaced it
    // meanwhile.
    accept();
}

void LocalReplacementSheet::done(int result)
{
    // closed_ makes the proposal drop run once, even if done is reached again.
    if (!closed_) {
        closed_ = true;
        // Only this sheet's own proposal goes; a newer one waits for its own sheet.
        guarded(QStringLiteral("Lokale Versionen: Vorschlag verwerfen"), [&] {
            const auto& current = library_.pendingReplacement();
            // Compares the proposal's id, so a newer proposal that arrived while this sheet was
            // open survives for its own sheet.
            if (current && current->id == pending_.id)
                library_.setPendingReplacement(std::nullopt);
        });
    }
    QDialog::done(result);
}

} // namespace velvora
