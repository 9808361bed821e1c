#include "library/LibraryManager.h"

#include "core/DebugLog.h"
#include "core/FileHashing.h"
#include "core/LibraryFolders.h"
#include "core/TrackRepository.h"
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/ContainerMetadata.h"
#include "platform/audio/LocalContainer.h"
#include "platform/db/DatabaseError.h"
#include "platform/db/SqliteErrorText.h"
#include "platform/sched/WorkPool.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QStringList>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <string_view>
#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

namespace velvora {

namespace {

using namespace Qt::StringLiterals;

QString persistentIDText(std::uint64_t id)
{
    return QString::asprintf("%016llX", static_cast<unsigned long long>(id));
}

// What an audio file says about itself, in the order its tags give it.
struct EmbeddedMetadata {
    std::optional<QString> title;
    std::optional<QString> artist;
    std::optional<QString> album;
    std::optional<QByteArray> picture;
    std::optional<int> year;
};

QString toQString(const TagLib::String& text)
{
    return QString::fromUtf8(text.toCString(true));
}

QByteArray toQByteArray(const TagLib::ByteVector& bytes)
{
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// The last attached picture of an ID3v2 tag, as a later picture replaces an earlier one.
std::optional<QByteArray> id3Picture(TagLib::ID3v2::Tag* tag)
{
    std::optional<QByteArray> picture;
    if (!tag)
        return picture;
    for (TagLib::ID3v2::Frame* frame : tag->frameList("APIC")) {
        const auto* apic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
        if (apic && !apic->picture().isEmpty())
            picture = toQByteArray(apic->picture());
    }
    return picture;
}

std::optional<QByteArray> xiphPicture(TagLib::Ogg::XiphComment* comment)
{
    std::optional<QByteArray> picture;
    if (!comment)
        return picture;
    for (const TagLib::FLAC::Picture* p : comment->pictureList()) {
        if (!p->data().isEmpty())
            picture = toQByteArray(p->data());
    }
    return picture;
}

std::optional<QByteArray> embeddedPicture(TagLib::File* file)
{
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file))
        return mpeg->hasID3v2Tag() ? id3Picture(mpeg->ID3v2Tag()) : std::nullopt;
    if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
        std::optional<QByteArray> picture;
        if (mp4->tag() && mp4->tag()->contains("covr")) {
            for (const TagLib::MP4::CoverArt& art : mp4->tag()->item("covr").toCoverArtList()) {
                if (!art.data().isEmpty())
                    picture = toQByteArray(art.data());
            }
        }
        return picture;
    }
    if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
        std::optional<QByteArray> picture;
        for (const TagLib::FLAC::Picture* p : flac->pictureList()) {
            if (!p->data().isEmpty())
                picture = toQByteArray(p->data());
        }
        if (!picture && flac->hasXiphComment())
            picture = xiphPicture(flac->xiphComment());
        return picture;
    }
    if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file))
        return wav->hasID3v2Tag() ? id3Picture(wav->ID3v2Tag()) : std::nullopt;
    if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file))
        return aiff->hasID3v2Tag() ? id3Picture(aiff->tag()) : std::nullopt;
    if (auto* vorbis = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file))
        return xiphPicture(vorbis->tag());
    if (auto* opus = dynamic_cast<TagLib::Ogg::Opus::File*>(file))
        return xiphPicture(opus->tag());
    return std::nullopt;
}

// A song by several artists names them all, the way an ID3v2.3 tag writes them into its one
// text: "Artist One/Artist Two". So the song reads the same whether its tag keeps one text with
// that separator (ID3v2.3) or one value per name (ID3v2.4, FLAC and Ogg comments, MP4, APE).
QString joinedArtists(const QStringList& artists)
{
    QStringList names;
    for (const QString& name : artists) {
        if (!name.isEmpty())
            names.append(name);
    }
    return names.join(u'/');
}

// Several values of one key count as several items in tag order, whichever reader found them: a
// later title only wins when it says something, album and date simply replace, and the artists
// are joined.
void takeItems(EmbeddedMetadata& metadata, const QStringList& titles, const QStringList& artists,
    const QStringList& albums, const QStringList& dates)
{
    for (const QString& title : titles) {
        if (!title.isEmpty())
            metadata.title = title;
    }
    if (!artists.isEmpty())
        metadata.artist = joinedArtists(artists);
    if (!albums.isEmpty())
        metadata.album = albums.back();
    if (!dates.isEmpty())
        metadata.year = LibraryManager::yearFromDateString(dates.back());
}

