#include "library/iTunesLibraryAdapter.h"

#include "core/DebugLog.h"
#include "core/LibraryFolders.h"
#include "core/Numeric.h"
#include "core/PrivateFile.h"
#include "platform/sched/ThreadStart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velvora {

namespace {

using itunesexport::Entry;
using itunesexport::ExportReader;

constexpr int buildNumber = 53;

using namespace Qt::StringLiterals;

struct Counts {
    int songs = 0;
    int local = 0;
    int drm = 0;
    int withoutLocation = 0;
    int missingFile = 0;
    int localComments = 0;
    int cloudComments = 0;
    // Songs that the export gives neither a persistent id nor a Track ID: nothing could name
    // them from one read to the next, so they are left out.
    int withoutID = 0;
};

// The number of songs that an export of this size holds at most, roughly: an entry of the Music
// app takes well over this many bytes, so the list is allocated once.
std::size_t estimatedSongCount(qint64 fileBytes)
{
    constexpr qint64 bytesPerSong = 600;
    return fileBytes > 0 ? static_cast<std::size_t>(fileBytes / bytesPerSong) : 0;
}

bool hasComment(const std::optional<QString>& comment)
{
    return comment && !QStringView(*comment).trimmed().isEmpty();
}

QString report(const Counts& c)
{
    QStringList lines{
        u"📊 Bibliotheks-Diagnose (Build %1)"_s.arg(buildNumber),
        u"Songs gesamt: %1"_s.arg(c.songs),
        u"• lokal mit Datei (von Velvora geladen): %1  — davon DRM-markiert: %2"_s.arg(c.local).arg(
            c.drm),
        u"• iCloud (keine location): %1"_s.arg(c.withoutLocation),
        u"• location vorhanden, Datei fehlt (nicht heruntergeladen): %1"_s.arg(c.missingFile),
        u"→ NICHT geladen (Cloud gesamt): %1"_s.arg(c.withoutLocation + c.missingFile),
        u"iTunes-Kommentare: bei lokalen %1, bei Cloud-Titeln %2 (verpasst, da nicht geladen)"_s
            .arg(c.localComments)
            .arg(c.cloudComments),
    };
    // Only an export that is not the Music app's own has such songs; the line stays away otherwise.
    if (c.withoutID > 0)
        lines.append(u"→ NICHT geladen (ohne Persistent ID und Track ID): %1"_s.arg(c.withoutID));
    return lines.join(u'\n');
}

// Whether a text has a word of its own (letters only, compared as lower case) among `words`.
bool hasWord(const QString& lowered, std::initializer_list<QLatin1StringView> words)
{
    qsizetype start = -1;
    for (qsizetype i = 0; i <= lowered.size(); ++i) {
        const bool letter = i < lowered.size() && lowered.at(i).isLetter();
        if (letter && start < 0)
            start = i;
        if (!letter && start >= 0) {
            const QStringView word = QStringView(lowered).sliced(start, i - start);
            for (const QLatin1StringView candidate : words) {
                if (word == candidate)
                    return true;
            }
            start = -1;
        }
    }
    return false;
}

// Books, documents, apps and audiobooks share the export's song list with the music. They are
// told apart by the file's extension and by the kind text (in the user's language).
bool isMusic(QStringView location, QStringView kind)
{
    while (location.endsWith(u'/')) // a package folder such as an ePub
        location.chop(1);
    const QStringView name = location.sliced(location.lastIndexOf(u'/') + 1);
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot > 0) {
        const QStringView extension = name.sliced(dot + 1);
        for (const QLatin1StringView other : {"pdf"_L1, "epub"_L1, "ibooks"_L1, "ipa"_L1, "app"_L1,
                 "m4b"_L1, "aa"_L1, "aax"_L1, "aaxc"_L1}) {
            if (extension.compare(other, Qt::CaseInsensitive) == 0)
                return false;
        }
    }
    if (kind.isEmpty())
        return true;
    const QString lowered = kind.toString().toLower();
    for (const QStringView mark :
        {u"pdf", u"audible", u"audiobook", u"hörbuch", u"ebook", u"e-book"}) {
        if (lowered.contains(mark))
            return false;
    }
    return !hasWord(lowered, {"app"_L1, "book"_L1, "buch"_L1});
}

// The record of a song: the file system decides whether its file is here.
iTunesTrack record(Entry& entry, Counts& counts)
{
    ++counts.songs;
    iTunesTrack track;
    // A song without a persistent id (or with one that is no hexadecimal number) is listed all
    // the same: what names a song with a file is its path. Its Track ID stands in for the id.
    track.id = entry.id.value_or(entry.trackID.value_or(0));
    track.idIsTrackID = !entry.id;
    std::optional<QString> location;
    if (entry.location)
        location = iTunesLibraryAdapter::localPathFromFileURL(*entry.location);
    // A pipe, a device or a folder under a song's name is no song file that could be played.
    const bool localFile = location && QFileInfo(*location).isFile();
    if (localFile) {
        track.isProtected = iTunesLibraryAdapter::isProtected(
            *location, entry.kind ? std::optional<QStringView>(*entry.kind) : std::nullopt);
        ++counts.local;
        if (track.isProtected)
            ++counts.drm;
        if (hasComment(entry.comment))
            ++counts.localComments;
        track.location = std::move(location);
    } else {
        if (location)
            ++counts.missingFile;
        else
            ++counts.withoutLocation;
        if (hasComment(entry.comment))
            ++counts.cloudComments;
    }
    track.isCloud = !localFile;
    track.title = std::move(entry.title).value_or(QString());
    track.artist = std::move(entry.artist);
    track.album = std::move(entry.album);
    track.duration = static_cast<double>(entry.totalTimeMs) / 1000.0;
    track.comment = std::move(entry.comment);
    track.year = entry.year;
    return track;
}

