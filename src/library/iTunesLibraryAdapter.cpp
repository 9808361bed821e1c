#include "library/iTunesLibraryAdapter.h"

#include "core/DebugLog.h"
#include "core/LibraryFolders.h"
#include "core/Numeric.h"
#include "core/PrivateFile.h"
#include "library/PropertyListReader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace velvora {

namespace {

constexpr int buildNumber = 53;

using namespace Qt::StringLiterals;

// A text of an entry, kept in its batch's pool.
struct Span {
    qsizetype at = 0;
    qsizetype size = -1; // -1: the entry has no such value
};

// One entry of the "Tracks" dictionary as the parser saw it, before the file system is asked.
struct RawEntry {
    std::optional<std::uint64_t> id;
    Span title;
    Span artist;
    Span album;
    Span comment;
    Span kind;
    Span location; // the URL as written
    qint64 totalTimeMs = 0;
    qint64 year = 0;
    bool notSong = false;
};

// Entries on their way from the parser to the thread that builds the records. The texts of all
// entries share one pool, so that filling a batch again allocates nothing.
struct Batch {
    static constexpr std::size_t capacity = 512;

    std::vector<RawEntry> entries;
    QString pool;
    // The texts are checked UTF-8 already; a byte-order mark at the start of one is a character.
    QStringDecoder decoder{QStringConverter::Utf8,
        QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom};

    // Keeps a text given as UTF-8.
    Span keep(QByteArrayView text, bool ascii)
    {
        const qsizetype at = pool.size();
        if (ascii) {
            pool.append(QLatin1StringView(text));
        } else {
            // UTF-8 never takes fewer code units than UTF-16.
            pool.resize(at + text.size());
            const QChar* const end = decoder.appendToBuffer(pool.data() + at, text);
            pool.resize(end - pool.constData());
        }
        return {at, pool.size() - at};
    }
    Span keepEmpty() const { return {pool.size(), 0}; }
    [[nodiscard]] QStringView view(Span span) const
    {
        return span.size < 0 ? QStringView() : QStringView(pool).sliced(span.at, span.size);
    }
    [[nodiscard]] std::optional<QString> copy(Span span) const
    {
        if (span.size < 0)
            return std::nullopt;
        return view(span).toString();
    }
    [[nodiscard]] bool full() const { return entries.size() >= capacity; }
    void clear()
    {
        entries.clear();
        pool.resize(0);
    }
};

// Three batches circling between the parser and the builder. The parser runs on the calling
// thread and the records are built on a thread of their own: QXmlStreamReader reallocates its
// small buffers at every token, which turns slow once the records' many strings are scattered
// through the same heap; on another thread they are allocated from another arena.
class BatchPipe final {
public:
    BatchPipe()
    {
        for (Batch& batch : batches_)
            free_.push_back(&batch);
    }

    // An empty batch for the parser; null once the builder has stopped.
    Batch* emptyBatch()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !free_.empty() || stopped_; });
        if (stopped_)
            return nullptr;
        Batch* batch = free_.front();
        free_.pop_front();
        return batch;
    }
    void hand(Batch* batch)
    {
        const std::lock_guard lock(mutex_);
        full_.push_back(batch);
        changed_.notify_all();
    }
    // No batch follows.
    void finish()
    {
        const std::lock_guard lock(mutex_);
        finished_ = true;
        changed_.notify_all();
    }

    // The next filled batch for the builder; null when there is none to come.
    Batch* fullBatch()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !full_.empty() || finished_ || stopped_; });
        if (stopped_ || full_.empty())
            return nullptr;
        Batch* batch = full_.front();
        full_.pop_front();
        return batch;
    }
    void giveBack(Batch* batch)
    {
        batch->clear();
        const std::lock_guard lock(mutex_);
        free_.push_back(batch);
        changed_.notify_all();
    }

    // Either side gave up: the other one stops waiting.
    void stop()
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

private:
    std::array<Batch, 3> batches_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Batch*> free_;
    std::deque<Batch*> full_;
    bool finished_ = false;
    bool stopped_ = false;
};

struct Counts {
    int songs = 0;
    int local = 0;
    int drm = 0;
    int withoutLocation = 0;
    int missingFile = 0;
    int localComments = 0;
    int cloudComments = 0;
};