// What FFmpeg finds in the container, under the same rules as TagLib's tags.
EmbeddedMetadata containerMetadata(const QString& path)
{
    const ContainerMetadata found = ContainerMetadata::read(QFile::encodeName(path).toStdString());
    const auto texts = [](const std::vector<std::string>& values) {
        QStringList list;
        for (const std::string& value : values)
            list.append(QString::fromStdString(value));
        return list;
    };
    EmbeddedMetadata metadata;
    takeItems(metadata, texts(found.titles), texts(found.artists), texts(found.albums),
        texts(found.dates));
    for (const std::vector<std::uint8_t>& picture : found.pictures)
        metadata.picture = QByteArray(
            reinterpret_cast<const char*>(picture.data()), static_cast<qsizetype>(picture.size()));
    return metadata;
}

EmbeddedMetadata readEmbeddedMetadata(const QString& path)
{
    const QByteArray encoded = QFile::encodeName(path);
    const TagLib::FileRef ref(encoded.constData(), false);
    // TagLib refuses a whole file for one damaged block (a comment block that claims fewer bytes
    // than it holds), where FFmpeg still reads the container's tags and plays the audio.
    if (ref.isNull() || !ref.file()->isValid())
        return containerMetadata(path);
    EmbeddedMetadata metadata;
    const TagLib::PropertyMap properties = ref.file()->properties();
    const auto values = [&](const char* key) {
        QStringList list;
        if (const auto it = properties.find(key); it != properties.end()) {
            for (const TagLib::String& value : it->second)
                list.append(toQString(value));
        }
        return list;
    };
    const QStringList dates = values("DATE");
    takeItems(metadata, values("TITLE"), values("ARTIST"), values("ALBUM"), dates);
    // The properties are those of the file's first tag block only; TagLib's tag() joins all of
    // them (ID3v2, APE, ID3v1 …), so what the first block lacks is taken from the others.
    if (const TagLib::Tag* joined = ref.tag()) {
        const auto fill = [](std::optional<QString>& field, const TagLib::String& text) {
            if ((!field || field->isEmpty()) && !text.isEmpty())
                field = toQString(text);
        };
        fill(metadata.title, joined->title());
        fill(metadata.artist, joined->artist());
        fill(metadata.album, joined->album());
        if (dates.isEmpty() && joined->year() > 0)
            metadata.year = static_cast<int>(joined->year());
    }
    metadata.picture = embeddedPicture(ref.file());
    // TagLib reads a file it accepts only partly: no NAME chunk of an AIFF-C, only the first of
    // two ID3v2 tags in a row. FFmpeg reads those, so it fills what TagLib left empty, each field
    // on its own; a field TagLib answered keeps TagLib's answer.
    const auto empty
        = [](const std::optional<QString>& field) { return !field || field->isEmpty(); };
    if (empty(metadata.title) || empty(metadata.artist) || empty(metadata.album) || !metadata.year
        || *metadata.year <= 0 || !metadata.picture) {
        EmbeddedMetadata container = containerMetadata(path);
        const auto fill = [&](std::optional<QString>& field, std::optional<QString>& found) {
            if (empty(field) && !empty(found))
                field = std::move(found);
        };
        fill(metadata.title, container.title);
        fill(metadata.artist, container.artist);
        fill(metadata.album, container.album);
        if ((!metadata.year || *metadata.year <= 0) && container.year && *container.year > 0)
            metadata.year = container.year;
        if (!metadata.picture)
            metadata.picture = std::move(container.picture);
    }
    return metadata;
}

// Path components count, not text: "Media/" followed by a name, so "MediaOld/" is outside.
// "." and ".." are resolved, links are not.
bool isInMediaFolder(const QString& path)
{
    if (path.isEmpty())
        return false;
    return QDir::cleanPath(path).startsWith(QDir::cleanPath(LibraryFolders::media()) + u'/');
}

QString notRegularFileMessage(const QString& path)
{
    return QFileInfo::exists(path) ? u"Keine reguläre Datei: %1"_s.arg(path)
                                   : u"Datei nicht gefunden: %1"_s.arg(path);
}

// Reading a FIFO or a device would block for good, so only regular files are hashed.
QString fileHash(const Location& location)
{
    const QString path = location.localPath();
    if (!QFileInfo(path).isFile())
        throw FileHashing::HashError(
            path, notRegularFileMessage(path.isEmpty() ? location.text() : path));
    return FileHashing::sha256Hex(path);
}

