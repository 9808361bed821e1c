#pragma once

#include "ui/library/TextCellDelegate.h"

#include <QLineEdit>
#include <QPointer>
#include <QUuid>
#include <functional>

namespace velvora {

// The comment column: its text, and the one-line editor that the screen opens on a double-click.
// The editor's text lives in the screen's drafts, written at every keystroke, so that the view
// may drop and rebuild the editor while the rows are rebuilt without losing what was typed.
// Return or the focus leaving the editor commits the draft; Escape drops it.
class CommentCellDelegate final : public TextCellDelegate {
    Q_OBJECT

public:
    struct Hooks {
        // The text an editor for the track shows: its draft, else the stored comment.
        std::function<QString(const QUuid& trackID, const QString& stored)> draftFor;
        std::function<void(const QUuid& trackID, const QString& text)> draftEdited;
        std::function<void(const QUuid& trackID)> commit;
        // The user closed the editor; `reverted` by Escape.
        std::function<void(const QUuid& trackID, bool reverted)> ended;
    };

    explicit CommentCellDelegate(QObject* parent = nullptr);

    Hooks hooks;

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
        const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(
        QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
        const QModelIndex& index) const override;
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override;

    // The editor that is open, if any (one that is closing counts no more).
    [[nodiscard]] QLineEdit* openEditor() const { return editor_; }
    // Commits and closes the open editor, as its loss of focus would.
    void finishEditing();
    // Forgets the open editor without a commit, before the view drops it with its rows; the
    // draft stays with the screen.
    void letGo();

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    [[nodiscard]] static QUuid trackOf(const QWidget* editor);

    mutable QPointer<QLineEdit> editor_;
};

} // namespace velvora
