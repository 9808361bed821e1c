// Reading a system-library export of 50,000 tracks (about 46 MB) with
// LibraryManager::loadLibraryTracks against Python's plistlib parsing the same file in the same
// run. Ours does more (songs, cloud and protection status, the report, conversion to tracks);
// each side runs several times and its fastest run counts. Then hostile exports of about 200 MB
// each (one comment, one value of a key that no song keeps, one song's title) are read once.
// Prints
//   ratio plistlib = ours / plistlib's          (goal: at most 0.25)
//   ratio peak_memory = peak MB above baseline / 64 MB   (goal: below 1)
//   ratio hostile_memory = the largest peak above baseline / three times its export's size
//                          (goal: at most 1)
#include "core/Database.h"
#include "core/TrackRepository.h"
#include "library/LibraryManager.h"
#include "support/PeakMemory.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>

using namespace velvora;

namespace {

// About 46 MB of export at this count, per the header.
constexpr int trackCount = 50'000;
// Ours keeps its fastest time and its largest peak over these runs; plistlib keeps its fastest
// time.
constexpr int runs = 3;

using Clock = std::chrono::steady_clock;

// Entries shaped like those the Music app writes: most songs point at files (missing here, so
// they count as not downloaded), some are cloud items without location, a few are podcasts.
bool writeExport(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray out;
    // The buffer is written out whenever it passes 1 MiB, so the 46 MB export never sits in memory
    // at once.
    out.reserve(1 << 20);
    out += R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Major Version</key><integer>1</integer>
	<key>Minor Version</key><integer>1</integer>
	<key>Application Version</key><string>1.4.5.7</string>
	<key>Music Folder</key><string>file:///Users/lehrer/Music/Music/Media.localized/</string>
	<key>Library Persistent ID</key><string>0F1E2D3C4B5A6978</string>
	<key>Tracks</key>
	<dict>
)";
    // Track IDs run from 1 to trackCount and match the playlist items written after the Tracks
    // dict.
    for (int i = 1; i <= trackCount; ++i) {
        const QByteArray n = QByteArray::number(i);
        // The character reference in the artist makes every song's artist need entity decoding.
        const QByteArray artist = "Orquesta T&#xED;pica " + QByteArray::number(i % 700);
        const QByteArray album = "Grabaciones Completas Vol. " + QByteArray::number(i % 3000);
        out += "\t\t<key>" + n + "</key>\n\t\t<dict>\n";
        out += "\t\t\t<key>Track ID</key><integer>" + n + "</integer>\n";
        // Milliseconds, from 150,000 to 269,999.
        out += "\t\t\t<key>Total Time</key><integer>" + QByteArray::number(150'000 + i % 120'000)
            + "</integer>\n";
        out += "\t\t\t<key>Track Number</key><integer>" + QByteArray::number(i % 20 + 1)
            + "</integer>\n";
        out += "\t\t\t<key>Year</key><integer>" + QByteArray::number(1930 + i % 90)
            + "</integer>\n";
        out += "\t\t\t<key>Date Added</key><date>2020-01-02T03:04:05Z</date>\n";
        // 0x4A3B2C1D00000000 plus i in uppercase hexadecimal, so each of the 50,000 IDs differs.
        out += "\t\t\t<key>Persistent ID</key><string>"
            + QByteArray::number(0x4A3B2C1D00000000ULL + static_cast<quint64>(i), 16).toUpper()
            + "</string>\n";
        // Every tenth track is Remote, and the condition at the Location below skips exactly
        // those. These are the cloud items without a location.
        out += i % 10 == 0 ? "\t\t\t<key>Track Type</key><string>Remote</string>\n"
                           : "\t\t\t<key>Track Type</key><string>File</string>\n";
        // 515 of the 50,000 tracks (every 97th) carry the Podcast flag.
        if (i % 97 == 0)
            out += "\t\t\t<key>Podcast</key><true/>\n";
        out += "\t\t\t<key>Name</key><string>Milonga de mis amores &amp; otras " + n
            + "</string>\n";
        out += "\t\t\t<key>Artist</key><string>" + artist + "</string>\n";
        out += "\t\t\t<key>Album</key><string>" + album + "</string>\n";
        // Every 13th track gets the other Kind string, which also holds a character reference.
        out += "\t\t\t<key>Kind</key><string>"
            + QByteArray(i % 13 == 0 ? "Gesch&#xFC;tzte AAC-Audiodatei" : "MPEG-Audiodatei")
            + "</string>\n";
        // Every fifth track has a comment.
        if (i % 5 == 0)
            out += "\t\t\t<key>Comments</key><string>Vals, ruhig, f&#xFC;r "
                   "Anf&#xE4;nger</string>\n";
        if (i % 10 != 0)
            out += "\t\t\t<key>Location</key><string>file:///Users/lehrer/Music/Music/"
                   "Media.localized/Music/Orquesta%20T%C3%ADpica%20"
                + QByteArray::number(i % 700) + "/Grabaciones%20Completas/" + n
                + "%20Milonga%20de%20mis%20amores.mp3</string>\n";
        out += "\t\t</dict>\n";
        // A failed or short write returns false and leaves a partial file behind.
        if (out.size() > (1 << 20)) {
            if (file.write(out) != out.size())
                return false;
            out.clear();
        }
    }
    // One master playlist listing all trackCount IDs in order.
    out += "\t</dict>\n\t<key>Playlists</key>\n\t<array>\n\t\t<dict>\n"
           "\t\t\t<key>Name</key><string>Mediathek</string>\n"
           "\t\t\t<key>Master</key><true/>\n\t\t\t<key>Playlist Items</key>\n\t\t\t<array>\n";
    for (int i = 1; i <= trackCount; ++i)
        out += "\t\t\t\t<dict>\n\t\t\t\t\t<key>Track ID</key><integer>" + QByteArray::number(i)
            + "</integer>\n\t\t\t\t</dict>\n";
    out += "\t\t\t</array>\n\t\t</dict>\n\t</array>\n</dict>\n</plist>\n";
    return file.write(out) == out.size() && file.flush();
}