// The copy goes to a temporary file in Media that is renamed over the final name only when
// complete, so an interrupted copy never leaves a partial file under a track's name.
// Returns the error text, or nothing on success.
std::optional<QString> copyFile(const QString& source, const QString& target)
{
    if (!QFileInfo(source).isFile())
        return notRegularFileMessage(source);
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return u"%1: %2"_s.arg(source, in.errorString());
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly))
        return u"%1: %2"_s.arg(target, out.errorString());
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(buffer.data(), buffer.size());
        if (n < 0)
            return u"%1: %2"_s.arg(source, in.errorString());
        if (n == 0)
            break;
        if (out.write(buffer.constData(), n) != n)
            return u"%1: %2"_s.arg(target, out.errorString());
    }
    if (!out.commit())
        return u"%1: %2"_s.arg(target, out.errorString());
    return std::nullopt;
}

// Where the track's audio lies afterwards: the copy in Media, or the source when it lies
// there already or the copy failed.
Location copyIntoMediaFolder(const Location& source, const QUuid& id)
{
    const QString path = source.localPath();
    if (isInMediaFolder(path))
        return source;
    QString extension = QFileInfo(path).suffix();
    if (extension.isEmpty())
        extension = u"mp3"_s;
    const QString target = LibraryFolders::media() + u'/' + uuidText(id) + u'.' + extension;
    if (const auto error = copyFile(path.isEmpty() ? source.text() : path, target)) {
        qWarning().noquote() << u"Velvora: Kopieren in die Mediathek fehlgeschlagen – "_s + *error;
        return source;
    }
    return Location::fromLocalFile(target);
}

// Copies the track's file into Media unless it lies there; the track then names the copy and
// keeps where the file came from. True when it was copied.
// Why a store failed, as the user reads it: a database's failure by its code, SQLite's own words
// going to the debug log.
QString storeFailure(const std::exception& error)
{
    if (const auto* refused = dynamic_cast<const DatabaseError*>(&error)) {
        DebugLog::logOnMainActor(u"Mediathek: "_s + refused->message());
        return databaseErrorText(*refused);
    }
    return QString::fromUtf8(error.what());
}

bool takeIntoMediaFolder(Track& track)
{
    const Location location = copyIntoMediaFolder(track.sourcePath, track.id);
    if (location == track.sourcePath)
        return false;
    track.originalPath = track.sourcePath;
    track.sourcePath = location;
    return true;
}

// The file name extension of a picture's format, told by its first bytes, so that viewers that
// go by the name can open it; ".jpg" for what is not recognised.
QString pictureExtension(const QByteArray& bytes)
{
    const auto startsWith = [&](std::string_view magic, qsizetype at = 0) {
        return bytes.size() >= at + static_cast<qsizetype>(magic.size())
            && std::string_view(bytes.constData() + at, magic.size()) == magic;
    };
    using namespace std::string_view_literals;
    if (startsWith("\x89PNG\r\n\x1a\n"sv))
        return u".png"_s;
    if (startsWith("GIF87a"sv) || startsWith("GIF89a"sv))
        return u".gif"_s;
    if (startsWith("RIFF"sv) && startsWith("WEBP"sv, 8))
        return u".webp"_s;
    if (startsWith("II*\0"sv) || startsWith("MM\0*"sv))
        return u".tif"_s;
    // "BM", the file size and a DIB header whose size field is one of the known ones.
    if (startsWith("BM"sv) && bytes.size() >= 18) {
        const auto dibSize = static_cast<unsigned char>(bytes[14]);
        if ((dibSize == 12 || dibSize == 40 || dibSize == 52 || dibSize == 56 || dibSize == 64
                || dibSize == 108 || dibSize == 124)
            && bytes[15] == 0 && bytes[16] == 0 && bytes[17] == 0)
            return u".bmp"_s;
    }
    return u".jpg"_s;
}

// A picture of no bytes is no picture.
std::optional<QString> savedArtwork(const QUuid& id, const QByteArray& picture)
{
    if (picture.isEmpty())
        return std::nullopt;
    const QString path
        = LibraryFolders::artwork() + u'/' + uuidText(id) + pictureExtension(picture);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(picture) != picture.size() || !file.commit())
        return std::nullopt;
    return path;
}

} // namespace

