#include "library/iTunesLibraryAdapter.h"

#include "core/DebugLog.h"
#include "core/LibraryFolders.h"
#include "core/PrivateFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

namespace velvora {

namespace {

constexpr int buildNumber = 53;

using namespace Qt::StringLiterals;

// What one entry of the export's "Tracks" dictionary says, before the file system is asked.
struct ExportItem {
    std::optional<std::uint64_t> id;
    bool idGiven = false;
    QString title;
    std::optional<QString> artist;
    std::optional<QString> album;
    std::optional<QString> comment;
    std::optional<QString> kind;
    std::optional<QString> location; // the local path, when the export names a file URL
    qint64 totalTimeMs = 0;
    qint64 year = 0;
    bool notSong = false;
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
    return comment && !comment->trimmed().isEmpty();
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

// Streams the property list: only the "Tracks" dictionary is looked at, everything else is
// skipped but still has to be well-formed.
class ExportReader final {
public:
    explicit ExportReader(QIODevice* device)
        : xml_(device)
    {
    }

    template <typename Sink> void read(Sink&& sink)
    {
        if (!xml_.readNextStartElement() || xml_.name() != "plist"_L1)
            return fail(u"kein Property-List-Dokument"_s);
        if (!xml_.readNextStartElement() || xml_.name() != "dict"_L1)
            return fail(u"die Property-List enthält kein Wörterbuch"_s);
        bool sawTracks = false;
        while (nextKey()) {
            const QString key = xml_.readElementText();
            if (!nextValue())
                return;
            if (key == "Tracks"_L1 && xml_.name() == "dict"_L1) {
                sawTracks = true;
                readTracks(sink);
            } else {
                xml_.skipCurrentElement();
            }
        }
        if (!xml_.hasError() && !sawTracks)
            fail(u"die Exportdatei enthält keine Titelliste"_s);
        // Whatever follows the top dictionary must be well-formed too.
        while (!xml_.atEnd() && !xml_.hasError())
            xml_.readNext();
    }

    [[nodiscard]] bool hasError() const { return xml_.hasError(); }
    [[nodiscard]] QString errorText() const
    {
        return u"%1 (Zeile %2)"_s.arg(xml_.errorString()).arg(xml_.lineNumber());
    }

private:
    void fail(const QString& message) { xml_.raiseError(message); }