bool hasComment(const std::optional<QString>& comment)
{
    return comment && !QStringView(*comment).trimmed().isEmpty();
}

QString report(const Counts& c)
{
    return QStringList{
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
    }
        .join(u'\n');
}

// The keys of a track entry that matter here; everything else is skipped.
enum class Key {
    other,
    persistentID,
    name,
    artist,
    album,
    totalTime,
    year,
    comments,
    kind,
    location,
    trackType,
    notSongFlag, // podcast, movie, TV show, music video, video, iTunes U, voice memo
};

Key classify(QByteArrayView key)
{
    static constexpr std::pair<std::string_view, Key> keys[] = {
        {"Persistent ID", Key::persistentID},
        {"Name", Key::name},
        {"Artist", Key::artist},
        {"Album", Key::album},
        {"Total Time", Key::totalTime},
        {"Year", Key::year},
        {"Comments", Key::comments},
        {"Kind", Key::kind},
        {"Location", Key::location},
        {"Track Type", Key::trackType},
        {"Podcast", Key::notSongFlag},
        {"Movie", Key::notSongFlag},
        {"TV Show", Key::notSongFlag},
        {"Music Video", Key::notSongFlag},
        {"Has Video", Key::notSongFlag},
        {"iTunes U", Key::notSongFlag},
        {"Voice Memo", Key::notSongFlag},
        // An Apple Music song that is only in playlists, not in the user's library.
        {"Playlist Only", Key::notSongFlag},
    };
    // Most keys of an entry are none of these; the length test settles nearly all of them.
    for (const auto& [text, k] : keys) {
        if (key.size() == static_cast<qsizetype>(text.size()) && key == QByteArrayView(text))
            return k;
    }
    return Key::other;
}

// Without the white space that QStringView::trimmed takes off an ASCII text.
QByteArrayView trimmedAscii(QByteArrayView text)
{
    const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.isEmpty() && space(text.front()))
        text = text.sliced(1);
    while (!text.isEmpty() && space(text.back()))
        text.chop(1);
    return text;
}

std::optional<std::uint64_t> persistentID(QByteArrayView text, bool ascii)
{
    if (!ascii)
        return iTunesLibraryAdapter::parsePersistentID(QString::fromUtf8(text));
    text = trimmedAscii(text);
    if (text.isEmpty() || text.size() > 16)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        const int digit = hexDigitValue(static_cast<unsigned char>(c));
        if (digit < 0)
            return std::nullopt;
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return value;
}

// A decimal number as QStringView::toLongLong reads it; 0 when it is none.
qint64 integer(QByteArrayView text)
{
    const QByteArrayView digits = trimmedAscii(text);
    if (!digits.isEmpty() && digits.size() <= 18
        && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        qint64 value = 0;
        for (const char c : digits)
            value = value * 10 + (c - '0');
        return value;
    }
    return QStringView(QString::fromUtf8(text)).trimmed().toLongLong();
}

// Streams the property list: only the "Tracks" dictionary is looked at, everything else is
// skipped but still has to be well-formed. Keys and most values are only compared, straight on
// the file's bytes; the few texts that are kept are decoded once, into their batch's pool.
class ExportReader final {
public:
    explicit ExportReader(QIODevice& device)
        : xml_(device)
    {
    }

    // Hands the track entries over in batches. Stops early when the pipe is stopped.
    void read(BatchPipe& pipe)
    {
        if (!xml_.readNextStartElement() || xml_.name() != "plist")
            return fail(u"kein Property-List-Dokument"_s);
        if (!xml_.readNextStartElement() || xml_.name() != "dict")
            return fail(u"die Property-List enthält kein Wörterbuch"_s);
        bool sawTracks = false;
        while (nextKey()) {
            if (!xml_.readElementText())
                return;
            const bool tracks = xml_.text() == "Tracks";
            if (!nextValue())
                return;
            if (tracks && xml_.name() == "dict") {
                sawTracks = true;
                if (!readTracks(pipe))
                    return;
            } else {
                xml_.skipCurrentElement();
            }
        }
        if (!xml_.hasError() && !sawTracks)
            fail(u"die Exportdatei enthält keine Titelliste"_s);
        // Whatever follows the top dictionary must be well-formed too.
        if (!xml_.hasError())
            xml_.readToEnd();
    }

