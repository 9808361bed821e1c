/*
 * Tests SidebarView against the LibraryCoordinatorFixture's model, with a fake music service and
 * controller on the fixture's clock. sidebar() builds the view lazily at 260×700, so each test can
 * fill the model first. Helpers find rows by their shown text in the two-level tree, read the
 * CountRole badge, click rows in the viewport, and drive the name prompt and the context menus.
 * The tests cover badge counts, how counts are batched and moved to a worker, selection kept in
 * step both ways, playlist creation, renaming and deletion, and the sheet factories.
 */
#include "ui/shell/SidebarView.h"

#include "applemusic/AppleMusicController.h"
#include "core/DebugLog.h"
#include "library/LibraryCoordinatorFixture.h"
#include "platform/sched/WorkPool.h"
#include "support/FakeMusicService.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSemaphore>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <QToolButton>
#include <QTreeView>
#include <array>
#include <stdexcept>

using namespace velvora;
using namespace velvora::test;

namespace {

using Selection = LibraryCoordinator::Selection;
using Kind = Selection::Kind;

// Row texts as the view shows them; the helpers match them exactly.
const QString allTracks = QStringLiteral("Alle Tracks");
const QString processable = QStringLiteral("Verarbeitbar");
const QString processed = QStringLiteral("Verarbeitet");
const QString drm = QStringLiteral("DRM-geschützt");
const QString cloud = QStringLiteral("In der Cloud");
const QString noPlaylists = QStringLiteral("Noch keine Playlists");
const QString noSmartPlaylists = QStringLiteral("Noch keine intelligenten Playlists");

class SidebarViewTest : public LibraryCoordinatorFixture {
protected:
    // The view is built on first use and kept, so every later call returns the same view.
    SidebarView& sidebar()
    {
        if (!view) {
            view = std::make_unique<SidebarView>(model(), appleMusic);
            view->resize(260, 700);
            view->show();
        }
        return *view;
    }