// Entries on their way from the parser's thread to the one that builds the records, in
// batches that circle between the two.
class EntryPipe final {
public:
    static constexpr std::size_t batchSize = 256;

    EntryPipe()
    {
        for (std::vector<Entry>& batch : batches_) {
            batch.reserve(batchSize);
            free_.push_back(&batch);
        }
    }

    // The parser's side: false once the builder has stopped.
    bool put(Entry& entry)
    {
        if (!filling_) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !free_.empty() || stopped_; });
            if (stopped_)
                return false;
            filling_ = free_.front();
            free_.pop_front();
        }
        filling_->push_back(std::move(entry));
        if (filling_->size() >= batchSize)
            handOver();
        return true;
    }
    void finish()
    {
        if (filling_ && !filling_->empty())
            handOver();
        const std::lock_guard lock(mutex_);
        finished_ = true;
        changed_.notify_all();
    }

    // The builder's side: the next batch, null when none is to come.
    std::vector<Entry>* fullBatch()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !full_.empty() || finished_; });
        if (full_.empty())
            return nullptr;
        std::vector<Entry>* batch = full_.front();
        full_.pop_front();
        return batch;
    }
    void giveBack(std::vector<Entry>* batch)
    {
        batch->clear();
        const std::lock_guard lock(mutex_);
        free_.push_back(batch);
        changed_.notify_all();
    }
    void stop()
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

private:
    void handOver()
    {
        const std::lock_guard lock(mutex_);
        full_.push_back(filling_);
        filling_ = nullptr;
        changed_.notify_all();
    }

    std::array<std::vector<Entry>, 3> batches_;
    std::vector<Entry>* filling_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<Entry>*> free_;
    std::deque<std::vector<Entry>*> full_;
    bool finished_ = false;
    bool stopped_ = false;
};

} // namespace

iTunesLibraryAdapter::LibraryError::LibraryError(QString underlying)
    : underlying_(std::move(underlying))
    , what_(underlying_.toUtf8())
{
}

iTunesLibraryAdapter::iTunesLibraryAdapter()
    : iTunesLibraryAdapter(Options{})
{
}

iTunesLibraryAdapter::iTunesLibraryAdapter(Options options)
    : iTunesLibraryAdapter(std::move(options), {})
{
}

iTunesLibraryAdapter::iTunesLibraryAdapter(
    Options options, std::function<void(const ReadCost&)> measured)
    : options_(std::move(options))
    , measured_(std::move(measured))
{
    if (!options_.log)
        options_.log = [](const QString& text) { DebugLog::logOnMainActor(text); };
}

QStringList iTunesLibraryAdapter::defaultCandidates()
{
    const QString home = QDir::homePath();
    return {
        LibraryFolders::applicationSupport() + u"/Library.xml"_s,
        home + u"/Music/iTunes/iTunes Music Library.xml"_s,
        home + u"/Music/Music/Library.xml"_s,
        home + u"/Music/iTunes/iTunes Library.xml"_s,
    };
}

std::optional<QString> iTunesLibraryAdapter::localPathFromFileURL(QStringView url)
{
    url = url.trimmed();
    constexpr QLatin1StringView scheme("file://");
    if (!url.startsWith(scheme, Qt::CaseInsensitive))
        return std::nullopt;
    QStringView rest = url.sliced(scheme.size());
    const qsizetype slash = rest.indexOf(u'/');
    if (slash < 0)
        return std::nullopt;
    const QStringView host = rest.first(slash);
    if (!host.isEmpty() && host.compare("localhost"_L1, Qt::CaseInsensitive) != 0)
        return std::nullopt; // a file on another machine is no local file
    QStringView encodedPath = rest.sliced(slash);
    // A raw "?" or "#" ends the path of a URL; exports write them percent-encoded.
    for (qsizetype i = 0; i < encodedPath.size(); ++i) {
        if (encodedPath[i] == u'?' || encodedPath[i] == u'#') {
            encodedPath = encodedPath.first(i);
            break;
        }
    }
    // A "%" that is not followed by two hexadecimal digits makes the URL malformed; decoding it
    // leniently would name another file.
    QByteArray bytes;
    bytes.reserve(encodedPath.size());
    const QByteArray raw = encodedPath.toUtf8();
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw.at(i) != '%') {
            bytes.append(raw.at(i));
            continue;
        }
        const int high
            = i + 2 < raw.size() ? hexDigitValue(static_cast<unsigned char>(raw.at(i + 1))) : -1;
        const int low = high >= 0 ? hexDigitValue(static_cast<unsigned char>(raw.at(i + 2))) : -1;
        if (low < 0)
            return std::nullopt;
        bytes.append(static_cast<char>(high * 16 + low));
        i += 2;
    }
    const QString path = QString::fromUtf8(bytes);
    if (path.contains(QChar(0)))
        return std::nullopt;
    return path;
}

