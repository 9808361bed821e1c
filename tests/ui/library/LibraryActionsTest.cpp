/*
 * Exercises the library screen's actions through `LibraryViewFixture`. The areas covered are the
 * header bar's summary and buttons, the style, playlist, queue and play actions on marked rows,
 * processing and BPM jobs, file intake by drop and by file picker with its alert and note, and the
 * toolbar and proposal sheets. Tests mark rows through the table's selection model, trigger
 * buttons or actions, then `settle()` or run the fake clock until a condition holds. Only then do
 * they read the coordinator, sequencer, player log, processing queue and UI flags. Processing
 * needs a ready Python environment.
 */
#include "LibraryViewFixture.h"
#include "core/LibraryFolders.h"
#include "library/LibraryManager.h"
#include "support/AudioFixtures.h"
#include "ui/library/LibraryHeaderBar.h"
#include "ui/library/LibraryToolbar.h"
#include "ui/library/ProposalSheets.h"

#include <QAction>
#include <QDialog>
#include <QDir>
#include <QDropEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>

using namespace velvora;
using namespace velvora::test;

namespace {

using Selection = LibraryCoordinator::Selection;

class LibraryActionsTest : public LibraryViewFixture {
protected:
    LibraryView& openReady()
    {
        // Processing actions open the setup unless the environment is ready, so this waits for the
        // status refresh and expects "ready".
        LibraryView& screen = open();
        waitFor(environment.refreshStatus());
        EXPECT_EQ(environment.status(), PythonEnvironment::Status::ready);
        return screen;
    }

    void makeEnvironmentUnready()
    {
        // Removing the interpreter file and refreshing turns the status into `notInstalled`. A
        // failed ASSERT ends only this helper.
        QFile::remove(PythonEnvironment::pythonPath());
        waitFor(environment.refreshStatus());
        ASSERT_EQ(environment.status(), PythonEnvironment::Status::notInstalled);
    }

    // Marks the rows of these titles as a plain click would, nothing else.
    void mark(const QStringList& wanted)
    {
        // The selection covers every column of each row and replaces any earlier one
        // (ClearAndSelect). The order of `wanted` does not matter: the bar acts in table order. A
        // title with no row fails and stops the helper.
        QItemSelection rows;
        for (const QString& title : wanted) {
            const std::optional<int> row = rowOf(title);
            ASSERT_TRUE(row) << title.toStdString();
            rows.select(view->tableModel()->index(*row, 0),
                view->tableModel()->index(*row, trackColumnCount - 1));
        }
        view->table()->selectionModel()->select(rows, QItemSelectionModel::ClearAndSelect);
        settle();
    }

    // Every job the queue took since the call, in order: "<title> stems" or "<title> analysis".
    void recordJobs()
    {
        // `jobsChanged` carries the whole job list each time, so `seenJobs` lets each job id be
        // recorded only once, in the order it first appears. The connection's context is the queue
        // itself.
        QObject::connect(processing.get(), &ProcessingQueue::jobsChanged, processing.get(),
            [this](const QList<ProcessingJob>& jobs) {
                for (const ProcessingJob& job : jobs) {
                    if (!seenJobs.contains(job.id)) {
                        seenJobs.insert(job.id);
                        queued << job.track.title + (job.reanalyzeOnly ? " analysis" : " stems");
                    }
                }
            });
    }

    [[nodiscard]] LibraryHeaderBar& bar() const { return *view->headerBarContent(); }

    // A file in the test's folder.
    QString file(const QString& name)
    {
        // Opening the file for writing creates it empty, and it closes when `out` leaves scope.
        // Its content is never read when `readFilesAsTracks` replaces the reader.
        const QString path = home.filePath(QStringLiteral("in/") + name);
        QDir().mkpath(QFileInfo(path).path());
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        return path;
    }

    // Reads an added file as a track named after it; counts the files read.
    void readFilesAsTracks()
    {
        // The title is the base name without any suffix, so "drei.MP3" becomes "drei". `readPaths`
        // keeps the read order.
        service.fileReader = [this](const QString& path) -> std::optional<Track> {
            readPaths << path;
            Track track = makeTrack(QFileInfo(path).completeBaseName(), QString());
            track.sourcePath = Location::fromLocalFile(path);
            return track;
        };
    }

