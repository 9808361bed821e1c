/*
 * Copies the library's pending duplicate report once, at construction, and lists each group under
 * a bold caption. Each entry gets a check box plus a "behalten" badge that shows while the entry
 * is unmarked. A click goes through setMarked, which writes the flag into the copied groups,
 * toggles that row's badge and recounts through markedCount. Removing hands the edited groups to
 * applyDuplicateRemoval under a freshly created id and accepts. Finishing the dialog in any way
 * clears the published report, but only while its id still matches the copied one.
 */
#include "ui/library/DuplicateFinderSheet.h"

#include "ui/library/LibrarySheetParts.h"
#include "ui/shell/ViewSupport.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace velvora {

namespace {

// Green text on a translucent fill of the same green, with rounded corners, for the badge of an
// entry that is kept.
const QString keepBadgeStyle
    = QStringLiteral("QLabel { color: rgb(52, 199, 89); background: rgba(52, 199, 89, 0.18);"
                     " border-radius: 7px; padding: 1px 5px; }");

} // namespace

DuplicateFinderSheet::DuplicateFinderSheet(LibraryCoordinator& library, QWidget* parent)
    : QDialog(parent)
    , library_(library)
{
    setWindowTitle(QStringLiteral("Duplikate"));
    setWindowModality(Qt::WindowModal);
    // Without a report, reportID_ stays null and groups_ stays empty, so the nothing-found panel
    // is built.
    if (const std::optional<DuplicateReport>& report = library_.pendingDuplicates()) {
        reportID_ = report->id;
        groups_ = report->groups;
    }
    if (groups_.isEmpty())
        closeButton_ = sheetparts::buildNothingFoundPanel(*this, emptyWidth,
            QStringLiteral("Keine Duplikate gefunden"),
            QStringLiteral(
                "Es gibt keine Titel mit gleichem Namen und Künstler in deiner Bibliothek."));
    else
        buildList();
    // Runs on accept, reject and close alike.
    connect(this, &QDialog::finished, this, [this] { clearOwnReport(); });
}

int DuplicateFinderSheet::markedCount(const QList<DuplicateGroup>& groups)
{
    int count = 0;
    for (const DuplicateGroup& group : groups) {
        int marked = 0;
        for (const DuplicateEntry& entry : group.entries)
            marked += entry.remove ? 1 : 0;
        // Groups whose entries are all marked count nothing. A group of 3 with 2 marked adds 2; a
        // group of 2 with both marked adds 0, since 2 < 2 fails; an empty group adds 0.
        if (marked < group.entries.size())
            count += marked;
    }
    return count;
}

QCheckBox* DuplicateFinderSheet::entryToggle(int group, int entry) const
{
    // rows_ mirrors groups_ entry for entry. On the empty panel rows_ is empty, so every lookup
    // gives null.
    if (group < 0 || group >= rows_.size() || entry < 0 || entry >= rows_.at(group).size())
        return nullptr;
    return rows_.at(group).at(entry).toggle;
}

bool DuplicateFinderSheet::showsKeepBadge(int group, int entry) const
{
    if (!entryToggle(group, entry))
        return false;
    // isHidden reads the badge's own flag, so the answer does not depend on whether the sheet is
    // shown yet.
    return !rows_.at(group).at(entry).badge->isHidden();
}