    [[nodiscard]] bool hasError() const { return xml_.hasError(); }
    [[nodiscard]] QString errorText() const { return xml_.errorText(); }

private:
    void fail(const QString& message) { xml_.raiseError(message); }

    // At the next <key> of the current dictionary; false at its end or on an error.
    bool nextKey()
    {
        if (!xml_.readNextStartElement())
            return false;
        if (xml_.name() != "key") {
            fail(u"Schlüssel erwartet, <%1> gefunden"_s.arg(QString::fromUtf8(xml_.name())));
            return false;
        }
        return true;
    }

    bool nextValue()
    {
        if (xml_.readNextStartElement())
            return true;
        if (!xml_.hasError())
            fail(u"Wert fehlt nach einem Schlüssel"_s);
        return false;
    }

    // The text of a plain value; a container gives an empty text.
    bool readValue()
    {
        const QByteArrayView name = xml_.name();
        if (name == "dict" || name == "array") {
            xml_.skipCurrentElement();
            empty_ = true;
            return !xml_.hasError();
        }
        empty_ = false;
        return xml_.readElementText();
    }
    [[nodiscard]] QByteArrayView value() const { return empty_ ? QByteArrayView("") : xml_.text(); }

    Span keep(Batch& batch) const
    {
        return empty_ ? batch.keepEmpty() : batch.keep(xml_.text(), xml_.textIsAscii());
    }

    // False when parsing ended early (an error, or the builder stopped).
    bool readTracks(BatchPipe& pipe)
    {
        Batch* batch = pipe.emptyBatch();
        while (batch && nextKey()) {
            xml_.skipCurrentElement(); // the track number; the entry carries its own ids
            if (!nextValue())
                break;
            if (xml_.name() != "dict") {
                xml_.skipCurrentElement();
                continue;
            }
            if (!readItem(batch->entries.emplace_back(), *batch))
                break;
            if (batch->full()) {
                pipe.hand(batch);
                batch = pipe.emptyBatch();
            }
        }
        if (batch && !batch->entries.empty())
            pipe.hand(batch);
        return batch && !xml_.hasError();
    }

    bool readItem(RawEntry& entry, Batch& batch)
    {
        bool idGiven = false;
        while (nextKey()) {
            if (!xml_.readElementText())
                return false;
            const Key key = classify(xml_.text());
            if (!nextValue())
                return false;
            if (key == Key::notSongFlag) {
                if (xml_.name() == "true")
                    entry.notSong = true;
                xml_.skipCurrentElement();
                continue;
            }
            if (key == Key::other) {
                xml_.skipCurrentElement();
                continue;
            }
            if (!readValue())
                return false;
            switch (key) {
            case Key::persistentID:
                idGiven = true;
                entry.id = persistentID(value(), xml_.textIsAscii() || empty_);
                break;
            case Key::name:
                entry.title = keep(batch);
                break;
            case Key::artist:
                entry.artist = keep(batch);
                break;
            case Key::album:
                entry.album = keep(batch);
                break;
            case Key::totalTime:
                entry.totalTimeMs = integer(value());
                break;
            case Key::year:
                entry.year = integer(value());
                break;
            case Key::comments:
                entry.comment = keep(batch);
                break;
            case Key::kind:
                entry.kind = keep(batch);
                break;
            case Key::location:
                entry.location = keep(batch);
                break;
            case Key::trackType:
                if (value() == "URL")
                    entry.notSong = true;
                break;
            case Key::other:
            case Key::notSongFlag:
                break;
            }
        }
        if (xml_.hasError())
            return false;
        if (!idGiven)
            entry.id.reset();
        return true;
    }

    PropertyListReader xml_;
    bool empty_ = false; // the last value was a container
};