// Decimal: 200,000,000 bytes of payload.
constexpr qint64 hostileBytes = 200'000'000;

// One song whose entry holds `before`, 200 MB of "x" and `after`.
bool writeHostileExport(const QString& path, const QByteArray& before, const QByteArray& after)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // A minimal plist with a single song keyed "1". `before` opens the construct that encloses the
    // payload.
    const QByteArray head = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Tracks</key><dict><key>1</key><dict>
<key>Persistent ID</key><string>0F1E2D3C4B5A6978</string>)"
        + before;
    // With a 1,048,576-byte chunk the loop writes 190 full chunks, 199,229,440 bytes in all, then
    // one last write of 770,560.
    const QByteArray chunk(1 << 20, 'x');
    if (file.write(head) != head.size())
        return false;
    for (qint64 written = 0; written < hostileBytes; written += chunk.size()) {
        const qint64 size = std::min<qint64>(chunk.size(), hostileBytes - written);
        if (file.write(chunk.constData(), size) != size)
            return false;
    }
    // `after` closes the construct `before` opened; the rest closes the song, the Tracks dict, the
    // root dict and the plist.
    const QByteArray tail = after + "</dict></dict></dict></plist>\n";
    return file.write(tail) == tail.size() && file.flush();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    // Set before Database is constructed, so the repository is created under the temporary
    // directory's data home.
    qputenv("XDG_DATA_HOME", dir.path().toUtf8());
    const QString exportPath = dir.filePath("Library.xml");
    if (!writeExport(exportPath)) {
        std::fprintf(stderr, "could not write the export\n");
        return 1;
    }
    std::printf("export: %.1f MB, %d tracks\n", QFile(exportPath).size() / 1e6, trackCount);

    Database database;
    TrackRepository repository(database);
    const LibraryManager manager(
        iTunesLibraryAdapter({{exportPath}, dir.filePath("stats.txt"), {}}), repository);

    double ours = 1e300;
    std::size_t songs = 0;
    long peakAboveBaselineKB = 0;
    // A new PeakMemory per run measures each run on its own.
    for (int run = 0; run < runs; ++run) {
        const bench::PeakMemory memory;
        const auto start = Clock::now();
        songs = manager.loadLibraryTracks().size();
        ours = std::min(ours, std::chrono::duration<double>(Clock::now() - start).count());
        // The tracks are gone again here, so the peak is that of the read itself.
        peakAboveBaselineKB = std::max(peakAboveBaselineKB, memory.aboveKB());
        QCoreApplication::processEvents(); // delivers the debug-log entry
    }

    double plistlib = 1e300;
    for (int run = 0; run < runs; ++run) {
        QProcess python;
        const auto start = Clock::now();
        // The timing includes starting the interpreter.
        python.start("python3",
            {"-c", "import plistlib, sys; plistlib.load(open(sys.argv[1], 'rb'))", exportPath});
        // Fails after 600,000 ms (ten minutes), on a crash, or on a nonzero exit, and ends the
        // benchmark with 1.
        if (!python.waitForFinished(600'000) || python.exitStatus() != QProcess::NormalExit
            || python.exitCode() != 0) {
            std::fprintf(stderr, "python3 failed: %s\n", python.readAllStandardError().constData());
            return 1;
        }
        plistlib = std::min(plistlib, std::chrono::duration<double>(Clock::now() - start).count());
    }

    std::printf("songs: %zu\nours: %.3f s\nplistlib: %.3f s\n", songs, ours, plistlib);
    std::printf("ratio plistlib = %.3f\n", ours / plistlib);
    std::printf("peak memory above baseline: %.1f MB\n", peakAboveBaselineKB / 1024.0);
    // A peak of 32 MB above baseline gives 0.5.
    std::printf("ratio peak_memory = %.3f\n", peakAboveBaselineKB / 1024.0 / 64.0);

    // Each case places the 200 MB run of "x" inside a different construct: an XML comment, the
    // string value of a key not kept, or the song's Name.
    const struct {
        const char* name;
        QByteArray before;
        QByteArray after;
    } hostile[] = {
        {"comment", "<!--", "-->"},
        {"value of a key that is not kept", "<key>Unbekannt</key><string>", "</string>"},
        {"title", "<key>Name</key><string>", "</string>"},
    };
    // Each hostile export reuses this path and is removed after its read, so only one 200 MB file
    // exists on disk at a time.
    QFile::remove(exportPath);
    double worstHostile = 0;
    for (const auto& h : hostile) {
        if (!writeHostileExport(exportPath, h.before, h.after)) {
            std::fprintf(stderr, "could not write the hostile export\n");
            return 1;
        }
        const double size = static_cast<double>(QFile(exportPath).size());
        const bench::PeakMemory memory;
        const auto start = Clock::now();
        const std::size_t read = manager.loadLibraryTracks().size();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // aboveKB × 1024 gives bytes, which are printed in decimal megabytes below.
        const double above = memory.aboveKB() * 1024.0;
        QCoreApplication::processEvents();
        std::printf("hostile %s: %.0f MB, %zu song, %.2f s, peak above baseline %.0f MB\n", h.name,
            size / 1e6, read, seconds, above / 1e6);
        // Peak bytes over three times the file's bytes: a 300 MB peak for a 200 MB export gives
        // 300 / 600 = 0.5. Only the worst of the three cases is kept.
        worstHostile = std::max(worstHostile, above / (3 * size));
        QFile::remove(exportPath);
    }
    std::printf("ratio hostile_memory = %.3f\n", worstHostile);
    return 0;
}