LibraryManager::MaterializeError::MaterializeError(QString message, std::exception_ptr cause)
    : message_(std::move(message))
    , what_(message_.toUtf8())
    , cause_(std::move(cause))
{
}

LibraryManager::LibraryManager(iTunesLibraryAdapter adapter, TrackRepository& repository)
    : adapter_(std::move(adapter))
    , repository_(repository)
{
}

std::vector<Track> LibraryManager::loadLibraryTracks() const
{
    // One clock reading for the whole load: local time is costly to ask for 50,000 times.
    const QDateTime now = QDateTime::currentDateTime();
    std::vector<Track> tracks;
    adapter_.loadTracks(
        [&](std::size_t expected) {
            tracks.clear(); // the songs of an export that failed half-way
            tracks.reserve(expected);
        },
        [&](iTunesTrack&& record) { tracks.push_back(makeTrack(std::move(record), now)); });
    return tracks;
}

QFuture<Track> LibraryManager::materialize(Track track) const
{
    return QtConcurrent::run(&workPool(), [this, track = std::move(track)]() {
        try {
            return materializeNow(track);
        } catch (const std::exception& error) {
            throw MaterializeError(storeFailure(error), std::current_exception());
        }
    });
}

Track LibraryManager::materializeNow(Track track) const
{
    if (track.fileHash.isEmpty())
        track.fileHash = fileHash(track.sourcePath);
    if (!track.fileHash.isEmpty()) {
        if (std::optional<Track> stored = repository_.track(track.fileHash))
            return *stored;
    }
    const bool copied = takeIntoMediaFolder(track);
    const Track stored = repository_.save(track);
    // Another materialization of the same file was stored first; its row has its own copy.
    if (copied && stored.id != track.id)
        QFile::remove(track.sourcePath.localPath());
    return stored;
}

QFuture<Track> LibraryManager::prepareStore(Track track)
{
    return QtConcurrent::run(&workPool(), [track = std::move(track)]() mutable {
        try {
            if (track.fileHash.isEmpty())
                track.fileHash = fileHash(track.sourcePath);
            (void)takeIntoMediaFolder(track);
            return track;
        } catch (const std::exception& error) {
            throw MaterializeError(storeFailure(error), std::current_exception());
        }
    });
}

void LibraryManager::discardPreparedCopy(const Track& given, const Track& prepared)
{
    const QString copy = prepared.sourcePath.localPath();
    if (prepared.id == given.id && prepared.sourcePath != given.sourcePath && isInMediaFolder(copy))
        QFile::remove(copy);
}

Track LibraryManager::makeTrack(const iTunesTrack& record)
{
    return makeTrack(record, QDateTime::currentDateTime());
}

Track LibraryManager::makeTrack(iTunesTrack record, const QDateTime& createdAt)
{
    // Only cloud items need the text; formatting it for every song would cost a large load. A
    // song that the export gave no persistent id is named by its Track ID in a form that no
    // persistent id takes, and the Music app is never asked for it.
    const bool cloud = record.isCloud || !record.location;
    const QString persistentID
        = cloud && !record.idIsTrackID ? persistentIDText(record.id) : QString();
    const QString cloudName = !cloud ? QString()
        : record.idIsTrackID         ? u"Track-ID-"_s + QString::number(record.id)
                                     : persistentID;
    Track track;
    track.id = QUuid::createUuid();
    track.sourcePath = record.location ? Location::fromLocalFile(std::move(*record.location))
                                       : Location::fromLocalFile(u"/VelvoraCloud/"_s + cloudName);
    track.sourceType = Track::SourceType::itunes;
    track.title = std::move(record.title);
    track.artist = std::move(record.artist);
    track.album = std::move(record.album);
    track.duration = record.duration;
    track.status = Track::ProcessingStatus::ready;
    track.createdAt = createdAt;
    track.playCount = 0;
    track.drmProtected = record.isProtected;
    track.isCloud = record.isCloud;
    if (record.isCloud && !record.idIsTrackID)
        track.musicPersistentID = persistentID;
    if (record.year > 0)
        track.year = record.year;
    if (record.comment) {
        QString comment = record.comment->trimmed();
        if (!comment.isEmpty())
            track.comment = std::move(comment);
    }
    return track;
}

QFuture<Track> LibraryManager::trackFromAudioFile(const QString& path)
{
    return QtConcurrent::run(&workPool(), &LibraryManager::readAudioFile, path);
}

