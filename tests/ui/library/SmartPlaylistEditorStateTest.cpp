/*
 * Tests the editor's state object on its own, without widgets, against the library model from the
 * fixture. It covers the defaults of a new state, switches that fill in and forget their values,
 * chip order, tag parsing, the blank-name rule, stored values that survive opening and saving,
 * updates that keep identity, and how failures are reported. stored() creates a playlist through
 * the model; storedAgain() reads the rows back through the repository, so a check sees what
 * reached the database rather than the model's list.
 */
#include "ui/library/SmartPlaylistEditorState.h"

#include "library/LibraryCoordinatorFixture.h"

using namespace velvora;
using namespace velvora::test;
using Switch = SmartPlaylistEditorState::Switch;
using Field = SmartPlaylistEditorState::Field;
using SaveOutcome = SmartPlaylistEditorState::SaveOutcome;

namespace {

class SmartPlaylistEditorStateTest : public LibraryCoordinatorFixture {
protected:
    // Uses EXPECT rather than ASSERT because the helper returns a value; a failed creation yields
    // a default playlist, so the test goes on and fails at its later checks.
    SmartPlaylist stored(const QString& name, const SmartRules& rules)
    {
        const std::optional<SmartPlaylist> made = model().createSmartPlaylist(name, rules);
        EXPECT_TRUE(made);
        return made.value_or(SmartPlaylist{});
    }