    // These fields collect, in order, the paths given to the fake reader (`readPaths`), the ids
    // already recorded (`seenJobs`) and one text per new job (`queued`).
    QStringList readPaths;
    QSet<QUuid> seenJobs;
    QStringList queued;
};

// --- Header bar ---

TEST_F(LibraryActionsTest, TheSummaryCountsWithoutDigitGrouping)
{
    // The 1000 case checks that the count is written as "1000", with no group separator.
    const struct {
        qsizetype marked;
        const char* summary;
        const char* bpmItem;
    } cases[] = {{0, "Nichts markiert", "Für 0 markierte Titel"},
        {1, "1 Titel markiert", "Für 1 markierte Titel"},
        {1000, "1000 Titel markiert", "Für 1000 markierte Titel"}};
    for (const auto& c : cases) {
        EXPECT_EQ(selectionSummaryText(c.marked), QString::fromUtf8(c.summary));
        EXPECT_EQ(bpmSelectedItemText(c.marked), QString::fromUtf8(c.bpmItem));
    }
}

TEST_F(LibraryActionsTest, TheActionsWaitForMarksAndThePlaylistButtonsForAPlaylist)
{
    const Track alpha = stored(QStringLiteral("Alpha"), QStringLiteral("a"));
    const Track beta = stored(QStringLiteral("Beta"), QStringLiteral("b"));
    openReady();
    EXPECT_EQ(bar().summaryLabel()->text(), QStringLiteral("Nichts markiert"));
    EXPECT_FALSE(bar().actionGroup()->isEnabled());
    EXPECT_FALSE(bar().bpmSelectedAction()->isEnabled());
    EXPECT_TRUE(bar().bpmButton()->isEnabled());
    EXPECT_TRUE(bar().bpmAllLocalAction()->isEnabled());
    // Until a playlist is selected, both playlist buttons stay hidden.
    EXPECT_TRUE(bar().playlistButton()->isHidden()) << "no playlist yet";
    EXPECT_TRUE(bar().playPlaylistButton()->isHidden());

    mark({QStringLiteral("Alpha"), QStringLiteral("Beta")});
    EXPECT_EQ(bar().summaryLabel()->text(), QStringLiteral("2 Titel markiert"));
    EXPECT_TRUE(bar().actionGroup()->isEnabled());
    EXPECT_EQ(bar().bpmSelectedAction()->text(), QStringLiteral("Für 2 markierte Titel"));
    EXPECT_TRUE(bar().bpmSelectedAction()->isEnabled());

    // The playlist is stored directly, so the coordinator reloads its playlists before selecting
    // it.
    const QUuid course = storedPlaylist(QStringLiteral("Kurs"), {beta.id, alpha.id});
    model().reloadPlaylists();
    model().setSelection(Selection::playlist(course));
    settle();
    EXPECT_FALSE(bar().playlistButton()->isHidden());
    EXPECT_FALSE(bar().playPlaylistButton()->isHidden());
    EXPECT_TRUE(bar().manualOrderButton()->isHidden());
    // A playlist sorted by a column offers the manual-order button. Choosing manual order turns
    // the view to manual order and hides the button again.
    clickHeader(TrackColumn::title);
    settle();
    EXPECT_FALSE(bar().manualOrderButton()->isHidden()) << "a sorted playlist";
    bar().manualOrderButton()->click();
    settle();
    EXPECT_TRUE(view->playlistManualOrder());
    EXPECT_TRUE(bar().manualOrderButton()->isHidden());

    // A smart playlist can be played but has no manual order, so that button stays hidden.
    const std::optional<SmartPlaylist> smart
        = model().createSmartPlaylist(QStringLiteral("Alle"), SmartRules{});
    ASSERT_TRUE(smart);
    model().setSelection(Selection::smartPlaylist(smart->id));
    settle();
    EXPECT_FALSE(bar().playPlaylistButton()->isHidden());
    EXPECT_TRUE(bar().manualOrderButton()->isHidden());
}

TEST_F(LibraryActionsTest, TheBarActsOnTheMarkedTracksInTableOrder)
{
    const Track alpha = stored(QStringLiteral("Alpha"), QStringLiteral("a"));
    const Track beta = stored(QStringLiteral("Beta"), QStringLiteral("b"));
    stored(QStringLiteral("Gamma"), QStringLiteral("g"));
    const QUuid course = storedPlaylist(QStringLiteral("Kurs"), {});
    openReady();
    model().reloadPlaylists();
    settle();
    // Beta is marked before Alpha; every result below follows the table order, Alpha then Beta.
    mark({QStringLiteral("Beta"), QStringLiteral("Alpha")});

    QMenu* styles = bar().danceStyleButton()->menu();
    styles->actions().at(4)->trigger(); // after "— (keine)", the divider and two styles: Tango
    EXPECT_EQ(libraryTrack(QStringLiteral("Alpha")).danceStyle, DanceStyle::tango);
    EXPECT_EQ(libraryTrack(QStringLiteral("Beta")).danceStyle, DanceStyle::tango);
    EXPECT_FALSE(libraryTrack(QStringLiteral("Gamma")).danceStyle);
    styles->actions().at(0)->trigger();
    EXPECT_FALSE(libraryTrack(QStringLiteral("Alpha")).danceStyle);
    EXPECT_FALSE(libraryTrack(QStringLiteral("Beta")).danceStyle);

    // Adding the marked tracks to the playlist twice still leaves exactly Alpha and Beta.
    for (int twice = 0; twice < 2; ++twice) {
        bar().playlistButton()->menu()->actions().at(0)->trigger();
        runUntil(clock, [&] { return playlistRows(course).size() == 2; });
        settle();
    }
    EXPECT_EQ(playlistRows(course), (QList<QUuid>{alpha.id, beta.id}));

    // Queueing and then playing the same marks leaves two entries, not four, and playback starts
    // with the first marked track.
    bar().queueButton()->click();
    settle();
    EXPECT_EQ(titles(sequencer->entries()), (QStringList{"Alpha", "Beta"}));
    bar().playButton()->click();
    settle();
    EXPECT_EQ(titles(sequencer->entries()), (QStringList{"Alpha", "Beta"}));
    EXPECT_EQ(player->log.filter(QStringLiteral("play:")).last(), QStringLiteral("play:Alpha"));
}

TEST_F(LibraryActionsTest, PlayingAPlaylistHandsOverAllItsTracksNotOnlyTheShownOnes)
{
    QList<QUuid> ids;
    for (int i = 0; i < 300; ++i) {
        // The titles are zero-padded to three digits ("T 000" … "T 299"). The reversed ids put the
        // playlist in the order T 299 down to T 000.
        ids << repository
                   ->save(makeTrack(QStringLiteral("T %1").arg(i, 3, 10, QLatin1Char('0')),
                       QStringLiteral("h%1").arg(i)))
                   .id;
    }
    std::reverse(ids.begin(), ids.end());
    const QUuid course = storedPlaylist(QStringLiteral("Kurs"), ids);
    openReady();
    model().setSelection(Selection::playlist(course));
    settle();
    // The table shows 250 rows, yet playing the playlist hands all 300 tracks to the sequencer in
    // playlist order.
    ASSERT_EQ(view->displayedTracks().size(), 250);
    bar().playPlaylistButton()->click();
    settle();
    ASSERT_EQ(sequencer->entries().size(), 300);
    EXPECT_EQ(sequencer->entries().first().title, QStringLiteral("T 299")) << "the shown order";
    EXPECT_EQ(sequencer->entries().last().title, QStringLiteral("T 000"));
}

TEST_F(LibraryActionsTest, TheQueueButtonQueuesALocalTrackAndDownloadsACloudOne)
{
    // The cloud track is marked `isCloud` and given a persistent id. Enqueueing it starts a
    // download and queues nothing; the local track is queued at once.
    Track cloud = memoryTrack(QStringLiteral("Wolke"));
    cloud.isCloud = true;
    cloud.musicPersistentID = QStringLiteral("00000000000000AB");
    service.libraryTracks = {memoryTrack(QStringLiteral("Lokal")), cloud};
    open();
    const Track inCloud = libraryTrack(QStringLiteral("Wolke"));
    view->actions().enqueue(inCloud);
    EXPECT_TRUE(model().downloadingTrackIDs().contains(inCloud.id));
    EXPECT_TRUE(sequencer->entries().isEmpty());
    view->actions().enqueue(libraryTrack(QStringLiteral("Lokal")));
    EXPECT_EQ(titles(sequencer->entries()), QStringList{"Lokal"});
}

TEST_F(LibraryActionsTest, ProcessingQueuesByStemsAndLeavesTracksWithoutAFileOfTheirOwn)
{
    // A track without stems is queued for stems, and a track that has stems is queued for analysis
    // only. The Apple Music track has no file of its own and gets no job.
    const Track plain = stored(QStringLiteral("A ohne Stems"), QStringLiteral("a"));
    const Track withStems = stored(QStringLiteral("B mit Stems"), QStringLiteral("b"));
    giveStems(withStems.id);
    openReady();
    model().reloadStemTrackIDs();
    ASSERT_TRUE(model().addAppleMusicTrack(
        appleTrack(QStringLiteral("C Apple"), QStringLiteral("Künstler"), QStringLiteral("1"))));
    settle();
    mark(
        {QStringLiteral("A ohne Stems"), QStringLiteral("B mit Stems"), QStringLiteral("C Apple")});

    recordJobs();
    bar().autoProcessButton()->click();
    settle();
    EXPECT_EQ(queued, (QStringList{"A ohne Stems stems", "B mit Stems analysis"}));
    EXPECT_FALSE(ui.showSetup());
    EXPECT_EQ(processing->jobs().first().track.id, plain.id);
}

TEST_F(LibraryActionsTest, WithoutAReadyEnvironmentTheSetupOpensAndNothingIsQueued)
{
    stored(QStringLiteral("Alpha"), QStringLiteral("a"));
    openReady();
    mark({QStringLiteral("Alpha")});
    makeEnvironmentUnready();
    recordJobs();
    const Track alpha = libraryTrack(QStringLiteral("Alpha"));
    // Each case is one way into processing. For every case, the setup must open and no job may be
    // queued.
    const struct {
        const char* name;
        std::function<void()> action;
    } cases[] = {
        {"Automatisch verarbeiten", [&] { bar().autoProcessButton()->click(); }},
        {"Für markierte Titel", [&] { bar().bpmSelectedAction()->trigger(); }},
        {"Für alle lokalen Titel", [&] { bar().bpmAllLocalAction()->trigger(); }},
        {"one track, processing", [&] { view->actions().autoProcessTrack(alpha); }},
        {"one track, analysis", [&] { view->actions().recomputeBPMForTrack(alpha); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag is lowered before each case, so each action has to raise it on its own.
        ui.setShowSetup(false);
        settle();
        c.action();
        settle();
        EXPECT_TRUE(ui.showSetup());
        EXPECT_TRUE(queued.isEmpty());
    }
    // The flag is lowered at the end so the setup is not left raised after the test.
    ui.setShowSetup(false);
    settle();
}

TEST_F(LibraryActionsTest, TheBPMMenuAnalysesTheMarkedOrAllLocalTracks)
{
    stored(QStringLiteral("Alpha"), QStringLiteral("a"));
    stored(QStringLiteral("Beta"), QStringLiteral("b"));
    openReady();
    ASSERT_TRUE(model().addAppleMusicTrack(
        appleTrack(QStringLiteral("Apple"), QStringLiteral("Künstler"), QStringLiteral("1"))));
    settle();
    recordJobs();
    // Of the marks, only Beta is a local track, so only Beta is analysed.
    mark({QStringLiteral("Beta"), QStringLiteral("Apple")});
    bar().bpmSelectedAction()->trigger();
    settle();
    EXPECT_EQ(queued, QStringList{"Beta analysis"});

    // The queue must be empty before the second action, so that action's jobs stand on their own
    // in `queued` after the first entry.
    ASSERT_TRUE(runUntil(clock, [this] { return processing->jobs().isEmpty(); }));

    bar().bpmAllLocalAction()->trigger();
    settle();
    // `mid(1)` skips the Beta job from the first action. Sorting then makes the comparison
    // independent of queue order.
    QStringList all = queued.mid(1);
    all.sort();
    EXPECT_EQ(all, (QStringList{"Alpha analysis", "Beta analysis"}))
        << "the library's local tracks, marked or not";
}

// --- Intake ---

TEST_F(LibraryActionsTest, ADropImportsOnlyLocalAudioFilesAndPlaysTheFirst)
{
    readFilesAsTracks();
    const QString first = file(QStringLiteral("eins.mp3"));
    const QString second = file(QStringLiteral("zwei.mp3"));
    const QString third = file(QStringLiteral("drei.MP3"));
    QDir().mkpath(home.filePath(QStringLiteral("in/x.mp3")));
    openReady();
    QMimeData mime;
    // The drop mixes kinds of items: two .mp3 files, a PDF, an .ogg file, a remote URL, a folder
    // named x.mp3 and an upper-case ".MP3" file. The expected reads show that only first, second
    // and third are taken.
    mime.setUrls({QUrl::fromLocalFile(first), QUrl::fromLocalFile(file(QStringLiteral("a.pdf"))),
        QUrl::fromLocalFile(second), QUrl::fromLocalFile(file(QStringLiteral("b.ogg"))),
        QUrl(QStringLiteral("http://example.com/c.mp3")),
        QUrl::fromLocalFile(home.filePath(QStringLiteral("in/x.mp3"))),
        QUrl::fromLocalFile(third)});
    // The drag-enter has to be accepted before the drop itself is sent.
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, {});
    QApplication::sendEvent(view.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, {});
    QApplication::sendEvent(view.get(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    runUntil(clock, [this] { return model().tracks().size() == 3; });
    settle();

    EXPECT_EQ(readPaths, (QStringList{first, second, third}));
    QStringList imported = titles(model().tracks());
    imported.sort();
    EXPECT_EQ(imported, (QStringList{"drei", "eins", "zwei"}));
    // The import stops playback and then plays the first imported file.
    EXPECT_TRUE(player->log.contains(QStringLiteral("stop")));
    EXPECT_EQ(playedFiles, QStringList{first});
}

TEST_F(LibraryActionsTest, TheImporterImportsTheChosenFilesAndACancelChangesNothing)
{
    readFilesAsTracks();
    const QString song = file(QStringLiteral("lied.wav"));
    std::function<void(const QList<QUrl>&)> answer;
    int asked = 0;
    openReady();
    // The picker is replaced: `asked` counts how often it opened, and `answer` keeps its callback
    // so the test can reply later.
    view->setFilePicker([&](QWidget*, std::function<void(const QList<QUrl>&)> chosen) {
        ++asked;
        answer = std::move(chosen);
    });

    view->toolbar()->addFilesAction()->trigger();
    settle();
    ASSERT_EQ(asked, 1);
    // Raising the importer flag again while the picker is still open does not open it a second
    // time.
    ui.setShowImporter(true); // raised again while it is open
    EXPECT_EQ(asked, 1);
    // An empty answer acts as a cancel: the flag drops, and nothing is read, stopped or played.
    answer({});
    settle();
    EXPECT_FALSE(ui.showImporter());
    EXPECT_TRUE(readPaths.isEmpty());
    EXPECT_TRUE(player->log.isEmpty());
    EXPECT_TRUE(playedFiles.isEmpty());

    ui.setShowImporter(true);
    ASSERT_EQ(asked, 2);
    // The remote URL is ignored; only the local file is read and played.
    answer({QUrl::fromLocalFile(song), QUrl(QStringLiteral("http://example.com/x.mp3"))});
    runUntil(clock, [this] { return !model().tracks().isEmpty(); });
    EXPECT_FALSE(ui.showImporter());
    EXPECT_EQ(readPaths, QStringList{song});
    EXPECT_EQ(playedFiles, QStringList{song});
}

// Names beyond ASCII, and one with a line break, pass the importer and the drop alike through
// the real reader and store: each file is read, copied into the media folder and listed under
// its own name, and nothing is reported as failed.
TEST_F(LibraryActionsTest, NamesBeyondAsciiImportThroughTheImporterAndTheDrop)
{
    // A real `LibraryManager` backs the reader and the materializer, so each file is really read
    // and copied into the media folder. Its adapter writes its stats file into the test's home
    // folder.
    LibraryManager manager(iTunesLibraryAdapter(iTunesLibraryAdapter::Options{{},
                               home.filePath(QStringLiteral("stats.txt")), [](const QString&) {}}),
        *repository);
    service.fileReader = [](const QString& path) {
        return std::optional<Track>(LibraryManager::trackFromAudioFile(path).result());
    };
    // Any exception from `materialize` becomes `std::nullopt`, so a throwing store counts as a
    // failed store.
    service.materializer = [&manager](const Track& track) -> std::optional<Track> {
        try {
            return manager.materialize(track).result();
        } catch (...) {
            return std::nullopt;
        }
    };
    // The five names include umlauts, an en dash, CJK characters and an embedded line break.
    const QStringList names{QStringLiteral("Öl.mp3"), QStringLiteral("Neu Ä.m4a"),
        QStringLiteral("Café – Tanz.flac"), QStringLiteral("日本.wav"),
        QStringLiteral("Zwei\nZeilen.wav")};
    openReady();
    std::function<void(const QList<QUrl>&)> answer;
    view->setFilePicker([&](QWidget*, std::function<void(const QList<QUrl>&)> chosen) {
        answer = std::move(chosen);
    });
    int tone = 0;
    QStringList written;
    QStringList expectedTitles;
    for (const QString& way : {QStringLiteral("importer"), QStringLiteral("drop")}) {
        SCOPED_TRACE(way.toStdString());
        QList<QUrl> urls;
        for (const QString& name : names) {
            // Each way has its own subfolder, "importer/" or "drop/", so the same names give
            // different paths.
            const QString path = home.filePath(way + u'/' + name);
            QDir().mkpath(QFileInfo(path).path());
            // A content of its own for every file: the library takes each content once.
            ASSERT_TRUE(writeWav(path, sineStereo(200.0 + 40.0 * ++tone, 0.2, 8000), 8000));
            urls << QUrl::fromLocalFile(path);
            written << path;
            expectedTitles << QFileInfo(name).completeBaseName();
        }
        if (way == QStringLiteral("importer")) {
            ui.setShowImporter(true);
            settle();
            ASSERT_TRUE(answer);
            answer(urls);
        } else {
            QMimeData mime;
            mime.setUrls(urls);
            QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, {});
            QApplication::sendEvent(view.get(), &enter);
            QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, {});
            QApplication::sendEvent(view.get(), &drop);
        }
        // `written` grows across both ways, so after the drop the library must hold all ten files.
        EXPECT_TRUE(runUntil(clock, [&] { return model().tracks().size() == written.size(); }))
            << DebugLog::shared().text().toStdString();
        settle();
    }

    QStringList shown = titles(model().tracks());
    shown.sort();
    expectedTitles.sort();
    EXPECT_EQ(shown, expectedTitles);
    QStringList originals;
    for (const Track& track : model().tracks()) {
        // Each stored track lives in the media folder as a real file. Its `originalPath` points
        // back to the written source, and the sorted originals must equal the sorted list of
        // written paths.
        EXPECT_TRUE(track.sourcePath.localPath().startsWith(LibraryFolders::media()));
        EXPECT_TRUE(QFileInfo(track.sourcePath.localPath()).isFile());
        originals << (track.originalPath ? track.originalPath->localPath() : QString());
    }
    originals.sort();
    written.sort();
    EXPECT_EQ(originals, written);
    EXPECT_FALSE(DebugLog::shared().text().contains(QStringLiteral("Import fehlgeschlagen")));
    EXPECT_EQ(view->importAlert(), nullptr);
}

// An import that stores nothing says so: a debug-log line with the file's name and the reason,
// and one alert for the files of one go. A file already in the library is logged as such.
TEST_F(LibraryActionsTest, AFailedImportIsLoggedAndShown)
{
    readFilesAsTracks();
    // Storing fails for "Öl" and for any title starting with "Neu"; all other tracks go through
    // `storingInto`.
    service.materializer = [this](const Track& track) -> std::optional<Track> {
        if (track.title == QStringLiteral("Öl") || track.title.startsWith(QStringLiteral("Neu")))
            return std::nullopt;
        return storingInto(*repository)(track);
    };
    const QString oil = file(QStringLiteral("Öl.mp3"));
    const QString fresh = file(QStringLiteral("Neu Ä.m4a"));
    const QString good = file(QStringLiteral("gut.wav"));
    openReady();
    view->actions().importFiles(
        {QUrl::fromLocalFile(oil), QUrl::fromLocalFile(fresh), QUrl::fromLocalFile(good)});
    // The wait lasts until the alert exists and the one good track is stored.
    EXPECT_TRUE(runUntil(
        clock, [this] { return view->importAlert() != nullptr && model().tracks().size() == 1; }));
    settle();

    EXPECT_EQ(titles(model().tracks()), QStringList{QStringLiteral("gut")});
    const QStringList log = debugLogMessages();
    EXPECT_TRUE(log.contains(
        QStringLiteral("❌ Import fehlgeschlagen: „Öl.mp3“ – nicht gespeichert: fake failure")))
        << log.join(u'\n').toStdString();
    EXPECT_TRUE(log.contains(
        QStringLiteral("❌ Import fehlgeschlagen: „Neu Ä.m4a“ – nicht gespeichert: fake failure")));
    QMessageBox* alert = view->importAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->text(), QStringLiteral("Import fehlgeschlagen"));
    // One alert covers the whole go, with one line per failed file in import order.
    EXPECT_EQ(alert->informativeText(),
        QStringLiteral("„Öl.mp3“: nicht gespeichert: fake failure\n„Neu Ä.m4a“: nicht "
                       "gespeichert: fake failure"));
}

// A file whose content the library holds adds nothing; the note "Schon in der Mediathek" names it
// and what the library calls it, once for the files of one go.
TEST_F(LibraryActionsTest, FilesTheLibraryHeldAlreadyAreNamedInOneNote)
{
    service.fileReader = [](const QString& path) -> std::optional<Track> {
        Track track = makeTrack(QFileInfo(path).completeBaseName(), QString());
        track.sourcePath = Location::fromLocalFile(path);
        // Both "kopie" files share the hash "same", so kopie_b repeats kopie_a. Every other file
        // hashes to its own path.
        track.fileHash = path.contains(QStringLiteral("kopie")) ? QStringLiteral("same") : path;
        return track;
    };
    openReady();
    view->actions().importFiles({QUrl::fromLocalFile(file(QStringLiteral("kopie_a.mp3"))),
        QUrl::fromLocalFile(file(QStringLiteral("kopie_b.mp3"))),
        QUrl::fromLocalFile(file(QStringLiteral("Öl.mp3")))});
    ASSERT_TRUE(runUntil(clock, [this] { return view->importNote() != nullptr; }));
    settle();

    EXPECT_EQ(
        titles(model().tracks()), (QStringList{QStringLiteral("kopie_a"), QStringLiteral("Öl")}));
    QMessageBox* note = view->importNote();
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text(), QStringLiteral("Schon in der Mediathek"));
    // The note pairs the repeated file's name with the title the library already uses for it.
    EXPECT_EQ(note->informativeText(),
        QStringLiteral("Diese Datei ist schon in der Mediathek und wurde nicht noch einmal "
                       "hinzugefügt:\n„kopie_b.mp3“ → „kopie_a“"));
    // A file already held is not a failure, so no alert is shown.
    EXPECT_EQ(view->importAlert(), nullptr);
    note->done(QMessageBox::Ok);
    settle();

