// The library screen on a stored library of 50,000 tracks (the library model benchmark's tracks,
// here written to the database). Each figure is the best of several runs, against a plain Qt
// baseline timed in the same run:
//
// ratio startup   = building the library model on the stored library and the screen on it, up
//                   to the first painted table, against reading the same rows with a bare
//                   QSqlQuery into a vector and painting a QTableView over 250 QStandardItem rows
//                   (goal <= 2)
// ratio sort      = a header click until the 250 rows are ready (Künstler, Beschreibung, Zuletzt
//                   gespielt), against std::stable_sort of the same 50,000 precomputed keys
//                   (goal <= 3)
// ratio keystroke = one keystroke in the search field until the rows are ready, against a
//                   case-insensitive substring scan over the titles (goal <= 4)
// ratio paint     = painting the table's whole viewport, against a QTableView over a
//                   QStandardItemModel with the same texts (goal <= 2)
//
// The whole main window on the same library follows (LibraryWindowBenchmark.cpp): the
// "window_…" ratios against these baselines, and the stalls of a scripted session. Before all
// of them, the main window starts on a system library of 50,000 songs
// (LibraryStartBenchmark.cpp): "startup_longest_block_s", on a stored library of 50,000
// tracks: "startup_longest_block_stored_s", and on an export whose songs are copies of a few
// stored ones: "startup_longest_block_linked_s"; with "--start-only" nothing follows them, with
// "--linked-only" the last of them is the one figure measured. Last, files
// are dropped on the main window (LibraryWindowBenchmark.cpp): "import_longest_block_s"; with
// "--import-only" it is the one figure measured. Between the window's figures and the import, the
// window edits while another program holds the library (LibraryWindowBenchmark.cpp):
// "hold_release_longest_block_s"; with "--hold-only" it is the one figure measured. With
// "--session-only" the scripted session alone runs, on a window started for it.

#include "applemusic/AppleMusicController.h"
#include "core/Database.h"
#include "core/TrackRecord.h"
#include "core/TrackRepository.h"
#include "library/LibraryBackend.h"
#include "library/LibraryCoordinator.h"
#include "library_view/LibraryStartBenchmark.h"
#include "library_view/LibraryWindowBenchmark.h"
#include "platform/musicservice/UnavailableMusicService.h"
#include "platform/sched/QtScheduler.h"
#include "playback/MixSequencer.h"
#include "processing/ProcessingQueue.h"
#include "processing/ProcessingServices.h"
#include "processing/PythonEnvironment.h"
#include "support/BestOf.h"
#include "support/IdleLibraryBackend.h"
#include "support/SampleTrack.h"
#include "support/ToneFile.h"
#include "ui/library/LibraryTableView.h"
#include "ui/library/LibraryView.h"
#include "ui/library/SearchBar.h"
#include "ui/library/TrackTableModel.h"
#include "ui/shell/Icons.h"
#include "ui/shell/UICommands.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimeZone>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace velvora;

