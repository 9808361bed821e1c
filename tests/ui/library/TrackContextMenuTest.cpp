/*
 * Tests the context menu that the library view builds for a set of track ids, and the actions
 * behind its items. The helpers turn a menu into a list of strings so a whole menu is compared in
 * one check, find an item by its text, map titles to ids to request a menu, and set the table's
 * marks. The cases cover menus by kind of track and by section, playlist items, menus for several
 * tracks, what a right click chooses, revealing a file, and the tag editor.
 */
#include "ui/library/TrackContextMenu.h"

#include "LibraryViewFixture.h"
#include "platform/system/FileRevealer.h"
#include "ui/library/TagEditorSheet.h"

#include <QAction>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

using namespace velvora;
using namespace velvora::test;

namespace {

using Selection = LibraryCoordinator::Selection;

// Records each path it is asked to reveal instead of opening anything, so the test sees which
// files were passed on.
class RecordingRevealer final : public FileRevealer {
public:
    void reveal(const QString& path) override { revealed << path; }
    QStringList revealed;
};

// A menu as text: "—" for a divider, "▸ " before a submenu, " (aus)" after an item that cannot
// be chosen.
QStringList entries(const QMenu& menu)
{
    QStringList texts;
    // Items are listed in menu order; a submenu entry shows its title only, without the disabled
    // mark.
    for (const QAction* action : menu.actions()) {
        if (action->isSeparator())
            texts << QStringLiteral("—");
        else if (action->menu())
            texts << QStringLiteral("▸ ") + action->text();
        else
            texts << action->text() + (action->isEnabled() ? QString() : QStringLiteral(" (aus)"));
    }
    return texts;
}

// Returns the first item with exactly this text; if there is none, it records a test failure and
// returns nullptr.
QAction* find(const QMenu& menu, const QString& text)
{
    for (QAction* action : menu.actions()) {
        if (action->text() == text)
            return action;
    }
    ADD_FAILURE() << "no item " << text.toStdString();
    return nullptr;
}

class TrackContextMenuTest : public LibraryViewFixture {
protected:
    // Titles are mapped to ids through the library's tracks; the menu is wrapped in a unique_ptr,
    // so the test owns it and deletes it at the end of the scope.
    std::unique_ptr<QMenu> menuFor(const QStringList& wanted)
    {
        QSet<QUuid> ids;
        for (const QString& title : wanted)
            ids.insert(libraryTrack(title).id);
        return std::unique_ptr<QMenu>(view->contextMenu(ids));
    }

    // Marks whole rows, from the first column to the last, replacing any earlier marks; an unknown
    // title gives row -1 and so an invalid index.
    void mark(const QStringList& wanted)
    {
        QItemSelection rows;
        for (const QString& title : wanted) {
            const int row = rowOf(title).value_or(-1);
            rows.select(view->tableModel()->index(row, 0),
                view->tableModel()->index(row, trackColumnCount - 1));
        }
        view->table()->selectionModel()->select(rows, QItemSelectionModel::ClearAndSelect);
        // settle() lets the view react to the new selection before the test reads it.
        settle();
    }

