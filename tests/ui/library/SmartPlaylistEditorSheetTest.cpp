/*
 * Drives the smart-playlist editor sheet with real mouse and key input and checks what its widgets
 * show and what the library model stores. Each test calls open(), which replaces any earlier
 * sheet, shows the new one and runs pending events so that visibility and text have settled before
 * the first check. Visibility is judged relative to the sheet, so a widget can still be checked
 * after the sheet has closed.
 */
#include "ui/library/SmartPlaylistEditorSheet.h"

#include "library/LibraryCoordinatorFixture.h"
#include "ui/shell/Stepper.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <memory>

using namespace velvora;
using namespace velvora::test;
using Switch = SmartPlaylistEditorState::Switch;
using Field = SmartPlaylistEditorState::Field;

namespace {

class SmartPlaylistEditorSheetTest : public LibraryCoordinatorFixture {
protected:
    // Assigning the unique_ptr destroys the previous sheet; passing an existing playlist opens the
    // sheet to edit it rather than to create one.
    SmartPlaylistEditorSheet& open(std::optional<SmartPlaylist> existing = std::nullopt)
    {
        sheet = std::make_unique<SmartPlaylistEditorSheet>(model(), std::move(existing));
        sheet->show();
        QCoreApplication::processEvents();
        return *sheet;
    }

    // isVisibleTo ignores whether the sheet itself is still on screen, so this answers only
    // whether the widget is hidden inside it.
    [[nodiscard]] bool shown(QWidget* widget) const { return widget->isVisibleTo(sheet.get()); }

    static void click(QAbstractButton* button)
    {
        ASSERT_NE(button, nullptr);
        // Clicks six pixels in from the left edge at half height; ASSERT_NE in a void helper
        // returns from this helper only, not from the test, when the button is null.
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
    }

