#pragma once

// The library screen on the real library model (over a database in a private folder), the real
// processing queue in front of fake tools, the mix sequencer with a scripted local player, and
// column-layout settings in a private file.

#include "applemusic/AppleMusicController.h"
#include "library/LibraryCoordinatorFixture.h"
#include "playback/MixSequencer.h"
#include "processing/ProcessingQueue.h"
#include "processing/PythonEnvironment.h"
#include "support/EventLoop.h"
#include "support/FakeMusicService.h"
#include "support/FakeProcessingServices.h"
#include "support/FakeTools.h"
#include "support/MixSequencerFixture.h"
#include "ui/library/LibraryTableView.h"
#include "ui/library/LibraryView.h"
#include "ui/library/TrackTableModel.h"
#include "ui/shell/UICommands.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QSettings>
#include <QTest>
#include <functional>
#include <memory>

namespace velvora::test {

class LibraryViewFixture : public LibraryCoordinatorFixture {
protected:
    void SetUp() override
    {
        LibraryCoordinatorFixture::SetUp();
        // An interpreter that passes the readiness test, so that jobs can run.
        const QString python = PythonEnvironment::pythonPath();
        QFile::rename(writeFakePython(QFileInfo(python).path(), QStringLiteral("fake")), python);
        auto services = std::make_unique<FakeProcessingServices>();
        tools = services.get();
        tools->holdSeparations = true;
        processing
            = std::make_unique<ProcessingQueue>(environment, std::move(services), *repository);
        auto local = std::make_unique<FakeMixLocalPlayer>();
        player = local.get();
        sequencer = std::make_unique<MixSequencer>(std::move(local), apple, clock);
        settingsFile = home.filePath(QStringLiteral("settings.ini"));
    }

    void TearDown() override
    {
        view.reset();
        sequencer.reset();
        processing.reset();
    }

    [[nodiscard]] std::unique_ptr<QSettings> settings() const
    {
        return std::make_unique<QSettings>(settingsFile, QSettings::IniFormat);
    }

    // Shows a new screen and waits for its first read of the library and for the Python status,
    // which the screen asks for beside the read.
    LibraryView& open(int width = 1400)
    {
        showScreen(width);
        runUntil([this] { return environment.status() != PythonEnvironment::Status::unknown; });
        settle();
        return *view;
    }

    // Shows a new screen and waits for its first read of the library only.
    LibraryView& showScreen(int width = 1400)
    {
        view.reset();
        view = std::make_unique<LibraryView>(
            LibraryServices{model(), *processing, *sequencer, environment, ui,
                [this](const QString& path) { playedFiles << path; }},
            settings());
        view->resize(width, 700);
        view->show();
        QApplication::setActiveWindow(view.get());
        runUntil([this] {
            return model().state().kind != LibraryCoordinator::State::Kind::idle
                && model().state().kind != LibraryCoordinator::State::Kind::loading;
        });
        settle();
        return *view;
    }

    // Tracks the system music library hands the screen at its first read.
    void libraryOf(const QStringList& titles)
    {
        service.libraryTracks.clear();
        for (const QString& title : titles)
            service.libraryTracks.push_back(memoryTrack(title));
    }

    static QStringList numbered(const QString& stem, int count)
    {
        QStringList titles;
        for (int i = 0; i < count; ++i)
            titles << QStringLiteral("%1 %2").arg(stem).arg(i, 3, 10, QLatin1Char('0'));
        return titles;
    }

    void settle()
    {
        for (int i = 0; i < 4; ++i) {
            clock.runPending();
            QCoreApplication::processEvents();
        }
    }

    [[nodiscard]] QStringList shownTitles() const { return titles(view->displayedTracks()); }

    [[nodiscard]] std::optional<int> rowOf(const QString& title) const
    {
        const QList<Track>& rows = view->displayedTracks();
        for (int row = 0; row < rows.size(); ++row) {
            if (rows.at(row).title == title)
                return row;
        }
        return std::nullopt;
    }

    [[nodiscard]] Track libraryTrack(const QString& title)
    {
        for (const Track& track : model().tracks()) {
            if (track.title == title)
                return track;
        }
        ADD_FAILURE() << "no track " << title.toStdString();
        return {};
    }

    [[nodiscard]] QPoint cellCentre(int row, TrackColumn column) const
    {
        return view->table()
            ->visualRect(view->tableModel()->index(row, static_cast<int>(column)))
            .center();
    }

    void doubleClick(const QPoint& position) const
    {
        QTest::mouseDClick(view->table()->viewport(), Qt::LeftButton, {}, position);
    }

    void clickHeader(TrackColumn column) const
    {
        QHeaderView* header = view->table()->horizontalHeader();
        const int logical = static_cast<int>(column);
        const QPoint position(
            header->sectionViewportPosition(logical) + header->sectionSize(logical) / 2,
            header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, position);
    }

    PythonEnvironment environment;
    UICommands ui;
    FakeMusicService musicService{clock};
    AppleMusicController apple{musicService, clock};
    FakeProcessingServices* tools = nullptr;
    std::unique_ptr<ProcessingQueue> processing;
    FakeMixLocalPlayer* player = nullptr;
    std::unique_ptr<MixSequencer> sequencer;
    QString settingsFile;
    // The bare files the screen played.
    QStringList playedFiles;
    std::unique_ptr<LibraryView> view;
};

} // namespace velvora::test
