#include "core/Database.h"

#include "platform/db/DatabaseError.h"
#include "support/AsOtherUser.h"
#include "support/LibraryDatabaseFixture.h"
#include "support/OtherConnection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velvora;

namespace {

// Migration identifiers in the order they are applied. Both the identifiers recorded in a fresh
// file and those the migrator registers must equal this list exactly, order included.
const QStringList allMigrations{
    "v1_initial_schema",
    "v2_comment_and_origin",
    "v3_description",
    "v4_apple_music",
    "v5_target_bpm",
    "v6_dance_school_mode",
    "v7_transition_priority",
    "v8_play_history",
    "v9_ambient_loop_region",
    "v10_smart_playlists",
    "v11_richer_classification",
    "v12_repeat_all",
};

// "name type notnull default pk" per column, in table order.
const std::map<QString, QStringList> goldenColumns{
    {"tracks",
        {
            "id TEXT 0 - 1",
            "file_hash TEXT 1 - 0",
            "source_path TEXT 1 - 0",
            "source_type TEXT 1 - 0",
            "title TEXT 1 - 0",
            "artist TEXT 0 - 0",
            "album TEXT 0 - 0",
            "duration DOUBLE 1 - 0",
            "bpm DOUBLE 0 - 0",
            "key TEXT 0 - 0",
            "camelot TEXT 0 - 0",
            "artwork_path TEXT 0 - 0",
            "status TEXT 1 - 0",
            "error_message TEXT 0 - 0",
            "created_at INTEGER 1 - 0",
            "processed_at INTEGER 0 - 0",
            "comment TEXT 0 - 0",
            "original_path TEXT 0 - 0",
            "instrumental BOOLEAN 0 - 0",
            "voice TEXT 0 - 0",
            "mood TEXT 0 - 0",
            "dance_style TEXT 0 - 0",
            "raw_bpm DOUBLE 0 - 0",
            "apple_music_id TEXT 0 - 0",
            "play_count INTEGER 1 0 0",
            "last_played_at INTEGER 0 - 0",
            "loop_start DOUBLE 0 - 0",
            "loop_length DOUBLE 0 - 0",
            "energy INTEGER 0 - 0",
            "year INTEGER 0 - 0",
            "tags TEXT 0 - 0",
        }},
    {"stems",
        {
            "track_id TEXT 0 - 1",
            "drums_path TEXT 1 - 0",
            "bass_path TEXT 1 - 0",
            "vocals_path TEXT 1 - 0",
            "other_path TEXT 1 - 0",
            "model_version TEXT 1 - 0",
        }},
    {"playback_settings",
        {
            "id INTEGER 0 - 1",
            "default_speed DOUBLE 1 1.0 0",
            "crossfade_enabled INTEGER 1 1 0",
            "ambient_offset DOUBLE 1 30.0 0",
            "fade_duration DOUBLE 1 15.0 0",
            "ambient_hold DOUBLE 1 10.0 0",
            "lowpass_target_hz DOUBLE 1 800.0 0",
            "reverb_target_wet DOUBLE 1 0.6 0",
            "ambient_volume_pct DOUBLE 1 0.3 0",
            "target_bpm DOUBLE 1 0 0",
            "target_bpm_enabled INTEGER 1 0 0",
            "dance_school_mode INTEGER 1 0 0",
            "queue_mode INTEGER 1 1 0",
            "shuffle INTEGER 1 0 0",
            "volume_enabled INTEGER 1 1 0",
            "overlap_enabled INTEGER 1 1 0",
            "transition_order TEXT 1 'ambient,volume,overlap' 0",
            "repeat_all INTEGER 1 0 0",
        }},
    {"playlists",
        {
            "id TEXT 0 - 1",
            "name TEXT 1 - 0",
            "created_at INTEGER 1 - 0",
        }},
    {"playlist_tracks",
        {
            "playlist_id TEXT 1 - 1",
            "track_id TEXT 1 - 2",
            "position INTEGER 1 - 0",
            "custom_speed DOUBLE 0 - 0",
        }},
    {"smart_playlists",
        {
            "id TEXT 0 - 1",
            "name TEXT 1 - 0",
            "created_at INTEGER 1 - 0",
            "rules TEXT 1 - 0",
        }},
};

// "name unique origin partial (columns)" per index, sorted by name.
const std::map<QString, QStringList> goldenIndexes{
    {"tracks",
        {
            "idx_tracks_hash 0 c 0 (file_hash)",
            "idx_tracks_status 0 c 0 (status)",
            "sqlite_autoindex_tracks_1 1 pk 0 (id)",
            "sqlite_autoindex_tracks_2 1 u 0 (file_hash)",
        }},
    {"stems", {"sqlite_autoindex_stems_1 1 pk 0 (track_id)"}},
    {"playback_settings", {}},
    {"playlists", {"sqlite_autoindex_playlists_1 1 pk 0 (id)"}},
    {"playlist_tracks", {"sqlite_autoindex_playlist_tracks_1 1 pk 0 (playlist_id,track_id)"}},
    {"smart_playlists", {"sqlite_autoindex_smart_playlists_1 1 pk 0 (id)"}},
};

// "from -> table.to on_update on_delete match" per foreign key.
const std::map<QString, QStringList> goldenForeignKeys{
    {"tracks", {}},
    {"stems", {"track_id -> tracks.id NO ACTION CASCADE NONE"}},
    {"playback_settings", {}},
    {"playlists", {}},
    {"playlist_tracks",
        {
            "playlist_id -> playlists.id NO ACTION CASCADE NONE",
            "track_id -> tracks.id NO ACTION CASCADE NONE",
        }},
    {"smart_playlists", {}},
};

// Runs sql with no bound arguments, turns each row into one text line through line, and returns
// the lines, sorted when asked. Column lists stay unsorted because table_info reports the table's
// own column order. Index and foreign-key lists are sorted so their order does not matter.
QStringList describe(DatabaseConnection& db, const QString& sql,
    const std::function<QString(const DatabaseRow&)>& line, bool sorted)
{
    QStringList lines;
    db.forEachRow(sql, {}, [&](const DatabaseRow& row) { lines.append(line(row)); });
    if (sorted)
        lines.sort();
    return lines;
}

class DatabaseTest : public test::LibraryDatabaseFixture { };

} // namespace

