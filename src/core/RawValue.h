#pragma once

#include <QHashFunctions>
#include <QString>
#include <array>
#include <optional>
#include <utility>

namespace velvora {

// Stored enumerations carry a raw text value. Each one specialises RawValues<E> with a table
// `values` of (case, raw text) pairs in case order; conversion from text is exact:
// case-sensitive, no trimming.
template <typename E> struct RawValues;

// The raw text without allocating (hashing, comparisons); empty for a value outside the table.
template <typename E> [[nodiscard]] constexpr QLatin1StringView rawText(E value) noexcept
{
    for (const auto& [e, text] : RawValues<E>::values) {
        if (e == value)
            return QLatin1StringView(text);
    }
    return {};
}

template <typename E> [[nodiscard]] QString rawValue(E value)
{
    return QString(rawText(value));
}

template <typename E> [[nodiscard]] std::optional<E> fromRawValue(const QString& text)
{
    for (const auto& [e, raw] : RawValues<E>::values) {
        if (text == QLatin1StringView(raw))
            return e;
    }
    return std::nullopt;
}

// A stored enumeration's identity is its raw value, so that is what it hashes by (QSet, QHash).
template <typename E>
requires requires
{
    RawValues<E>::values;
}
[[nodiscard]] size_t qHash(E value, size_t seed = 0) noexcept
{
    return ::qHash(rawText(value), seed);
}

// All cases of a stored enumeration, in declaration order.
template <typename E> [[nodiscard]] constexpr auto allCases()
{
    constexpr auto& table = RawValues<E>::values;
    std::array<E, table.size()> cases{};
    for (std::size_t i = 0; i < table.size(); ++i)
        cases[i] = table[i].first;
    return cases;
}

} // namespace velvora
