/*
 * Keeps per-track comment drafts and drives the comment delegate through the four hooks installed
 * here. begin opens or refreshes the editor and commit stores and forgets a draft. The rebuild
 * pair lets the editor go before the rows change and reopens it afterwards. close clears the hooks
 * so that later delegate calls no longer reach this object.
 */
#include "ui/library/CommentEditing.h"

#include "library/LibraryCoordinator.h"
#include "ui/library/CommentCellDelegate.h"
#include "ui/library/LibraryTableView.h"
#include "ui/library/TrackColumns.h"
#include "ui/library/TrackTableModel.h"
#include "ui/shell/ViewSupport.h"

namespace velvora {

CommentEditing::CommentEditing(LibraryTableView& table, TrackTableModel& model,
    CommentCellDelegate& delegate, LibraryCoordinator& library)
    : table_(table)
    , model_(model)
    , delegate_(delegate)
    , library_(library)
{
    delegate_.hooks = {
        [this](const QUuid& id, const QString& stored) { return drafts_.value(id, stored); },
        [this](const QUuid& id, const QString& text) { drafts_.insert(id, text); },
        [this](const QUuid& id) { commit(id); },
        [this](const QUuid& id, bool reverted) { ended(id, reverted); },
    };
}

void CommentEditing::begin(const Track& track)
{
    // Finishing the other row's editor emits commitData, which reaches the commit hook and stores
    // that row's draft.
    if (editing_ && *editing_ != track.id)
        delegate_.finishEditing(); // only one row edits at a time
    // The draft restarts from the stored comment, replacing any earlier draft of this track.
    drafts_.insert(track.id, track.comment.value_or(QString()));
    editing_ = track.id;
    const std::optional<int> row = model_.rowOf(track.id);
    // A track that is not shown stays the one being edited; rowsRebuilt opens its editor once it
    // has a row.
    if (!row)
        return;
    const QModelIndex cell = model_.index(*row, col(TrackColumn::comment));
    if (QLineEdit* open = delegate_.openEditor())
        delegate_.setEditorData(open, cell); // already editing this row: the fresh draft
    else
        table_.edit(cell);
}

void CommentEditing::commit(const QUuid& trackID)
{
    const auto draft = drafts_.constFind(trackID);
    if (draft == drafts_.cend())
        return;
    // The text is copied before the erase invalidates the iterator. With the draft gone, a second
    // commit of the same track stores nothing.
    const QString text = *draft;
    drafts_.erase(draft);
    guarded(QStringLiteral("Kommentar speichern"), [&] { library_.setComment(trackID, text); });
}

void CommentEditing::ended(const QUuid& trackID, bool reverted)
{
    if (reverted)
        drafts_.remove(trackID);
    if (editing_ == trackID)
        editing_.reset();
}

void CommentEditing::rowsAboutToBeRebuilt()
{
    delegate_.letGo();
}

void CommentEditing::rowsRebuilt()
{
    if (editing_ && !delegate_.openEditor()) {
        if (const std::optional<int> row = model_.rowOf(*editing_))
            table_.edit(model_.index(*row, col(TrackColumn::comment)));
    }
}

void CommentEditing::close()
{
    if (editing_)
        commit(*editing_);
    delegate_.hooks = {};
}

} // namespace velvora
