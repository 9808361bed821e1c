/*
 * Copies the library's pending clean-up proposal (its id and items) once, at construction, and
 * shows either a nothing-found panel or a list with one check box per item. Only that copy is
 * edited. A toggle click or the footer's select-all button changes the items' accepted flags, and
 * refresh() then syncs every check box, the select-all label and the confirm count from the copy.
 * Confirming hands the edited list to applyAppleMusicCleanup and accepts. Any way of finishing the
 * dialog then clears the published proposal, but only while its id still matches the copied one.
 */
#include "ui/library/DuplicateCleanupSheet.h"

#include "ui/library/LibrarySheetParts.h"
#include "ui/shell/Icons.h"
#include "ui/shell/ViewSupport.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

namespace velvora {

DuplicateCleanupSheet::DuplicateCleanupSheet(LibraryCoordinator& library, QWidget* parent)
    : QDialog(parent)
    , library_(library)
{
    setWindowTitle(QStringLiteral("Apple-Music-Dubletten"));
    setWindowModality(Qt::WindowModal);
    // When no proposal is published, proposalID_ stays a null QUuid and items_ stays empty, so the
    // nothing-found panel is built.
    if (const std::optional<LibraryCoordinator::DuplicateCleanup>& cleanup
        = library_.pendingCleanup()) {
        proposalID_ = cleanup->id;
        items_ = cleanup->items;
    }
    // Only one panel is built. On the empty panel the list's buttons stay null and refresh() is
    // never reached, since it is only called from buildList and from handlers created there.
    if (items_.isEmpty())
        closeButton_ = sheetparts::buildNothingFoundPanel(*this, emptyWidth,
            QStringLiteral("Keine Dubletten gefunden"),
            QStringLiteral("In deiner Bibliothek gibt es keine Apple-Music-Titel, zu denen auch "
                           "eine lokale, DRM-freie Version existiert."));
    else
        buildList();
    // finished is emitted for accept, reject and a plain close alike, so this one connection
    // covers every way out.
    connect(this, &QDialog::finished, this, [this] { clearOwnProposal(); });
}

int DuplicateCleanupSheet::acceptedCount() const
{
    // Counts the ticked items: accepted flags true, false, true give 2. This number labels the
    // confirm button and decides whether it is enabled.
    return static_cast<int>(std::count_if(items_.cbegin(), items_.cend(),
        [](const LibraryCoordinator::LocalMatch& item) { return item.accepted; }));
}

bool DuplicateCleanupSheet::allAccepted() const
{
    // True on an empty list, but an empty list never gets the list panel, so that case does not
    // reach the select-all label.
    return std::all_of(items_.cbegin(), items_.cend(),
        [](const LibraryCoordinator::LocalMatch& item) { return item.accepted; });
}

QCheckBox* DuplicateCleanupSheet::itemToggle(int item) const
{
    // The range check also covers the empty panel, where toggles_ is empty and every index gives
    // null.
    return item >= 0 && item < toggles_.size() ? toggles_.at(item) : nullptr;
}

void DuplicateCleanupSheet::buildList()
{
    const sheetparts::ReviewSheet sheet = sheetparts::buildReviewSheet(
        *this, listSize, QStringLiteral("Apple-Music-Dubletten bereinigen"),
        QString::number(items_.size())
            + QStringLiteral(" Apple-Music-Titel haben eine lokale Version. Markierte werden aus "
                             "der Bibliothek entfernt – in Playlists wird stattdessen die lokale "
                             "(Stem-fähige) Version verwendet."),
        8,
        [this](QWidget* list, QVBoxLayout* rows) {
            // Rows are built in item order, and buildRow appends each toggle, so toggles_[i]
            // belongs to items_[i]; refresh relies on that pairing.
            for (int i = 0; i < items_.size(); ++i)
                rows->addWidget(buildRow(i, list));
        },
        [this](QWidget* footer) {
            // Left blank here; refresh() sets the text once confirmButton_ exists as well.
            selectAllButton_ = sheetparts::plainButton(QString(), footer);
            connect(selectAllButton_, &QPushButton::clicked, this, [this] { toggleAll(); });
            return selectAllButton_;
        });
    sheet.explanation->setObjectName(QStringLiteral("itemCount"));
    cancelButton_ = sheet.cancel;
    confirmButton_ = sheet.confirm;
    connect(confirmButton_, &QPushButton::clicked, this, [this] {
        guarded(QStringLiteral("Apple-Music-Dubletten entfernen"), [this] { confirm(); });
    });
    // Must run after selectAllButton_ and confirmButton_ are assigned, because refresh
    // dereferences both.
    refresh();
}

QWidget* DuplicateCleanupSheet::buildRow(int item, QWidget* parent)
{
    const LibraryCoordinator::LocalMatch& match = items_.at(item);
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    auto* toggle = new QCheckBox(row);
    toggle->setChecked(match.accepted);
    toggle->setAccessibleName(match.appleTrack.title);
    // The handler captures the index, not the item. items_ is only assigned in the constructor and
    // never resized afterwards, so the index stays valid.
    connect(toggle, &QCheckBox::clicked, this, [this, item](bool checked) {
        items_[item].accepted = checked;
        refresh();
    });
    toggles_.append(toggle);
    layout->addWidget(toggle, 0, Qt::AlignTop);

    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    auto* title = new QLabel(row);
    title->setTextFormat(Qt::PlainText);
    title->setText(match.appleTrack.title);
    title->setObjectName(QStringLiteral("title"));
    title->setBuddy(toggle);
    lines->addWidget(title);

    auto* detail = new QHBoxLayout;
    detail->setSpacing(4);
    detail->addWidget(
        sheetparts::caption(QStringLiteral("Apple-Music-Dublette entfernen"), true, row));
    auto* arrow = new QLabel(row);
    // The arrow is as tall as a caption line. A 14-pixel line gives a 14×14 pixmap, rendered at
    // the widget's device pixel ratio.
    const int side = QFontMetrics(captionFont(font())).height();
    arrow->setPixmap(icons::symbol(QStringLiteral("arrow.right"), secondaryColour(palette()))
                         .pixmap(QSize(side, side), devicePixelRatio()));
    detail->addWidget(arrow);
    detail->addWidget(sheetparts::caption(QStringLiteral("lokale Version behalten"), true, row));
    // The artist is optional, and its caption is only added when the local track has one.
    if (match.localTrack.artist) {
        auto* artist
            = sheetparts::caption(QStringLiteral("· ") + *match.localTrack.artist, true, row);
        artist->setObjectName(QStringLiteral("artist"));
        detail->addWidget(artist);
    }
    detail->addStretch(1);
    lines->addLayout(detail);
    layout->addLayout(lines, 1);
    return row;
}

void DuplicateCleanupSheet::toggleAll()
{
    // If every item is ticked, the click unticks them all; otherwise it ticks them all. With 4
    // items of which 3 are ticked, all 4 become ticked.
    const bool accept = !allAccepted();
    for (LibraryCoordinator::LocalMatch& item : items_)
        item.accepted = accept;
    refresh();
}

void DuplicateCleanupSheet::refresh()
{
    for (int i = 0; i < toggles_.size(); ++i) {
        // Blocks the box's signals while its state is pushed from the copy, so the sync is not
        // reported as a change.
        const QSignalBlocker blocker(toggles_.at(i));
        toggles_.at(i)->setChecked(items_.at(i).accepted);
    }
    selectAllButton_->setText(
        allAccepted() ? QStringLiteral("Keine auswählen") : QStringLiteral("Alle auswählen"));
    const int count = acceptedCount();
    confirmButton_->setText(QString::number(count) + QStringLiteral(" entfernen"));
    // With nothing ticked the button is disabled; confirm() also returns early on zero for calls
    // that do not come through the button.
    confirmButton_->setEnabled(count > 0);
}

void DuplicateCleanupSheet::confirm()
{
    if (acceptedCount() == 0)
        return;
    // The model clears the published proposal first, which may close this sheet from outside.
    const QPointer<DuplicateCleanupSheet> self(this);
    // The QPointer turns null if the sheet is deleted during the call, so accept() is only reached
    // on a live sheet.
    library_.applyAppleMusicCleanup(items_);
    if (self)
        accept();
}

void DuplicateCleanupSheet::clearOwnProposal()
{
    const std::optional<LibraryCoordinator::DuplicateCleanup>& cleanup = library_.pendingCleanup();
    // Comparing ids leaves alone any newer proposal published while this sheet was open.
    if (cleanup && cleanup->id == proposalID_)
        library_.setPendingCleanup(std::nullopt);
}

} // namespace velvora
