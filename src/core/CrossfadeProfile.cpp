/*
 * Decides which transition a profile allows, maps its three mode flags to a playback mode and
 * back, and converts the profile to and from JSON and the stored order text. Choosing a transition
 * walks the profile's order with `sequential` appended, so the scan always finds a kind. Loading
 * from JSON goes through typed readers, each of which writes its field only on success. The first
 * failed read stops the chain, and then the whole load gives nullopt.
 */
#include "core/CrossfadeProfile.h"

#include <QJsonArray>
#include <QStringList>
#include <cmath>
#include <limits>

namespace velvora {

namespace {

// Maps each kind to the flag that gates it; `sequential` has no flag. The trailing false is
// reached only for a value outside the enum's cases.
bool isEnabled(const CrossfadeProfile& profile, TransitionKind kind) noexcept
{
    switch (kind) {
    case TransitionKind::ambient:
        return profile.enabled;
    case TransitionKind::volume:
        return profile.volumeEnabled;
    case TransitionKind::overlap:
        return profile.overlapEnabled;
    case TransitionKind::sequential:
        return true;
    }
    return false;
}

// A copy of the order with `sequential` last, so a scan over it always ends at a kind that is
// enabled.
QList<TransitionKind> candidates(const CrossfadeProfile& profile)
{
    QList<TransitionKind> list = profile.transitionOrder;
    list.append(TransitionKind::sequential);
    return list;
}

// Writes out only when the value is a bool, so on failure the field keeps its default.
bool readBool(const QJsonObject& object, QLatin1StringView key, bool& out)
{
    const QJsonValue value = object.value(key);
    if (!value.isBool())
        return false;
    out = value.toBool();
    return true;
}

bool readDouble(const QJsonObject& object, QLatin1StringView key, double& out)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return false;
    out = value.toDouble();
    return true;
}

// Narrowing a double beyond the float range is undefined, so such a number is refused like
// any other value that does not fit the field.
bool readFloat(const QJsonObject& object, QLatin1StringView key, float& out)
{
    double wide = 0;
    if (!readDouble(object, key, wide) || std::fabs(wide) > std::numeric_limits<float>::max())
        return false;
    out = static_cast<float>(wide);
    return true;
}

// Builds into a local list and assigns only when every element is a known name, so a bad element
// leaves out untouched; an empty array is accepted and gives an empty order.
bool readOrder(const QJsonObject& object, QLatin1StringView key, QList<TransitionKind>& out)
{
    const QJsonValue value = object.value(key);
    if (!value.isArray())
        return false;
    QList<TransitionKind> order;
    for (const QJsonValue& element : value.toArray()) {
        if (!element.isString())
            return false;
        const auto kind = fromRawValue<TransitionKind>(element.toString());
        if (!kind)
            return false;
        order.append(*kind);
    }
    out = order;
    return true;
}

} // namespace

QList<TransitionKind> defaultTransitionOrder()
{
    return {TransitionKind::ambient, TransitionKind::volume, TransitionKind::overlap};
}

PlaybackMode CrossfadeProfile::playbackMode() const noexcept
{
    // danceSchoolMode wins over the other two flags; e.g. queueMode false with repeatAll true
    // still gives once.
    if (danceSchoolMode)
        return PlaybackMode::danceSchool;
    if (!queueMode)
        return PlaybackMode::once;
    return repeatAll ? PlaybackMode::repeatAll : PlaybackMode::dj;
}

void CrossfadeProfile::setPlaybackMode(PlaybackMode mode) noexcept
{
    // Round trip: setPlaybackMode(dj) sets false, true, false, and playbackMode() then reads dj
    // back.
    danceSchoolMode = mode == PlaybackMode::danceSchool;
    queueMode = mode != PlaybackMode::once;
    repeatAll = mode == PlaybackMode::repeatAll;
}

TransitionKind CrossfadeProfile::firstEnabledTransition() const
{
    // E.g. the order volume, ambient with volumeEnabled false and enabled true gives ambient; with
    // every flag false the scan reaches the appended `sequential`.
    for (const TransitionKind kind : candidates(*this)) {
        if (isEnabled(*this, kind))
            return kind;
    }
    return TransitionKind::sequential;
}