TEST_F(DatabaseTest, FreshSchemaMatchesTheGoldenTables)
{
    read([&](DatabaseConnection& db) {
        // User tables only: SQLite's own sqlite_ tables and the migration bookkeeping table are
        // left out, so every other table must appear in goldenColumns.
        const QStringList tables = describe(
            db,
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
            "AND name != 'grdb_migrations'",
            [](const DatabaseRow& r) { return r.value(0).toString(); }, true);
        QStringList expected;
        for (const auto& [table, columns] : goldenColumns)
            expected.append(table);
        expected.sort();
        EXPECT_EQ(tables, expected);

        for (const auto& [table, columns] : goldenColumns) {
            SCOPED_TRACE(table.toStdString());
            EXPECT_EQ(describe(
                          db, QStringLiteral("PRAGMA table_info(%1)").arg(table),
                          [](const DatabaseRow& r) {
                              // table_info's row is cid, name, type, notnull, dflt_value, pk. A
                              // missing default prints as "-", and pk is the column's place in the
                              // primary key, which is why playlist_tracks shows 1 and 2 for its
                              // two-column key.
                              const QVariant dflt = r.value(4);
                              return QStringLiteral("%1 %2 %3 %4 %5")
                                  .arg(r.value(1).toString(), r.value(2).toString(),
                                      r.value(3).toString(),
                                      dflt.isNull() ? QStringLiteral("-") : dflt.toString(),
                                      r.value(5).toString());
                          },
                          false),
                columns);
            EXPECT_EQ(describe(
                          db, QStringLiteral("PRAGMA index_list(%1)").arg(table),
                          [&](const DatabaseRow& r) {
                              QStringList indexColumns;
                              for (const QVariant& c : db.fetchColumn(
                                       QStringLiteral("SELECT name FROM pragma_index_info(?) "
                                                      "ORDER BY seqno"),
                                       {r.value(1)}))
                                  indexColumns.append(c.toString());
                              return QStringLiteral("%1 %2 %3 %4 (%5)")
                                  .arg(r.value(1).toString(), r.value(2).toString(),
                                      r.value(3).toString(), r.value(4).toString(),
                                      indexColumns.join(u','));
                          },
                          true),
                goldenIndexes.at(table));
            // foreign_key_list's row is id, seq, table, from, to, on_update, on_delete, match. The
            // line puts the referring column first, as in "track_id -> tracks.id NO ACTION CASCADE
            // NONE".
            EXPECT_EQ(describe(
                          db, QStringLiteral("PRAGMA foreign_key_list(%1)").arg(table),
                          [](const DatabaseRow& r) {
                              return QStringLiteral("%1 -> %2.%3 %4 %5 %6")
                                  .arg(r.value(3).toString(), r.value(2).toString(),
                                      r.value(4).toString(), r.value(5).toString(),
                                      r.value(6).toString(), r.value(7).toString());
                          },
                          true),
                goldenForeignKeys.at(table));
        }
    });
    // The file records every migration, in order.
    EXPECT_EQ(DatabaseMigrator::appliedIdentifiers(database->dbQueue()), allMigrations);
    // The migrator registers the same identifiers, so a migration added there without a line in
    // allMigrations fails here.
    EXPECT_EQ(Database::makeMigrator().registeredIdentifiers(), allMigrations);
    EXPECT_TRUE(QFile::exists(Database::defaultPath()));
}

