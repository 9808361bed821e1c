/*
 * Shows one proposal sheet at a time for the library model's pending duplicates, cleanup and
 * replacement, in that order. Every change signal and every setFactory go through updateTurn_'s
 * request rather than calling update directly. update either checks that the open sheet's proposal
 * is still pending or opens a sheet for the first kind whose pending id differs from the one last
 * presented. When a sheet finishes it is deleted later, its own proposal is cleared and another
 * update is requested.
 */
#include "ui/library/ProposalSheets.h"

#include "library/LibraryCoordinator.h"
#include "ui/shell/ViewSupport.h"

#include <QDialog>
#include <QWidget>

namespace velvora {

ProposalSheets::ProposalSheets(LibraryCoordinator& library, QWidget& host)
    : QObject(&host)
    , library_(library)
    , host_(host)
{
    const auto changed = [this] { updateTurn_.request(); };
    connect(&library_, &LibraryCoordinator::pendingDuplicatesChanged, this, changed);
    connect(&library_, &LibraryCoordinator::pendingCleanupChanged, this, changed);
    connect(&library_, &LibraryCoordinator::pendingReplacementChanged, this, changed);
}

void ProposalSheets::setFactory(Kind kind, SheetFactory factory)
{
    // A new factory asks for an update, so a proposal that waited for one can be shown.
    slots_.at(static_cast<size_t>(kind)).factory = std::move(factory);
    updateTurn_.request();
}

std::optional<QUuid> ProposalSheets::pendingID(Kind kind) const
{
    switch (kind) {
    case Kind::duplicates:
        if (const auto& report = library_.pendingDuplicates())
            return report->id;
        break;
    case Kind::cleanup:
        if (const auto& cleanup = library_.pendingCleanup())
            return cleanup->id;
        break;
    case Kind::replacement:
        if (const auto& replacement = library_.pendingReplacement())
            return replacement->id;
        break;
    }
    return std::nullopt;
}

void ProposalSheets::clear(Kind kind)
{
    switch (kind) {
    case Kind::duplicates:
        library_.setPendingDuplicates(std::nullopt);
        break;
    case Kind::cleanup:
        library_.setPendingCleanup(std::nullopt);
        break;
    case Kind::replacement:
        library_.setPendingReplacement(std::nullopt);
        break;
    }
}

void ProposalSheets::update()
{
    guarded(QStringLiteral("Bibliothek: Vorschlag anzeigen"), [this] {
        if (open_) {
            const Slot& slot = slots_.at(static_cast<size_t>(openKind_));
            // Still the same id, or no proposal on both sides: the open sheet stays.
            if (pendingID(openKind_) == slot.presented)
                return;
            // Cleared or replaced by someone else: this sheet's proposal is gone. The next
            // proposal follows once it has closed.
            open_->reject();
            return;
        }
        for (const Kind kind : {Kind::duplicates, Kind::cleanup, Kind::replacement}) {
            Slot& slot = slots_.at(static_cast<size_t>(kind));
            const std::optional<QUuid> id = pendingID(kind);
            // A kind is skipped without a proposal, without a factory, or when this id was
            // presented already.
            if (!id || !slot.factory || slot.presented == id)
                continue;
            // The id is recorded before the factory runs, so a factory that returns no sheet is
            // not asked again for the same proposal.
            slot.presented = id;
            QDialog* sheet = slot.factory(&host_);
            if (!sheet)
                continue;
            open_ = sheet;
            openKind_ = kind;
            // kind and id are captured by value, so the handler checks the proposal this sheet was
            // made for.
            connect(sheet, &QDialog::finished, this, [this, sheet, kind, id] {
                sheet->deleteLater();
                if (open_ == sheet)
                    open_ = nullptr;
                // However it closed, its own proposal goes; a newer one stays.
                if (pendingID(kind) == id)
                    clear(kind);
                updateTurn_.request();
            });
            sheet->setWindowModality(Qt::WindowModal);
            sheet->open();
            return;
        }
    });
}

} // namespace velvora
