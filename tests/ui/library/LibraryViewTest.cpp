/*
 * Drives the library screen through its fixture as a user would, with clicks, double-clicks, typed
 * keys and header moves, and checks the rows, counts, marks, comment editor and stored column
 * layout that result. Each test first fills the library (libraryOf, stored, storedPlaylist or
 * service.libraryTracks), then calls open() to build the screen, then changes the model or the
 * widgets. It calls settle() or runUntil() before checking, because updates reach the table
 * through the event loop. Many tests run a table of cases in one loop with SCOPED_TRACE naming
 * each case; state left by one case carries into the next and is part of what is checked.
 */
#include "LibraryViewFixture.h"
#include "ui/library/ColumnLayout.h"
#include "ui/library/CommentCellDelegate.h"
#include "ui/library/EmptyLibraryPanel.h"
#include "ui/library/ProcessingBadgePainter.h"
#include "ui/library/SearchBar.h"
#include "ui/shell/SidebarView.h"

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>
#include <optional>
#include <stdexcept>

using namespace velvora;
using namespace velvora::test;

namespace {

using Selection = LibraryCoordinator::Selection;

// Adds helpers for finding and typing into the comment editor and for reading column widths. The
// screen itself is reached through the fixture's view member, which each open() replaces.
class LibraryViewTest : public LibraryViewFixture {
protected:
    // The comment editor the table shows, if any.
    QLineEdit* commentEditor() const
    {
        // The editor is searched among the viewport's children and only a visible one counts, so
        // an editor that still exists as a hidden widget after closing yields nullptr.
        for (QLineEdit* editor : view->table()->viewport()->findChildren<QLineEdit*>()) {
            if (editor->isVisible())
                return editor;
        }
        return nullptr;
    }

    QLineEdit* editComment(const QString& title)
    {
        // A title that is not shown records a non-fatal failure and returns nullptr, so every
        // caller checks the result with ASSERT_NE before typing into it.
        const std::optional<int> row = rowOf(title);
        if (!row) {
            ADD_FAILURE() << "no row " << title.toStdString();
            return nullptr;
        }
        // The row is looked up afresh from the title, so the double-click follows the current sort
        // and search rather than a row number taken earlier.
        doubleClick(cellCentre(*row, TrackColumn::comment));
        return commentEditor();
    }

    void type(QLineEdit* editor, const QString& text)
    {
        // Selecting all first makes the typed text replace the editor's content instead of being
        // added to it, so each case starts from an empty field.
        editor->selectAll();
        QTest::keyClicks(editor, text);
    }

