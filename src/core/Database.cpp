/*
 * Opens the library database and brings its schema up to date. The default constructor goes
 * through openDefault, which first tests whether the data folder and the file can be written, then
 * opens a queue and hands it to migrated, which runs every migration from a fresh makeMigrator()
 * on it. Each DatabaseError on the way is thrown again with a German message for the user:
 * busyMessage while another program holds the file's lock, otherwise openFailureMessage.
 * openFailureMessage sorts the failure into a folder in the file's place, an unwritable folder or
 * file, a full drive, a damaged file or a drive error. The second constructor migrates a queue
 * that the caller opened, through the same migrated.
 */
#include "core/Database.h"

#include "core/DebugLog.h"
#include "core/LibraryFolders.h"
#include "platform/db/DatabaseError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace velvora {

namespace {

// Every migration step goes through here, so each statement text is taken as UTF-8, and a failing
// statement throws whatever execute throws.
void run(DatabaseConnection& db, const char* sql)
{
    db.execute(QString::fromUtf8(sql));
}

// The first schema. Tracks are unique by file_hash, stems hold one row per track, and playlists
// keep their tracks by position. stems and playlist_tracks are declared ON DELETE CASCADE against
// their track or playlist.
void v1InitialSchema(DatabaseConnection& db)
{
    run(db,
        "CREATE TABLE tracks ("
        "id TEXT PRIMARY KEY, "
        "file_hash TEXT NOT NULL UNIQUE, "
        "source_path TEXT NOT NULL, "
        "source_type TEXT NOT NULL, "
        "title TEXT NOT NULL, "
        "artist TEXT, "
        "album TEXT, "
        "duration DOUBLE NOT NULL, "
        "bpm DOUBLE, "
        "key TEXT, "
        "camelot TEXT, "
        "artwork_path TEXT, "
        "status TEXT NOT NULL, "
        "error_message TEXT, "
        "created_at INTEGER NOT NULL, "
        "processed_at INTEGER)");
    run(db,
        "CREATE TABLE stems ("
        "track_id TEXT PRIMARY KEY REFERENCES tracks(id) ON DELETE CASCADE, "
        "drums_path TEXT NOT NULL, "
        "bass_path TEXT NOT NULL, "
        "vocals_path TEXT NOT NULL, "
        "other_path TEXT NOT NULL, "
        "model_version TEXT NOT NULL)");
    run(db,
        "CREATE TABLE playback_settings ("
        "id INTEGER PRIMARY KEY, "
        "default_speed DOUBLE NOT NULL DEFAULT 1.0, "
        "crossfade_enabled INTEGER NOT NULL DEFAULT 1, "
        "ambient_offset DOUBLE NOT NULL DEFAULT 30.0, "
        "fade_duration DOUBLE NOT NULL DEFAULT 15.0, "
        "ambient_hold DOUBLE NOT NULL DEFAULT 10.0, "
        "lowpass_target_hz DOUBLE NOT NULL DEFAULT 800.0, "
        "reverb_target_wet DOUBLE NOT NULL DEFAULT 0.6, "
        "ambient_volume_pct DOUBLE NOT NULL DEFAULT 0.3)");
    run(db,
        "CREATE TABLE playlists ("
        "id TEXT PRIMARY KEY, "
        "name TEXT NOT NULL, "
        "created_at INTEGER NOT NULL)");
    run(db,
        "CREATE TABLE playlist_tracks ("
        "playlist_id TEXT NOT NULL REFERENCES playlists(id) ON DELETE CASCADE, "
        "track_id TEXT NOT NULL REFERENCES tracks(id) ON DELETE CASCADE, "
        "position INTEGER NOT NULL, "
        "custom_speed DOUBLE, "
        "PRIMARY KEY (playlist_id, track_id))");
    run(db, "CREATE INDEX idx_tracks_status ON tracks(status)");
    run(db, "CREATE INDEX idx_tracks_hash ON tracks(file_hash)");
    // The single settings row, with id 1. Columns that later migrations add with a DEFAULT get
    // that value in this existing row, because SQLite's ADD COLUMN fills existing rows with the
    // column's default.
    run(db, "INSERT INTO playback_settings (id) VALUES (1)");
}

// From here on, each step only adds columns or a table, so a library made under an earlier schema
// keeps its rows. Added track columns without a default start as NULL for tracks that already
// exist.
void v2CommentAndOrigin(DatabaseConnection& db)
{
    run(db, "ALTER TABLE tracks ADD COLUMN comment TEXT");
    run(db, "ALTER TABLE tracks ADD COLUMN original_path TEXT");
}

void v3Description(DatabaseConnection& db)
{
    run(db, "ALTER TABLE tracks ADD COLUMN instrumental BOOLEAN");
    run(db, "ALTER TABLE tracks ADD COLUMN voice TEXT");
    run(db, "ALTER TABLE tracks ADD COLUMN mood TEXT");
    run(db, "ALTER TABLE tracks ADD COLUMN dance_style TEXT");
    run(db, "ALTER TABLE tracks ADD COLUMN raw_bpm DOUBLE");
}

void v4AppleMusic(DatabaseConnection& db)
{
    run(db, "ALTER TABLE tracks ADD COLUMN apple_music_id TEXT");
}

void v5TargetBpm(DatabaseConnection& db)
{
    // SQLite accepts an added NOT NULL column only when it has a non-null default. That is why
    // every NOT NULL setting added from here on carries one.
    run(db, "ALTER TABLE playback_settings ADD COLUMN target_bpm DOUBLE NOT NULL DEFAULT 0");
    run(db,
        "ALTER TABLE playback_settings ADD COLUMN target_bpm_enabled INTEGER NOT NULL DEFAULT 0");
}

void v6DanceSchoolMode(DatabaseConnection& db)
{
    run(db,
        "ALTER TABLE playback_settings ADD COLUMN dance_school_mode INTEGER NOT NULL DEFAULT 0");
}

void v7TransitionPriority(DatabaseConnection& db)
{
    run(db, "ALTER TABLE playback_settings ADD COLUMN queue_mode INTEGER NOT NULL DEFAULT 1");
    run(db, "ALTER TABLE playback_settings ADD COLUMN shuffle INTEGER NOT NULL DEFAULT 0");
    run(db, "ALTER TABLE playback_settings ADD COLUMN volume_enabled INTEGER NOT NULL DEFAULT 1");
    run(db, "ALTER TABLE playback_settings ADD COLUMN overlap_enabled INTEGER NOT NULL DEFAULT 1");
    // The default is a single comma-separated text, so the existing settings row starts with
    // ambient, then volume, then overlap.
    run(db,
        "ALTER TABLE playback_settings ADD COLUMN transition_order TEXT NOT NULL "
        "DEFAULT 'ambient,volume,overlap'");
}

void v8PlayHistory(DatabaseConnection& db)
{
    // Existing tracks start at 0 plays, while last_played_at stays NULL until they are played.
    run(db, "ALTER TABLE tracks ADD COLUMN play_count INTEGER NOT NULL DEFAULT 0");
    run(db, "ALTER TABLE tracks ADD COLUMN last_played_at INTEGER");
}

void v9AmbientLoopRegion(DatabaseConnection& db)
{
    run(db, "ALTER TABLE tracks ADD COLUMN loop_start DOUBLE");
    run(db, "ALTER TABLE tracks ADD COLUMN loop_length DOUBLE");
}

void v10SmartPlaylists(DatabaseConnection& db)
{
    run(db,
        "CREATE TABLE smart_playlists ("
        "id TEXT PRIMARY KEY, "
        "name TEXT NOT NULL, "
        "created_at INTEGER NOT NULL, "
        "rules TEXT NOT NULL)");
}

void v11RicherClassification(DatabaseConnection& db)
{
    run(db, "ALTER TABLE tracks ADD COLUMN energy INTEGER");
    run(db, "ALTER TABLE tracks ADD COLUMN year INTEGER");
    run(db, "ALTER TABLE tracks ADD COLUMN tags TEXT");
}

void v12RepeatAll(DatabaseConnection& db)
{
    run(db, "ALTER TABLE playback_settings ADD COLUMN repeat_all INTEGER NOT NULL DEFAULT 0");
}

// A null queue becomes a DatabaseError of kind open instead of a dereference. The queue is handed
// back only after the migrator returns; if it throws, the unique_ptr destroys the queue on the way
// out.
std::unique_ptr<DatabaseQueue> migrated(std::unique_ptr<DatabaseQueue> queue)
{
    if (!queue)
        throw DatabaseError(DatabaseError::Kind::open, QStringLiteral("no database queue"));
    Database::makeMigrator().migrate(*queue);
    return queue;
}

// The library file's own reason; SQLite tells only that a file cannot be opened or written.
std::optional<QString> unwritable(const QString& path)
{
    // absolutePath gives the folder that holds the file, resolved against the working directory
    // when the path is relative.
    const QString folder = QFileInfo(path).absolutePath();
    // Returns 0 when the access is allowed, otherwise the errno of the refusal. AT_EACCESS tests
    // with the effective user and group ids, the ones an open itself uses.
    const auto refusal = [](const QString& name, int mode) {
        return ::faccessat(AT_FDCWD, QFile::encodeName(name).constData(), mode, AT_EACCESS) == 0
            ? 0
            : errno;
    };
    // The folder needs write access, for the file and SQLite's side files next to it, and search
    // access to reach them. A missing folder (ENOENT) counts as no refusal and is left for the
    // open to report.
    if (const int error = refusal(folder, W_OK | X_OK); error != 0 && error != ENOENT)
        return QStringLiteral("Der Ordner „%1“ ist nicht beschreibbar (%2). Darum lässt sich die "
                              "Bibliothek „%3“ nicht zum Schreiben öffnen.")
            .arg(QDir::toNativeSeparators(folder), LibraryFolders::reasonText(error),
                QDir::toNativeSeparators(path));
    // A missing file passes, because the open creates it. Only an existing file that cannot be
    // written is refused.
    if (const int error = refusal(path, W_OK); error != 0 && error != ENOENT)
        return QStringLiteral("Die Bibliothek „%1“ lässt sich nicht zum Schreiben öffnen (%2).")
            .arg(QDir::toNativeSeparators(path), LibraryFolders::reasonText(error));
    return std::nullopt;
}

std::unique_ptr<DatabaseQueue> openDefault(std::chrono::milliseconds busyTimeout)
{
    const QString path = Database::defaultPath();
    // A library that cannot be written is not opened: SQLite would open it read-only and let
    // every change of the run fail.
    if (const auto reason = unwritable(path))
        throw DatabaseError(DatabaseError::Kind::open, *reason);
    try {
        return migrated(DatabaseQueue::open(path, busyTimeout));
    } catch (const DatabaseError& error) {
        // A file that another program holds is fine; only its lock stands in the way. Whoever
        // waits for it logs the wait, once, however often it tries.
        if (error.kind() == DatabaseError::Kind::busy)
            throw DatabaseError(error.kind(), Database::busyMessage(path), error.resultCode());
        // Every failure other than busy is logged with SQLite's own words before they are replaced
        // by the user's message, which points to the debug log.
        DebugLog::shared().log(QStringLiteral("Bibliothek „%1“: %2").arg(path, error.message()));
        // The result code travels on, so openFailureMessage can sort the failure by the code
        // rather than by the words.
        throw DatabaseError(error.kind(),
            Database::openFailureMessage(path, error.message(), error.resultCode()),
            error.resultCode());
    }
}

} // namespace

