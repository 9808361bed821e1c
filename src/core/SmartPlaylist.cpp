/*
 * Evaluates, summarizes and serializes SmartRules, the filter behind a smart playlist. matches()
 * collects one yes/no answer per active rule and combines them with AND or OR according to
 * matchAll, while summary() builds a German one-line text from the same active rules. toJson() and
 * fromJson() map each field to a JSON key of the same name. fromJson() reads through the strict
 * field readers in the anonymous namespace, each of which returns nullopt on a wrong JSON kind.
 * The text forms wrap these two with QJsonDocument.
 */
#include "core/SmartPlaylist.h"

#include "core/Numeric.h"
#include "core/Track.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QVariant>
#include <cmath>
#include <limits>

namespace velvora {

namespace {

// Used as the saturated cut-offs and as the fallback value for an absent energy or year, so that
// an upper bound rejects such a track.
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

// `now` minus the given days in milliseconds since 1970. A day count so large (or so
// negative) that the cut-off leaves the 64-bit range saturates: a cut-off before every
// possible date lets only never-played tracks through, one after every date lets all through.
std::int64_t cutOffMSecs(const QDateTime& now, std::int64_t days) noexcept
{
    constexpr std::int64_t msecsPerDay = 86'400'000;
    const std::int64_t nowMSecs = now.toMSecsSinceEpoch();
    std::int64_t span = 0;
    // Example: 30 days gives a span of 2,592,000,000 ms, and with now at 1,000,000,000,000 ms the
    // cut-off is 997,408,000,000.
    if (__builtin_mul_overflow(days, msecsPerDay, &span))
        return days > 0 ? int64Min : int64Max;
    std::int64_t cutOff = 0;
    if (__builtin_sub_overflow(nowMSecs, span, &cutOff))
        return span > 0 ? int64Min : int64Max;
    return cutOff;
}

// A BPM bound cut toward zero. Bounds from outside the editor may be NaN, infinite or beyond
// the 64-bit range, where a plain cast is undefined; those saturate (NaN gives 0).
QString wholeNumberText(double value)
{
    // NaN is handled first because it has no sign to pick a saturation direction from.
    if (std::isnan(value))
        return QStringLiteral("0");
    const auto whole = roundedToInt64(std::trunc(value));
    // When the truncated value has no 64-bit form, its sign picks the limit: 1e30 gives int64Max.
    // For 139.9 the text is "139", and for -2.5 it is "-2".
    return QString::number(whole ? *whole : (value > 0 ? int64Max : int64Min));
}

QString rangeText(const QString& lower, const QString& upper)
{
    // The bounds are joined by an en dash without spaces, e.g. "80–140".
    return lower + QStringLiteral("–") + upper;
}

// Lower and upper bound as one text: "a–b", "ab a" or "bis b"; empty when neither is set.
template <typename T, typename Format>
QString boundsText(const std::optional<T>& lower, const std::optional<T>& upper, Format format)
{
    // With only a minimum of 80 the text is "ab 80"; with only a maximum of 140 it is "bis 140".
    if (lower && upper)
        return rangeText(format(*lower), format(*upper));
    if (lower)
        return QStringLiteral("ab ") + format(*lower);
    if (upper)
        return QStringLiteral("bis ") + format(*upper);
    return {};
}

QString integerText(std::int64_t value)
{
    return QString::number(value);
}

// JSON fields -----------------------------------------------------------------------------

template <typename T> using Field = std::optional<T>; // nullopt: the read fails

// An integer field accepts a JSON number without fraction inside the 64-bit range; the
// parser already keeps literals such as 1.0 or 1e2 as integers, and anything that came out
// as a double is checked here.
std::optional<std::int64_t> integerOf(const QJsonValue& value)
{
    // Strings, booleans, arrays and objects are refused here.
    if (!value.isDouble())
        return std::nullopt;
    // A literal the parser already stored as an integer is returned exactly, without a trip
    // through double, which would lose precision above 2^53.
    if (value.toVariant().typeId() == QMetaType::LongLong)
        return value.toInteger();
    const double number = value.toDouble();
    // A fraction such as 2.5 makes the field fail instead of being cut.
    if (std::trunc(number) != number)
        return std::nullopt;
    // A whole double outside the 64-bit range yields nullopt here, so the field fails.
    return roundedToInt64(number);
}

Field<bool> requiredBool(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    // A missing key reads as undefined, which is not a bool, so an absent required field fails the
    // read.
    if (!value.isBool())
        return std::nullopt;
    return value.toBool();
}

template <typename E>
Field<QList<E>> requiredCases(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (!value.isArray())
        return std::nullopt;
    QList<E> cases;
    // One non-string or unknown element fails the whole list. Duplicates are kept in their order.
    for (const QJsonValue& element : value.toArray()) {
        if (!element.isString())
            return std::nullopt;
        const auto e = fromRawValue<E>(element.toString());
        if (!e)
            return std::nullopt;
        cases.append(*e);
    }
    return cases;
}

Field<QStringList> requiredStrings(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (!value.isArray())
        return std::nullopt;
    QStringList strings;
    for (const QJsonValue& element : value.toArray()) {
        if (!element.isString())
            return std::nullopt;
        strings.append(element.toString());
    }
    return strings;
}

// Missing and null both mean absent; the outer optional is the read's success.
Field<std::optional<double>> optionalDouble(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::optional<double>{};
    // A number written as text, such as "120", fails the read instead of reading as absent.
    if (!value.isDouble())
        return std::nullopt;
    return std::optional<double>{value.toDouble()};
}

Field<std::optional<std::int64_t>> optionalInteger(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::optional<std::int64_t>{};
    const auto integer = integerOf(value);
    if (!integer)
        return std::nullopt;
    return std::optional<std::int64_t>{*integer};
}

// An absent bound gets no key rather than a null value.
void putOptional(QJsonObject& object, const QString& key, const std::optional<double>& value)
{
    if (value)
        object.insert(key, *value);
}

void putOptional(QJsonObject& object, const QString& key, const std::optional<std::int64_t>& value)
{
    if (value)
        object.insert(key, QJsonValue(static_cast<qint64>(*value)));
}

bool isFiniteOrAbsent(const std::optional<double>& value) noexcept
{
    return !value || std::isfinite(*value);
}

} // namespace

// Each active rule appends one answer and inactive rules add none, so an empty list means no rule
// is active.
bool SmartRules::matches(const Track& track, bool hasStems, const QDateTime& now) const
{
    QList<bool> answers;
    if (!danceStyles.isEmpty())
        answers.append(track.danceStyle && danceStyles.contains(*track.danceStyle));
    if (!moods.isEmpty())
        answers.append(track.mood && moods.contains(*track.mood));
    if (bpmMin)
        answers.append(track.bpm.value_or(0.0) >= *bpmMin);
    if (bpmMax)
        answers.append(track.bpm.value_or(std::numeric_limits<double>::max()) <= *bpmMax);
    if (notPlayedDays) {
        // A never-played track always passes. A played one passes only if its last play lies
        // strictly before the cut-off: with 30 days, a play 31 days ago passes and one exactly 30
        // days ago does not.
        answers.append(!track.lastPlayedAt
            || track.lastPlayedAt->toMSecsSinceEpoch() < cutOffMSecs(now, *notPlayedDays));
    }
    if (onlyWithStems)
        answers.append(hasStems);
    if (energyMin)
        answers.append(track.energy.value_or(0) >= *energyMin);
    // A missing energy counts as int64Max, so it fails every maximum below that value.
    if (energyMax)
        answers.append(track.energy.value_or(int64Max) <= *energyMax);
    if (yearMin)
        answers.append(track.year.value_or(0) >= *yearMin);
    if (yearMax)
        answers.append(track.year.value_or(int64Max) <= *yearMax);
    // Tags compare case-insensitively, and one rule tag found among the track's tags is enough:
    // the rule tag "Latin" matches the track tag "latin".
    if (!tags.isEmpty()) {
        QStringList trackTags;
        trackTags.reserve(track.tags.size());
        for (const QString& tag : track.tags)
            trackTags.append(tag.toLower());
        bool found = false;
        for (const QString& tag : tags) {
            if (trackTags.contains(tag.toLower())) {
                found = true;
                break;
            }
        }
        answers.append(found);
    }

    if (answers.isEmpty())
        return true;
    // Example: with answers {true, false}, matchAll false gives true and matchAll true gives
    // false.
    return matchAll ? !answers.contains(false) : answers.contains(true);
}

// Parts appear in a fixed order, the same order matches() checks the rules in, and are joined with
// " · ".
QString SmartRules::summary() const
{
    QStringList parts;
    if (!danceStyles.isEmpty()) {
        QStringList names;
        for (const DanceStyle style : danceStyles)
            names.append(displayName(style));
        parts.append(names.join(QStringLiteral(", ")));
    }
    if (!moods.isEmpty()) {
        QStringList names;
        // Moods show their raw value, while dance styles use their display name.
        for (const Mood mood : moods)
            names.append(rawValue(mood));
        parts.append(names.join(QStringLiteral(", ")));
    }
    if (bpmMin || bpmMax)
        parts.append(boundsText(bpmMin, bpmMax, wholeNumberText) + QStringLiteral(" BPM"));
    if (notPlayedDays) {
        parts.append(QStringLiteral("seit ") + integerText(*notPlayedDays)
            + QStringLiteral(" Tagen nicht gespielt"));
    }
    if (onlyWithStems)
        parts.append(QStringLiteral("mit Stems"));
    if (energyMin || energyMax)
        parts.append(QStringLiteral("Energie ") + boundsText(energyMin, energyMax, integerText));
    if (yearMin || yearMax)
        parts.append(boundsText(yearMin, yearMax, integerText));
    if (!tags.isEmpty())
        parts.append(QStringLiteral("Tags: ") + tags.join(QStringLiteral(", ")));

    if (parts.isEmpty())
        return QStringLiteral("Alle Titel");
    return parts.join(QStringLiteral(" · "));
}

// The list and bool keys are written even when empty or false, because fromJson() requires them.
QJsonObject SmartRules::toJson() const
{
    QJsonArray styles;
    for (const DanceStyle style : danceStyles)
        styles.append(rawValue(style));
    QJsonArray moodTexts;
    for (const Mood mood : moods)
        moodTexts.append(rawValue(mood));

    QJsonObject object{
        {QStringLiteral("matchAll"), matchAll},
        {QStringLiteral("danceStyles"), styles},
        {QStringLiteral("moods"), moodTexts},
        {QStringLiteral("onlyWithStems"), onlyWithStems},
        {QStringLiteral("tags"), QJsonArray::fromStringList(tags)},
    };
    putOptional(object, QStringLiteral("bpmMin"), bpmMin);
    putOptional(object, QStringLiteral("bpmMax"), bpmMax);
    putOptional(object, QStringLiteral("notPlayedDays"), notPlayedDays);
    putOptional(object, QStringLiteral("energyMin"), energyMin);
    putOptional(object, QStringLiteral("energyMax"), energyMax);
    putOptional(object, QStringLiteral("yearMin"), yearMin);
    putOptional(object, QStringLiteral("yearMax"), yearMax);
    putOptional(object, QStringLiteral("limit"), limit);
    return object;
}

// Every reader runs before the single check, so any failing field gives nullopt. Keys other than
// these are never read.
std::optional<SmartRules> SmartRules::fromJson(const QJsonObject& object)
{
    using L = QLatin1StringView;
    const auto all = requiredBool(object, L("matchAll"));
    const auto styles = requiredCases<DanceStyle>(object, L("danceStyles"));
    const auto moodList = requiredCases<Mood>(object, L("moods"));
    const auto stems = requiredBool(object, L("onlyWithStems"));
    const auto tagList = requiredStrings(object, L("tags"));
    const auto bpmLower = optionalDouble(object, L("bpmMin"));
    const auto bpmUpper = optionalDouble(object, L("bpmMax"));
    const auto days = optionalInteger(object, L("notPlayedDays"));
    const auto energyLower = optionalInteger(object, L("energyMin"));
    const auto energyUpper = optionalInteger(object, L("energyMax"));
    const auto yearLower = optionalInteger(object, L("yearMin"));
    const auto yearUpper = optionalInteger(object, L("yearMax"));
    const auto most = optionalInteger(object, L("limit"));
    if (!all || !styles || !moodList || !stems || !tagList || !bpmLower || !bpmUpper || !days
        || !energyLower || !energyUpper || !yearLower || !yearUpper || !most)
        return std::nullopt;

    SmartRules rules;
    rules.matchAll = *all;
    rules.danceStyles = *styles;
    rules.moods = *moodList;
    rules.bpmMin = *bpmLower;
    rules.bpmMax = *bpmUpper;
    rules.notPlayedDays = *days;
    rules.onlyWithStems = *stems;
    rules.energyMin = *energyLower;
    rules.energyMax = *energyUpper;
    rules.yearMin = *yearLower;
    rules.yearMax = *yearUpper;
    rules.tags = *tagList;
    rules.limit = *most;
    return rules;
}

QByteArray SmartRules::toJsonText() const
{
    // JSON has no non-finite numbers. Qt would write null and so silently drop the bound; the
    // set is refused as a whole instead, like any other rule set that cannot be written.
    if (!isFiniteOrAbsent(bpmMin) || !isFiniteOrAbsent(bpmMax))
        return QByteArrayLiteral("{}");
    return QJsonDocument(toJson()).toJson(QJsonDocument::Compact);
}

std::optional<SmartRules> SmartRules::fromJsonText(const QByteArray& text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    // A parse error and a valid document whose top level is an array both give nullopt.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return fromJson(document.object());
}

} // namespace velvora
