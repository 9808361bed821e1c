#pragma once

#include "core/DanceStyle.h"
#include "core/Mood.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QUuid>
#include <cstdint>
#include <optional>

namespace velvora {

struct Track;

// A rule set over the library's tracks. A list rule is active when the list is not empty, a
// bound when it is present, onlyWithStems when it is true.
struct SmartRules {
    bool matchAll = true; // false: one active rule that holds is enough
    QList<DanceStyle> danceStyles;
    QList<Mood> moods;
    std::optional<double> bpmMin;
    std::optional<double> bpmMax;
    std::optional<std::int64_t> notPlayedDays;
    bool onlyWithStems = false;
    std::optional<std::int64_t> energyMin;
    std::optional<std::int64_t> energyMax;
    std::optional<std::int64_t> yearMin;
    std::optional<std::int64_t> yearMax;
    QStringList tags;
    std::optional<std::int64_t> limit; // applied by the library model, not by matches()

    friend bool operator==(const SmartRules&, const SmartRules&) = default;

    // A rule set without active rules matches every track. `hasStems` is worked out by the
    // caller, which knows the stem records.
    [[nodiscard]] bool matches(const Track& track, bool hasStems, const QDateTime& now) const;
    // The German one-line summary, e.g. "Tango, Slowfox · 80–140 BPM · mit Stems";
    // "Alle Titel" when no rule is active.
    [[nodiscard]] QString summary() const;

    // Keys are the field names; absent optional fields have no key.
    [[nodiscard]] QJsonObject toJson() const;
    // Strict: matchAll, danceStyles, moods, onlyWithStems and tags are required, the optional
    // keys may be missing or null. A wrong JSON kind, a fraction or an out-of-range number in an
    // integer field, or an unknown style or mood gives nullopt.
    [[nodiscard]] static std::optional<SmartRules> fromJson(const QJsonObject& object);

    // The compact UTF-8 text of toJson(). A bound that is not finite has no JSON form; such a
    // rule set is written as "{}", which reads back as the default rule set.
    [[nodiscard]] QByteArray toJsonText() const;
    // nullopt for text that is no JSON object, or whose object fromJson() refuses.
    [[nodiscard]] static std::optional<SmartRules> fromJsonText(const QByteArray& text);
};

struct SmartPlaylist {
    QUuid id;
    QString name;
    QDateTime createdAt;
    SmartRules rules;

    friend bool operator==(const SmartPlaylist&, const SmartPlaylist&) = default;
};

} // namespace velvora