TEST_F(DatabaseTest, FreshSettingsRowHoldsTheDefaults)
{
    const auto rows = read([](DatabaseConnection& db) {
        return db.fetchAll(QStringLiteral("SELECT * FROM playback_settings"));
    });
    ASSERT_EQ(rows.size(), 1u);
    // One value per column in table order. Both the type id and the value are compared, so a
    // default stored as REAL where an INTEGER is expected fails; for example, id is 1LL while
    // default_speed is 1.0.
    const QList<QVariant> expected{1LL, 1.0, 1LL, 30.0, 15.0, 10.0, 800.0, 0.6, 0.3, 0.0, 0LL, 0LL,
        1LL, 0LL, 1LL, 1LL, QStringLiteral("ambient,volume,overlap"), 0LL};
    ASSERT_EQ(rows[0].count(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(rows[0].columnNames().at(i).toStdString());
        EXPECT_EQ(rows[0].value(i).typeId(), expected[i].typeId());
        EXPECT_EQ(rows[0].value(i), expected[i]);
    }
}

// Builds a file migrated only through the v4 identifier and fills it with rows written in that
// schema. A Database then opens it and must apply the remaining eight migrations.
TEST(DatabaseUpgradeTest, FileAtV4GainsTheLaterMigrationsAndKeepsItsRows)
{
    test::ScopedDataHome home;
    {
        // The queue lives only inside this block, so the file is closed before Database opens it.
        auto queue = DatabaseQueue::open(Database::defaultPath());
        Database::makeMigrator().migrate(*queue, QStringLiteral("v4_apple_music"));
        queue->write([](DatabaseConnection& db) {
            // Only columns that exist at v4 are named, so every later column must get its value
            // from the migrations.
            db.execute(QStringLiteral(
                "INSERT INTO tracks (id, file_hash, source_path, source_type, title, duration, "
                "status, created_at, comment, apple_music_id) VALUES ('AAAAAAAA-0000-0000-0000-"
                "000000000001', 'h1', '/a.mp3', 'imported', 'Alt', 180.5, 'ready', 100, 'alt', "
                "NULL)"));
            db.execute(QStringLiteral("INSERT INTO playlists (id, name, created_at) VALUES "
                                      "('BBBBBBBB-0000-0000-0000-000000000001', 'Kurs', 50)"));
            db.execute(QStringLiteral(
                "INSERT INTO playlist_tracks (playlist_id, track_id, position) VALUES "
                "('BBBBBBBB-0000-0000-0000-000000000001', 'AAAAAAAA-0000-0000-0000-000000000001', "
                "0)"));
            // The one settings change. After the upgrade the loaded settings must equal the
            // defaults with fadeDuration 7, so settings columns added later must come in at their
            // defaults.
            db.execute(QStringLiteral("UPDATE playback_settings SET fade_duration = 7"));
        });
    }

    Database upgraded;
    EXPECT_EQ(DatabaseMigrator::appliedIdentifiers(upgraded.dbQueue()), allMigrations);
    TrackRepository repository(upgraded);
    const auto tracks = repository.allTracks();
    ASSERT_EQ(tracks.size(), 1);
    const Track& track = tracks[0];
    EXPECT_EQ(track.title, QStringLiteral("Alt"));
    EXPECT_EQ(track.comment, QStringLiteral("alt"));
    EXPECT_EQ(track.duration, 180.5);
    // play_count gets the NOT NULL default 0 of its column. The other later columns stay NULL and
    // read back as nullopt or empty.
    EXPECT_EQ(track.playCount, 0);
    EXPECT_EQ(track.lastPlayedAt, std::nullopt);
    EXPECT_EQ(track.loopStart, std::nullopt);
    EXPECT_EQ(track.energy, std::nullopt);
    EXPECT_TRUE(track.tags.isEmpty());
    EXPECT_EQ(repository.tracksInPlaylist(track.id).size(), 0);

    const auto settings = upgraded.dbQueue().read(
        [](DatabaseConnection& db) { return TrackRepository::loadPlaybackSettings(db); });
    TrackRepository::PlaybackSettings expected;
    expected.profile.fadeDuration = 7;
    EXPECT_EQ(settings, expected);

    // Reopening runs nothing and changes nothing.
    repository.updateComment(track.id, QStringLiteral("neu"));
    // A second open of the upgraded file: the comment written through the first Database is still
    // there, and no migration is added.
    Database reopened;
    EXPECT_EQ(TrackRepository(reopened).allTracks().value(0).comment, QStringLiteral("neu"));
    EXPECT_EQ(DatabaseMigrator::appliedIdentifiers(reopened.dbQueue()), allMigrations);
}

// A file of plain text must make the constructor itself throw DatabaseError. The message must
// match openFailureMessage for SQLite's reason "not a database", name the file in German quotes
// and call it damaged, and must not carry the English reason.
TEST(DatabaseOpenTest, GarbageFileFailsInsideTheConstructor)
{
    test::ScopedDataHome home;
    QFile file(Database::defaultPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // 26 bytes repeated 200 times make 5200 bytes, well past SQLite's 100-byte header.
    file.write(QByteArray("this is not an SQLite file").repeated(200));
    file.close();
    EXPECT_THROW(Database{}, DatabaseError);
    try {
        Database refused;
    } catch (const DatabaseError& error) {
        // Told in German and naming the file; SQLite's English goes to the debug log.
        EXPECT_EQ(error.message(),
            Database::openFailureMessage(
                Database::defaultPath(), QStringLiteral("not a database")));
        EXPECT_TRUE(error.message().contains(QStringLiteral("beschädigt")));
        EXPECT_TRUE(error.message().contains(
            QStringLiteral("„") + Database::defaultPath() + QStringLiteral("“")));
        EXPECT_FALSE(error.message().contains(QStringLiteral("not a database")));
    }
    // The start-up fallback: an in-memory database with the same migrations.
    Database inMemory(DatabaseQueue::openInMemory());
    // The in-memory queue gets the same twelve migrations as a file.
    EXPECT_EQ(DatabaseMigrator::appliedIdentifiers(inMemory.dbQueue()), allMigrations);
}

// A folder in the library file's place is named as such, never as a failing drive or a damaged
// file, and left as it is.
TEST(DatabaseOpenTest, AFolderInTheLibrarysPlaceIsNamed)
{
    test::ScopedDataHome home;
    const QString path = Database::defaultPath();
    // Puts a folder, with a subfolder inside, at the library's path, so the checks at the end can
    // show that neither was removed.
    ASSERT_TRUE(QDir().mkpath(QDir(path).filePath(QStringLiteral("Inhalt"))));
    try {
        Database refused;
        ADD_FAILURE() << "opened a folder as the library";
    } catch (const DatabaseError& error) {
        // The exact message says that a folder lies in the library's place and asks the user to
        // move it and restart.
        EXPECT_EQ(error.message().toStdString(),
            QStringLiteral("Die Bibliothek „%1“ lässt sich nicht öffnen: An ihrer Stelle liegt ein "
                           "Ordner. Bitte verschiebe ihn an einen anderen Ort und starte Velvora "
                           "dann neu.")
                .arg(path)
                .toStdString());
    }
    // Both the folder and its subfolder are still where they were.
    EXPECT_TRUE(QFileInfo(path).isDir());
    EXPECT_TRUE(QFileInfo::exists(QDir(path).filePath(QStringLiteral("Inhalt"))));
}

// Only a file that SQLite itself calls no database or malformed is called damaged: a full drive
// (SQLite says no more than "disk I/O error" for it in WAL mode) and other errors of the drive
// leave a good library alone, and the user is told so.
TEST(DatabaseOpenTest, OnlyADamagedFileIsCalledDamaged)
{
    test::ScopedDataHome home;
    const QString path = Database::defaultPath();
    // Each case calls openFailureMessage directly with SQLite's reported text, whether the drive
    // has room left, and SQLite's result code or 0.
    const struct {
        const char* reported;
        bool roomLeft;
        int resultCode; // SQLite's, or 0 where it gave none
        const char* told;
    } cases[] = {
        {"file is not a database (SQL: SELECT count(*) FROM sqlite_master)", true, 0, "beschädigt"},
        {"database disk image is malformed", true, 0, "beschädigt"},
        {"disk I/O error (SQL: PRAGMA journal_mode = WAL)", false, 0, "Das Laufwerk ist voll."},
        {"database or disk is full (SQL: COMMIT TRANSACTION)", true, 0, "Das Laufwerk ist voll."},
        {"disk I/O error (SQL: PRAGMA journal_mode = WAL)", true, 0, "Lese- oder Schreibfehler"},
        {"unable to open database file", true, 0, "Lese- oder Schreibfehler"},
        // By SQLite's code, whatever its words.
        {"file is not a database", true, SQLITE_NOTADB, "beschädigt"},
        {"database disk image is malformed", true, SQLITE_CORRUPT_INDEX, "beschädigt"},
        {"database or disk is full", true, SQLITE_FULL, "Das Laufwerk ist voll."},
        {"file is not a database", false, SQLITE_NOTADB, "Das Laufwerk ist voll."},
        {"malformed", true, SQLITE_IOERR_SHMSIZE, "Lese- oder Schreibfehler"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        // Read from the cases: no room left decides first and gives the full-drive message, even
        // for SQLITE_NOTADB. A nonzero result code decides next, over the words, so "malformed"
        // with SQLITE_IOERR_SHMSIZE is a read or write error. With code 0 the words decide, and
        // only "not a database" or "malformed" mean damaged.
        const QString message = Database::openFailureMessage(
            path, QString::fromUtf8(c.reported), c.roomLeft, c.resultCode);
        EXPECT_TRUE(message.contains(QString::fromUtf8(c.told))) << message.toStdString();
        // The damaged wording appears exactly when the case expects it, never beside the
        // full-drive or read-write message.
        EXPECT_EQ(
            message.contains(QStringLiteral("beschädigt")), QByteArray(c.told) == "beschädigt");
        EXPECT_TRUE(message.contains(QStringLiteral("„") + path + QStringLiteral("“")));
        // SQLite's own English text never reaches the message.
        EXPECT_FALSE(message.contains(QString::fromUtf8(c.reported)));
    }
}

// Another program holds the library: written to (the start opens it regardless: an up-to-date
// library needs no write to open), or locked so that not even a read gets through (the start is
// told that it is busy, never that it is damaged).
TEST(DatabaseOpenTest, ALibraryAnotherProgramHoldsIsBusyNotDamaged)
{
    test::ScopedDataHome home;
    {
        // Creates and migrates the file, then closes it before the other connection opens it.
        Database created;
    }
    test::OtherConnection other(Database::defaultPath());
    // While the other connection holds only its write lock, an open with a 50 ms timeout must
    // still succeed.
    other.holdWriteLock();
    EXPECT_NO_THROW(Database{std::chrono::milliseconds(50)});
    other.releaseWriteLock();

    // Exclusive locking mode plus an exclusive transaction keep even readers out. The open runs
    // into its 50 ms timeout and must throw with kind busy and busyMessage's text.
    other.exec(QStringLiteral("PRAGMA locking_mode = EXCLUSIVE"));
    other.exec(QStringLiteral("BEGIN EXCLUSIVE"));
    try {
        Database refused{std::chrono::milliseconds(50)};
        ADD_FAILURE() << "opened a library that another program locked";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.kind(), DatabaseError::Kind::busy);
        EXPECT_EQ(error.message(), Database::busyMessage(Database::defaultPath()));
        EXPECT_TRUE(error.message().startsWith(QStringLiteral("Ein anderes Programm benutzt")));
    }
    // Ends the other connection's open transaction.
    other.exec(QStringLiteral("COMMIT"));
}

TEST_F(DatabaseTest, ConstraintsAndCascades)
{
    // The second argument of stored serves as the file hash, as the refused cases below rely on: A
    // has "ha" and B the empty hash.
    const Track a = stored("A", "ha");
    const Track b = stored("B", "");
    const QString playlist = QStringLiteral("CCCCCCCC-0000-0000-0000-000000000001");
    exec("INSERT INTO playlists (id, name, created_at) VALUES (?, 'P', 1)", {playlist});
    exec("INSERT INTO playlist_tracks (playlist_id, track_id, position) VALUES (?, ?, 0)",
        {playlist, uuidText(a.id)});
    exec("INSERT INTO playlist_tracks (playlist_id, track_id, position) VALUES (?, ?, 1)",
        {playlist, uuidText(b.id)});
    exec("INSERT INTO stems VALUES (?, 'd', 'b', 'v', 'o', 'm')", {uuidText(a.id)});

    struct Refused {
        const char* what;
        QString sql;
        DatabaseConnection::Arguments arguments;
    };
    const QString insertTrack = QStringLiteral(
        "INSERT INTO tracks (id, file_hash, source_path, source_type, title, duration, status, "
        "created_at) VALUES (?, ?, '/x', 'imported', 'X', 1, 'ready', 1)");
    // Each insert breaks one rule: the unique file_hash (an empty string counts as a value too), a
    // foreign key of playlist_tracks or stems, or playlist_tracks' two-column primary key. Each
    // must throw a DatabaseError of kind constraint.
    const Refused refused[] = {
        {"same file hash", insertTrack, {uuidText(QUuid::createUuid()), QStringLiteral("ha")}},
        {"second empty hash", insertTrack, {uuidText(QUuid::createUuid()), QStringLiteral("")}},
        {"entry without track",
            "INSERT INTO playlist_tracks (playlist_id, track_id, position) VALUES (?, ?, 2)",
            {playlist, uuidText(QUuid::createUuid())}},
        {"entry without playlist",
            "INSERT INTO playlist_tracks (playlist_id, track_id, position) VALUES (?, ?, 2)",
            {uuidText(QUuid::createUuid()), uuidText(a.id)}},
        {"stems without track", "INSERT INTO stems VALUES (?, 'd', 'b', 'v', 'o', 'm')",
            {uuidText(QUuid::createUuid())}},
        {"track twice in a playlist",
            "INSERT INTO playlist_tracks (playlist_id, track_id, position) VALUES (?, ?, 5)",
            {playlist, uuidText(a.id)}},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        try {
            exec(r.sql, r.arguments);
            ADD_FAILURE() << "accepted";
        } catch (const DatabaseError& error) {
            EXPECT_EQ(error.kind(), DatabaseError::Kind::constraint) << error.what();
        }
    }

    // Deleting track A cascades to its stems row and its playlist entry, leaving only B's entry.
    exec("DELETE FROM tracks WHERE id = ?", {uuidText(a.id)});
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM stems").toInt(), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM playlist_tracks").toInt(), 1);
    // Deleting the playlist cascades to B's entry but not to track B itself.
    exec("DELETE FROM playlists WHERE id = ?", {playlist});
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM playlist_tracks").toInt(), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tracks").toInt(), 1);
}

