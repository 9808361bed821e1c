#pragma once

#include "ui/library/SmartPlaylistEditorState.h"

#include <QDialog>
#include <QList>
#include <QMap>
#include <optional>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace velvora {

class LibraryCoordinator;
class Stepper;
class SummaryLabel;

// The sheet in which the teacher creates a smart playlist or changes its name and rules: the
// title line, a scrolling form with a row per kind of rule, and a footer with the summary of
// the working rules and the two buttons. Every control reads and writes the editor's state;
// nothing reaches the library before "Anlegen" / "Sichern", and a save the library refuses
// keeps the sheet open with the failure shown.
class SmartPlaylistEditorSheet final : public QDialog {
    Q_OBJECT

public:
    static constexpr QSize sheetSize{460, 600};
    static constexpr int chipMinimumWidth = 130;
    static constexpr int chipSpacing = 6;

    SmartPlaylistEditorSheet(LibraryCoordinator& library, std::optional<SmartPlaylist> existing,
        QWidget* parent = nullptr);

    [[nodiscard]] const SmartPlaylistEditorState& state() const noexcept { return state_; }

    // The pieces the tests and the keyboard reach.
    [[nodiscard]] QLabel* titleLabel() const noexcept { return title_; }
    [[nodiscard]] QLineEdit* nameField() const noexcept { return nameField_; }
    [[nodiscard]] QLineEdit* tagsField() const noexcept { return tagsField_; }
    [[nodiscard]] QAbstractButton* matchButton(bool matchAll) const;
    [[nodiscard]] QAbstractButton* chip(DanceStyle style) const;
    [[nodiscard]] QAbstractButton* chip(Mood mood) const;
    [[nodiscard]] int danceColumnCount() const noexcept;
    [[nodiscard]] QCheckBox* switchBox(SmartPlaylistEditorState::Switch which) const;
    [[nodiscard]] QCheckBox* stemsBox() const noexcept { return stemsBox_; }
    [[nodiscard]] Stepper* stepper(SmartPlaylistEditorState::Field field) const;
    [[nodiscard]] QLabel* summaryLabel() const noexcept;
    [[nodiscard]] QLabel* errorLabel() const noexcept { return error_; }
    [[nodiscard]] QPushButton* saveButton() const noexcept { return saveButton_; }
    [[nodiscard]] QPushButton* cancelButton() const noexcept { return cancelButton_; }

private:
    class ChipGrid;
    struct StepperRow {
        SmartPlaylistEditorState::Field field;
        QString prefix;
        QString suffix;
    };

    QWidget* buildForm(QWidget* parent);
    void buildNameAndMatch(QWidget* form, QVBoxLayout* layout);
    void buildChipGroups(QWidget* form, QVBoxLayout* layout);
    void buildRuleGroups(QWidget* form, QVBoxLayout* layout);
    QWidget* buildFooter();
    void addSwitchGroup(QWidget* form, QVBoxLayout* layout, const QString& title,
        SmartPlaylistEditorState::Switch which, const QList<StepperRow>& steppers);
    void save();
    void refresh();
    void refreshSummary();

    LibraryCoordinator& library_;
    SmartPlaylistEditorState state_;

    QLabel* title_ = nullptr;
    QLineEdit* nameField_ = nullptr;
    QLineEdit* tagsField_ = nullptr;
    QAbstractButton* matchAllButton_ = nullptr;
    QAbstractButton* matchAnyButton_ = nullptr;
    ChipGrid* danceGrid_ = nullptr;
    QMap<DanceStyle, QAbstractButton*> danceChips_;
    QMap<Mood, QAbstractButton*> moodChips_;
    QMap<SmartPlaylistEditorState::Switch, QCheckBox*> switches_;
    QMap<SmartPlaylistEditorState::Field, Stepper*> steppers_;
    QCheckBox* stemsBox_ = nullptr;
    SummaryLabel* summary_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
};

} // namespace velvora