Track LibraryManager::readAudioFile(const QString& path)
{
    // A FIFO or device would block the readers for good; such a path keeps every fallback.
    const bool regularFile = QFileInfo(path).isFile();
    EmbeddedMetadata metadata;
    Track track;
    track.id = QUuid::createUuid();
    track.sourcePath = Location::fromLocalFile(path);
    track.sourceType = Track::SourceType::imported;
    track.duration = regularFile ? audioDuration(path) : 0;
    track.title = QFileInfo(path).completeBaseName();
    if (regularFile)
        metadata = readEmbeddedMetadata(path);
    if (metadata.title)
        track.title = *metadata.title;
    track.artist = metadata.artist;
    track.album = metadata.album;
    track.status = Track::ProcessingStatus::ready;
    track.createdAt = QDateTime::currentDateTime();
    track.playCount = 0;
    if (metadata.picture) {
        if (const auto artwork = savedArtwork(track.id, *metadata.picture))
            track.artworkPath = Location::fromLocalFile(*artwork);
    }
    if (metadata.year && *metadata.year > 0)
        track.year = *metadata.year;
    return track;
}

LibraryBackend::ContentHashes LibraryManager::contentHashes(
    const QStringList& added, const QList<LibraryBackend::UnhashedFile>& listed)
{
    // Only regular files are measured and hashed: a pipe or a device is no song file.
    const auto sizeOf = [](const QString& path) -> std::optional<qint64> {
        const QFileInfo info(path);
        return info.isFile() ? std::optional<qint64>(info.size()) : std::nullopt;
    };
    const auto hashOf = [](const QString& path) -> std::optional<QString> {
        try {
            return fileHash(Location::fromLocalFile(path));
        } catch (...) {
            return std::nullopt;
        }
    };
    LibraryBackend::ContentHashes hashes;
    QHash<qint64, QStringList> addedBySize;
    for (const QString& path : added) {
        if (const std::optional<qint64> size = sizeOf(path))
            addedBySize[*size].append(path);
    }
    if (addedBySize.isEmpty())
        return hashes;
    QSet<qint64> sharedSizes;
    for (const LibraryBackend::UnhashedFile& file : listed) {
        const std::optional<qint64> size = sizeOf(file.path);
        if (!size || !addedBySize.contains(*size))
            continue;
        if (const std::optional<QString> hash = hashOf(file.path)) {
            hashes.listed.insert(file.id, *hash);
            sharedSizes.insert(*size);
        }
    }
    for (const qint64 size : std::as_const(sharedSizes)) {
        for (const QString& path : addedBySize.value(size)) {
            if (const std::optional<QString> hash = hashOf(path))
                hashes.added.insert(path, *hash);
        }
    }
    return hashes;
}

QString LibraryManager::contentHash(const QString& path)
{
    try {
        return fileHash(Location::fromLocalFile(path));
    } catch (...) {
        return {};
    }
}

double LibraryManager::audioDuration(const QString& path)
{
    const LocalContainer context = openLocalContainer(QFile::encodeName(path).toStdString());
    if (!context)
        return 0;
    AVFormatContext* raw = context.get();
    if (avformat_find_stream_info(raw, nullptr) < 0)
        return 0;
    const int index = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0)
        return 0;
    const AVStream* stream = raw->streams[index];
    const AVCodecParameters* parameters = stream->codecpar;
    // A stream the player refuses to play has no length worth storing.
    if (AudioDecoder::impossibleStream(parameters->sample_rate, parameters->ch_layout.nb_channels)
        || !avcodec_find_decoder(parameters->codec_id))
        return 0;
    double seconds = 0;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    else if (raw->duration != AV_NOPTS_VALUE && raw->duration > 0)
        seconds = static_cast<double>(raw->duration) / AV_TIME_BASE;
    // A header may claim millennia; the player believes no more than a day of it either, and the
    // real length is stored once the file has been decoded.
    constexpr double kDay = 24.0 * 3600.0;
    return std::isfinite(seconds) ? std::clamp(seconds, 0.0, kDay) : 0;
}

std::optional<int> LibraryManager::yearFromDateString(const QString& text)
{
    static const QRegularExpression fourDigits(
        u"\\d{4}"_s, QRegularExpression::UseUnicodePropertiesOption);
    const QRegularExpressionMatch match = fourDigits.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const int year = match.captured().toInt(&ok, 10);
    return ok ? std::optional<int>(year) : std::nullopt;
}

} // namespace velvora
