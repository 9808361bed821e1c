#include "ui/library/CommentCellDelegate.h"

#include "ui/library/TrackTableModel.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <utility>

namespace velvora {

namespace {

const char* const trackProperty = "velvoraTrackID";

} // namespace

CommentCellDelegate::CommentCellDelegate(QObject* parent)
    : TextCellDelegate(parent)
{
    connect(this, &QAbstractItemDelegate::closeEditor, this,
        [this](QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
            if (editor == editor_)
                editor_ = nullptr;
            if (hooks.ended)
                hooks.ended(trackOf(editor), hint == QAbstractItemDelegate::RevertModelCache);
        });
}

QWidget* CommentCellDelegate::createEditor(
    QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const
{
    auto* editor = new QLineEdit(parent);
    editor->setFrame(false);
    editor->setPlaceholderText(QStringLiteral("Kommentar …"));
    const QUuid id = index.data(TrackTableModel::TrackIDRole).toUuid();
    editor->setProperty(trackProperty, id);
    connect(editor, &QLineEdit::textEdited, this, [this, id](const QString& text) {
        if (hooks.draftEdited)
            hooks.draftEdited(id, text);
    });
    editor_ = editor;
    return editor;
}

void CommentCellDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    auto* field = qobject_cast<QLineEdit*>(editor);
    if (!field)
        return;
    const QString stored = index.data(Qt::EditRole).toString();
    const QString text = hooks.draftFor ? hooks.draftFor(trackOf(editor), stored) : stored;
    // Rewriting an equal text would only move the cursor to the end.
    if (field->text() != text)
        field->setText(text);
}

void CommentCellDelegate::setModelData(
    QWidget* editor, QAbstractItemModel*, const QModelIndex&) const
{
    const QUuid id = trackOf(editor);
    if (auto* field = qobject_cast<QLineEdit*>(editor); field && hooks.draftEdited)
        hooks.draftEdited(id, field->text());
    if (hooks.commit)
        hooks.commit(id);
}

void CommentCellDelegate::updateEditorGeometry(
    QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const
{
    editor->setGeometry(option.rect);
}

void CommentCellDelegate::destroyEditor(QWidget* editor, const QModelIndex& index) const
{
    if (editor == editor_)
        editor_ = nullptr;
    TextCellDelegate::destroyEditor(editor, index);
}

void CommentCellDelegate::letGo()
{
    if (QLineEdit* editor = std::exchange(editor_, nullptr))
        editor->removeEventFilter(this);
}

void CommentCellDelegate::finishEditing()
{
    if (QLineEdit* editor = editor_) {
        emit commitData(editor);
        emit closeEditor(editor, QAbstractItemDelegate::NoHint);
    }
}

bool CommentCellDelegate::eventFilter(QObject* object, QEvent* event)
{
    // An editor that was let go of commits nothing, also not while it is being destroyed (its
    // last loss of focus comes from the widget's destructor).
    if (object != editor_.data())
        return false;
    auto* editor = static_cast<QLineEdit*>(object);
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // At once, not a turn later as the base class does for Return, so the text is stored
        // before anything else can happen to the row. Tab leaves the field like a click
        // elsewhere: the view's own move to the next cell would open an editor the screen does
        // not know of.
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Tab
            || key == Qt::Key_Backtab) {
            emit commitData(editor);
            emit closeEditor(editor, QAbstractItemDelegate::NoHint);
            return true;
        }
    }
    return TextCellDelegate::eventFilter(object, event);
}

QUuid CommentCellDelegate::trackOf(const QWidget* editor)
{
    return editor ? editor->property(trackProperty).toUuid() : QUuid();
}

} // namespace velvora
