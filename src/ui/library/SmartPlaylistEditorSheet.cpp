/*
 * Builds the smart-playlist editor dialog and keeps its controls in step with a
 * SmartPlaylistEditorState. The constructor lays out the title, a scrolling form, a hidden error
 * label and the footer. The handlers write a single change into the state, and most then call
 * refresh, which rewrites the controls from the state, with the checkable ones under signal
 * blockers, so the state stays the one source of the shown values. Saving is handed to the state,
 * and only a saved outcome accepts the dialog. The nested ChipGrid re-flows the dance-style chips
 * into as many columns as its width allows.
 */
#include "ui/library/SmartPlaylistEditorSheet.h"

#include "core/DanceStyle.h"
#include "library/LibraryCoordinator.h"
#include "ui/library/LibrarySheetParts.h"
#include "ui/library/SummaryLabel.h"
#include "ui/shell/Chip.h"
#include "ui/shell/Stepper.h"
#include "ui/shell/ViewSupport.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace velvora {

using Switch = SmartPlaylistEditorState::Switch;
using Field = SmartPlaylistEditorState::Field;

namespace {

QLabel* labelStyle(const QString& text, QWidget* parent)
{
    return sheetparts::callout(text, true, parent);
}

// Each group is its own column with 6 pixels between its rows, while the form's 16-pixel spacing
// separates the groups.
QVBoxLayout* group(QVBoxLayout* form)
{
    auto* column = new QVBoxLayout;
    column->setSpacing(6);
    form->addLayout(column);
    return column;
}

} // namespace

// The dance-style chips in as many columns of at least the chips' minimum width as the width
// holds, the columns sharing the width.
class SmartPlaylistEditorSheet::ChipGrid final : public QWidget {
public:
    // Until the first resize the grid lays chips out in the initial three columns.
    explicit ChipGrid(QWidget* parent)
        : QWidget(parent)
        , grid_(new QGridLayout(this))
    {
        grid_->setContentsMargins(0, 0, 0, 0);
        grid_->setHorizontalSpacing(chipSpacing);
        grid_->setVerticalSpacing(chipSpacing);
    }

    void add(QAbstractButton* chip)
    {
        chips_.append(chip);
        // All chips are placed again, so the new chip takes the next cell in row-major order.
        place(columns_);
    }

    [[nodiscard]] int columns() const noexcept { return columns_; }

    [[nodiscard]] static int columnsFor(int width)
    {
        // n columns need n widths and n−1 gaps, so n·130 + (n−1)·6 ≤ width gives n ≤ (width + 6) /
        // 136: width 400 gives 406/136 = 2 columns, 412 gives 3, and 100 gives 0, raised to 1.
        return std::max(1, (width + chipSpacing) / (chipMinimumWidth + chipSpacing));
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        // The layout is redone only when the column count changes, not on every resize.
        const int wanted = columnsFor(event->size().width());
        if (wanted != columns_)
            place(wanted);
    }

private:
    void place(int columns)
    {
        // Taking every chip out first lets them be re-added in new cells; the chips stay children
        // of the grid widget.
        for (QAbstractButton* chip : std::as_const(chips_))
            grid_->removeWidget(chip);
        // A grid layout's column count does not shrink when widgets leave it, so the stretch of
        // every old column is cleared; otherwise going from four to three columns would leave a
        // stretched, empty fourth column taking width.
        for (int c = 0; c < grid_->columnCount(); ++c)
            grid_->setColumnStretch(c, 0);
        columns_ = columns;
        // Chip i goes to row i / columns, column i % columns; with three columns, chip 7 lands in
        // row 2, column 1.
        for (int i = 0; i < chips_.size(); ++i)
            grid_->addWidget(chips_.at(i), i / columns, i % columns);
        // Equal stretch makes the columns share the width evenly.
        for (int c = 0; c < columns; ++c)
            grid_->setColumnStretch(c, 1);
    }

    QGridLayout* grid_;
    QList<QAbstractButton*> chips_;
    int columns_ = 3;
};