    QSet<QString> markedTitles() const
    {
        QSet<QString> marked;
        for (const Track& track : view->selectedTracks())
            marked.insert(track.title);
        return marked;
    }
};

// --- Menus by kind of track ---

TEST_F(TrackContextMenuTest, EachKindOfTrackGetsItsMenu)
{
    // The full menu of a plain local track; the other expected menus are built from it by small
    // changes.
    const QStringList local{"Abspielen", "Zur Warteschlange hinzufügen", "—", "▸ Tanzart",
        "Automatisch verarbeiten", "Nur BPM/Analyse neu", "—", "Tags bearbeiten …",
        "Als gespielt markieren", "Im Dateimanager anzeigen", "—", "Aus Bibliothek entfernen"};
    Track played = makeTrack(QStringLiteral("Gespielt"), QStringLiteral("g"));
    // A play count, or a last-played time, each adds the reset-history item.
    played.playCount = 3;
    repository->save(played);
    Track lately = makeTrack(QStringLiteral("Neulich"), QStringLiteral("n"));
    lately.lastPlayedAt = QDateTime::currentDateTimeUtc();
    repository->save(lately);
    const Track busy = stored(QStringLiteral("Beschäftigt"), QStringLiteral("b"));
    stored(QStringLiteral("Lokal"), QStringLiteral("l"));
    Track cloudLocked = memoryTrack(QStringLiteral("Wolke geschützt"));
    cloudLocked.isCloud = true;
    cloudLocked.drmProtected = true;
    Track loading = memoryTrack(QStringLiteral("Wolke lädt"));
    loading.isCloud = true;
    loading.musicPersistentID = QStringLiteral("00000000000000AB");
    Track lockedApple = memoryTrack(QStringLiteral("Geschützt Apple"));
    lockedApple.drmProtected = true;
    lockedApple.appleMusicID = QStringLiteral("7");
    // These three are given to the fixture's service rather than saved in the repository: one in
    // the cloud and protected, one whose download is requested below, and one protected with an
    // Apple Music id.
    service.libraryTracks = {cloudLocked, loading, lockedApple};
    open();
    // Waits for the refresh, so the service's tracks are in the library before any menu is
    // requested.
    waitFor(environment.refreshStatus());
    // A track handed to processing gets both processing items disabled.
    processing->enqueue(libraryTrack(QStringLiteral("Beschäftigt")));
    ASSERT_TRUE(processing->job(busy.id));
    model().requestCloudDownload(libraryTrack(QStringLiteral("Wolke lädt")));
    ASSERT_TRUE(
        model().downloadingTrackIDs().contains(libraryTrack(QStringLiteral("Wolke lädt")).id));

    // A smart playlist of every track, which has no stored order to move in.
    const std::optional<SmartPlaylist> smart
        = model().createSmartPlaylist(QStringLiteral("Alle"), SmartRules{});
    ASSERT_TRUE(smart);

    QStringList reset = local;
    // reset has the reset item just before the file-manager item; idle has the two processing
    // items marked disabled.
    reset.insert(reset.indexOf("Im Dateimanager anzeigen"), "Wiedergabe-Verlauf zurücksetzen");
    QStringList idle = local;
    idle.replace(idle.indexOf("Automatisch verarbeiten"), "Automatisch verarbeiten (aus)");
    idle.replace(idle.indexOf("Nur BPM/Analyse neu"), "Nur BPM/Analyse neu (aus)");
    const struct {
        const char* title;
        Selection section;
        QStringList menu;
    } cases[] = {
        {"Lokal", Selection::of(Selection::Kind::allTracks), local},
        {"Lokal", Selection::smartPlaylist(smart->id), local},
        {"Gespielt", Selection::of(Selection::Kind::allTracks), reset},
        {"Neulich", Selection::of(Selection::Kind::allTracks), reset},
        {"Beschäftigt", Selection::of(Selection::Kind::allTracks), idle},
        {"Wolke geschützt", Selection::of(Selection::Kind::cloud),
            {"Aus iCloud herunterladen", "—",
                "Nur in der iCloud – erst herunterladen, dann nutzbar (aus)"}},
        {"Wolke lädt", Selection::of(Selection::Kind::cloud),
            {"Wird aus iCloud geladen … (aus)", "—",
                "Nur in der iCloud – erst herunterladen, dann nutzbar (aus)"}},
        {"Geschützt Apple", Selection::of(Selection::Kind::drm),
            {"DRM-geschützt – nicht nutzbar (aus)",
                "Apple-Music-/geschützter Titel. Mit einem MP3-/M4A-Kauf ersetzen, um ihn zu "
                "nutzen. (aus)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // The section is set and settled first, because the same track can get a different menu in
        // another section.
        model().setSelection(c.section);
        settle();
        // fromUtf8 because the titles with umlauts are UTF-8 byte strings.
        const std::unique_ptr<QMenu> menu = menuFor({QString::fromUtf8(c.title)});
        ASSERT_TRUE(menu);
        EXPECT_EQ(entries(*menu), c.menu);
    }
}

TEST_F(TrackContextMenuTest, InAPlaylistTheMenusOfferThePlaylistItems)
{
    const Track alpha = stored(QStringLiteral("Alpha"), QStringLiteral("a"));
    const Track beta = stored(QStringLiteral("Beta"), QStringLiteral("b"));
    Track apple = appleTrack(QStringLiteral("Apfel"), QStringLiteral("K"), QStringLiteral("9"));
    open();
    // The Apple track is stored through the model, so it has an id that can go into the playlist.
    const std::optional<Track> storedApple = model().addAppleMusicTrack(apple);
    ASSERT_TRUE(storedApple);
    const QUuid course
        = storedPlaylist(QStringLiteral("Kurs"), {beta.id, storedApple->id, alpha.id});
    // The model reloads its playlists, so the one just stored can be selected.
    model().reloadPlaylists();
    model().setSelection(Selection::playlist(course));
    settle();

    const std::unique_ptr<QMenu> appleMenu = menuFor({QStringLiteral("Apfel")});
    // A protected Apple track in a playlist gets the playlist items but no processing, tag or file
    // items, and the menu ends with a disabled note.
    EXPECT_EQ(entries(*appleMenu),
        (QStringList{"Abspielen", "Zur Warteschlange hinzufügen", "▸ Zu Playlist hinzufügen",
            "▸ In Playlist verschieben", "Aus Playlist entfernen", "—", "Als gespielt markieren",
            "—", "Apple Music – reine Wiedergabe (kein Time-Stretch/Stems) (aus)"}));
    const std::unique_ptr<QMenu> alphaMenu = menuFor({QStringLiteral("Alpha")});
    QMenu* move = find(*alphaMenu, QStringLiteral("In Playlist verschieben"))->menu();
    EXPECT_EQ(
        entries(*move), (QStringList{"An den Anfang", "Nach oben", "Nach unten", "Ans Ende"}));
    // Moving Alpha from last place to the start gives Alpha, Beta, Apfel.
    find(*move, QStringLiteral("An den Anfang"))->trigger();
    settle();
    EXPECT_EQ(shownTitles(), (QStringList{"Alpha", "Beta", "Apfel"}));
    find(*alphaMenu, QStringLiteral("Aus Playlist entfernen"))->trigger();
    settle();
    EXPECT_EQ(shownTitles(), (QStringList{"Beta", "Apfel"}));
    EXPECT_TRUE(model().repository().track(alpha.id)) << "the track stays in the library";

    const std::unique_ptr<QMenu> both = menuFor({QStringLiteral("Beta"), QStringLiteral("Apfel")});
    // With two tracks, a disabled count heads the menu, and the move submenu and several
    // single-track items drop out.
    EXPECT_EQ(entries(*both),
        (QStringList{"2 Titel markiert (aus)", "—", "Abspielen", "Zur Warteschlange hinzufügen",
            "▸ Zu Playlist hinzufügen", "Aus Playlist entfernen", "▸ Tanzart",
            "Automatisch verarbeiten", "—", "Aus Bibliothek entfernen"}));
}

TEST_F(TrackContextMenuTest, OneFailingRemovalFromAPlaylistDoesNotStopTheOthers)
{
    const Track a = stored(QStringLiteral("A"), QStringLiteral("a"));
    const Track b = stored(QStringLiteral("B"), QStringLiteral("b"));
    const Track c = stored(QStringLiteral("C"), QStringLiteral("c"));
    const QUuid course = storedPlaylist(QStringLiteral("Kurs"), {a.id, b.id, c.id});
    // The trigger refuses only the deletion of B's row.
    exec(QStringLiteral("CREATE TRIGGER refuse BEFORE DELETE ON playlist_tracks "
                        "WHEN OLD.track_id = '%1' BEGIN SELECT RAISE(ABORT, 'refused'); END")
             .arg(uuidText(b.id)));
    open();
    model().setSelection(Selection::playlist(course));
    settle();
    const std::unique_ptr<QMenu> menu
        = menuFor({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")});
    // Removes all three: A and C go, and B's removal is refused.
    find(*menu, QStringLiteral("Aus Playlist entfernen"))->trigger();
    // The refused removal comes back once the database has said no.
    EXPECT_TRUE(runUntil([&] { return shownTitles() == QStringList{"B"}; }));
    // The stored rows agree with the shown list.
    EXPECT_EQ(playlistRows(course), QList<QUuid>{b.id});
    EXPECT_EQ(shownTitles(), QStringList{"B"});
}

TEST_F(TrackContextMenuTest, SeveralTracksActOnThePlayableOnesOrOnAll)
{
    libraryOf({QStringLiteral("Eins"), QStringLiteral("Zwei")});
    open();
    const std::unique_ptr<QMenu> menu = menuFor({QStringLiteral("Eins"), QStringLiteral("Zwei")});
    QMenu* styles = find(*menu, QStringLiteral("Tanzart"))->menu();
    ASSERT_EQ(styles->actions().size(), 20) << "none, a divider and 18 styles";
    EXPECT_EQ(styles->actions().at(0)->text(), QStringLiteral("— (keine)"));
    // Index 2 is the first style, after the none item and the divider.
    EXPECT_EQ(styles->actions().at(2)->text(), QStringLiteral("Langsamer Walzer"));
    // Queueing both tracks adds them in the order Eins, Zwei.
    find(*menu, QStringLiteral("Zur Warteschlange hinzufügen"))->trigger();
    settle();
    EXPECT_EQ(titles(sequencer->entries()), (QStringList{"Eins", "Zwei"}));
}

// --- Right-click, file manager ---

TEST_F(TrackContextMenuTest, ARightClickLeavesTheMarksAndChoosesItsTracks)
{
    libraryOf({QStringLiteral("Alpha"), QStringLiteral("Beta"), QStringLiteral("Gamma")});
    open();
    mark({QStringLiteral("Alpha"), QStringLiteral("Gamma")});
    // Right-clicks Beta, which is not marked.
    QTest::mouseClick(view->table()->viewport(), Qt::RightButton, {},
        cellCentre(*rowOf(QStringLiteral("Beta")), TrackColumn::title));
    settle();
    // The right click leaves the marks untouched.
    EXPECT_EQ(markedTitles(), (QSet<QString>{"Alpha", "Gamma"}));
    // An unmarked row gives only its own track, a marked row gives every marked track (two here),
    // and no row gives none.
    EXPECT_EQ(view->contextMenuIDs(*rowOf(QStringLiteral("Beta"))),
        QSet<QUuid>{libraryTrack(QStringLiteral("Beta")).id});
    EXPECT_EQ(view->contextMenuIDs(*rowOf(QStringLiteral("Gamma"))).size(), 2);
    EXPECT_TRUE(view->contextMenuIDs(-1).isEmpty());
    EXPECT_EQ(view->contextMenu({QUuid::createUuid()}), nullptr) << "no displayed track";
}

TEST_F(TrackContextMenuTest, ShowInFinderRevealsOnlyAFileThatExists)
{
    const QString present = home.filePath(QStringLiteral("da.mp3"));
    // The temporary QFile creates an empty file and closes it when the statement ends.
    QFile(present).open(QIODevice::WriteOnly);
    Track here = makeTrack(QStringLiteral("Da"), QStringLiteral("d"));
    here.sourcePath = Location::fromLocalFile(present);
    Track gone = makeTrack(QStringLiteral("Weg"), QStringLiteral("w"));
    // No file exists at this path.
    gone.sourcePath = Location::fromLocalFile(home.filePath(QStringLiteral("weg.mp3")));
    repository->save(here);
    repository->save(gone);
    open();
    RecordingRevealer revealer;
    view->actions().setFileRevealer(&revealer);
    // Both tracks' items are triggered, but only the existing file reaches the revealer.
    for (const QString& title : {QStringLiteral("Weg"), QStringLiteral("Da")}) {
        const std::unique_ptr<QMenu> menu = menuFor({title});
        find(*menu, QStringLiteral("Im Dateimanager anzeigen"))->trigger();
    }
    EXPECT_EQ(revealer.revealed, QStringList{present});
}

// --- Tag editor ---

TEST_F(TrackContextMenuTest, TheTagEditorStoresTheCommaSeparatedTags)
{
    Track tagged = makeTrack(QStringLiteral("Lied"), QStringLiteral("l"));
    tagged.tags = {QStringLiteral("Anfänger"), QStringLiteral("Sommer")};
    repository->save(tagged);
    open();
    const struct {
        const char* text;
        QStringList stored;
    } cases[] = {
        {"  Walzer ,  Sommer  ", {"Walzer", "Sommer"}},
        {"a,,b,", {"a", "b"}},
        {" , x", {"x"}},
        {"Sommer, Sommer", {"Sommer", "Sommer"}},
        {"sommer, Sommer", {"sommer", "Sommer"}},
        {"Salsa mit Drehung", {"Salsa mit Drehung"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::unique_ptr<QMenu> menu = menuFor({QStringLiteral("Lied")});
        find(*menu, QStringLiteral("Tags bearbeiten …"))->trigger();
        // The sheet is reached through the view's actions and cast to its own class to get at its
        // fields.
        auto* editor = qobject_cast<TagEditorSheet*>(view->actions().tagEditor());
        ASSERT_TRUE(editor);
        // The field starts with the current tags joined by a comma and a space, so each case
        // begins from what the case before stored.
        EXPECT_EQ(editor->field()->text(), libraryTrack(QStringLiteral("Lied")).tags.join(", "));
        // Select-all and Backspace clear the field before the new text is typed.
        editor->field()->selectAll();
        QTest::keyClick(editor->field(), Qt::Key_Backspace);
        QTest::keyClicks(editor->field(), QString::fromUtf8(c.text));
        QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
        settle();
        // Both the model's track and the repository must hold the parsed tags: trimmed, empty
        // parts dropped, duplicates and case kept.
        EXPECT_EQ(libraryTrack(QStringLiteral("Lied")).tags, c.stored);
        EXPECT_EQ(repository->track(tagged.id)->tags, c.stored);
        // Saving ends the edit.
        EXPECT_FALSE(view->actions().editingTags());
    }

    // Sets a known value without the editor, so the cancel check has something to keep.
    model().setTags(tagged.id, {QStringLiteral("bleibt")});
    view->actions().beginTagEdit(libraryTrack(QStringLiteral("Lied")));
    auto* editor = qobject_cast<TagEditorSheet*>(view->actions().tagEditor());
    QTest::keyClicks(editor->field(), QStringLiteral(", neu"));
    // Cancel throws away the typed text; the tags stay as they were, and the edit ends.
    QTest::mouseClick(editor->cancelButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(libraryTrack(QStringLiteral("Lied")).tags, QStringList{"bleibt"});
    EXPECT_FALSE(view->actions().editingTags());
}

} // namespace
