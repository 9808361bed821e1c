#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

class QLineEdit;
class QPushButton;

namespace velvora {

// The tag text split at every comma, empty pieces dropped; the pieces keep their blanks (the
// library trims them when it stores them).
[[nodiscard]] QStringList splitTagDraft(const QString& draft);

// "Tags bearbeiten": one field for the tags of a track, separated by commas, with "Sichern" and
// "Abbrechen". The field starts with the draft; every edit is reported, and the sheet itself
// stores nothing.
class TagEditorSheet final : public QDialog {
    Q_OBJECT

public:
    explicit TagEditorSheet(const QString& draft, QWidget* parent = nullptr);

    [[nodiscard]] QLineEdit* field() const noexcept { return field_; }
    [[nodiscard]] QPushButton* saveButton() const noexcept { return save_; }
    [[nodiscard]] QPushButton* cancelButton() const noexcept { return cancel_; }

signals:
    void draftEdited(const QString& text);

private:
    QLineEdit* field_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

} // namespace velvora
