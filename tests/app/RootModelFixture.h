#pragma once

// A root model on fakes in a private data folder. Header-only, for the tests of the shell.

#include "app/RootModel.h"
#include "core/Database.h"
#include "core/DebugLog.h"
#include "processing/PythonEnvironment.h"
#include "support/FakeMusicService.h"
#include "support/FakeProcessingServices.h"
#include "support/FakeScriptRunner.h"
#include "support/FakeSystemVolume.h"
#include "support/FakeTools.h"
#include "support/TempDir.h"
#include "support/VirtualClock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace velvora::test {

// A root model on fakes: virtual clock, no sound output, a music service without access, fake
// tools, all in a private data folder.
class RootModelFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        DebugLog::shared().setText(QString());
        basePython_ = writeFakePython(
            dataHome_.filePath(QStringLiteral("tools")), QStringLiteral("python3"));
        set("FAKE_VENV_PYTHON", basePython_);
    }

    RootModel& start(MusicAuthorizationStatus access = MusicAuthorizationStatus::notDetermined)
    {
        root_ = std::make_unique<RootModel>(platformOnFakes(access));
        return *root_;
    }

    // The fakes that start() builds on, for a test that starts the root itself.
    Platform platformOnFakes(
        MusicAuthorizationStatus access = MusicAuthorizationStatus::notDetermined)
    {
        Platform platform;
        platform.scheduler = &clock_;
        platform.output = Platform::Output::offline;
        auto music = std::make_unique<FakeMusicService>(clock_);
        music->status = access;
        music->library = {fakeSong(QStringLiteral("am.1"), QStringLiteral("Tango"))};
        music_ = music.get();
        platform.musicService = std::move(music);
        platform.systemVolume = std::make_unique<FakeSystemVolume>(0.5f);
        platform.scriptRunner = std::make_unique<FakeScriptRunner>();
        auto services = std::make_unique<FakeProcessingServices>();
        services_ = services.get();
        platform.processingServices = std::move(services);
        platform.pythonCandidates = QStringList{basePython_};
        platform.startWatchdog = false;
        if (updater)
            platform.updater = std::move(updater);
        return platform;
    }

    // A venv whose interpreter passes the readiness test.
    void makeEnvironmentReady()
    {
        QDir().mkpath(QFileInfo(PythonEnvironment::pythonPath()).path());
        QFile::copy(basePython_, PythonEnvironment::pythonPath());
        QFile(PythonEnvironment::pythonPath())
            .setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        set("FAKE_IMPORT_EXIT", QStringLiteral("0"));
    }

    // An iTunes-format library export of `count` songs in the data folder, all of them
    // iCloud-only (no file needed).
    void writeLibraryExport(int count) const
    {
        QString tracks;
        for (int i = 1; i <= count; ++i) {
            tracks += QStringLiteral("<key>%1</key><dict><key>Track ID</key><integer>%1</integer>"
                                     "<key>Persistent ID</key><string>%2</string>"
                                     "<key>Name</key><string>Titel %1</string>"
                                     "<key>Artist</key><string>Band %3</string>"
                                     "<key>Total Time</key><integer>180000</integer></dict>")
                          .arg(i)
                          .arg(QString::number(i, 16).toUpper().rightJustified(16, u'0'))
                          .arg(i % 50);
        }
        const QString dataFolder = QFileInfo(Database::defaultPath()).path();
        QDir().mkpath(dataFolder);
        QFile file(QDir(dataFolder).filePath(QStringLiteral("Library.xml")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                  "<plist version=\"1.0\"><dict><key>Tracks</key><dict>%1</dict>"
                                  "</dict></plist>\n")
                       .arg(tracks)
                       .toUtf8());
    }

    void set(const char* name, const QString& value)
    {
        variables_.push_back(std::make_unique<ScopedEnvironmentVariable>(name, value.toUtf8()));
    }

    // Lets posted steps and queued calls run, also those that they queue in turn.
    void settle()
    {
        for (int i = 0; i < 5; ++i) {
            clock_.runPending();
            QCoreApplication::processEvents();
        }
    }

    static Track localTrack(const QString& title)
    {
        Track track;
        track.id = QUuid::createUuid();
        track.fileHash = title;
        track.sourcePath = Location::fromLocalFile(QStringLiteral("/music/") + title + ".mp3");
        track.title = title;
        track.duration = 200;
        track.status = Track::ProcessingStatus::pending;
        return track;
    }

    // Replaces the never-allowing updater at the next start().
    std::unique_ptr<Updater> updater;

    ScopedDataHome dataHome_;
    VirtualClock clock_;
    QString basePython_;
    std::vector<std::unique_ptr<ScopedEnvironmentVariable>> variables_;
    FakeMusicService* music_ = nullptr;
    FakeProcessingServices* services_ = nullptr;
    std::unique_ptr<RootModel> root_;
};

} // namespace velvora::test