// No existing playlist means a new one; the state then starts from a default name and empty rules.
SmartPlaylistEditorSheet::SmartPlaylistEditorSheet(
    LibraryCoordinator& library, std::optional<SmartPlaylist> existing, QWidget* parent)
    : QDialog(parent)
    , library_(library)
    , state_(std::move(existing))
{
    setWindowTitle(QStringLiteral("Intelligente Playlist"));
    // Window-modal with a fixed size, so the sheet blocks only its parent window and its layout
    // never has to adapt to a resize.
    setWindowModality(Qt::WindowModal);
    setFixedSize(sheetSize);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* titleRow = new QWidget(this);
    auto* titleLayout = new QHBoxLayout(titleRow);
    title_
        = sheetparts::headline(state_.isNew() ? QStringLiteral("Neue intelligente Playlist")
                                              : QStringLiteral("Intelligente Playlist bearbeiten"),
            titleRow);
    titleLayout->addWidget(title_);
    titleLayout->addStretch(1);
    layout->addWidget(titleRow);
    layout->addWidget(dividerLine(this));

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // With the vertical bar always shown, the viewport width stays the same whether or not the
    // form overflows, so the chip grid's column count does not flip as the form's content changes.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The form's name handler uses saveButton_, which is made later in buildFooter; that is sound
    // only because the handler runs on user edits, after construction.
    scroll->setWidget(buildForm(scroll));
    layout->addWidget(scroll, 1);

    error_ = new QLabel(this);
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    error_->setObjectName(QStringLiteral("saveError"));
    error_->setContentsMargins(12, 6, 12, 0);
    setTextColour(error_, QColor(215, 0, 21));
    // The error label stays hidden until a save fails.
    error_->hide();
    layout->addWidget(error_);
    layout->addWidget(dividerLine(this));

    layout->addWidget(buildFooter());

    // refresh reads every control, including saveButton_ and summary_, so it can only run after
    // the footer has been built.
    refresh();
}

QWidget* SmartPlaylistEditorSheet::buildFooter()
{
    auto* footer = new QWidget(this);
    auto* footerLayout = new QHBoxLayout(footer);
    summary_ = new SummaryLabel(footer);
    summary_->setFont(captionFont(summary_->font()));
    setTextColour(summary_, secondaryColour(summary_->palette()));
    footerLayout->addWidget(summary_, 1);
    cancelButton_ = sheetparts::plainButton(QStringLiteral("Abbrechen"), footer);
    // Cancelling rejects the dialog; the library is never written, since changes live only in the
    // state until a save.
    connect(cancelButton_, &QPushButton::clicked, this, &QDialog::reject);
    footerLayout->addWidget(cancelButton_);
    saveButton_ = new QPushButton(
        state_.isNew() ? QStringLiteral("Anlegen") : QStringLiteral("Sichern"), footer);
    // As the default button, Return in a field of the sheet triggers the save.
    saveButton_->setDefault(true);
    connect(saveButton_, &QPushButton::clicked, this,
        [this] { guarded(QStringLiteral("Intelligente Playlist sichern"), [this] { save(); }); });
    footerLayout->addWidget(saveButton_);
    return footer;
}

QWidget* SmartPlaylistEditorSheet::buildForm(QWidget* parent)
{
    auto* form = new QWidget(parent);
    auto* layout = new QVBoxLayout(form);
    layout->setSpacing(16);
    buildNameAndMatch(form, layout);
    layout->addWidget(dividerLine(form));
    buildChipGroups(form, layout);
    layout->addWidget(dividerLine(form));
    buildRuleGroups(form, layout);
    layout->addStretch(1);
    return form;
}

void SmartPlaylistEditorSheet::buildNameAndMatch(QWidget* form, QVBoxLayout* layout)
{
    QVBoxLayout* name = group(layout);
    name->addWidget(labelStyle(QStringLiteral("Name"), form));
    nameField_ = new QLineEdit(state_.name(), form);
    nameField_->setPlaceholderText(QStringLiteral("Name"));
    // Name edits skip refresh, since the name does not change any other control; only the save
    // button's enabled state follows it.
    connect(nameField_, &QLineEdit::textEdited, this, [this](const QString& text) {
        state_.setName(text);
        saveButton_->setEnabled(state_.canSave());
    });
    name->addWidget(nameField_);

    auto* matchRow = new QHBoxLayout;
    matchRow->setSpacing(8);
    matchRow->addWidget(new QLabel(QStringLiteral("Verknüpfung"), form));
    auto* segments = new QHBoxLayout;
    segments->setSpacing(0);
    // A QButtonGroup is exclusive by default, so the two checkable segments behave as one
    // either-or choice.
    auto* matchGroup = new QButtonGroup(form);
    const auto segment = [&](const QString& text, bool matchAll) {
        auto* button = new QToolButton(form);
        button->setText(text);
        button->setCheckable(true);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        matchGroup->addButton(button);
        segments->addWidget(button);
        // Connected to clicked, which setChecked does not emit, so refresh's own updates do not
        // call back into the state.
        connect(button, &QToolButton::clicked, this, [this, matchAll] {
            state_.setMatchAll(matchAll);
            refresh();
        });
        return button;
    };
    matchAllButton_ = segment(QStringLiteral("Alle Bedingungen (UND)"), true);
    matchAnyButton_ = segment(QStringLiteral("Irgendeine (ODER)"), false);
    matchRow->addLayout(segments, 1);
    layout->addLayout(matchRow);
}