namespace {

constexpr int trackCount = 50'000;
constexpr int runs = 5;
constexpr QSize screenSize(1400, 800);

using bench::bestOf;

class NoProcessing final : public ProcessingServices {
public:
    QFuture<Track> materialize(const Track&) override { throw std::logic_error("unused"); }
    QFuture<Stems> separate(const QString&, const QString&, const QUuid&, ProgressHandler) override
    {
        throw std::logic_error("unused");
    }
    QFuture<TrackRepository::Analysis> analyze(const QString&, const QString&,
        const std::optional<QString>&, std::optional<double>) override
    {
        throw std::logic_error("unused");
    }
};

// Nothing plays while the screen is measured.
class SilentPlayer final : public MixSequencer::LocalPlayer {
public:
    void setHooks(Hooks) override { }
    void play(const Track&) override { }
    void play(const Track&, double) override { }
    void stop() override { }
    void fadeOut(double) override { }
    void startAmbientBed(double) override { }
    void stopAmbientBed() override { }
    void rearmTransition() override { }
    void updateNextTitle() override { }
    bool hasStems(const Track&) const override { return false; }
    QList<Track> queue() const override { return {}; }
    void setQueue(const QList<Track>&) override { }
    void wantStems(const Track&) override { }
    bool hasTrack() const override { return false; }
    bool usingStems() const override { return false; }
    std::optional<QUuid> currentTrackID() const override { return std::nullopt; }
    CrossfadeProfile profile() const override { return {}; }
    bool inTransition() const override { return false; }
    double duration() const override { return 0; }
    double position() const override { return 0; }
    double currentPosition() const override { return 0; }
    bool stoppedAtEnd() const override { return false; }
};

// The shared generated track, with what storing adds (a hash, an imported file: every track's
// file is the same short tone, so that whatever row the window plays can be played) and a play
// history on every third.
Track sampleTrack(int i, const QString& file)
{
    Track t = bench::sampleTrack(i);
    t.fileHash = QStringLiteral("%1").arg(i, 64, 16, QLatin1Char('0'));
    t.sourceType = Track::SourceType::imported;
    t.sourcePath = Location::fromLocalFile(file);
    if (i % 3 == 0)
        t.lastPlayedAt = t.createdAt.addDays(i % 400);
    return t;
}

// The tracks, a playlist of every 40th of them and a smart playlist of the fast ones.
void fillLibrary(Database& database, TrackRepository& repository, const QString& file)
{
    database.dbQueue().write([&file](DatabaseConnection& db) {
        const QString& insert = TrackRecord::insertStatement();
        const Playlist playlist{
            QUuid::createUuid(), QStringLiteral("Salsa-Kurs"), QDateTime::currentDateTimeUtc(), 0};
        TrackRepository::createPlaylist(db, playlist);
        for (int i = 0; i < trackCount; ++i) {
            const Track track = sampleTrack(i, file);
            db.execute(insert, TrackRecord(track).values());
            if (i % 40 == 0)
                TrackRepository::addTrack(db, playlist.id, track.id);
        }
    });
    SmartRules fast;
    fast.bpmMin = 160;
    (void)repository.createSmartPlaylist(QStringLiteral("Schnell"), fast);
}

// The rows of the tracks table as plain values, the way any Qt program reads a table.
std::vector<QVariantList> readRows(const QString& path)
{
    std::vector<QVariantList> rows;
    {
        QSqlDatabase db
            = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("plain"));
        db.setDatabaseName(path);
        db.open();
        QSqlQuery query(db);
        query.setForwardOnly(true);
        query.exec(QStringLiteral("SELECT * FROM tracks"));
        const int columns = query.record().count();
        rows.reserve(trackCount);
        while (query.next()) {
            QVariantList row;
            row.reserve(columns);
            for (int c = 0; c < columns; ++c)
                row.append(query.value(c));
            rows.push_back(std::move(row));
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("plain"));
    return rows;
}

// A table with the same texts as the screen's first rows.
std::unique_ptr<QStandardItemModel> plainModel(const QAbstractItemModel& source)
{
    auto model = std::make_unique<QStandardItemModel>(source.rowCount(), source.columnCount());
    for (int r = 0; r < source.rowCount(); ++r) {
        for (int c = 0; c < source.columnCount(); ++c)
            model->setItem(r, c, new QStandardItem(source.index(r, c).data().toString()));
    }
    for (int c = 0; c < source.columnCount(); ++c)
        model->setHorizontalHeaderItem(
            c, new QStandardItem(source.headerData(c, Qt::Horizontal).toString()));
    return model;
}

void settle()
{
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

// Runs the event loop until the screen has set its rows anew: rows that need the sort keys of a
// changed library come once workers have made them.
void waitForRows(const TrackTableModel& model)
{
    bool reset = false;
    const QMetaObject::Connection connection
        = QObject::connect(&model, &QAbstractItemModel::modelReset, [&reset] { reset = true; });
    QElapsedTimer waited;
    waited.start();
    while (!reset && waited.elapsed() < 20'000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QObject::disconnect(connection);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // As the program finds its symbols.
    icons::install();
    QTemporaryDir dir;
    qputenv("XDG_DATA_HOME", dir.path().toUtf8());
    // The main window reads and writes the user's settings; here they are the run's own.
    qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toUtf8());
    const QString settingsFile = dir.filePath(QStringLiteral("settings.ini"));
    const bool importOnly = QCoreApplication::arguments().contains(QStringLiteral("--import-only"));
    const bool holdOnly = QCoreApplication::arguments().contains(QStringLiteral("--hold-only"));
    const bool sessionOnly
        = QCoreApplication::arguments().contains(QStringLiteral("--session-only"));
    if (QCoreApplication::arguments().contains(QStringLiteral("--linked-only"))) {
        bench::measureLinkedStartBlocks(dir.filePath(QStringLiteral("linked")));
        return 0;
    }
    // First, while the machine holds nothing of the stored library below.
    if (!importOnly && !holdOnly && !sessionOnly) {
        bench::measureStartBlocks(dir.filePath(QStringLiteral("start")));
        bench::measureStoredStartBlocks(dir.filePath(QStringLiteral("stored")));
        bench::measureLinkedStartBlocks(dir.filePath(QStringLiteral("linked")));
    }
    // "--start-only": the two starts and nothing else.
    if (QCoreApplication::arguments().contains(QStringLiteral("--start-only")))
        return 0;
    const QString tone = dir.filePath(QStringLiteral("tone.wav"));
    bench::writeTone(tone, 4.0);

    Database database;
    TrackRepository repository(database);
    fillLibrary(database, repository, tone);
    if (importOnly) {
        bench::measureImport(dir.path());
        return 0;
    }
    if (holdOnly) {
        bench::measureAfterHold();
        return 0;
    }
    if (sessionOnly) {
        bench::measureSession(dir.path());
        return 0;
    }
    bench::IdleLibraryBackend service;
    PythonEnvironment environment(QStringList{});
    ProcessingQueue processing(environment, std::make_unique<NoProcessing>(), repository);
    UnavailableMusicService music(QtScheduler::shared());
    AppleMusicController apple(music, QtScheduler::shared());
    MixSequencer sequencer(std::make_unique<SilentPlayer>(), apple, QtScheduler::shared());
    UICommands commands;
    qsizetype sink = 0;

    // --- start-up ---
    std::unique_ptr<LibraryCoordinator> library;
    std::unique_ptr<LibraryView> screen;
    double startup = 1e300;
    for (int run = 0; run < runs; ++run) {
        // The previous screen and model go outside the timing.
        screen.reset();
        library.reset();
        startup = std::min(startup, bestOf(1, [&] {
            library
                = std::make_unique<LibraryCoordinator>(service, repository, QtScheduler::shared());
            screen = std::make_unique<LibraryView>(
                LibraryServices{*library, processing, sequencer, environment, commands},
                std::make_unique<QSettings>(settingsFile, QSettings::IniFormat));
            screen->resize(screenSize);
            // The rows come once workers have made the sort keys of the titles.
            while (screen->tableModel()->rowCount() == 0)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            sink += screen->grab().width();
        }));
    }
    std::unique_ptr<QStandardItemModel> plain = plainModel(*screen->tableModel());
    const double startupReference = bestOf(runs, [&] {
        const std::vector<QVariantList> rows = readRows(Database::defaultPath());
        QStandardItemModel model(250, trackColumnCount);
        for (int r = 0; r < 250; ++r) {
            for (int c = 0; c < trackColumnCount; ++c)
                model.setItem(r, c, new QStandardItem(rows.at(std::size_t(r)).at(c).toString()));
        }
        QTableView table;
        table.setModel(&model);
        table.resize(screenSize);
        sink += table.grab().width() + static_cast<qsizetype>(rows.size());
    });
    std::printf("startup: %lld tracks, %lld rows in %.1f ms; QSqlQuery + QTableView: %.1f ms\n",
        static_cast<long long>(library->tracks().size()),
        static_cast<long long>(screen->tableModel()->rowCount()), startup * 1e3,
        startupReference * 1e3);
    std::printf("ratio startup = %.2f\n", startup / startupReference);

    screen->show();
    settle();
    LibraryTableView* table = screen->table();
    QHeaderView* header = table->horizontalHeader();

    // --- sort ---
    const QList<Track> section = library->filteredTracks();
    std::vector<QString> titleKeys;
    for (const Track& t : section)
        titleKeys.push_back(t.title);
    const double titleSort = bestOf(runs, [&] {
        std::vector<QString> sorted = titleKeys;
        std::stable_sort(sorted.begin(), sorted.end());
        sink += static_cast<qsizetype>(sorted.size());
    });
    double sortTime = 0;
    double sortReference = 0;
    for (const TrackColumn column :
        {TrackColumn::artist, TrackColumn::description, TrackColumn::lastPlayed}) {
        const int logical = static_cast<int>(column);
        bool ascending = true;
        const double ours = bestOf(runs, [&] {
            // The header flips the direction at each click on the same column.
            header->setSortIndicator(logical, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
            ascending = !ascending;
            sink += screen->displayedTracks().size();
        });
        double reference = 0;
        if (column == TrackColumn::lastPlayed) {
            std::vector<double> keys;
            for (const Track& t : section)
                keys.push_back(t.lastPlayedSortKey());
            reference = bestOf(runs, [&] {
                std::vector<double> sorted = keys;
                std::stable_sort(sorted.begin(), sorted.end());
                sink += static_cast<qsizetype>(sorted.size());
            });
        } else {
            std::vector<QString> keys;
            for (const Track& t : section)
                keys.push_back(
                    column == TrackColumn::artist ? t.artistSortKey() : t.characterSortKey());
            reference = bestOf(runs, [&] {
                std::vector<QString> sorted = keys;
                std::stable_sort(sorted.begin(), sorted.end());
                sink += static_cast<qsizetype>(sorted.size());
            });
        }
        std::printf("sort by %s: %.1f ms; stable_sort of the keys: %.1f ms\n",
            columnSpec(column).title, ours * 1e3, reference * 1e3);
        sortTime += ours;
        sortReference += reference;
    }
    std::printf("ratio sort = %.2f\n", sortTime / sortReference);

    // --- keystroke ---
    header->setSortIndicator(static_cast<int>(TrackColumn::title), Qt::AscendingOrder);
    QLineEdit* field = screen->searchBar()->field();
    const QString prefix = QStringLiteral("corazón noche ");
    const QString query = prefix + u'4';
    QStringList allTitles;
    for (const Track& t : library->tracks())
        allTitles.append(t.title);
    field->setFocus();
    double keystroke = 1e300;
    for (int run = 0; run < runs; ++run) {
        field->setText(prefix);
        library->setSearchText(prefix);
        waitForRows(*screen->tableModel());
        QKeyEvent press(QEvent::KeyPress, Qt::Key_4, Qt::NoModifier, QStringLiteral("4"));
        keystroke = std::min(keystroke, bestOf(1, [&] {
            QCoreApplication::sendEvent(field, &press);
            // The screen updates its rows in one queued call; painting them is timed below.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
            sink += screen->displayedTracks().size();
        }));
    }
    const double scan = bestOf(runs, [&] {
        for (const QString& title : std::as_const(allTitles))
            sink += title.contains(query, Qt::CaseInsensitive) ? 1 : 0;
    });
    std::printf("keystroke: \"%s\" gives %lld rows in %.2f ms; substring scan: %.2f ms\n",
        qPrintable(library->searchText()), static_cast<long long>(screen->displayedTracks().size()),
        keystroke * 1e3, scan * 1e3);
    std::printf("ratio keystroke = %.2f\n", keystroke / scan);

    // --- paint ---
    field->setText(QString());
    library->setSearchText(QString());
    settle();
    plain = plainModel(*screen->tableModel());
    QTableView plainTable;
    plainTable.setModel(plain.get());
    plainTable.resize(table->size());
    plainTable.show();
    for (int c = 0; c < trackColumnCount; ++c)
        plainTable.horizontalHeader()->resizeSection(c, header->sectionSize(c));
    settle();
    const double paint = bestOf(runs, [&] { sink += table->viewport()->grab().width(); });
    const double paintReference
        = bestOf(runs, [&] { sink += plainTable.viewport()->grab().width(); });
    std::printf("paint %dx%d: %.2f ms; QStandardItemModel: %.2f ms\n", table->viewport()->width(),
        table->viewport()->height(), paint * 1e3, paintReference * 1e3);
    std::printf("ratio paint = %.2f\n", paint / paintReference);

    screen.reset();
    library.reset();

    bench::measureWindow({startupReference, scan, sortReference, titleSort}, dir.path());
    bench::measureAfterHold();
    // Last: it adds its files to the stored library.
    bench::measureImport(dir.path());
    return sink == 0 ? 1 : 0;
}