    std::unique_ptr<SmartPlaylistEditorSheet> sheet;
};

TEST_F(SmartPlaylistEditorSheetTest, ANewSheetOpensEmptyAndABlankNameSavesNothing)
{
    SmartPlaylistEditorSheet& s = open();
    EXPECT_EQ(s.size(), SmartPlaylistEditorSheet::sheetSize);
    EXPECT_EQ(s.titleLabel()->text(), QStringLiteral("Neue intelligente Playlist"));
    EXPECT_EQ(s.nameField()->text(), QStringLiteral("Neue intelligente Playlist"));
    EXPECT_EQ(s.saveButton()->text(), QStringLiteral("Anlegen"));
    EXPECT_TRUE(s.saveButton()->isEnabled());
    EXPECT_EQ(s.summaryLabel()->text(), QStringLiteral("Alle Titel"));
    for (const Field field : SmartPlaylistEditorState::allFields)
        EXPECT_FALSE(shown(s.stepper(field)));
    EXPECT_TRUE(s.matchButton(true)->isChecked());
    EXPECT_GE(s.danceColumnCount(), 2);

    // Select-all and then typing replaces the default name, so the field holds just three spaces;
    // that disables saving, and Return does nothing.
    s.nameField()->setFocus();
    s.nameField()->selectAll();
    QTest::keyClicks(s.nameField(), QStringLiteral("   "));
    EXPECT_FALSE(s.saveButton()->isEnabled());
    QTest::keyClick(s.nameField(), Qt::Key_Return);
    EXPECT_TRUE(s.isVisible());
    EXPECT_TRUE(model().smartPlaylists().isEmpty());

    // The text is appended after the spaces, giving "   Tango"; the stored name checked below is
    // "Tango", so saving trims it.
    QTest::keyClicks(s.nameField(), QStringLiteral("Tango"));
    EXPECT_TRUE(s.saveButton()->isEnabled());
    QTest::keyClick(s.nameField(), Qt::Key_Return);
    EXPECT_FALSE(s.isVisible());
    EXPECT_EQ(s.result(), QDialog::Accepted);
    ASSERT_EQ(model().smartPlaylists().size(), 1);
    EXPECT_EQ(model().smartPlaylists().first().name, QStringLiteral("Tango"));
}

TEST_F(SmartPlaylistEditorSheetTest, SwitchesShowTheirSteppersAtTheDefaults)
{
    SmartPlaylistEditorSheet& s = open();
    click(s.switchBox(Switch::bpmMin));
    EXPECT_TRUE(shown(s.stepper(Field::bpmMin)));
    // Switching on fills in the default of 80, which shows in the stepper, the rules and the
    // summary; the maximum has its own switch and stays hidden.
    EXPECT_EQ(s.stepper(Field::bpmMin)->text(), QStringLiteral("ab 80 BPM"));
    EXPECT_EQ(s.state().rules().bpmMin, 80.0);
    EXPECT_EQ(s.summaryLabel()->text(), QStringLiteral("ab 80 BPM"));
    EXPECT_FALSE(shown(s.stepper(Field::bpmMax)));

    click(s.switchBox(Switch::year));
    EXPECT_EQ(s.stepper(Field::yearMin)->text(), QStringLiteral("ab 1990"));
    EXPECT_EQ(s.stepper(Field::yearMax)->text(), QStringLiteral("bis 2026"));
    // One step up moves the year maximum from its default of 2026 to 2027.
    click(s.stepper(Field::yearMax)->upButton());
    EXPECT_EQ(s.state().rules().yearMax, 2027);

    click(s.switchBox(Switch::bpmMin));
    EXPECT_FALSE(shown(s.stepper(Field::bpmMin)));
    // Switching off both hides the stepper and empties the value.
    EXPECT_FALSE(s.state().rules().bpmMin);

    click(s.chip(DanceStyle::tango));
    EXPECT_TRUE(s.chip(DanceStyle::tango)->isChecked());
    EXPECT_TRUE(s.summaryLabel()->text().startsWith(QStringLiteral("Tango")));
    click(s.chip(DanceStyle::tango));
    EXPECT_FALSE(s.chip(DanceStyle::tango)->isChecked());
    EXPECT_TRUE(s.state().rules().danceStyles.isEmpty());
}

TEST_F(SmartPlaylistEditorSheetTest, OpeningAndSavingKeepsStoredValuesTheSteppersCannotShow)
{
    // The steppers cannot show these values as stored: 95.5 shows as 95, and the energy stepper
    // shows a lower bound that is not stored.
    SmartRules rules;
    rules.bpmMin = 95.5;
    rules.energyMax = 3;
    rules.yearMin = 1850;
    rules.yearMax = 2300;
    rules.limit = 1000;
    const std::optional<SmartPlaylist> original
        = model().createSmartPlaylist(QStringLiteral("Alt"), rules);
    ASSERT_TRUE(original);
    SmartPlaylistEditorSheet& s = open(model().smartPlaylists().first());

    EXPECT_EQ(s.titleLabel()->text(), QStringLiteral("Intelligente Playlist bearbeiten"));
    EXPECT_EQ(s.saveButton()->text(), QStringLiteral("Sichern"));
    EXPECT_TRUE(shown(s.stepper(Field::bpmMin)));
    EXPECT_EQ(s.stepper(Field::bpmMin)->text(), QStringLiteral("ab 95 BPM"));
    EXPECT_EQ(s.stepper(Field::energyMin)->text(), QStringLiteral("ab Stufe 1"));
    EXPECT_EQ(s.stepper(Field::yearMin)->text(), QStringLiteral("ab 1850"));
    EXPECT_EQ(s.stepper(Field::limit)->text(), QStringLiteral("max. 1000 Titel"));
    EXPECT_FALSE(shown(s.stepper(Field::notPlayedDays)));

    // Saving without touching anything must write back exactly the rules that were read, not the
    // values the steppers display.
    click(s.saveButton());
    EXPECT_EQ(s.result(), QDialog::Accepted);
    ASSERT_EQ(model().smartPlaylists().size(), 1);
    EXPECT_EQ(model().smartPlaylists().first().rules, rules);
}

TEST_F(SmartPlaylistEditorSheetTest, AFailedSaveKeepsTheSheetOpenWithTheFailureShown)
{
    // One the library does not hold: refused before anything is written.
    SmartPlaylistEditorSheet& s = open(SmartPlaylist{QUuid::createUuid(), QStringLiteral("Fremd"),
        QDateTime::currentDateTimeUtc(), SmartRules{}});
    // The error label starts hidden and appears only after the refused save.
    EXPECT_FALSE(shown(s.errorLabel()));
    click(s.saveButton());
    EXPECT_TRUE(s.isVisible());
    EXPECT_TRUE(shown(s.errorLabel()));
    EXPECT_EQ(s.errorLabel()->text(), SmartPlaylistEditorState::saveFailedMessage);
}

} // namespace
