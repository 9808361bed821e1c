#pragma once

#include "core/RawValue.h"

#include <QJsonObject>
#include <optional>

namespace velvora {

struct MusicalKey {
    enum class Mode { major, minor };

    QString root;
    Mode mode = Mode::major;
    std::optional<QString> camelot;

    friend bool operator==(const MusicalKey&, const MusicalKey&) = default;

    // Keyed form {"root", "mode", "camelot" (left out when absent)}; reading fails (nullopt) when
    // "root" or "mode" is missing or not text, the mode is not a raw value, or "camelot" is
    // neither text nor null.
    [[nodiscard]] QJsonObject toJson() const;
    [[nodiscard]] static std::optional<MusicalKey> fromJson(const QJsonObject& object);
};

template <> struct RawValues<MusicalKey::Mode> {
    static constexpr std::array<std::pair<MusicalKey::Mode, const char*>, 2> values{{
        {MusicalKey::Mode::major, "major"},
        {MusicalKey::Mode::minor, "minor"},
    }};
};

[[nodiscard]] size_t qHash(const MusicalKey& key, size_t seed = 0) noexcept;

} // namespace velvora