    // The next import has no repeats, so no new note appears after the first one was closed.
    view->actions().importFiles({QUrl::fromLocalFile(file(QStringLiteral("neu.mp3")))});
    EXPECT_TRUE(runUntil(clock, [this] { return model().tracks().size() == 3; }));
    settle();
    EXPECT_EQ(view->importNote(), nullptr);
}

TEST_F(LibraryActionsTest, TheNoteOnHeldFilesListsTheFirstFewOfMany)
{
    const auto known = [](int count) {
        // Each entry pairs a file path, /in/d<i>.mp3, with the library's title, T<i>.
        QList<LibraryCoordinator::KnownImport> files;
        for (int i = 1; i <= count; ++i)
            files.append({QStringLiteral("/in/d%1.mp3").arg(i), QStringLiteral("T%1").arg(i)});
        return files;
    };
    const QString several = QStringLiteral(
        "Diese Dateien sind schon in der Mediathek und wurden nicht noch einmal hinzugefügt:");
    const struct {
        int count;
        QString text;
    } cases[] = {
        {2, several + QStringLiteral("\n„d1.mp3“ → „T1“\n„d2.mp3“ → „T2“")},
        {5,
            several
                + QStringLiteral("\n„d1.mp3“ → „T1“\n„d2.mp3“ → „T2“\n„d3.mp3“ → „T3“\n„d4.mp3“ → "
                                 "„T4“\n„d5.mp3“ → „T5“")},
        {40,
            several
                + QStringLiteral("\n„d1.mp3“ → „T1“\n„d2.mp3“ → „T2“\n„d3.mp3“ → „T3“\n„d4.mp3“ → "
                                 "„T4“\nund 36 weitere")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(alreadyInLibraryText(known(c.count)), c.text);
    }
}

// --- Tool bar and panels ---

TEST_F(LibraryActionsTest, TheToolbarRaisesFlagsAndFollowsTheScreenInTheWindow)
{
    stored(QStringLiteral("Alpha"), QStringLiteral("a"));
    QMainWindow window;
    // The screen sits in a stacked widget inside a main window, next to another page. Its toolbar
    // is expected to move onto the window and show only while the screen is the current page.
    auto* pages = new QStackedWidget(&window);
    auto* screen = new LibraryView(
        LibraryServices{model(), *processing, *sequencer, environment, ui}, settings(), pages);
    auto* other = new QWidget(pages);
    pages->addWidget(screen);
    pages->addWidget(other);
    window.setCentralWidget(pages);
    window.show();
    settle();
    LibraryToolbar* toolbar = screen->toolbar();
    ASSERT_EQ(toolbar->parentWidget(), &window);
    EXPECT_TRUE(toolbar->isVisible());
    pages->setCurrentWidget(other);
    EXPECT_FALSE(toolbar->isVisible()) << "only while the library shows";
    pages->setCurrentWidget(screen);
    EXPECT_TRUE(toolbar->isVisible());

    // Each toolbar action raises its flag; the test lowers each one again before the next.
    toolbar->debugLogAction()->trigger();
    EXPECT_TRUE(ui.showDebug());
    ui.setShowDebug(false);
    toolbar->stemSetupAction()->trigger();
    EXPECT_TRUE(ui.showSetup());
    ui.setShowSetup(false);
    toolbar->aboutAction()->trigger();
    EXPECT_TRUE(screen->showAbout());
    ASSERT_TRUE(screen->aboutSheet());
    screen->aboutSheet()->reject();
    settle();
    EXPECT_FALSE(screen->showAbout());
    // The setup symbol is checked only after the status refresh has finished.
    waitFor(environment.refreshStatus());
    EXPECT_EQ(toolbar->stemSetupSymbol(), QStringLiteral("waveform.circle.fill"));
    // Deleting the screen must also take its toolbar off the window.
    delete screen;
    EXPECT_TRUE(window.findChildren<LibraryToolbar*>().isEmpty()) << "goes with the screen";
}

TEST_F(LibraryActionsTest, AProposalSheetShowsWhileItsProposalIsPublished)
{
    stored(QStringLiteral("Alpha"), QStringLiteral("a"));
    openReady();
    int made = 0;
    QPointer<QDialog> sheet;
    // The factory stands in a plain dialog for the duplicate finder sheet and counts each
    // creation. `QPointer` turns null if the dialog is deleted.
    view->setDuplicateFinderSheetFactory([&](QWidget* parent) {
        ++made;
        sheet = new QDialog(parent);
        return sheet.data();
    });
    view->toolbar()->duplicatesAction()->trigger();
    settle();
    // Even an empty duplicate report opens the sheet, and the sheet is window-modal.
    ASSERT_EQ(made, 1) << "an empty report opens the sheet too";
    ASSERT_TRUE(sheet && sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);

    // When the report is cleared elsewhere, the sheet either closes or is deleted.
    model().setPendingDuplicates(std::nullopt); // cleared by someone else
    settle();
    EXPECT_TRUE(!sheet || !sheet->isVisible());

    view->toolbar()->duplicatesAction()->trigger();
    settle();
    ASSERT_EQ(made, 2);
    // Rejecting the sheet clears its own proposal and makes no new sheet.
    sheet->reject();
    settle();
    EXPECT_FALSE(model().pendingDuplicates()) << "closing clears its own proposal";
    EXPECT_EQ(made, 2);
}

} // namespace