namespace {

// Run by the test below as a program of its own, as another user than the data folder's owner
// where the test runs as root: opens the library and says on its error stream what came of it.
TEST(DatabaseOpener, DISABLED_SaysWhatOpeningGives)
{
    // Runs only when the permission test below sets VELVORA_OPEN_LIBRARY in its environment, so a
    // plain run of the suite skips it.
    if (qEnvironmentVariable("VELVORA_OPEN_LIBRARY").isEmpty())
        GTEST_SKIP() << "only run by ALibraryThatCannotBeWrittenIsRefusedInGerman";
    // sayWhatComesOf runs the open and reports the outcome. The permission test reads that report
    // and looks for "refused: " followed by the expected message.
    velvora::test::sayWhatComesOf([] { Database opened; }, "opened");
}

// A data folder or a library file that this user may not write: SQLite would say in English that
// it cannot write, or open the file read-only and fail at every change. The start is told in
// German which of the two cannot be written. Root may write every file, so as root the attempt
// runs as the user nobody, on root's files; a plain user is kept out by the modes.
TEST(DatabaseOpenTest, ALibraryThatCannotBeWrittenIsRefusedInGerman)
{
    // otherUser gives no user when there is nobody else to run as. root decides below whether
    // write access is withheld by ownership or by mode.
    const std::optional<velvora::test::OtherUser> other = velvora::test::otherUser();
    if (!other)
        GTEST_SKIP() << "no user to be other than root";
    const bool root = other->root;
    const struct {
        const char* form;
        bool folderWritable;
        const char* told;
    } cases[] = {
        {"a data folder that only its owner may write", false,
            "Der Ordner „%1“ ist nicht beschreibbar (dir fehlen die Rechte dazu). Darum lässt "
            "sich die Bibliothek „%2“ nicht zum Schreiben öffnen."},
        {"a library file that only its owner may write", true,
            "Die Bibliothek „%2“ lässt sich nicht zum Schreiben öffnen (dir fehlen die Rechte "
            "dazu)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        // Others may read and enter the temporary home, so the other user can reach the library
        // inside it.
        ASSERT_TRUE(QFile::setPermissions(
            home.path(), QFile::permissions(home.path()) | QFile::ReadOther | QFile::ExeOther));
        // Points the data home at the temporary folder only while the path is taken and the
        // library is made, then puts the earlier value back.
        const QByteArray previousHome = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
        const QString path = Database::defaultPath();
        const QString folder = QFileInfo(path).path();
        {
            Database made;
        }
        qputenv("XDG_DATA_HOME", previousHome);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray before = file.readAll();
        file.close();
        const QByteArray folderName = QFile::encodeName(folder);
        // As root, the folder becomes 0755 so that only its owner may write. In the file case the
        // folder is handed to the other user, who may then write in it while the file stays
        // root's. A plain user instead sets 0444 on the file or 0555 on the folder.
        if (root) {
            ASSERT_EQ(::chmod(folderName.constData(), 0755), 0);
            if (c.folderWritable) {
                ASSERT_EQ(::chown(folderName.constData(), other->uid, other->gid), 0);
            }
        } else {
            ASSERT_EQ(::chmod(QFile::encodeName(c.folderWritable ? path : folder).constData(),
                          c.folderWritable ? 0444 : 0555),
                0);
        }

        QString said;
        // Runs the disabled opener test of this binary as the other user, with the temporary data
        // home, and collects what it said.
        ASSERT_NO_FATAL_FAILURE(velvora::test::runAsOtherUser(*other,
            QStringLiteral("DatabaseOpener.DISABLED_SaysWhatOpeningGives"),
            {{QStringLiteral("VELVORA_OPEN_LIBRARY"), QStringLiteral("1")},
                {QStringLiteral("XDG_DATA_HOME"), home.path()}},
            said));
        // The expected text fills %1 with the folder and %2 with the library path by plain
        // replacement.
        const QString message = QString::fromUtf8(c.told)
                                    .replace(QStringLiteral("%1"), folder)
                                    .replace(QStringLiteral("%2"), path);
        EXPECT_TRUE(said.contains(QStringLiteral("refused: ") + message)) << said.toStdString();

        ::chmod(folderName.constData(), 0755);
        ::chmod(QFile::encodeName(path).constData(), 0644);
        // The refused open left the library file byte for byte as it was.
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), before);
    }
}

} // namespace