// The record of a song: the file system decides whether its file is here.
iTunesTrack record(const RawEntry& entry, const Batch& batch, Counts& counts)
{
    ++counts.songs;
    iTunesTrack track;
    track.id = *entry.id;
    std::optional<QString> location;
    if (entry.location.size >= 0)
        location = iTunesLibraryAdapter::localPathFromFileURL(batch.view(entry.location));
    std::optional<QString> comment = batch.copy(entry.comment);
    // A pipe, a device or a folder under a song's name is no song file that could be played.
    const bool localFile = location && QFileInfo(*location).isFile();
    if (localFile) {
        track.isProtected = iTunesLibraryAdapter::isProtected(*location,
            entry.kind.size >= 0 ? std::optional<QStringView>(batch.view(entry.kind))
                                 : std::nullopt);
        ++counts.local;
        if (track.isProtected)
            ++counts.drm;
        if (hasComment(comment))
            ++counts.localComments;
        track.location = std::move(location);
    } else {
        if (location)
            ++counts.missingFile;
        else
            ++counts.withoutLocation;
        if (hasComment(comment))
            ++counts.cloudComments;
    }
    track.isCloud = !localFile;
    track.title = batch.view(entry.title).toString();
    track.artist = batch.copy(entry.artist);
    track.album = batch.copy(entry.album);
    track.duration = static_cast<double>(entry.totalTimeMs) / 1000.0;
    track.comment = std::move(comment);
    track.year = entry.year;
    return track;
}

// An upper estimate of the songs in the export, so that their list can be allocated once: every
// song has a "Persistent ID" key. Only a hint: when the export writes its keys differently, the
// list simply grows.
std::size_t estimatedSongCount(const QString& path)
{
    static constexpr std::string_view marker = "<key>Persistent ID</key>";
    static constexpr qsizetype chunk = qsizetype(1) << 20;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    std::size_t count = 0;
    // One buffer for the whole file; a marker cut in two by the end of a chunk is carried over
    // to the front and found with the next one.
    std::vector<char> buffer(static_cast<std::size_t>(chunk) + marker.size());
    std::size_t carried = 0;
    for (;;) {
        const qint64 got = file.read(buffer.data() + carried, chunk);
        if (got <= 0)
            break;
        const std::size_t size = carried + static_cast<std::size_t>(got);
        const char* at = buffer.data();
        const char* const end = buffer.data() + size;
        while (const void* found
            = ::memmem(at, static_cast<std::size_t>(end - at), marker.data(), marker.size())) {
            ++count;
            at = static_cast<const char*>(found) + marker.size();
        }
        carried = std::min(marker.size() - 1, size);
        std::memmove(buffer.data(), end - carried, carried);
    }
    return count;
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
    : options_(std::move(options))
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

std::optional<std::uint64_t> iTunesLibraryAdapter::parsePersistentID(QStringView text)
{
    text = text.trimmed();
    if (text.isEmpty() || text.size() > 16)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const QChar c : text) {
        const int digit = hexDigitValue(c.unicode());
        if (digit < 0)
            return std::nullopt;
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return value;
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
        expect(estimatedSongCount(exportPath));
    } catch (const std::bad_alloc&) {
        // Only a hint: a list that cannot be reserved at once simply grows.
    } catch (const std::length_error&) {
    }

    ExportReader reader(file);
    Counts counts;
    BatchPipe pipe;
    std::exception_ptr builderError;
    std::thread builder([&] {
        try {
            while (Batch* batch = pipe.fullBatch()) {
                for (const RawEntry& entry : batch->entries) {
                    if (!entry.notSong && entry.id
                        && isMusic(batch->view(entry.location), batch->view(entry.kind)))
                        sink(record(entry, *batch, counts));
                }
                pipe.giveBack(batch);
            }
        } catch (...) {
            builderError = std::current_exception();
            pipe.stop();
        }
    });
    // However this function is left, the builder is stopped and joined first: a thread object
    // that goes while its thread still runs ends the whole program.
    struct JoinOnExit {
        BatchPipe& pipe;
        std::thread& thread;
        ~JoinOnExit()
        {
            if (thread.joinable()) {
                pipe.stop();
                thread.join();
            }
        }
    } joinOnExit{pipe, builder};
    reader.read(pipe);
    if (reader.hasError())
        pipe.stop();
    else
        pipe.finish();
    builder.join();
    if (builderError)
        std::rethrow_exception(builderError);
    if (reader.hasError())
        throw LibraryError(u"%1: %2"_s.arg(exportPath, reader.errorText()));
    return report(counts);
}

} // namespace velvora