TransitionKind CrossfadeProfile::firstEnabledTransition(const QList<TransitionKind>& among) const
{
    // The appended `sequential` is enabled but is still skipped when `among` lacks it, so the
    // fallback below answers that case.
    for (const TransitionKind kind : candidates(*this)) {
        if (isEnabled(*this, kind) && among.contains(kind))
            return kind;
    }
    return TransitionKind::sequential;
}

QJsonObject CrossfadeProfile::toJson() const
{
    QJsonArray order;
    for (const TransitionKind kind : transitionOrder)
        order.append(rawValue(kind));
    // The float fields are widened explicitly, since QJsonValue holds every number as a double.
    return QJsonObject{
        {QStringLiteral("enabled"), enabled},
        {QStringLiteral("ambientOffset"), ambientOffset},
        {QStringLiteral("fadeDuration"), fadeDuration},
        {QStringLiteral("ambientHold"), ambientHold},
        {QStringLiteral("nextTrackPreloadOffset"), nextTrackPreloadOffset},
        {QStringLiteral("lowpassTargetHz"), double(lowpassTargetHz)},
        {QStringLiteral("reverbTargetWet"), double(reverbTargetWet)},
        {QStringLiteral("ambientVolumePct"), double(ambientVolumePct)},
        {QStringLiteral("danceSchoolMode"), danceSchoolMode},
        {QStringLiteral("queueMode"), queueMode},
        {QStringLiteral("shuffle"), shuffle},
        {QStringLiteral("repeatAll"), repeatAll},
        {QStringLiteral("volumeEnabled"), volumeEnabled},
        {QStringLiteral("overlapEnabled"), overlapEnabled},
        {QStringLiteral("transitionOrder"), order},
    };
}

std::optional<CrossfadeProfile> CrossfadeProfile::fromJson(const QJsonObject& object)
{
    using L = QLatin1StringView;
    CrossfadeProfile p;
    // The && chain stops at the first failed read, so later fields keep their defaults, but then p
    // is not returned at all.
    const bool complete = readBool(object, L("enabled"), p.enabled)
        && readDouble(object, L("ambientOffset"), p.ambientOffset)
        && readDouble(object, L("fadeDuration"), p.fadeDuration)
        && readDouble(object, L("ambientHold"), p.ambientHold)
        && readDouble(object, L("nextTrackPreloadOffset"), p.nextTrackPreloadOffset)
        && readFloat(object, L("lowpassTargetHz"), p.lowpassTargetHz)
        && readFloat(object, L("reverbTargetWet"), p.reverbTargetWet)
        && readFloat(object, L("ambientVolumePct"), p.ambientVolumePct)
        && readBool(object, L("danceSchoolMode"), p.danceSchoolMode)
        && readBool(object, L("queueMode"), p.queueMode)
        && readBool(object, L("shuffle"), p.shuffle)
        && readBool(object, L("repeatAll"), p.repeatAll)
        && readBool(object, L("volumeEnabled"), p.volumeEnabled)
        && readBool(object, L("overlapEnabled"), p.overlapEnabled)
        && readOrder(object, L("transitionOrder"), p.transitionOrder);
    if (!complete)
        return std::nullopt;
    return p;
}

QList<TransitionKind> parseTransitionOrder(const QString& text)
{
    QList<TransitionKind> order;
    // Pieces are deliberately not trimmed: " volume" is not a kind.
    for (const QString& piece : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        // E.g. "overlap,foo,overlap" keeps overlap twice, drops foo, and then gets ambient and
        // volume appended below.
        const auto kind = fromRawValue<TransitionKind>(piece);
        if (kind && *kind != TransitionKind::sequential)
            order.append(*kind);
    }
    for (const TransitionKind kind : defaultTransitionOrder()) {
        if (!order.contains(kind))
            order.append(kind);
    }
    return order;
}

QString transitionOrderText(const QList<TransitionKind>& order)
{
    // The join puts commas only between pieces, so a single kind gives just its raw value.
    QStringList pieces;
    pieces.reserve(order.size());
    for (const TransitionKind kind : order)
        pieces.append(rawValue(kind));
    return pieces.join(QLatin1Char(','));
}

} // namespace velvora