    int columnWidth(TrackColumn column) const
    {
        // The TrackColumn value is the logical section index, so the width read follows the column
        // even after it has been moved to another visual place.
        return view->table()->horizontalHeader()->sectionSize(static_cast<int>(column));
    }
};

// --- Rows, sorting, manual order ---

TEST_F(LibraryViewTest, ShowsTheFirst250RowsAndCountsTheWholeSection)
{
    // 250 numbered titles plus one more: the search "Lied" matches exactly the 250, while no
    // search gives 251 tracks, one more than the rows shown.
    libraryOf(numbered(QStringLiteral("Lied"), 250) << QStringLiteral("Anderes"));
    LibraryView& screen = open();
    const struct {
        const char* search;
        QString count;
        bool capped;
        QString lastRow;
    } cases[] = {
        {"Lied", QStringLiteral("250 Titel"), false, QStringLiteral("Lied 249")},
        {"", QStringLiteral("Zeige 250 von 251 – per Suche/Filter eingrenzen"), true,
            QStringLiteral("Lied 248")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search);
        model().setSearchText(QString::fromUtf8(c.search));
        settle();
        EXPECT_EQ(screen.tableModel()->rowCount(), 250);
        // With no search, "Anderes" sorts first among the 251, so the 250th shown row is "Lied
        // 248"; with the search "Lied" the rows end at "Lied 249".
        EXPECT_EQ(screen.displayedTracks().last().title, c.lastRow);
        const QLabel* count = screen.searchBar()->countLabel();
        EXPECT_EQ(count->text(), c.count);
        // The count label takes the warning colour only in the case where rows are cut off.
        EXPECT_EQ(count->palette().color(QPalette::WindowText) == warningColour(), c.capped);
    }
    // After the loop the search is empty, so "Lied 249" is the 251st track, which has no row;
    // selecting every row must give 250 tracks and leave it unmarked.
    screen.table()->selectAll();
    EXPECT_EQ(screen.selectedTracks().size(), 250);
    EXPECT_FALSE(screen.selection().contains(libraryTrack(QStringLiteral("Lied 249")).id))
        << "the 251st row cannot be marked";
}

TEST_F(LibraryViewTest, AHeaderClickSortsTheWholeSectionBeforeTheRowsAreCut)
{
    // 300 titles make the cut at 250 matter: if rows were cut before sorting, descending order
    // would begin with "Lied 249" instead of "Lied 299".
    libraryOf(numbered(QStringLiteral("Lied"), 300));
    open();
    EXPECT_EQ(shownTitles().first(), QStringLiteral("Lied 000"));
    clickHeader(TrackColumn::title);
    EXPECT_EQ(view->sortOrder(), (TrackSortOrder{TrackColumn::title, Qt::DescendingOrder}));
    EXPECT_EQ(shownTitles().size(), 250);
    EXPECT_EQ(shownTitles().first(), QStringLiteral("Lied 299"));
}

// A large library's section is read in a turn before its rows are ordered; the rows that come
// are those of the library as it is then, in the order chosen.
TEST_F(LibraryViewTest, TheRowsOfALargeLibraryComeInTheirOrderAfterEachChange)
{
    // Enough tracks to pass the large-library threshold by 100, so the section arrives in a later
    // turn; runUntil waits until the table holds its 250 rows.
    libraryOf(numbered(QStringLiteral("Lied"), int(LibraryScreenState::manyTracks) + 100));
    LibraryView& screen = open();
    // The expected rows are recomputed from the screen's own sorted state on each call, so they
    // follow every search and header click below.
    const auto expected = [&] { return titles(screen.state().sortedTracks().mid(0, 250)); };
    ASSERT_TRUE(runUntil([&] { return screen.tableModel()->rowCount() == 250; }));
    EXPECT_EQ(shownTitles(), expected());
    EXPECT_EQ(shownTitles().first(), QStringLiteral("Lied 000"));

    // 200 to 299 and 2000 to 2147, in numeric order.
    model().setSearchText(QStringLiteral("lied 2"));
    // The 248 rows are the two ranges named above, 100 and 148 titles; waiting on the count makes
    // sure the filtered section has arrived before comparing.
    ASSERT_TRUE(runUntil([&] { return screen.tableModel()->rowCount() == 248; }));
    EXPECT_EQ(shownTitles(), expected());
    EXPECT_EQ(shownTitles().first(), QStringLiteral("Lied 200"));
    // A plain character comparison would place "Lied 2147" before "Lied 299" and end with "Lied
    // 299", so these two ends check that numbers compare by value.
    EXPECT_EQ(shownTitles().last(), QStringLiteral("Lied 2147"));
    EXPECT_EQ(screen.searchBar()->countLabel()->text(), QStringLiteral("248 Titel"));

    clickHeader(TrackColumn::title);
    // A title header click after the search now puts the highest number, "Lied 2147", first.
    EXPECT_EQ(shownTitles().first(), QStringLiteral("Lied 2147"));
}

TEST_F(LibraryViewTest, SortingByBPMPutsTracksWithoutBPMFirst)
{
    Track fast = memoryTrack(QStringLiteral("Schnell"));
    fast.bpm = 120;
    Track slow = memoryTrack(QStringLiteral("Langsam"));
    slow.bpm = 90.5;
    // "Ohne" has no BPM and sits between the other two in the library, so the expected order can
    // only come from sorting.
    service.libraryTracks = {fast, memoryTrack(QStringLiteral("Ohne")), slow};
    open();
    clickHeader(TrackColumn::bpm);
    EXPECT_EQ(view->sortOrder(), (TrackSortOrder{TrackColumn::bpm, Qt::AscendingOrder}));
    // Ascending by BPM places the track without a value before 90.5 and 120.
    EXPECT_EQ(shownTitles(), (QStringList{"Ohne", "Langsam", "Schnell"}));
}

TEST_F(LibraryViewTest, AnEditedTrackSortsByItsNewTextInGermanOrder)
{
    // The screen keeps the sort keys of the library's texts between sorts; an edit must not
    // leave a track sorted by its old text.
    const QStringList comments{"Zum Schluss", "äußerst ruhig", "Abends 10", "abends 9"};
    // Each track's title equals its comment, so shownTitles() reads back the order of the
    // comments.
    for (const QString& comment : comments) {
        Track track = memoryTrack(comment);
        track.comment = comment;
        service.libraryTracks.push_back(track);
    }
    open();
    // The sort indicator is set directly on the header, choosing ascending order by comment
    // without a click.
    view->table()->horizontalHeader()->setSortIndicator(
        static_cast<int>(TrackColumn::comment), Qt::AscendingOrder);
    // The expected order ignores case, compares numbers by value (9 before 10) and files "ä" with
    // "a", so "äußerst ruhig" comes before "Zum Schluss".
    EXPECT_EQ(
        shownTitles(), (QStringList{"abends 9", "Abends 10", "äußerst ruhig", "Zum Schluss"}));
    // The track titled "Zum Schluss" now has the comment "Anfang", which belongs between "Abends
    // 10" and "äußerst ruhig"; a cached key of its old text would leave it last.
    model().setComment(libraryTrack(QStringLiteral("Zum Schluss")).id, QStringLiteral("Anfang"));
    settle();
    EXPECT_EQ(
        shownTitles(), (QStringList{"abends 9", "Abends 10", "Zum Schluss", "äußerst ruhig"}));
}

TEST_F(LibraryViewTest, APlaylistShowsItsStoredOrderUntilAHeaderIsClicked)
{
    const Track delta = stored(QStringLiteral("Delta"), QStringLiteral("d"));
    const Track alpha = stored(QStringLiteral("Alpha"), QStringLiteral("a"));
    const Track charlie = stored(QStringLiteral("Charlie"), QStringLiteral("c"));
    const Track bravo = stored(QStringLiteral("Bravo"), QStringLiteral("b"));
    // The stored order Delta, Bravo, Alpha, Charlie matches neither title order, so seeing it
    // proves the playlist's own order is used.
    const QUuid course
        = storedPlaylist(QStringLiteral("Kurs"), {delta.id, bravo.id, alpha.id, charlie.id});
    const QUuid other = storedPlaylist(QStringLiteral("Zweiter Kurs"), {charlie.id, alpha.id});
    open();
    model().setSelection(Selection::playlist(course));
    settle();
    EXPECT_EQ(shownTitles(), (QStringList{"Delta", "Bravo", "Alpha", "Charlie"}));

    // "l" matches Delta, Alpha and Charlie but not Bravo; the three keep their stored positions.
    model().setSearchText(QStringLiteral("l"));
    settle();
    EXPECT_EQ(shownTitles(), (QStringList{"Delta", "Alpha", "Charlie"}))
        << "a search keeps the playlist's order";
    model().setSearchText(QString());
    settle();

    // A header click ends manual order; descending by title gives Delta, Charlie, Bravo, Alpha.
    clickHeader(TrackColumn::title);
    EXPECT_FALSE(view->playlistManualOrder());
    EXPECT_EQ(shownTitles(), (QStringList{"Delta", "Charlie", "Bravo", "Alpha"}));

    // Charlie, Alpha is also descending title order, so here the manual-order flag, not the rows,
    // shows that the new playlist starts unsorted.
    model().setSelection(Selection::playlist(other));
    settle();
    EXPECT_TRUE(view->playlistManualOrder()) << "another section starts in manual order";
    EXPECT_EQ(shownTitles(), (QStringList{"Charlie", "Alpha"}));
}

TEST_F(LibraryViewTest, MarksStayWithTheirTracksAcrossUpdates)
{
    libraryOf({QStringLiteral("Alpha"), QStringLiteral("Beta"), QStringLiteral("Gamma")});
    open();
    // A plain click marks Gamma, then a Control-click adds Beta to the marks.
    QTest::mouseClick(view->table()->viewport(), Qt::LeftButton, {},
        cellCentre(*rowOf(QStringLiteral("Gamma")), TrackColumn::title));
    QTest::mouseClick(view->table()->viewport(), Qt::LeftButton, Qt::ControlModifier,
        cellCentre(*rowOf(QStringLiteral("Beta")), TrackColumn::title));
    // selectedTracks lists the marks in table order, so Beta comes first although it was clicked
    // second.
    EXPECT_EQ(titles(view->selectedTracks()), (QStringList{"Beta", "Gamma"})) << "table order";

    // "mm" matches only Gamma, so Beta's mark is hidden while the search lasts and must return
    // afterwards.
    model().setSearchText(QStringLiteral("mm"));
    settle();
    EXPECT_EQ(titles(view->selectedTracks()), QStringList{"Gamma"});
    model().setSearchText(QString());
    // Clearing the search and adding a track happen before one settle, so the marks must survive
    // both changes at once and stay with their tracks.
    model().addImportedTrack(makeTrack(QStringLiteral("Aal"), QStringLiteral("aal")));
    settle();
    EXPECT_EQ(titles(view->selectedTracks()), (QStringList{"Beta", "Gamma"}));
    // The marks are read back from the table's selection model as titles and sorted, so the check
    // does not depend on where the rows now are.
    QStringList marked;
    for (const QModelIndex& index : view->table()->selectionModel()->selectedRows())
        marked << view->displayedTracks().at(index.row()).title;
    marked.sort();
    EXPECT_EQ(marked, (QStringList{"Beta", "Gamma"})) << "the table marks them again";

    // A plain click while a search hides the other marks leaves only the clicked track marked.
    model().setSearchText(QStringLiteral("mm"));
    settle();
    // This plain click replaces the selection while Beta is filtered out; once the search is
    // cleared Beta stays unmarked.
    QTest::mouseClick(view->table()->viewport(), Qt::LeftButton, {},
        cellCentre(*rowOf(QStringLiteral("Gamma")), TrackColumn::title));
    model().setSearchText(QString());
    settle();
    EXPECT_EQ(titles(view->selectedTracks()), QStringList{"Gamma"});
}

// --- Double-click ---

TEST_F(LibraryViewTest, ADoubleClickReportsTheRowAndTheTitleOfTheColumnUnderThePointer)
{
    libraryOf({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")});
    open(2400);
    LibraryTableView* table = view->table();
    QHeaderView* header = table->horizontalHeader();
    // The spy records each report as row and column title; every case clears it, then expects
    // either no report or exactly one.
    QSignalSpy reports(table, &LibraryTableView::rowDoubleClicked);
    const auto rowBottom
        = [&](int row) { return table->visualRect(view->tableModel()->index(row, 0)).bottom(); };
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> click;
        std::optional<std::pair<int, QString>> report;
    } cases[] = {
        {"a comment cell", {}, [&] { doubleClick(cellCentre(1, TrackColumn::comment)); },
            {{1, QStringLiteral("Kommentar")}}},
        {"right of the last column", {},
            [&] {
                // A point 30 pixels past the header's full length lies right of every column, so
                // the report carries row 0 and an empty column title.
                doubleClick(QPoint(header->length() + 30, cellCentre(0, TrackColumn::title).y()));
            },
            {{0, QString()}}},
        {"the header", {},
            [&] {
                // The header is double-clicked on its own viewport at half its height, which must
                // not report a row.
                QTest::mouseDClick(header->viewport(), Qt::LeftButton, {},
                    QPoint(cellCentre(0, TrackColumn::title).x(), header->height() / 2));
            },
            std::nullopt},
        {"below the last row", {},
            [&] { doubleClick(QPoint(cellCentre(2, TrackColumn::title).x(), rowBottom(2) + 30)); },
            std::nullopt},
        {"the comment column after it was moved",
            [&] {
                // Moving the comment column to visual position 1 checks that the reported title
                // follows the column itself, not the visual slot it now fills.
                header->moveSection(header->visualIndex(static_cast<int>(TrackColumn::comment)), 1);
            },
            [&] { doubleClick(cellCentre(2, TrackColumn::comment)); },
            {{2, QStringLiteral("Kommentar")}}},
        {"the column that took a hidden column's place",
            [&] { table->setColumnShown(TrackColumn::artist, false); },
            [&] { doubleClick(cellCentre(0, TrackColumn::album)); },
            {{0, QStringLiteral("Album")}}},
    };
    // Arrangements are never undone, so the comment column is still moved when the later case
    // hides artist.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.arrange)
            c.arrange();
        reports.clear();
        c.click();
        settle();
        if (!c.report) {
            EXPECT_EQ(reports.count(), 0);
            continue;
        }
        ASSERT_EQ(reports.count(), 1);
        EXPECT_EQ(reports.at(0).at(0).toInt(), c.report->first);
        EXPECT_EQ(reports.at(0).at(1).toString(), c.report->second);
    }
}

TEST_F(LibraryViewTest, ADoubleClickPlaysALocalTrackAndDownloadsACloudOne)
{
    using Kind = Selection::Kind;
    Track cloud = memoryTrack(QStringLiteral("Wolke"));
    cloud.isCloud = true;
    cloud.musicPersistentID = QStringLiteral("00000000000000AB");
    Track locked = memoryTrack(QStringLiteral("Geschützt"));
    locked.drmProtected = true;
    service.libraryTracks = {memoryTrack(QStringLiteral("Lokal")), cloud, locked};
    LibraryView& screen = open();
    const QString title = QStringLiteral("Titel");
    const struct {
        const char* name;
        Kind section;
        int row;
        QString column;
        QStringList played;
        bool downloading;
    } cases[] = {
        {"a row before the first", Kind::allTracks, -1, title, {}, false},
        {"a row after the last", Kind::allTracks, 1, title, {}, false},
        {"a protected track", Kind::drm, 0, title, {}, false},
        {"a cloud track", Kind::cloud, 0, title, {}, true},
        {"a local track, on the controls", Kind::allTracks, 0, QString(),
            {QStringLiteral("play:Lokal")}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model().setSelection(Selection::of(c.section));
        settle();
        // handleDoubleClick is called directly with a row and a column title, so rows outside the
        // section, such as -1, can be given.
        screen.handleDoubleClick(c.row, c.column);
        settle();
        // The player log is never cleared between cases, so each expectation is the whole history;
        // only the last case adds a play.
        EXPECT_EQ(player->log.filter(QStringLiteral("play:")), c.played);
        // Download state also carries over: once the cloud case starts the download, the last case
        // still expects it to be running.
        EXPECT_EQ(model().downloadingTrackIDs().contains(libraryTrack(QStringLiteral("Wolke")).id),
            c.downloading);
    }
    // Counted over all cases: only the one played local track leads to a store call.
    EXPECT_EQ(service.materializeCalls, 1) << "a played local track is stored";
}

// --- Comment editor ---

TEST_F(LibraryViewTest, ReturnOrLeavingTheFieldStoresTheCommentAndClosesTheEditor)
{
    Track first = makeTrack(QStringLiteral("Eins"), QStringLiteral("1"));
    first.comment = QStringLiteral("Alt");
    // save returns the stored track, whose id the editor checks compare against.
    first = repository->save(first);
    stored(QStringLiteral("Zwei"), QStringLiteral("2"));
    open();
    const struct {
        const char* name;
        std::function<void(QLineEdit*)> leave;
    } cases[] = {
        {"Return", [](QLineEdit* editor) { QTest::keyClick(editor, Qt::Key_Return); }},
        {"a click on another row",
            [this](QLineEdit*) {
                // A click on the "Zwei" row leaves the field, which must store the comment just
                // like Return.
                QTest::mouseClick(view->table()->viewport(), Qt::LeftButton, {},
                    cellCentre(*rowOf(QStringLiteral("Zwei")), TrackColumn::title));
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read afresh on each pass, so the second case starts from the comment the first one
        // stored.
        const QString before = libraryTrack(QStringLiteral("Eins")).comment.value_or(QString());
        QLineEdit* editor = editComment(QStringLiteral("Eins"));
        ASSERT_NE(editor, nullptr);
        EXPECT_EQ(editor->text(), before);
        EXPECT_EQ(view->editingComment(), first.id);
        const QString typed = QString::fromUtf8(c.name);
        // The typed text has a blank on each side while the stored comment is expected without
        // them, so storing trims the text.
        type(editor, QStringLiteral(" ") + typed + QStringLiteral(" "));
        c.leave(editor);
        settle();
        EXPECT_EQ(libraryTrack(QStringLiteral("Eins")).comment, typed);
        EXPECT_EQ(repository->track(first.id)->comment, typed);
        EXPECT_FALSE(view->editingComment().has_value());
        // Once the comment is stored no draft is left behind, and the editor is closed.
        EXPECT_TRUE(view->commentDrafts().isEmpty());
        EXPECT_EQ(commentEditor(), nullptr);
    }
}

TEST_F(LibraryViewTest, OpeningASecondEditorStoresTheFirst)
{
    stored(QStringLiteral("Eins"), QStringLiteral("1"));
    const Track second = stored(QStringLiteral("Zwei"), QStringLiteral("2"));
    open();
    QLineEdit* editor = editComment(QStringLiteral("Eins"));
    ASSERT_NE(editor, nullptr);
    type(editor, QStringLiteral("Erster"));
    // Opening the second editor without pressing Return or clicking elsewhere must still store the
    // first editor's text.
    QLineEdit* next = editComment(QStringLiteral("Zwei"));
    settle();
    EXPECT_EQ(libraryTrack(QStringLiteral("Eins")).comment, QStringLiteral("Erster"));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(commentEditor(), next);
    EXPECT_EQ(view->editingComment(), second.id);
    // Opening an editor writes nothing to its own track; "Zwei" keeps having no comment.
    EXPECT_FALSE(libraryTrack(QStringLiteral("Zwei")).comment.has_value());
}

TEST_F(LibraryViewTest, AModelUpdateKeepsAnOpenEditorAndItsDraft)
{
    Track first = makeTrack(QStringLiteral("Eins"), QStringLiteral("1"));
    first.comment = QStringLiteral("Alt");
    first = repository->save(first);
    const Track second = stored(QStringLiteral("Zwei"), QStringLiteral("2"));
    open();
    const struct {
        const char* name;
        std::function<void()> update;
    } cases[] = {
        {"another track changes", [&] { model().markPlayed(second.id); }},
        {"a job starts on another track", [&] { processing->enqueue(second); }},
        {"new rows", [&] { model().addImportedTrack(makeTrack(QStringLiteral("Aal"), "aal")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QLineEdit* editor = editComment(QStringLiteral("Eins"));
        ASSERT_NE(editor, nullptr);
        const QString draft = QStringLiteral("Entwurf: ") + QString::fromUtf8(c.name);
        type(editor, draft);
        c.update();
        settle();
        EXPECT_EQ(view->editingComment(), first.id);
        // While the editor is open the text lives as a draft keyed by the track's id, and the
        // stored comment stays "Alt".
        EXPECT_EQ(view->commentDrafts().value(first.id), draft);
        ASSERT_NE(commentEditor(), nullptr) << "the editor stays open";
        EXPECT_EQ(commentEditor()->text(), draft);
        EXPECT_EQ(libraryTrack(QStringLiteral("Eins")).comment, QStringLiteral("Alt"));
        // Escape closes the editor for the next case; that case's check of "Alt" also shows that
        // Escape stored nothing.
        QTest::keyClick(commentEditor(), Qt::Key_Escape);
        settle();
    }
}

// --- Column layout ---

TEST_F(LibraryViewTest, TheColumnLayoutComesBackInANewScreen)
{
    libraryOf({QStringLiteral("A")});
    open();
    LibraryTableView* table = view->table();
    QHeaderView* header = table->horizontalHeader();
    // Album is widened before it is hidden, to check that hiding keeps its width in the layout.
    header->resizeSection(static_cast<int>(TrackColumn::album), 210);
    table->setColumnShown(TrackColumn::album, false);
    // moveSection takes visual indexes, so the bpm column's current visual index is looked up
    // first.
    header->moveSection(header->visualIndex(static_cast<int>(TrackColumn::bpm)), 2);
    header->resizeSection(static_cast<int>(TrackColumn::artist), 190);
    const ColumnLayout edited = table->columnLayout();
    EXPECT_FALSE(edited.entry(TrackColumn::album).visible);
    EXPECT_EQ(edited.entry(TrackColumn::album).width, 210) << "a hidden column keeps its width";

    // A second open() builds a new screen, which must read the edited layout back from settings.
    open();
    EXPECT_EQ(view->table()->columnLayout(), edited);
    EXPECT_TRUE(view->table()->isColumnHidden(static_cast<int>(TrackColumn::album)));
    EXPECT_EQ(
        view->table()->horizontalHeader()->visualIndex(static_cast<int>(TrackColumn::bpm)), 2);
    EXPECT_EQ(columnWidth(TrackColumn::artist), 190);
}

TEST_F(LibraryViewTest, AnUnreadableStoredLayoutGivesTheDefaultAndStaysStored)
{
    // Malformed JSON, an array instead of an object, a columns value that is not a list, and a
    // width that is not a number.
    const QByteArray cases[] = {
        "{not json",
        "[1, 2]",
        R"({"columns": 3})",
        R"({"columns": [{"id": "bpm", "width": "wide"}]})",
    };
    for (const QByteArray& stored : cases) {
        SCOPED_TRACE(stored.toStdString());
        settings()->setValue(LibraryView::columnLayoutKey, stored);
        open();
        EXPECT_EQ(view->table()->columnLayout(), ColumnLayout::defaults());
        // The unreadable value is left in settings and not overwritten by the defaults the screen
        // falls back to.
        EXPECT_EQ(settings()->value(LibraryView::columnLayoutKey).toByteArray(), stored);
    }
}

TEST_F(LibraryViewTest, AColumnStaysWithinItsWidthLimits)
{
    // A stored energy width far above its limit is expected to come back at 84.
    settings()->setValue(LibraryView::columnLayoutKey,
        QByteArray(R"({"columns": [{"id": "energy", "visible": true, "width": 5000}]})"));
    open();
    EXPECT_EQ(columnWidth(TrackColumn::energy), 84) << "a stored width is kept within limits";
    const struct {
        TrackColumn column;
        int asked;
        int kept;
    } cases[] = {
        {TrackColumn::bpm, 500, 70},
        {TrackColumn::bpm, 10, 44},
        {TrackColumn::status, 20, 60},
        {TrackColumn::controls, 80, 56},
        {TrackColumn::title, 900, 900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(columnSpec(c.column).id);
        view->table()->horizontalHeader()->resizeSection(static_cast<int>(c.column), c.asked);
        EXPECT_EQ(columnWidth(c.column), c.kept);
        // Each resize is expected to be saved to settings at once, and the saved width is the
        // limited one, not the one asked for.
        const std::optional<ColumnLayout> saved
            = ColumnLayout::fromJson(settings()->value(LibraryView::columnLayoutKey).toByteArray());
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->entry(c.column).width, c.kept);
    }
}

// --- Updates that change single cells ---

TEST_F(LibraryViewTest, AProgressReportRepaintsOnlyTheStatusCell)
{
    stored(QStringLiteral("Eins"), QStringLiteral("1"));
    const Track second = stored(QStringLiteral("Zwei"), QStringLiteral("2"));
    open(2400);
    TrackTableModel* rows = view->tableModel();
    const int row = *rowOf(QStringLiteral("Zwei"));
    const QModelIndex status = rows->index(row, static_cast<int>(TrackColumn::status));
    EXPECT_FALSE(view->table()->isSpinnerRunning());
    processing->enqueue(second);
    // Waits until the queued job reaches the tool, then settle lets the badge show processing at 0
    // and start the spinner.
    ASSERT_TRUE(runUntil([&] { return tools->separations.size() == 1; }));
    settle();
    EXPECT_EQ(rows->badgeAt(row), ProcessingBadgeState::processing(0));
    EXPECT_TRUE(view->table()->isSpinnerRunning());

    // The spies are created after the job has started, so they count only what the progress report
    // causes.
    QSignalSpy resets(rows, &QAbstractItemModel::modelReset);
    QSignalSpy changes(rows, &QAbstractItemModel::dataChanged);
    tools->separations.at(0).onProgress(0.456);
    ASSERT_TRUE(runUntil([&] { return rows->badgeAt(row).progress == 0.456; }));
    settle();
    EXPECT_EQ(resets.count(), 0);
    // Exactly one dataChanged whose top-left and bottom-right are both the status cell: the row's
    // other cells are left alone and the model is never reset.
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes.at(0).at(0).toModelIndex(), status);
    EXPECT_EQ(changes.at(0).at(1).toModelIndex(), status);

    // Completing the first separation ends the only job, so the badge turns ready and the spinner
    // stops.
    tools->finishSeparation(0);
    ASSERT_TRUE(runUntil([&] { return !processing->isWorking(); }));
    settle();
    EXPECT_EQ(rows->badgeAt(row), ProcessingBadgeState::of(ProcessingBadgeState::Kind::ready));
    EXPECT_EQ(resets.count(), 0);
    EXPECT_FALSE(view->table()->isSpinnerRunning()) << "no job runs";
    // The status cell is grabbed from the viewport and scanned for any strongly green pixel with
    // low red and blue; the loops stop at the first one found.
    const QImage cell
        = view->table()->viewport()->grab(view->table()->visualRect(status)).toImage();
    bool green = false;
    for (int y = 0; y < cell.height() && !green; ++y) {
        for (int x = 0; x < cell.width() && !green; ++x) {
            const QColor pixel = cell.pixelColor(x, y);
            green = pixel.green() > 150 && pixel.red() < 120 && pixel.blue() < 140;
        }
    }
    EXPECT_TRUE(green) << "the check mark is drawn";
}

TEST_F(LibraryViewTest, TypingASearchNarrowsTheRowsAndRecountsNothingInTheSidebar)
{
    libraryOf(
        {QStringLiteral("Salsa Uno"), QStringLiteral("Tango Dos"), QStringLiteral("Salsa Tres")});
    open();
    // A sidebar on the same model; its recount counter is read before searching and must not
    // change while the search text does.
    SidebarView sidebar(model(), apple);
    sidebar.show();
    settle();
    const int recounts = sidebar.recountCount();
    SearchBar* bar = view->searchBar();
    EXPECT_FALSE(bar->clearButton()->isVisible());

    // Typing into the field sets the model's search text; "sal" matches the two salsa titles,
    // shown in title order.
    QTest::keyClicks(bar->field(), QStringLiteral("sal"));
    settle();
    EXPECT_EQ(model().searchText(), QStringLiteral("sal"));
    EXPECT_EQ(shownTitles(), (QStringList{"Salsa Tres", "Salsa Uno"}));
    EXPECT_EQ(bar->countLabel()->text(), QStringLiteral("2 Titel"));
    EXPECT_TRUE(bar->clearButton()->isVisible());
    EXPECT_EQ(sidebar.recountCount(), recounts);

    QTest::mouseClick(bar->clearButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(bar->field()->text(), QString());
    EXPECT_FALSE(bar->clearButton()->isVisible());
    EXPECT_EQ(shownTitles().size(), 3);

    // Two blanks count as text for the clear button, yet they filter no track out.
    QTest::keyClicks(bar->field(), QStringLiteral("  "));
    settle();
    EXPECT_TRUE(bar->clearButton()->isVisible()) << "blanks are text as typed";
    EXPECT_EQ(shownTitles().size(), 3);
}

// --- Start ---

TEST_F(LibraryViewTest, TheTracksShowWhileThePythonCheckHangs)
{
    // An interpreter that answers the readiness test only when the test lets it.
    const QString release = home.filePath(QStringLiteral("release"));
    // Writes a script at the interpreter's path that loops until the release file exists, so the
    // readiness check cannot finish before the test allows it.
    writeScript(QFileInfo(PythonEnvironment::pythonPath()).path(), QStringLiteral("python"),
        QStringLiteral("while [ ! -e \"$RELEASE\" ]; do sleep 0.05; done\n"));
    // The script finds the release path through RELEASE, which is set only for the scope of this
    // test.
    const ScopedEnvironmentVariable releaseName("RELEASE", release.toUtf8());
    libraryOf({QStringLiteral("Tango"), QStringLiteral("Walzer")});

    LibraryView& screen = showScreen();
    EXPECT_EQ(screen.content(), LibraryView::Content::table);
    EXPECT_EQ(shownTitles(), (QStringList{"Tango", "Walzer"}));
    // The status is still unknown, so the rows above were shown without waiting for the check.
    EXPECT_EQ(environment.status(), PythonEnvironment::Status::unknown);

    QFile releaseFile(release);
    // Creating the file lets the script end, after which the status is expected to become ready.
    ASSERT_TRUE(releaseFile.open(QIODevice::WriteOnly));
    EXPECT_TRUE(runUntil([&] { return environment.status() == PythonEnvironment::Status::ready; }));
}

// --- Without tracks ---

TEST_F(LibraryViewTest, WithoutTracksTheScreenSaysWhyAndReadsAgainOnRequest)
{
    // A reader that throws makes the first read of the library fail.
    service.reader = []() -> std::vector<Track> { throw std::runtime_error("unlesbar"); };
    LibraryView& screen = open();
    EXPECT_EQ(screen.content(), LibraryView::Content::failed);
    EXPECT_EQ(screen.emptyPanel()->title()->text(), QStringLiteral("Kein Bibliothekszugriff"));
    // The description shows the model's own failure message.
    EXPECT_EQ(screen.emptyPanel()->description()->text(), model().state().message);

    screen.emptyPanel()->addFilesButton()->click();
    EXPECT_TRUE(ui.showImporter());

    // Clearing the reader lets the next read return libraryTracks.
    service.reader = nullptr;
    service.libraryTracks = {memoryTrack(QStringLiteral("Eins"))};
    // The read count is kept so the connect button can be shown to cause exactly one more read.
    const int reads = service.reads;
    screen.emptyPanel()->connectButton()->click();
    ASSERT_TRUE(
        runUntil([&] { return model().state().kind == LibraryCoordinator::State::Kind::loaded; }));
    settle();
    EXPECT_EQ(service.reads, reads + 1);
    EXPECT_EQ(screen.content(), LibraryView::Content::table);
    EXPECT_EQ(shownTitles(), QStringList{"Eins"});
}

} // namespace