void SmartPlaylistEditorSheet::buildChipGroups(QWidget* form, QVBoxLayout* layout)
{
    QVBoxLayout* dances = group(layout);
    dances->addWidget(labelStyle(QStringLiteral("Tanzarten (leer = alle)"), form));
    danceGrid_ = new ChipGrid(form);
    for (const auto& [style, raw] : RawValues<DanceStyle>::values) {
        auto* chip = new Chip(displayName(style), danceGrid_);
        // The init-capture copies the structured binding's value into the lambda, so each chip
        // toggles its own style.
        connect(chip, &QAbstractButton::clicked, this, [this, style = style] {
            state_.toggle(style);
            refresh();
        });
        danceChips_.insert(style, chip);
        danceGrid_->add(chip);
    }
    dances->addWidget(danceGrid_);

    QVBoxLayout* moods = group(layout);
    moods->addWidget(labelStyle(QStringLiteral("Stimmung (leer = alle)"), form));
    auto* moodRow = new QHBoxLayout;
    moodRow->setSpacing(6);
    for (const auto& [mood, raw] : RawValues<Mood>::values) {
        // Mood chips show the raw value itself, read as Latin-1, rather than a display name.
        auto* chip = new Chip(QString::fromLatin1(raw), form);
        connect(chip, &QAbstractButton::clicked, this, [this, mood = mood] {
            state_.toggle(mood);
            refresh();
        });
        moodChips_.insert(mood, chip);
        // All mood chips sit in one row with equal stretch, not in a re-flowing grid.
        moodRow->addWidget(chip, 1);
    }
    moods->addLayout(moodRow);
}

void SmartPlaylistEditorSheet::buildRuleGroups(QWidget* form, QVBoxLayout* layout)
{
    QVBoxLayout* bpm = group(layout);
    // BPM floor and ceiling share one group but are separate switches, each with its own stepper.
    addSwitchGroup(form, bpm, QStringLiteral("BPM-Untergrenze"), Switch::bpmMin,
        {{Field::bpmMin, QStringLiteral("ab "), QStringLiteral(" BPM")}});
    addSwitchGroup(form, bpm, QStringLiteral("BPM-Obergrenze"), Switch::bpmMax,
        {{Field::bpmMax, QStringLiteral("bis "), QStringLiteral(" BPM")}});
    // One switch covers both energy bounds, so turning it on shows and fills both steppers.
    addSwitchGroup(form, group(layout), QStringLiteral("Energie/Intensität (1–5)"), Switch::energy,
        {{Field::energyMin, QStringLiteral("ab Stufe "), QString()},
            {Field::energyMax, QStringLiteral("bis Stufe "), QString()}});
    addSwitchGroup(form, group(layout), QStringLiteral("Erscheinungsjahr"), Switch::year,
        {{Field::yearMin, QStringLiteral("ab "), QString()},
            {Field::yearMax, QStringLiteral("bis "), QString()}});

    QVBoxLayout* tags = group(layout);
    tags->addWidget(labelStyle(QStringLiteral("Tags (mit Komma, irgendeines)"), form));
    tagsField_ = new QLineEdit(state_.tagsText(), form);
    tagsField_->setPlaceholderText(QStringLiteral("z. B. Anfänger, Sommer"));
    // Typed tags enter the rules only when saving, so the summary does not follow them.
    connect(tagsField_, &QLineEdit::textEdited, this,
        [this](const QString& text) { state_.setTagsText(text); });
    tags->addWidget(tagsField_);

    addSwitchGroup(form, group(layout), QStringLiteral("Lange nicht gespielt"), Switch::notPlayed,
        {{Field::notPlayedDays, QStringLiteral("seit mehr als "), QStringLiteral(" Tagen")}});

    stemsBox_ = new QCheckBox(QStringLiteral("Nur Titel mit Stems"), form);
    // Stems is a plain flag in the rules, so it has no switch group or stepper.
    connect(stemsBox_, &QCheckBox::clicked, this, [this](bool on) {
        state_.setOnlyWithStems(on);
        refresh();
    });
    layout->addWidget(stemsBox_);

    addSwitchGroup(form, group(layout), QStringLiteral("Höchstanzahl begrenzen"), Switch::limit,
        {{Field::limit, QStringLiteral("max. "), QStringLiteral(" Titel")}});
}