    // Scans every stored smart playlist for the id; nullopt means the row is not in the database.
    [[nodiscard]] std::optional<SmartPlaylist> storedAgain(const QUuid& id)
    {
        for (const SmartPlaylist& playlist :
            read([](DatabaseConnection& db) { return TrackRepository::allSmartPlaylists(db); })) {
            if (playlist.id == id)
                return playlist;
        }
        return std::nullopt;
    }
};

TEST_F(SmartPlaylistEditorStateTest, ANewEditorStartsEmptyAndSavesANameWithoutConditions)
{
    SmartPlaylistEditorState state;
    EXPECT_TRUE(state.isNew());
    EXPECT_EQ(state.name(), QStringLiteral("Neue intelligente Playlist"));
    EXPECT_EQ(state.rules(), SmartRules{});
    for (const Switch which : SmartPlaylistEditorState::allSwitches)
        EXPECT_FALSE(state.isOn(which));
    EXPECT_TRUE(state.tagsText().isEmpty());

    // Saving trims the whitespace on both sides, the line break included, leaving "Abend".
    state.setName(QStringLiteral("  Abend \n"));
    EXPECT_EQ(state.save(model()), SaveOutcome::saved);
    ASSERT_EQ(model().smartPlaylists().size(), 1);
    EXPECT_EQ(model().smartPlaylists().first().name, QStringLiteral("Abend"));
    EXPECT_EQ(model().smartPlaylists().first().rules, SmartRules{});
}

TEST_F(SmartPlaylistEditorStateTest, SwitchesSetTheirDefaultsAndForgetValuesSwitchedOff)
{
    // Each switch, with the fields it owns and the default each field gets when the switch goes
    // on.
    const struct {
        Switch which;
        QList<std::pair<Field, double>> defaults;
    } cases[] = {
        {Switch::bpmMin, {{Field::bpmMin, 80}}},
        {Switch::bpmMax, {{Field::bpmMax, 140}}},
        {Switch::energy, {{Field::energyMin, 1}, {Field::energyMax, 5}}},
        {Switch::year, {{Field::yearMin, 1990}, {Field::yearMax, 2026}}},
        {Switch::notPlayed, {{Field::notPlayedDays, 30}}},
        {Switch::limit, {{Field::limit, 50}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.which));
        SmartPlaylistEditorState state;
        state.setSwitch(c.which, true);
        EXPECT_TRUE(state.isOn(c.which));
        for (const auto& [field, value] : c.defaults) {
            EXPECT_EQ(state.value(field), value);
            state.setValue(field, value + 2); // a step of the user
        }
        // After a user step to default + 2, switching off empties the fields. Switching on again
        // brings back the default, not the stepped value: for bpmMin, 82 goes back to 80.
        state.setSwitch(c.which, false);
        for (const auto& [field, value] : c.defaults)
            EXPECT_FALSE(state.value(field));
        state.setSwitch(c.which, true);
        for (const auto& [field, value] : c.defaults)
            EXPECT_EQ(state.value(field), value);
        // The other switches' fields stay empty.
        int set = 0;
        // Counts the fields that hold a value. The count must equal the switch's own field count,
        // so switching one on filled none of the others.
        for (const Field field : SmartPlaylistEditorState::allFields)
            set += state.value(field) ? 1 : 0;
        EXPECT_EQ(set, c.defaults.size());
    }

    // Switching on keeps a value that is already there.
    SmartRules rules;
    rules.energyMax = 3;
    SmartPlaylistEditorState state(SmartPlaylist{QUuid::createUuid(), "E", {}, rules});
    // Only the missing bound is filled in: energyMin gets its default of 1, while the stored
    // energyMax of 3 stays.
    state.setSwitch(Switch::energy, true);
    EXPECT_EQ(state.value(Field::energyMin), 1);
    EXPECT_EQ(state.value(Field::energyMax), 3);
}

TEST_F(SmartPlaylistEditorStateTest, ChipsKeepTheOrderInWhichTheyWereChosen)
{
    SmartPlaylistEditorState state;
    // Toggling appends a style at the end and toggling again removes it, so a style chosen again
    // goes to the end: tango, rumba → rumba → rumba, tango.
    state.toggle(DanceStyle::tango);
    state.toggle(DanceStyle::rumba);
    EXPECT_EQ(state.rules().danceStyles, (QList<DanceStyle>{DanceStyle::tango, DanceStyle::rumba}));
    state.toggle(DanceStyle::tango);
    EXPECT_EQ(state.rules().danceStyles, QList<DanceStyle>{DanceStyle::rumba});
    state.toggle(DanceStyle::tango);
    EXPECT_EQ(state.rules().danceStyles, (QList<DanceStyle>{DanceStyle::rumba, DanceStyle::tango}));

    state.toggle(Mood::rhythmisch);
    state.toggle(Mood::ruhig);
    EXPECT_EQ(state.rules().moods, (QList<Mood>{Mood::rhythmisch, Mood::ruhig}));

    // Only the first occurrence goes.
    QList<Mood> twice{Mood::ruhig, Mood::lebendig, Mood::ruhig};
    // The static overload edits any given list; from ruhig, lebendig, ruhig it removes only the
    // first ruhig.
    SmartPlaylistEditorState::toggle(Mood::ruhig, twice);
    EXPECT_EQ(twice, (QList<Mood>{Mood::lebendig, Mood::ruhig}));
}

TEST_F(SmartPlaylistEditorStateTest, TagTextBecomesTrimmedNonEmptyTagsAsTyped)
{
    const struct {
        QString text;
        QStringList tags;
    } cases[] = {
        {QString(), {}},
        {QStringLiteral(" , ,, \t,"), {}},
        {QStringLiteral("  Anfänger ,, Sommer ,"),
            {QStringLiteral("Anfänger"), QStringLiteral("Sommer")}},
        {QStringLiteral(",Tango,tango,Tango,"),
            {QStringLiteral("Tango"), QStringLiteral("tango"), QStringLiteral("Tango")}},
        {QStringLiteral("\tzwei Worte\u00a0"), {QStringLiteral("zwei Worte")}},
        // Line breaks are not blanks.
        {QStringLiteral("a,\n,b"),
            {QStringLiteral("a"), QStringLiteral("\n"), QStringLiteral("b")}},
    };
    // parseTags splits at commas, trims each part and drops the empty ones, keeping duplicates,
    // case and order as typed.
    for (const auto& c : cases)
        EXPECT_EQ(SmartPlaylistEditorState::parseTags(c.text), c.tags) << c.text.toStdString();

    SmartPlaylistEditorState state;
    state.setTagsText(QStringLiteral(" Sommer , , Anfänger,"));
    EXPECT_TRUE(state.rules().tags.isEmpty()); // typed tags enter the rules only on saving
    ASSERT_EQ(state.save(model()), SaveOutcome::saved);
    // Saving parses the text, so the stored tags lose the blanks and the empty parts.
    EXPECT_EQ(model().smartPlaylists().first().rules.tags,
        (QStringList{QStringLiteral("Sommer"), QStringLiteral("Anfänger")}));
}

TEST_F(SmartPlaylistEditorStateTest, BlankNamesCannotBeSaved)
{
    const struct {
        QString name;
        bool enabled;
    } cases[] = {
        {QString(), false},
        {QStringLiteral(" \t\u00a0 "), false},
        {QStringLiteral(" \n "), true}, // the button counts a line break as text; saving not
        {QStringLiteral(" x "), true},
    };
    // Only names that trim to nothing are tried with save(), and each must answer blankName
    // without writing.
    for (const auto& c : cases) {
        SmartPlaylistEditorState state;
        state.setName(c.name);
        EXPECT_EQ(state.canSave(), c.enabled) << c.name.toStdString();
        if (c.name.trimmed().isEmpty()) {
            EXPECT_EQ(state.save(model()), SaveOutcome::blankName);
        }
    }
    EXPECT_EQ(model().smartPlaylists().size(), 0);
}

TEST_F(SmartPlaylistEditorStateTest, StoredValuesTheEditorCannotShowSurviveOpeningAndSaving)
{
    // The editor cannot show these rules as they are: a fractional BPM, year bounds in reverse
    // order, zero days, a limit of 1000 and a repeated tag.
    SmartRules rules;
    rules.bpmMin = 95.5;
    rules.bpmMax = 300.25;
    rules.energyMax = 3; // without a lower bound
    rules.yearMin = 2020; // above the upper bound
    rules.yearMax = 1850;
    rules.notPlayedDays = 0;
    rules.limit = 1000;
    rules.tags = {QStringLiteral("Sommer"), QStringLiteral("Sommer")};
    const SmartPlaylist original = stored(QStringLiteral("Alt"), rules);

    SmartPlaylistEditorState state(original);
    // The energy switch is on because energyMax is set, yet opening does not fill the missing
    // energyMin with a default.
    EXPECT_TRUE(state.isOn(Switch::energy));
    EXPECT_FALSE(state.value(Field::energyMin));
    // Stored tags are joined with a comma and a space, and duplicates are kept.
    EXPECT_EQ(state.tagsText(), QStringLiteral("Sommer, Sommer"));
    ASSERT_EQ(state.save(model()), SaveOutcome::saved);
    const std::optional<SmartPlaylist> after = storedAgain(original.id);
    ASSERT_TRUE(after);
    // The round trip through the database gives back exactly the rules first written.
    EXPECT_EQ(after->rules, rules);
    EXPECT_FALSE(after->rules.energyMin);
}

TEST_F(SmartPlaylistEditorStateTest, AnUpdateKeepsTheIdAndCreationTime)
{
    SmartRules rules;
    rules.danceStyles = {DanceStyle::tango};
    const SmartPlaylist original = stored(QStringLiteral("Tango"), rules);
    // The creation time used for the comparison is the one read back from the database.
    const std::optional<SmartPlaylist> before = storedAgain(original.id);
    ASSERT_TRUE(before);

    SmartPlaylistEditorState state(*before);
    EXPECT_FALSE(state.isNew());
    // Renaming, adding a chip and switching on limit change only these parts: rumba goes after
    // tango, and limit gets its default of 50.
    state.setName(QStringLiteral(" Tango & Rumba "));
    state.toggle(DanceStyle::rumba);
    state.setSwitch(Switch::limit, true);
    ASSERT_EQ(state.save(model()), SaveOutcome::saved);

    ASSERT_EQ(model().smartPlaylists().size(), 1);
    const SmartPlaylist& after = model().smartPlaylists().first();
    EXPECT_EQ(after.id, original.id);
    EXPECT_EQ(after.createdAt, before->createdAt);
    EXPECT_EQ(after.name, QStringLiteral("Tango & Rumba"));
    EXPECT_EQ(after.rules.danceStyles, (QList<DanceStyle>{DanceStyle::tango, DanceStyle::rumba}));
    EXPECT_EQ(after.rules.limit, 50);
}

TEST_F(SmartPlaylistEditorStateTest, FailedSavesAreReportedAsFailures)
{
    // An update of a smart playlist the library does not hold.
    SmartPlaylistEditorState unknown(SmartPlaylist{QUuid::createUuid(), QStringLiteral("Fremd"),
        QDateTime::currentDateTimeUtc(), SmartRules{}});
    // An unknown id is refused while save() runs, so the outcome is failed straight away.
    EXPECT_EQ(unknown.save(model()), SaveOutcome::failed);

    // The database's refusals come after the save, which does not wait for the database; the
    // library then reads its list again.
    int refused = 0;
    // Counts editNotStored signals, which arrive only after save() has already answered saved.
    QObject::connect(&model(), &LibraryCoordinator::editNotStored, [&] { ++refused; });
    // An update of a smart playlist that is no longer stored.
    const SmartPlaylist gone = stored(QStringLiteral("Weg"), {});
    // The row is deleted without going through the model, so the model still lists the playlist
    // and save() reports saved.
    write([&](DatabaseConnection& db) { TrackRepository::deleteSmartPlaylist(db, gone.id); });
    SmartPlaylistEditorState update(gone);
    EXPECT_EQ(update.save(model()), SaveOutcome::saved);
    // runUntil waits for the refusal signal and for the reloaded list, which is then empty.
    EXPECT_TRUE(runUntil([&] { return refused == 1 && model().smartPlaylists().isEmpty(); }));

    // A creation the database refuses.
    exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON smart_playlists "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    SmartPlaylistEditorState created;
    created.setName(QStringLiteral("Neu"));
    // The trigger aborts every insert into smart_playlists; save() still answers saved, and the
    // refusal arrives as the second signal.
    EXPECT_EQ(created.save(model()), SaveOutcome::saved);
    EXPECT_TRUE(runUntil([&] { return refused == 2 && model().smartPlaylists().isEmpty(); }));
}

} // namespace