bool iTunesLibraryAdapter::isProtected(QStringView path, std::optional<QStringView> kind)
{
    const QStringView name = path.sliced(path.lastIndexOf(u'/') + 1);
    const qsizetype dot = name.lastIndexOf(u'.');
    const QStringView extension = dot > 0 ? name.sliced(dot + 1) : QStringView();
    if (extension.compare("m4p"_L1, Qt::CaseInsensitive) == 0
        || extension.compare("movpkg"_L1, Qt::CaseInsensitive) == 0)
        return true;
    for (const QStringView component : path.split(u'/')) {
        if (component.compare("Apple Music"_L1, Qt::CaseInsensitive) == 0)
            return true;
    }
    if (!kind)
        return false;
    const QString lowered = kind->toString().toLower();
    for (const QString& mark :
        {u"apple music"_s, u"geschützt"_s, u"protected"_s, u"drm"_s, u"hls"_s}) {
        if (lowered.contains(mark))
            return true;
    }
    return false;
}

std::vector<iTunesTrack> iTunesLibraryAdapter::loadTracks() const
{
    std::vector<iTunesTrack> tracks;
    loadTracks(
        [&](std::size_t expected) {
            tracks.clear();
            tracks.reserve(expected);
        },
        [&](iTunesTrack&& track) { tracks.push_back(std::move(track)); });
    return tracks;
}

void iTunesLibraryAdapter::loadTracks(const std::function<void(std::size_t)>& expect,
    const std::function<void(iTunesTrack&&)>& sink) const
{
    // An export that exists but cannot be read (cut off by a sync tool, left unreadable by a
    // restore) must not hide a good one further down the list.
    std::optional<LibraryError> lastError;
    for (const QString& candidate : options_.candidates) {
        if (!QFileInfo(candidate).isFile())
            continue;
        try {
            const QString text = readExport(candidate, expect, sink);
            options_.log(u"📚 Musikmediathek gelesen aus %1"_s.arg(candidate));
            options_.log(text);
            // A report that cannot be written is no reason to withhold the library.
            (void)PrivateFile::writePrivateAtomically(options_.reportPath, text.toUtf8());
            return;
        } catch (const LibraryError& error) {
            options_.log(u"📚 Export übersprungen: %1"_s.arg(error.underlying()));
            lastError = error;
        }
    }
    if (lastError)
        throw *lastError;
    throw LibraryError(u"Keine Exportdatei der Musikmediathek gefunden."_s);
}

QString iTunesLibraryAdapter::readExport(const QString& exportPath,
    const std::function<void(std::size_t)>& expect,
    const std::function<void(iTunesTrack&&)>& sink) const
{
    QFile file(exportPath);
    if (!file.open(QIODevice::ReadOnly))
        throw LibraryError(u"%1: %2"_s.arg(exportPath, file.errorString()));
    try {
        expect(estimatedSongCount(file.size()));
    } catch (const std::bad_alloc&) {
        // Only a hint: a list that cannot be reserved at once simply grows.
    } catch (const std::length_error&) {
    }

    Counts counts;
    ReadCost cost;
    std::optional<QString> failure;
    const auto build = [&](Entry& entry) {
        const auto view = [](const std::optional<QString>& text) {
            return text ? QStringView(*text) : QStringView();
        };
        if (!isMusic(view(entry.location), view(entry.kind)))
            return;
        if (entry.id || entry.trackID)
            sink(record(entry, counts));
        else
            ++counts.withoutID;
    };
    // The records are built and handed over on the calling thread while the parser reads on:
    // asking the file system about every song and converting it cost about as much as parsing.
    EntryPipe pipe;
    std::exception_ptr parseError;
    std::thread parser = startThread<std::thread>(QStringLiteral("das Lesen der Mediathek"), [&] {
        try {
            // Built and read on this thread, as a reader must be.
            ExportReader reader([&](Entry& entry) { return pipe.put(entry); });
            failure = reader.read(file, cost);
        } catch (...) {
            parseError = std::current_exception();
        }
        pipe.finish();
    });
    try {
        while (std::vector<Entry>* batch = pipe.fullBatch()) {
            for (Entry& entry : *batch)
                build(entry);
            pipe.giveBack(batch);
        }
    } catch (...) {
        pipe.stop();
        parser.join();
        throw;
    }
    parser.join();
    if (parseError)
        std::rethrow_exception(parseError);
    if (measured_)
        measured_(cost);
    if (failure)
        throw LibraryError(u"%1: %2"_s.arg(exportPath, *failure));
    return report(counts);
}

} // namespace velvora