Database::Database(std::chrono::milliseconds busyTimeout)
    : dbQueue_(openDefault(busyTimeout))
{
}

QString Database::busyMessage(const QString& path)
{
    return QStringLiteral("Ein anderes Programm benutzt gerade die Bibliothek „%1“ und lässt "
                          "Velvora nicht darauf zugreifen.")
        .arg(QDir::toNativeSeparators(path));
}

QString Database::openFailureMessage(const QString& path, const QString& reported, int resultCode)
{
    // A full drive lets SQLite open nothing in WAL mode (the shared-memory file cannot grow) and
    // it says only "disk I/O error"; the drive itself tells.
    struct statvfs drive { };
    // roomLeft is true when statvfs itself fails, so an unreadable drive is never called full by
    // this test alone. f_bavail counts only the blocks an unprivileged user may take, so a drive
    // with just its reserved blocks left counts as full.
    const bool roomLeft
        = ::statvfs(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &drive) != 0
        || drive.f_bavail > 0;
    return openFailureMessage(path, reported, roomLeft, resultCode);
}

QString Database::openFailureMessage(
    const QString& path, const QString& reported, bool roomLeft, int resultCode)
{
    const QString file = QDir::toNativeSeparators(path);
    // SQLite says no more than that it cannot open the file, as it would for a failing drive.
    if (QFileInfo(path).isDir())
        return QStringLiteral("Die Bibliothek „%1“ lässt sich nicht öffnen: An ihrer Stelle liegt "
                              "ein Ordner. Bitte verschiebe ihn an einen anderen Ort und starte "
                              "Velvora dann neu.")
            .arg(file);
    // The rights checks come before the drive and the code, so a refused folder is named as such
    // even when SQLite reported a plain I/O error.
    if (const auto reason = unwritable(path))
        return *reason;
    // By SQLite's result code; where there is none, by its words.
    const int primary = resultCode & 0xff;
    // A resultCode of 0 means no code was given, and only then are SQLite's words read.
    const bool full = resultCode != 0 ? primary == SQLITE_FULL
                                      : reported.contains(QLatin1String("disk is full"));
    // A drive that statvfs finds empty wins over any code, since SQLite then reports only a disk
    // I/O error.
    if (!roomLeft || full)
        return QStringLiteral("Die Bibliothek „%1“ lässt sich nicht öffnen: Das Laufwerk ist voll. "
                              "Die Datei selbst ist unverändert; schaffe Platz und starte Velvora "
                              "dann neu.")
            .arg(file);
    // A file that is no database, or one whose pages are broken.
    const bool damaged = resultCode != 0 ? primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT
                                         : reported.contains(QLatin1String("not a database"))
            || reported.contains(QLatin1String("malformed"));
    if (damaged)
        return QStringLiteral(
            "Die Datei „%1“ lässt sich nicht als Bibliothek öffnen: Sie ist "
            "beschädigt oder keine Bibliothek von Velvora. Einzelheiten stehen im "
            "Debug-Log.")
            .arg(file);
    // Everything else falls here, including the codes SQLITE_IOERR and SQLITE_CANTOPEN.
    return QStringLiteral(
        "Die Bibliothek „%1“ lässt sich nicht öffnen: Das Laufwerk meldet einen "
        "Lese- oder Schreibfehler. Die Datei selbst ist unverändert. Einzelheiten "
        "stehen im Debug-Log.")
        .arg(file);
}