void DuplicateFinderSheet::buildList()
{
    const sheetparts::ReviewSheet sheet = sheetparts::buildReviewSheet(
        *this, listSize, QStringLiteral("Duplikate bereinigen"),
        QString::number(groups_.size())
            + QStringLiteral(" Gruppe(n) gleicher Titel. Der oberste Titel je Gruppe wird "
                             "vorgeschlagen zu behalten (Stems/lokal/meistgespielt); markierte "
                             "werden entfernt – in Playlists ersetzt durch den behaltenen Titel."),
        2,
        [this](QWidget* list, QVBoxLayout* rows) {
            // Each group gets a bold caption, with 10 pixels of space before every caption but the
            // first.
            for (int g = 0; g < groups_.size(); ++g) {
                auto* section = sheetparts::caption(groups_.at(g).label, true, list);
                QFont font = section->font();
                font.setBold(true);
                section->setFont(font);
                if (g > 0)
                    rows->addSpacing(10);
                rows->addWidget(section);
                // The group's row list must exist before buildEntryRow runs, because buildEntryRow
                // appends to rows_[group].
                rows_.append(QList<EntryRow>());
                for (int e = 0; e < groups_.at(g).entries.size(); ++e)
                    rows->addWidget(buildEntryRow(g, e, list));
            }
        },
        [this](QWidget* footer) {
            // Left blank until refreshCounts fills it.
            countLabel_ = sheetparts::callout(QString(), true, footer);
            return countLabel_;
        });
    sheet.explanation->setObjectName(QStringLiteral("groupCount"));
    cancelButton_ = sheet.cancel;
    removeButton_ = sheet.confirm;
    connect(removeButton_, &QPushButton::clicked, this,
        [this] { guarded(QStringLiteral("Duplikate entfernen"), [this] { removeMarked(); }); });
    // Fills the count label and the remove button from the initial marks.
    refreshCounts();
}

QWidget* DuplicateFinderSheet::buildEntryRow(int group, int entry, QWidget* parent)
{
    const DuplicateEntry& item = groups_.at(group).entries.at(entry);
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    EntryRow parts;
    // The check box's text is the entry's note, shown at callout size.
    parts.toggle = new QCheckBox(item.note, row);
    parts.toggle->setFont(scaledFont(parts.toggle->font(), sheetparts::calloutScale));
    parts.toggle->setChecked(item.remove);
    connect(parts.toggle, &QCheckBox::clicked, this,
        [this, group, entry](bool checked) { setMarked(group, entry, checked); });
    layout->addWidget(parts.toggle);

    parts.badge = new QLabel(QStringLiteral("behalten"), row);
    parts.badge->setFont(scaledFont(parts.badge->font(), 0.75));
    parts.badge->setStyleSheet(keepBadgeStyle);
    // The badge shows exactly when the entry is not marked; setMarked keeps that rule on every
    // click.
    parts.badge->setVisible(!item.remove);
    layout->addWidget(parts.badge);
    layout->addStretch(1);

    if (item.track.artist) {
        auto* artist = sheetparts::caption(*item.track.artist, true, row);
        artist->setObjectName(QStringLiteral("artist"));
        layout->addWidget(artist);
    }
    // Appended in entry order, so rows_[group][entry] matches groups_[group].entries[entry].
    rows_[group].append(parts);
    return row;
}

void DuplicateFinderSheet::setMarked(int group, int entry, bool marked)
{
    groups_[group].entries[entry].remove = marked;
    rows_.at(group).at(entry).badge->setVisible(!marked);
    refreshCounts();
}

void DuplicateFinderSheet::refreshCounts()
{
    // removeButton_ and countLabel_ are null on the empty panel.
    if (!removeButton_)
        return;
    // Goes through markedCount, so marking both entries of a two-entry group shows "0 entfernen"
    // and disables the button.
    const int count = markedCount(groups_);
    countLabel_->setText(QString::number(count) + QStringLiteral(" zum Entfernen markiert"));
    removeButton_->setText(QString::number(count) + QStringLiteral(" entfernen"));
    removeButton_->setEnabled(count > 0);
}

void DuplicateFinderSheet::removeMarked()
{
    if (markedCount(groups_) == 0)
        return;
    // The model clears the published report first, which may close this sheet from outside.
    const QPointer<DuplicateFinderSheet> self(this);
    // The report handed back carries a new id rather than reportID_, so the clearOwnReport
    // comparison afterwards still refers to the report this sheet was opened for.
    library_.applyDuplicateRemoval(DuplicateReport{QUuid::createUuid(), groups_});
    if (self)
        accept();
}

void DuplicateFinderSheet::clearOwnReport()
{
    const std::optional<DuplicateReport>& report = library_.pendingDuplicates();
    // A report with a different id was published after this sheet opened and is left in place.
    if (report && report->id == reportID_)
        library_.setPendingDuplicates(std::nullopt);
}

} // namespace velvora