void SmartPlaylistEditorSheet::addSwitchGroup(QWidget* form, QVBoxLayout* layout,
    const QString& title, Switch which, const QList<StepperRow>& steppers)
{
    auto* box = new QCheckBox(title, form);
    // The switch handler goes through setSwitch, which empties or fills the switch's fields, and
    // refresh then shows or hides their steppers.
    connect(box, &QCheckBox::clicked, this, [this, which](bool on) {
        state_.setSwitch(which, on);
        refresh();
    });
    switches_.insert(which, box);
    layout->addWidget(box);
    for (const StepperRow& row : steppers) {
        // The field's spec gives the stepper its range, a step of 1, and the value it starts from.
        const SmartPlaylistEditorState::FieldSpec spec = SmartPlaylistEditorState::spec(row.field);
        auto* stepper = new Stepper(
            row.prefix, row.suffix, {spec.minimum, spec.maximum, 1}, spec.fallback, form);
        // Every stepped value is written into the state, and refresh puts the stored value back
        // into the stepper.
        connect(stepper, &Stepper::valueStepped, this, [this, field = row.field](double value) {
            state_.setValue(field, value);
            refresh();
        });
        steppers_.insert(row.field, stepper);
        layout->addWidget(stepper);
    }
}

QAbstractButton* SmartPlaylistEditorSheet::matchButton(bool matchAll) const
{
    return matchAll ? matchAllButton_ : matchAnyButton_;
}

QAbstractButton* SmartPlaylistEditorSheet::chip(DanceStyle style) const
{
    return danceChips_.value(style);
}

QAbstractButton* SmartPlaylistEditorSheet::chip(Mood mood) const
{
    return moodChips_.value(mood);
}

int SmartPlaylistEditorSheet::danceColumnCount() const noexcept
{
    return danceGrid_->columns();
}

QCheckBox* SmartPlaylistEditorSheet::switchBox(Switch which) const
{
    return switches_.value(which);
}

Stepper* SmartPlaylistEditorSheet::stepper(Field field) const
{
    return steppers_.value(field);
}

QLabel* SmartPlaylistEditorSheet::summaryLabel() const noexcept
{
    return summary_;
}

void SmartPlaylistEditorSheet::save()
{
    switch (state_.save(library_)) {
    case SmartPlaylistEditorState::SaveOutcome::saved:
        accept();
        return;
    // A blank name returns quietly and leaves the sheet open as it is.
    case SmartPlaylistEditorState::SaveOutcome::blankName:
        return;
    case SmartPlaylistEditorState::SaveOutcome::failed:
        // The state has already parsed the typed tags into the rules during the save, so the
        // summary is refreshed to include them.
        error_->setText(SmartPlaylistEditorState::saveFailedMessage);
        error_->show();
        refreshSummary();
        return;
    }
}

void SmartPlaylistEditorSheet::refresh()
{
    const SmartRules& rules = state_.rules();
    {
        // Both segments are blocked while set, so neither's handler runs.
        const QSignalBlocker all(matchAllButton_);
        const QSignalBlocker any(matchAnyButton_);
        matchAllButton_->setChecked(rules.matchAll);
        matchAnyButton_->setChecked(!rules.matchAll);
    }
    for (auto it = danceChips_.cbegin(); it != danceChips_.cend(); ++it) {
        const QSignalBlocker blocker(it.value());
        it.value()->setChecked(rules.danceStyles.contains(it.key()));
    }
    for (auto it = moodChips_.cbegin(); it != moodChips_.cend(); ++it) {
        const QSignalBlocker blocker(it.value());
        it.value()->setChecked(rules.moods.contains(it.key()));
    }
    // For each switch the checkbox is set, and its steppers show the stored values and are visible
    // only while it is on.
    for (const Switch which : SmartPlaylistEditorState::allSwitches) {
        QCheckBox* box = switches_.value(which);
        const QSignalBlocker blocker(box);
        box->setChecked(state_.isOn(which));
        for (const Field field : SmartPlaylistEditorState::fieldsOf(which)) {
            Stepper* stepper = steppers_.value(field);
            stepper->setValue(state_.value(field));
            stepper->setVisible(state_.isOn(which));
        }
    }
    {
        const QSignalBlocker blocker(stemsBox_);
        stemsBox_->setChecked(rules.onlyWithStems);
    }
    // Keeps the save button's enabled state in step with the name after any change.
    saveButton_->setEnabled(state_.canSave());
    refreshSummary();
}

void SmartPlaylistEditorSheet::refreshSummary()
{
    // The summary shows the working rules, which hold typed tags only after a save attempt has
    // parsed them.
    summary_->setFullText(state_.rules().summary());
}

} // namespace velvora
