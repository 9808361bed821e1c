/*
 * Converts a musical key to and from its keyed JSON form and hashes it. The mode travels as its
 * raw text, and fromRawValue matches it exactly, so "Major" is rejected. The Camelot code is
 * written only when present.
 */
#include "core/MusicalKey.h"

#include <QHashFunctions>
#include <QJsonValue>

namespace velvora {

QJsonObject MusicalKey::toJson() const
{
    QJsonObject object{
        {QStringLiteral("root"), root},
        {QStringLiteral("mode"), rawValue(mode)},
    };
    if (camelot)
        object.insert(QStringLiteral("camelot"), *camelot);
    return object;
}

std::optional<MusicalKey> MusicalKey::fromJson(const QJsonObject& object)
{
    const QJsonValue root = object.value(QStringLiteral("root"));
    const QJsonValue mode = object.value(QStringLiteral("mode"));
    if (!root.isString() || !mode.isString())
        return std::nullopt;
    const auto parsedMode = fromRawValue<Mode>(mode.toString());
    if (!parsedMode)
        return std::nullopt;

    MusicalKey key{root.toString(), *parsedMode, std::nullopt};
    // A null Camelot code counts as absent, like a missing one; any other non-text is malformed.
    const QJsonValue camelot = object.value(QStringLiteral("camelot"));
    if (camelot.isString())
        key.camelot = camelot.toString();
    else if (!camelot.isUndefined() && !camelot.isNull())
        return std::nullopt;
    return key;
}

size_t qHash(const MusicalKey& key, size_t seed) noexcept
{
    // The presence flag is hashed as well, so an absent code and a present empty code hash
    // differently, just as operator== tells them apart.
    seed = qHashMulti(seed, key.root, static_cast<int>(key.mode), key.camelot.has_value());
    if (key.camelot)
        seed = qHashMulti(seed, *key.camelot);
    return seed;
}

} // namespace velvora