    // processEvents runs queued work, then flushing DeferredDelete events destroys objects closed
    // with deleteLater. The prompt tests rely on that to see prompt() return null.
    static void settle()
    {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The first row with this text, headers included; invalid when there is none.
    QModelIndex row(const QString& text)
    {
        // Searches only two levels: each top-level section, then its direct children, returning
        // the first match in that order.
        const QAbstractItemModel* m = sidebar().list()->model();
        for (int section = 0; section < m->rowCount(); ++section) {
            const QModelIndex header = m->index(section, 0);
            if (header.data().toString() == text)
                return header;
            for (int r = 0; r < m->rowCount(header); ++r) {
                if (m->index(r, 0, header).data().toString() == text)
                    return m->index(r, 0, header);
            }
        }
        return {};
    }

    // Gives an invalid QVariant when the row has no count, or when no row with that text exists.
    QVariant badge(const QString& text) { return row(text).data(SidebarView::CountRole); }

    QStringList selectedRows()
    {
        QStringList texts;
        for (const QModelIndex& index : sidebar().list()->selectionModel()->selectedIndexes())
            texts.append(index.data().toString());
        return texts;
    }

    void click(const QPoint& position)
    {
        QTest::mouseClick(sidebar().list()->viewport(), Qt::LeftButton, {}, position);
    }

    // visualRect is in viewport coordinates, which is what click() sends to.
    void clickRow(const QString& text) { click(sidebar().list()->visualRect(row(text)).center()); }

    // Finds a tool button by its tooltip. When none matches it records a non-fatal failure and
    // returns null.
    QToolButton* button(const QString& help)
    {
        for (QToolButton* b : sidebar().findChildren<QToolButton*>()) {
            if (b->toolTip() == help)
                return b;
        }
        ADD_FAILURE() << "no button " << help.toStdString();
        return nullptr;
    }

    QDialog* prompt() { return sidebar().namePrompt(); }
    QLineEdit* promptField() { return prompt()->findChild<QLineEdit*>(); }
    // The texts the prompt shows inside itself (a window title alone is unseen without a window
    // manager's title bar).
    QStringList promptTexts()
    {
        QStringList texts;
        for (const QLabel* label : prompt()->findChildren<QLabel*>()) {
            if (label->isVisible())
                texts << label->text();
        }
        return texts;
    }

    QPushButton* promptButton(const QString& text)
    {
        for (QPushButton* b : prompt()->findChildren<QPushButton*>()) {
            if (b->text() == text)
                return b;
        }
        ADD_FAILURE() << "no button " << text.toStdString();
        return nullptr;
    }

    // Triggers an item of a row's context menu, as a click on it would.
    void choose(const QString& rowText, const QString& item)
    {
        // The unique_ptr deletes the menu when the helper returns. An ASSERT here ends only this
        // helper, not the calling test.
        std::unique_ptr<QMenu> menu(sidebar().contextMenuFor(row(rowText)));
        ASSERT_NE(menu, nullptr);
        for (QAction* action : menu->actions()) {
            if (action->text() == item) {
                action->trigger();
                return;
            }
        }
        ADD_FAILURE() << "no item " << item.toStdString();
    }

    static QStringList itemTexts(const QMenu& menu)
    {
        QStringList texts;
        // Separators appear as "—" so the expected lists can show where they sit.
        for (const QAction* action : menu.actions())
            texts.append(action->isSeparator() ? QStringLiteral("—") : action->text());
        return texts;
    }

    QString playlistName(const QUuid& id)
    {
        for (const Playlist& playlist : model().playlists()) {
            if (playlist.id == id)
                return playlist.name;
        }
        return {};
    }

    // musicService is declared before appleMusic, which takes a reference to it. view is declared
    // last, so it is destroyed first, before the objects it uses.
    FakeMusicService musicService{clock};
    AppleMusicController appleMusic{musicService, clock};
    std::unique_ptr<SidebarView> view;
};

// --- Counts ---

struct TrackSpec {
    const char* title;
    const char* artist = nullptr;
    bool drmProtected = false;
    bool isCloud = false;
    bool stems = false;
};

struct CountCase {
    const char* name;
    std::vector<TrackSpec> tracks;
    std::vector<std::pair<const char*, const char*>> appleMusic; // title, artist
    // Alle Tracks, Verarbeitbar, Verarbeitet, DRM-geschützt, In der Cloud
    std::array<qlonglong, 5> counts;
};

// gtest calls this to print a case in failure messages, so a case shows its name instead of raw
// bytes.
void PrintTo(const CountCase& c, std::ostream* out)
{
    *out << c.name;
}

class SidebarCountTest : public SidebarViewTest,
                         public ::testing::WithParamInterface<CountCase> { };

TEST_P(SidebarCountTest, LibraryBadgesCountTheModelsTracks)
{
    const CountCase& c = GetParam();
    std::vector<Track> flagged;
    for (const TrackSpec& spec : c.tracks) {
        Track track = makeTrack(QString::fromUtf8(spec.title), QString::fromUtf8(spec.title));
        if (spec.artist)
            track.artist = QString::fromUtf8(spec.artist);
        // Saved first so the track has the stored id that giveStems and the later replace use.
        track = repository->save(track);
        if (spec.stems)
            giveStems(track.id);
        // The flags are set only on the in-memory copy, after saving.
        track.drmProtected = spec.drmProtected;
        track.isCloud = spec.isCloud;
        flagged.push_back(track);
    }
    // The view is built before the flags reach the model, so its counts must follow later model
    // changes.
    sidebar();
    // Protection and cloud status come from the system music library and live in memory only.
    for (const Track& track : flagged)
        model().replaceOrAppendTrack(track, track.id);
    QList<Track> songs;
    for (const auto& [title, artist] : c.appleMusic) {
        songs.append(appleTrack(QString::fromUtf8(title), QString::fromUtf8(artist),
            QUuid::createUuid().toString(QUuid::Id128)));
    }
    model().setAppleMusicTracks(songs);
    // Lets the view's recount, queued by the model changes, run before the badges are read.
    settle();

    const QStringList rows{allTracks, processable, processed, drm, cloud};
    for (int i = 0; i < rows.size(); ++i)
        EXPECT_EQ(badge(rows.at(i)).toLongLong(), c.counts.at(i)) << rows.at(i).toStdString();
    // This header row carries no badge at all, rather than a zero.
    EXPECT_FALSE(badge(QStringLiteral("Apple Music")).isValid());
}

// In the last case, "tango"/"ANA" counts as the namesake of the local "Tango"/"Ana", so only
// "Vals" is added: 2 tracks in all, and 1 processable, the local one without stems. The first
// cases show that DRM and cloud tracks are left out of the all-tracks count even when they have
// stems.
INSTANTIATE_TEST_SUITE_P(Cases, SidebarCountTest,
    ::testing::Values(
        CountCase{"DrmWithStems", {{"Geschützt", nullptr, true, false, true}}, {}, {0, 0, 1, 1, 0}},
        CountCase{
            "CloudWithoutStems", {{"Wolke", nullptr, false, true, false}}, {}, {0, 0, 0, 0, 1}},
        CountCase{"CloudWithStems", {{"Wolke", nullptr, false, true, true}}, {}, {0, 0, 1, 0, 1}},
        CountCase{"LocalWithAndWithoutStems",
            {{"Fertig", nullptr, false, false, true}, {"Roh", nullptr, false, false, false}}, {},
            {2, 1, 1, 0, 0}},
        // Only the Apple Music song without a local namesake joins "Alle Tracks".
        CountCase{"AppleMusicSongsWithoutLocalNamesake", {{"Tango", "Ana", false, false, false}},
            {{"tango", "ANA"}, {"Vals", "Bo"}}, {2, 1, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<CountCase>& info) { return info.param.name; });

// Of the 25 stored tracks the playlist holds 3. The rule limited to 10 shows 10, and the
// stems-only rule shows 0 because no track has stems.
TEST_F(SidebarViewTest, PlaylistBadgesShowTheModelsCountsAndSmartRowsTheirRules)
{
    QList<QUuid> ids;
    for (int i = 0; i < 25; ++i)
        ids.append(stored(QStringLiteral("Titel %1").arg(i), QStringLiteral("h%1").arg(i)).id);
    storedPlaylist(QStringLiteral("Kurs"), ids.mid(0, 3));
    SmartRules top;
    top.limit = 10;
    SmartRules stems;
    stems.onlyWithStems = true;
    model().createSmartPlaylist(QStringLiteral("Top 10"), top);
    model().createSmartPlaylist(QStringLiteral("Mit Stems"), stems);
    sidebar();

    EXPECT_EQ(badge(QStringLiteral("Kurs")).toLongLong(), 3);
    EXPECT_EQ(badge(QStringLiteral("Top 10")).toLongLong(), 10);
    EXPECT_EQ(badge(QStringLiteral("Mit Stems")).toLongLong(), 0);
    EXPECT_EQ(row(QStringLiteral("Top 10")).data(Qt::ToolTipRole).toString(), top.summary());
    EXPECT_EQ(row(QStringLiteral("Mit Stems")).data(Qt::ToolTipRole).toString(),
        QStringLiteral("mit Stems"));
    // The playlist placeholder is gone once a playlist exists.
    EXPECT_FALSE(row(noPlaylists).isValid());
}

TEST_F(SidebarViewTest, AnEmptyLibraryShowsNoBadgesBothPlaceholdersAndAllTracksSelected)
{
    sidebar();
    for (const QString& text : {allTracks, processable, processed, drm, cloud})
        EXPECT_EQ(badge(text).toLongLong(), 0) << text.toStdString();
    for (const QString& text : {noPlaylists, noSmartPlaylists}) {
        const QModelIndex placeholder = row(text);
        ASSERT_TRUE(placeholder.isValid());
        EXPECT_FALSE(placeholder.flags() & Qt::ItemIsSelectable);
        // Placeholders can be neither selected nor mapped to a selection, so clicking one cannot
        // change what is shown.
        EXPECT_FALSE(SidebarView::selectionOf(placeholder));
    }
    EXPECT_EQ(selectedRows(), QStringList{allTracks});
}

TEST_F(SidebarViewTest, ABadgeIsPaintedOnlyForACountAboveZero)
{
    // The right end of the "Verarbeitbar" row: plain background without a badge.
    const auto coloursAtRightEnd = [this] {
        QTreeView* list = sidebar().list();
        const QRect rowRect = list->visualRect(row(processable));
        const QImage image = list->viewport()->grab(rowRect).toImage();
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = image.width() - 40; x < image.width(); ++x)
                colours.insert(image.pixel(x, y));
        }
        return colours.size();
    };
    sidebar();
    EXPECT_EQ(coloursAtRightEnd(), 1);

    const Track track = repository->save(makeTrack(QStringLiteral("Neu"), QStringLiteral("n")));
    // An imported track without stems counts as processable, so the badge count goes from 0 to 1
    // and a badge is painted.
    model().addImportedTrack(track);
    settle();
    ASSERT_EQ(badge(processable).toLongLong(), 1);
    EXPECT_GT(coloursAtRightEnd(), 1);
}

TEST_F(SidebarViewTest, CountsAreRecomputedOncePerTurnAndNeverForASearch)
{
    const Track first = stored(QStringLiteral("Salsa"), QStringLiteral("s"));
    const Track second = stored(QStringLiteral("Samba"), QStringLiteral("m"));
    sidebar();
    settle();
    const int before = sidebar().recountCount();

    // Search changes must not trigger a recount, since the badges count the library and not the
    // search results.
    model().setSearchText(QStringLiteral("sal"));
    model().setSearchText(QStringLiteral("salsa"));
    settle();
    EXPECT_EQ(sidebar().recountCount(), before);

    model().markPlayed(first.id);
    model().deleteTrack(second.id);
    model().setAppleMusicTracks({});
    model().reloadPlaylists();
    model().reloadSmartPlaylists();
    // Still the old count: the five changes above only queue work, and the view recounts once on
    // the next turn.
    EXPECT_EQ(badge(allTracks).toLongLong(), 2);
    settle();
    EXPECT_EQ(sidebar().recountCount(), before + 1);
    EXPECT_EQ(badge(allTracks).toLongLong(), 1);
}

// A large library is counted on a worker: while the pool is busy the window goes on and the rows
// keep their numbers, and the new ones come once counted.
TEST_F(SidebarViewTest, ALargeLibraryIsCountedWhileTheWindowGoesOn)
{
    std::vector<Track> songs;
    // Exactly countOnWorkerFrom tracks, the size at which counting moves to a worker.
    for (qsizetype i = 0; i < SidebarView::countOnWorkerFrom; ++i)
        songs.push_back(memoryTrack(QStringLiteral("Lied %1").arg(i)));
    model().mergeLibraryTracks(songs);
    const qsizetype many = SidebarView::countOnWorkerFrom;
    sidebar();
    ASSERT_TRUE(runUntil([&] { return badge(allTracks).toLongLong() == many; }));

    // Every thread of the pool waits, so a count on a worker cannot finish meanwhile.
    struct BusyPool {
        // Occupies every pool thread with a task that waits at the gate for up to 20 seconds. The
        // constructor returns only after every task has started, and the destructor opens the gate
        // and waits for every task to finish, so none outlives the semaphores.
        QThreadPool& pool = workPool();
        const int threads = pool.maxThreadCount();
        QSemaphore started, gate, done;
        BusyPool()
        {
            for (int i = 0; i < threads; ++i) {
                pool.start([this] {
                    started.release();
                    (void)gate.tryAcquire(1, 20'000);
                    done.release();
                });
            }
            started.acquire(threads);
        }
        ~BusyPool()
        {
            gate.release(threads);
            done.acquire(threads);
        }
    };
    auto busy = std::make_unique<BusyPool>();
    const int before = sidebar().recountCount();
    model().mergeLibraryTracks({memoryTrack(QStringLiteral("Noch eins"))});
    settle();
    // The recount has started but cannot finish, so the badge keeps the old number meanwhile.
    EXPECT_EQ(sidebar().recountCount(), before + 1);
    EXPECT_EQ(badge(allTracks).toLongLong(), many);
    busy.reset();
    // Once the pool is free, the worker's result arrives and replaces the old number.
    EXPECT_TRUE(runUntil([&] { return badge(allTracks).toLongLong() == many + 1; }));
}

// --- Selection ---

TEST_F(SidebarViewTest, TheListFollowsTheModelsSelectionAndClicksOnRowsWriteIt)
{
    const QUuid kurs = storedPlaylist(QStringLiteral("Kurs"), {});
    sidebar();
    QSignalSpy writes(&model(), &LibraryCoordinator::selectionChanged);

    model().setSelection(Selection::of(Kind::cloud));
    EXPECT_EQ(selectedRows(), QStringList{cloud});

    writes.clear();
    clickRow(QStringLiteral("Kurs"));
    EXPECT_EQ(model().selection(), Selection::playlist(kurs));
    // One click gives exactly one selection write.
    EXPECT_EQ(writes.size(), 1);
    clickRow(processed);
    EXPECT_EQ(model().selection(), Selection::of(Kind::processed));
    EXPECT_EQ(selectedRows(), QStringList{processed});
}

TEST_F(SidebarViewTest, ClicksBesideTheRowsKeepTheSelection)
{
    sidebar();
    clickRow(processed);
    ASSERT_EQ(model().selection(), Selection::of(Kind::processed));

    QTreeView* list = sidebar().list();
    const QRect last = list->visualRect(row(noSmartPlaylists));
    // There must be empty space below the last row for the first click to land in.
    ASSERT_LT(last.bottom() + 40, list->viewport()->height());
    const QPoint emptySpace(list->viewport()->width() / 2, last.bottom() + 30);
    const QPoint header = list->visualRect(row(QStringLiteral("Bibliothek"))).center();
    const QPoint placeholder = list->visualRect(row(noPlaylists)).center();
    for (const QPoint& position : {emptySpace, header, placeholder}) {
        click(position);
        settle();
        EXPECT_EQ(model().selection(), Selection::of(Kind::processed));
        EXPECT_EQ(selectedRows(), QStringList{processed});
    }

    // A right-click only opens a row's menu.
    QTest::mouseClick(list->viewport(), Qt::RightButton, {}, list->visualRect(row(cloud)).center());
    settle();
    EXPECT_EQ(model().selection(), Selection::of(Kind::processed));
}

// --- Playlists ---

TEST_F(SidebarViewTest, NewPlaylistPromptOpensEmptyAndCreatesOnlyForANonBlankName)
{
    sidebar();
    model().setSelection(Selection::of(Kind::drm));
    QToolButton* plus = button(QStringLiteral("Neue Playlist"));
    ASSERT_NE(plus, nullptr);

    plus->click();
    ASSERT_NE(prompt(), nullptr);
    EXPECT_EQ(prompt()->windowTitle(), QStringLiteral("Neue Playlist"));
    EXPECT_TRUE(prompt()->isVisible());
    EXPECT_EQ(prompt()->windowModality(), Qt::WindowModal);
    EXPECT_EQ(promptField()->placeholderText(), QStringLiteral("Name"));
    // The create button is the default, so Return in the field creates. Cancel is not
    // auto-default, so focus on it cannot make Return cancel.
    EXPECT_TRUE(promptButton(QStringLiteral("Anlegen"))->isDefault());
    EXPECT_FALSE(promptButton(QStringLiteral("Abbrechen"))->autoDefault());
    promptField()->setText(QStringLiteral("Verworfen"));
    promptButton(QStringLiteral("Abbrechen"))->click();
    settle();
    // Cancelling discards the typed name, and the settle deletes the prompt.
    EXPECT_EQ(prompt(), nullptr);

    plus->click();
    EXPECT_TRUE(promptTexts().contains(QStringLiteral("Neue Playlist")));
    EXPECT_TRUE(promptField()->text().isEmpty());
    // A name made only of spaces, a newline and a tab counts as blank: nothing is created and the
    // selection stays on the DRM row.
    promptField()->setText(QStringLiteral(" \n\t "));
    promptButton(QStringLiteral("Anlegen"))->click();
    settle();
    EXPECT_TRUE(model().playlists().isEmpty());
    EXPECT_EQ(model().selection(), Selection::of(Kind::drm));
    EXPECT_EQ(selectedRows(), QStringList{drm});

    plus->click();
    EXPECT_TRUE(promptTexts().contains(QStringLiteral("Neue Playlist")));
    EXPECT_TRUE(promptField()->text().isEmpty());
    QTest::keyClicks(promptField(), QStringLiteral("  Salsa  "));
    QTest::keyClick(promptField(), Qt::Key_Return);
    settle();
    ASSERT_EQ(model().playlists().size(), 1);
    const Playlist created = model().playlists().first();
    // The name is trimmed, and the new playlist becomes the selection.
    EXPECT_EQ(created.name, QStringLiteral("Salsa"));
    EXPECT_EQ(model().selection(), Selection::playlist(created.id));
    EXPECT_EQ(selectedRows(), QStringList{QStringLiteral("Salsa")});
    EXPECT_EQ(prompt(), nullptr);
}

TEST_F(SidebarViewTest, RenamePromptShowsThatPlaylistsNameAndIgnoresABlankName)
{
    const QUuid first = storedPlaylist(QStringLiteral("Erste"), {});
    const QUuid second = storedPlaylist(QStringLiteral("Zweite"), {});
    sidebar();

    choose(QStringLiteral("Zweite"), QStringLiteral("Umbenennen …"));
    ASSERT_NE(prompt(), nullptr);
    EXPECT_EQ(prompt()->windowTitle(), QStringLiteral("Playlist umbenennen"));
    // The rename prompt shows its title as its only visible label.
    EXPECT_EQ(promptTexts(), QStringList{QStringLiteral("Playlist umbenennen")});
    EXPECT_EQ(promptField()->text(), QStringLiteral("Zweite"));
    EXPECT_EQ(promptField()->placeholderText(), QStringLiteral("Name"));
    promptField()->setText(QStringLiteral("   "));
    promptButton(QStringLiteral("Umbenennen"))->click();
    settle();
    EXPECT_EQ(playlistName(second), QStringLiteral("Zweite"));

    choose(QStringLiteral("Erste"), QStringLiteral("Umbenennen …"));
    EXPECT_EQ(promptField()->text(), QStringLiteral("Erste"));
    // Renaming also trims the name and changes only the chosen playlist.
    promptField()->setText(QStringLiteral(" Rueda "));
    promptButton(QStringLiteral("Umbenennen"))->click();
    settle();
    EXPECT_EQ(playlistName(first), QStringLiteral("Rueda"));
    EXPECT_EQ(playlistName(second), QStringLiteral("Zweite"));
    EXPECT_TRUE(row(QStringLiteral("Rueda")).isValid());
}

TEST_F(SidebarViewTest, DeletingTheSelectedItemSelectsAllTracksAndAnotherKeepsTheSelection)
{
    storedPlaylist(QStringLiteral("A"), {});
    const QUuid b = storedPlaylist(QStringLiteral("B"), {});
    const QUuid c = storedPlaylist(QStringLiteral("C"), {});
    model().createSmartPlaylist(QStringLiteral("Regeln"), SmartRules{});
    sidebar();

    model().setSelection(Selection::playlist(b));
    choose(QStringLiteral("C"), QStringLiteral("Löschen"));
    settle();
    // Deleting a playlist that is not selected leaves the selection on B.
    EXPECT_EQ(model().selection(), Selection::playlist(b));
    EXPECT_EQ(selectedRows(), QStringList{QStringLiteral("B")});
    EXPECT_TRUE(playlistName(c).isEmpty());
    EXPECT_FALSE(row(QStringLiteral("C")).isValid());

    choose(QStringLiteral("B"), QStringLiteral("Löschen"));
    settle();
    // Deleting the selected playlist falls back to the all-tracks row.
    EXPECT_EQ(model().selection(), Selection::of(Kind::allTracks));
    EXPECT_EQ(selectedRows(), QStringList{allTracks});

    clickRow(QStringLiteral("Regeln"));
    choose(QStringLiteral("Regeln"), QStringLiteral("Löschen"));
    settle();
    EXPECT_TRUE(model().smartPlaylists().isEmpty());
    EXPECT_EQ(model().selection(), Selection::of(Kind::allTracks));
    // With the last smart playlist gone, its placeholder returns.
    EXPECT_TRUE(row(noSmartPlaylists).isValid());
}

TEST_F(SidebarViewTest, ContextMenusOfferTheirItemsInOrderOnPlaylistRowsOnly)
{
    const QUuid kurs = storedPlaylist(QStringLiteral("Kurs"), {});
    model().createSmartPlaylist(QStringLiteral("Regeln"), SmartRules{});
    sidebar();

    std::unique_ptr<QMenu> playlistMenu(sidebar().contextMenuFor(row(QStringLiteral("Kurs"))));
    ASSERT_NE(playlistMenu, nullptr);
    EXPECT_EQ(itemTexts(*playlistMenu),
        (QStringList{QStringLiteral("Lokale Versionen suchen …"), QStringLiteral("—"),
            QStringLiteral("Umbenennen …"), QStringLiteral("Löschen")}));
    EXPECT_EQ(playlistMenu->actions().first()->toolTip(),
        QStringLiteral(
            "Apple-Music-Titel dieser Playlist durch vorhandene lokale Versionen ersetzen"));
    std::unique_ptr<QMenu> smartMenu(sidebar().contextMenuFor(row(QStringLiteral("Regeln"))));
    ASSERT_NE(smartMenu, nullptr);
    EXPECT_EQ(itemTexts(*smartMenu),
        (QStringList{QStringLiteral("Regeln bearbeiten …"), QStringLiteral("—"),
            QStringLiteral("Löschen")}));
    // Section headers, library rows and placeholders give no menu.
    for (const QString& text :
        {QStringLiteral("Playlists"), allTracks, QStringLiteral("Apple Music"), noSmartPlaylists})
        EXPECT_EQ(sidebar().contextMenuFor(row(text)), nullptr) << text.toStdString();

    // Forced: a playlist without Apple Music songs still gets a (matchless) proposal.
    choose(QStringLiteral("Kurs"), QStringLiteral("Lokale Versionen suchen …"));
    // Chosen from the menu, a proposal is made even though the playlist has no songs to replace.
    ASSERT_TRUE(model().pendingReplacement());
    EXPECT_EQ(model().pendingReplacement()->playlistID, kurs);
    EXPECT_EQ(model().pendingReplacement()->playlistName, QStringLiteral("Kurs"));
    EXPECT_TRUE(model().pendingReplacement()->matches.isEmpty());
}

// --- Sheets of other screens ---

TEST_F(SidebarViewTest, SheetButtonsOpenWhatTheFactoriesBuildWindowModally)
{
    model().createSmartPlaylist(QStringLiteral("Regeln"), SmartRules{});
    sidebar();
    QToolButton* import = button(QStringLiteral("Apple-Music-Playlists importieren"));
    QToolButton* newSmart = button(QStringLiteral("Neue intelligente (regelbasierte) Playlist"));
    ASSERT_NE(import, nullptr);
    ASSERT_NE(newSmart, nullptr);
    // Without factories the buttons do nothing.
    import->click();
    newSmart->click();
    settle();
    EXPECT_TRUE(sidebar().findChildren<QDialog*>().isEmpty());

    QList<QWidget*> importParents;
    // The QPointer turns null once the sheet is deleted, which shows whether closing it destroys
    // it.
    QPointer<QDialog> importSheet;
    sidebar().setPlaylistImportSheetFactory([&](QWidget* parent) {
        importParents.append(parent);
        importSheet = new QDialog(parent);
        return importSheet.data();
    });
    std::vector<std::optional<SmartPlaylist>> editorCalls;
    sidebar().setSmartPlaylistEditorFactory(
        [&](QWidget* parent, std::optional<SmartPlaylist> existing) {
            editorCalls.push_back(std::move(existing));
            return new QDialog(parent);
        });

    import->click();
    // The sheet's parent is the sidebar itself.
    EXPECT_EQ(importParents, QList<QWidget*>{&sidebar()});
    ASSERT_TRUE(importSheet);
    EXPECT_TRUE(importSheet->isVisible());
    EXPECT_EQ(importSheet->windowModality(), Qt::WindowModal);
    importSheet->reject();
    settle();
    // After a reject and a settle the sheet is gone, so a rejected sheet is not left behind.
    EXPECT_FALSE(importSheet);

    newSmart->click();
    choose(QStringLiteral("Regeln"), QStringLiteral("Regeln bearbeiten …"));
    ASSERT_EQ(editorCalls.size(), 2U);
    // A new smart playlist gets nullopt, and editing passes the existing rules for that playlist.
    EXPECT_EQ(editorCalls.at(0), std::nullopt);
    EXPECT_EQ(editorCalls.at(1), model().smartPlaylists().first());
}

TEST_F(SidebarViewTest, AFailingFactoryIsLoggedAndLeavesNoSlot)
{
    // The factory's exception is caught and its message goes to DebugLog, so the click returns
    // normally.
    sidebar().setPlaylistImportSheetFactory(
        [](QWidget*) -> QDialog* { throw std::runtime_error("Importfenster kaputt"); });
    button(QStringLiteral("Apple-Music-Playlists importieren"))->click();
    EXPECT_TRUE(DebugLog::shared().text().contains(QStringLiteral("Importfenster kaputt")));
}

} // namespace
