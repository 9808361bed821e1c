/*
 * Derives display labels and sort keys from a Track's fields, and hashes a Track field by field
 * through FieldHasher, which folds each value into a running seed with qHashMulti. Sort keys
 * replace an absent value with an empty text or zero, so absent and zero-valued tracks sort
 * together.
 */
#include "core/Track.h"

#include <QHashFunctions>
#include <type_traits>

namespace velvora {

QString uuidText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// instrumental true wins over any voice. Then a female or male voice is named, and instrumental
// false without a known voice gives plain "Gesang". The mood is appended, e.g. "Instrumental ·
// <mood>".
std::optional<QString> Track::characterSummary() const
{
    QStringList parts;
    if (instrumental == true)
        parts << QStringLiteral("Instrumental");
    else if (voice == VoiceGender::female)
        parts << QStringLiteral("Weibl. Gesang");
    else if (voice == VoiceGender::male)
        parts << QStringLiteral("Männl. Gesang");
    else if (instrumental == false)
        parts << QStringLiteral("Gesang");
    if (mood)
        parts << rawValue(*mood);
    if (parts.isEmpty())
        return std::nullopt;
    return parts.join(QStringLiteral(" · "));
}

QString Track::characterSortKey() const
{
    return characterSummary().value_or(QString());
}

QString Track::tagsText() const
{
    return tags.join(QStringLiteral(", "));
}

QString Track::artistSortKey() const
{
    return artist.value_or(QString());
}

QString Track::albumSortKey() const
{
    return album.value_or(QString());
}

QString Track::commentSortKey() const
{
    return comment.value_or(QString());
}

QString Track::sourceLabel() const
{
    // The checks run in order, so a track that is both in iCloud and DRM-protected is labelled
    // iCloud.
    if (isCloud)
        return QStringLiteral("iCloud");
    if (drmProtected)
        return QStringLiteral("DRM");
    if (!appleMusicID)
        return QStringLiteral("Lokal");
    return QStringLiteral("Apple Music");
}

double Track::bpmSortKey() const
{
    return bpm.value_or(0.0);
}

QString Track::danceStyleLabel() const
{
    return danceStyle ? displayName(*danceStyle) : QString();
}

QString Track::camelotSortKey() const
{
    return key && key->camelot ? *key->camelot : QString();
}

std::int64_t Track::energySortKey() const
{
    return energy.value_or(0);
}

std::int64_t Track::yearSortKey() const
{
    return year.value_or(0);
}

double Track::lastPlayedSortKey() const
{
    // An absent or invalid date sorts as 0, together with never-played tracks.
    if (!lastPlayedAt || !lastPlayedAt->isValid())
        return 0;
    // Milliseconds are turned into seconds, keeping the fraction.
    return static_cast<double>(lastPlayedAt->toMSecsSinceEpoch()) / 1000.0;
}

QString Track::statusText() const
{
    return rawValue(status);
}

namespace {

// Feeds the fields one by one into a running seed; optional fields carry a presence marker so
// that an absent value and a present default value (an empty text, 0) hash apart.
class FieldHasher {
public:
    explicit FieldHasher(size_t seed) noexcept
        : seed_(seed)
    {
    }

    [[nodiscard]] size_t result() const noexcept { return seed_; }

    template <typename T>
    requires(!std::is_enum_v<T>) void add(const T& value) noexcept
    {
        seed_ = qHashMulti(seed_, value);
    }

    // +0 and -0 compare equal, so they must hash alike.
    void add(double value) noexcept { seed_ = qHashMulti(seed_, value == 0 ? 0.0 : value); }

    // Enums hash by their raw text. The requires clause on the generic add keeps them out of that
    // overload.
    template <typename E>
    requires std::is_enum_v<E>
    void add(E value) noexcept { seed_ = qHashMulti(seed_, rawText(value)); }

    void add(const QStringList& list) noexcept
    {
        // The length is mixed in first, so lists of different lengths start from different seeds.
        seed_ = qHashMulti(seed_, list.size());
        for (const QString& element : list)
            seed_ = qHashMulti(seed_, element);
    }

    template <typename T> void add(const std::optional<T>& value) noexcept
    {
        seed_ = qHashMulti(seed_, value.has_value());
        if (value)
            add(*value);
    }

private:
    size_t seed_;
};

} // namespace

// The order of the add calls fixes the hash values. A field added to Track needs a line here, or
// tracks that differ only in that field hash alike.
size_t qHash(const Track& track, size_t seed) noexcept
{
    FieldHasher h(seed);
    h.add(track.id);
    h.add(track.fileHash);
    h.add(track.sourcePath);
    h.add(track.sourceType);
    h.add(track.title);
    h.add(track.artist);
    h.add(track.album);
    h.add(track.duration);
    h.add(track.bpm);
    h.add(track.key);
    h.add(track.artworkPath);
    h.add(track.status);
    h.add(track.errorMessage);
    h.add(track.createdAt);
    h.add(track.processedAt);
    h.add(track.comment);
    h.add(track.originalPath);
    h.add(track.instrumental);
    h.add(track.voice);
    h.add(track.mood);
    h.add(track.danceStyle);
    h.add(track.rawBPM);
    h.add(track.playCount);
    h.add(track.lastPlayedAt);
    h.add(track.loopStart);
    h.add(track.loopLength);
    h.add(track.energy);
    h.add(track.year);
    h.add(track.tags);
    h.add(track.drmProtected);
    h.add(track.appleMusicID);
    h.add(track.isCloud);
    h.add(track.musicPersistentID);
    return h.result();
}

} // namespace velvora