    // At the next <key> of the current dictionary; false at its end or on an error.
    bool nextKey()
    {
        if (!xml_.readNextStartElement())
            return false;
        if (xml_.name() != "key"_L1) {
            fail(u"Schlüssel erwartet, <%1> gefunden"_s.arg(xml_.name()));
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

    // The text of a plain value; containers are skipped and give nothing.
    QString valueText()
    {
        const QStringView name = xml_.name();
        if (name == "dict"_L1 || name == "array"_L1) {
            xml_.skipCurrentElement();
            return {};
        }
        return xml_.readElementText(QXmlStreamReader::SkipChildElements);
    }

    template <typename Sink> void readTracks(Sink& sink)
    {
        while (nextKey()) {
            xml_.skipCurrentElement(); // the track number; the entry carries its own ids
            if (!nextValue())
                return;
            if (xml_.name() != "dict"_L1) {
                xml_.skipCurrentElement();
                continue;
            }
            ExportItem item;
            readItem(item);
            if (xml_.hasError())
                return;
            sink(std::move(item));
        }
    }

    void readItem(ExportItem& item)
    {
        while (nextKey()) {
            const QString key = xml_.readElementText();
            if (!nextValue())
                return;
            if (key == "Persistent ID"_L1) {
                item.idGiven = true;
                item.id = iTunesLibraryAdapter::parsePersistentID(valueText());
            } else if (key == "Name"_L1) {
                item.title = valueText();
            } else if (key == "Artist"_L1) {
                item.artist = valueText();
            } else if (key == "Album"_L1) {
                item.album = valueText();
            } else if (key == "Total Time"_L1) {
                item.totalTimeMs = valueText().trimmed().toLongLong();
            } else if (key == "Year"_L1) {
                item.year = valueText().trimmed().toLongLong();
            } else if (key == "Comments"_L1) {
                item.comment = valueText();
            } else if (key == "Kind"_L1) {
                item.kind = valueText();
            } else if (key == "Location"_L1) {
                item.location = iTunesLibraryAdapter::localPathFromFileURL(valueText());
            } else if (key == "Track Type"_L1) {
                if (valueText() == "URL"_L1)
                    item.notSong = true;
            } else if (key == "Podcast"_L1 || key == "Movie"_L1 || key == "TV Show"_L1
                || key == "Music Video"_L1 || key == "Has Video"_L1 || key == "iTunes U"_L1
                || key == "Voice Memo"_L1) {
                if (xml_.name() == "true"_L1)
                    item.notSong = true;
                xml_.skipCurrentElement();
            } else {
                xml_.skipCurrentElement();
            }
        }
    }

    QXmlStreamReader xml_;
};

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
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
        const int digit = hexDigit(c);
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
    const QString path = QString::fromUtf8(QByteArray::fromPercentEncoding(encodedPath.toUtf8()));
    if (path.contains(QChar(0)))
        return std::nullopt;
    return path;
}

bool iTunesLibraryAdapter::isProtected(const QString& path, const std::optional<QString>& kind)
{
    const QString extension = QFileInfo(path).suffix().toLower();
    if (extension == "m4p"_L1 || extension == "movpkg"_L1)
        return true;
    for (const QStringView component : QStringView(path).split(u'/')) {
        if (component.compare("Apple Music"_L1, Qt::CaseInsensitive) == 0)
            return true;
    }
    if (!kind)
        return false;
    const QString lowered = kind->toLower();
    for (const QString& mark :
        {u"apple music"_s, u"geschützt"_s, u"protected"_s, u"drm"_s, u"hls"_s}) {
        if (lowered.contains(mark))
            return true;
    }
    return false;
}

std::vector<iTunesTrack> iTunesLibraryAdapter::loadTracks() const
{
    QString exportPath;
    for (const QString& candidate : options_.candidates) {
        if (QFileInfo(candidate).isFile()) {
            exportPath = candidate;
            break;
        }
    }
    if (exportPath.isEmpty())
        throw LibraryError(u"Keine Exportdatei der Musikmediathek gefunden."_s);

    QFile file(exportPath);
    if (!file.open(QIODevice::ReadOnly))
        throw LibraryError(u"%1: %2"_s.arg(exportPath, file.errorString()));

    std::vector<iTunesTrack> tracks;
    Counts counts;
    ExportReader reader(&file);
    reader.read([&](ExportItem&& item) {
        if (item.notSong || !item.idGiven || !item.id)
            return;
        ++counts.songs;
        iTunesTrack track;
        track.id = *item.id;
        const bool localFile = item.location && QFileInfo::exists(*item.location);
        if (localFile) {
            track.location = std::move(item.location);
            track.isProtected = isProtected(*track.location, item.kind);
            ++counts.local;
            if (track.isProtected)
                ++counts.drm;
            if (hasComment(item.comment))
                ++counts.localComments;
        } else {
            if (item.location)
                ++counts.missingFile;
            else
                ++counts.withoutLocation;
            if (hasComment(item.comment))
                ++counts.cloudComments;
        }
        track.isCloud = !localFile;
        track.title = std::move(item.title);
        track.artist = std::move(item.artist);
        track.album = std::move(item.album);
        track.duration = static_cast<double>(item.totalTimeMs) / 1000.0;
        track.comment = std::move(item.comment);
        track.year = item.year;
        tracks.push_back(std::move(track));
    });
    if (reader.hasError())
        throw LibraryError(u"%1: %2"_s.arg(exportPath, reader.errorText()));

    const QString text = report(counts);
    options_.log(text);
    // A report that cannot be written is no reason to withhold the library.
    (void)PrivateFile::writePrivateAtomically(options_.reportPath, text.toUtf8());
    return tracks;
}

} // namespace velvora