Database::Database(std::unique_ptr<DatabaseQueue> queue)
    : dbQueue_(migrated(std::move(queue)))
{
}

QString Database::defaultPath()
{
    // The name is fixed, so every run on the same data folder finds the same file.
    return QDir(LibraryFolders::applicationSupport()).filePath(QStringLiteral("velvora.sqlite"));
}

DatabaseMigrator Database::makeMigrator()
{
    DatabaseMigrator migrator;
    // v2 to v12 alter tables that v1 creates, so the steps stay in this order and v1 stays first.
    migrator.registerMigration(QStringLiteral("v1_initial_schema"), v1InitialSchema);
    migrator.registerMigration(QStringLiteral("v2_comment_and_origin"), v2CommentAndOrigin);
    migrator.registerMigration(QStringLiteral("v3_description"), v3Description);
    migrator.registerMigration(QStringLiteral("v4_apple_music"), v4AppleMusic);
    migrator.registerMigration(QStringLiteral("v5_target_bpm"), v5TargetBpm);
    migrator.registerMigration(QStringLiteral("v6_dance_school_mode"), v6DanceSchoolMode);
    migrator.registerMigration(QStringLiteral("v7_transition_priority"), v7TransitionPriority);
    migrator.registerMigration(QStringLiteral("v8_play_history"), v8PlayHistory);
    migrator.registerMigration(QStringLiteral("v9_ambient_loop_region"), v9AmbientLoopRegion);
    migrator.registerMigration(QStringLiteral("v10_smart_playlists"), v10SmartPlaylists);
    migrator.registerMigration(
        QStringLiteral("v11_richer_classification"), v11RicherClassification);
    migrator.registerMigration(QStringLiteral("v12_repeat_all"), v12RepeatAll);
    return migrator;
}

} // namespace velvora
