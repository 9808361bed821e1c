#pragma once

#include "core/Track.h"

#include <QHash>
#include <QString>
#include <QUuid>
#include <optional>

namespace velvora {

class CommentCellDelegate;
class LibraryCoordinator;
class LibraryTableView;
class TrackTableModel;

// The comment column's editor on the library screen. One row edits at a time. What is typed
// lives in a draft per track, written at every keystroke, so that it outlives the editor when
// the table drops it with its rows; the editor then opens again where its track is now. A draft
// is stored when its editor commits (Return, the focus leaving) and when the screen closes;
// Escape drops it.
class CommentEditing final {
public:
    CommentEditing(LibraryTableView& table, TrackTableModel& model, CommentCellDelegate& delegate,
        LibraryCoordinator& library);
    CommentEditing(const CommentEditing&) = delete;
    CommentEditing& operator=(const CommentEditing&) = delete;

    void begin(const Track& track);
    // Stores the track's draft, if it has one, and forgets it.
    void commit(const QUuid& trackID);
    [[nodiscard]] const std::optional<QUuid>& editing() const noexcept { return editing_; }
    [[nodiscard]] const QHash<QUuid, QString>& drafts() const noexcept { return drafts_; }

    // Around a rebuild of the table's rows, which drops the open editor.
    void rowsAboutToBeRebuilt();
    void rowsRebuilt();
    // Stores the open draft as the screen closes. The editor's own loss of focus comes only
    // after the screen is gone, so the delegate is cut off from this object first.
    void close();

private:
    void ended(const QUuid& trackID, bool reverted);

    LibraryTableView& table_;
    TrackTableModel& model_;
    CommentCellDelegate& delegate_;
    LibraryCoordinator& library_;
    QHash<QUuid, QString> drafts_;
    std::optional<QUuid> editing_;
};

} // namespace velvora
