/*
 * Builds a fresh Database and TrackRepository before each test and offers SQL helpers that run
 * through the database's queue. home is declared first, so it exists before SetUp runs and is
 * destroyed only after repository and database.
 */
#pragma once

// A library database in a private data folder, with a repository on it and helpers that build
// tracks and poke rows directly. Header-only: velvora_test_support does not link velvora_core.

#include "core/Database.h"
#include "core/TrackRepository.h"
#include "support/TempDir.h"

#include <QTimeZone>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>

namespace velvora::test {

class LibraryDatabaseFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The repository is built on *database, so the database must exist first.
        database = std::make_unique<Database>();
        repository = std::make_unique<TrackRepository>(*database);
    }

    // The same file, through a queue that waits on a busy database for `busyTimeout` only.
    void reopenWithBusyTimeout(std::chrono::milliseconds busyTimeout)
    {
        // The old repository goes first, while the database it was built on still exists.
        repository.reset();
        // The new database is made before the assignment destroys the old one.
        database
            = std::make_unique<Database>(DatabaseQueue::open(Database::defaultPath(), busyTimeout));
        repository = std::make_unique<TrackRepository>(*database);
    }

    // Static, so tracks can be built without storing them. Each call draws a fresh random id, so
    // tracks with equal title and hash still differ. createdAt counts seconds since the epoch in
    // UTC, so 1000 is 16 min 40 s past it.
    static Track makeTrack(const QString& title, const QString& fileHash, qint64 createdAt = 1000)
    {
        Track track;
        track.id = QUuid::createUuid();
        track.fileHash = fileHash;
        // The path follows the title, so "Song" gives /music/Song.mp3.
        track.sourcePath = Location::fromLocalFile(QStringLiteral("/music/") + title + ".mp3");
        track.title = title;
        track.duration = 200;
        track.status = Track::ProcessingStatus::ready;
        track.createdAt = QDateTime::fromSecsSinceEpoch(createdAt, QTimeZone::utc());
        return track;
    }

    Track stored(const QString& title, const QString& fileHash, qint64 createdAt = 1000)
    {
        // Returns what save gives back rather than the track passed in.
        return repository->save(makeTrack(title, fileHash, createdAt));
    }

    void exec(const QString& sql, const DatabaseConnection::Arguments& arguments = {})
    {
        database->dbQueue().write([&](DatabaseConnection& db) { db.execute(sql, arguments); });
    }

    QVariant scalar(const QString& sql, const DatabaseConnection::Arguments& arguments = {})
    {
        return database->dbQueue().read([&](DatabaseConnection& db) {
            // An empty result becomes a null QVariant.
            return db.fetchValue(sql, arguments).value_or(QVariant());
        });
    }

    template <typename F> auto write(F&& function)
    {
        return database->dbQueue().write(std::forward<F>(function));
    }

    template <typename F> auto read(F&& function)
    {
        return database->dbQueue().read(std::forward<F>(function));
    }

    ScopedDataHome home;
    std::unique_ptr<Database> database;
    std::unique_ptr<TrackRepository> repository;
};

} // namespace velvora::test
