#pragma once

#include "core/DanceStyle.h"
#include "core/Location.h"
#include "core/Mood.h"
#include "core/MusicalKey.h"
#include "core/RawValue.h"
#include "core/VoiceGender.h"

#include <QDateTime>
#include <QStringList>
#include <QUuid>
#include <cstdint>
#include <optional>

namespace velvora {

// One piece of music in the library: an added file, an item of the system music library or an
// Apple Music song. A plain value; lists and selections identify a track by its id.
struct Track {
    enum class SourceType { itunes, imported };
    enum class ProcessingStatus { pending, processing, ready, failed };

    QUuid id;
    QString fileHash;
    Location sourcePath;
    SourceType sourceType = SourceType::imported;
    QString title;
    std::optional<QString> artist;
    std::optional<QString> album;
    double duration = 0; // seconds at normal speed
    std::optional<double> bpm;
    std::optional<MusicalKey> key;
    std::optional<Location> artworkPath;
    ProcessingStatus status = ProcessingStatus::pending;
    std::optional<QString> errorMessage;
    QDateTime createdAt;
    std::optional<QDateTime> processedAt;
    std::optional<QString> comment;
    std::optional<Location> originalPath;
    std::optional<bool> instrumental;
    std::optional<VoiceGender> voice;
    std::optional<Mood> mood;
    std::optional<DanceStyle> danceStyle;
    std::optional<double> rawBPM;
    std::int64_t playCount = 0;
    std::optional<QDateTime> lastPlayedAt;
    std::optional<double> loopStart; // seconds
    std::optional<double> loopLength; // seconds
    std::optional<std::int64_t> energy; // 1 to 5
    std::optional<std::int64_t> year;
    QStringList tags;
    bool drmProtected = false;
    std::optional<QString> appleMusicID;
    bool isCloud = false;
    std::optional<QString> musicPersistentID;

    friend bool operator==(const Track&, const Track&) = default;

    // Derived display and sort values; computed on every call.
    [[nodiscard]] std::optional<QString> characterSummary() const;
    [[nodiscard]] QString characterSortKey() const;
    [[nodiscard]] QString tagsText() const;
    [[nodiscard]] QString artistSortKey() const;
    [[nodiscard]] QString albumSortKey() const;
    [[nodiscard]] QString commentSortKey() const;
    [[nodiscard]] QString sourceLabel() const;
    [[nodiscard]] double bpmSortKey() const;
    [[nodiscard]] QString danceStyleLabel() const;
    [[nodiscard]] QString camelotSortKey() const;
    [[nodiscard]] std::int64_t energySortKey() const;
    [[nodiscard]] std::int64_t yearSortKey() const;
    [[nodiscard]] double lastPlayedSortKey() const;
    [[nodiscard]] QString statusText() const;
};

template <> struct RawValues<Track::SourceType> {
    static constexpr std::array<std::pair<Track::SourceType, const char*>, 2> values{{
        {Track::SourceType::itunes, "itunes"},
        {Track::SourceType::imported, "imported"},
    }};
};

template <> struct RawValues<Track::ProcessingStatus> {
    static constexpr std::array<std::pair<Track::ProcessingStatus, const char*>, 4> values{{
        {Track::ProcessingStatus::pending, "pending"},
        {Track::ProcessingStatus::processing, "processing"},
        {Track::ProcessingStatus::ready, "ready"},
        {Track::ProcessingStatus::failed, "failed"},
    }};
};

// Ids are written as upper-case text without braces.
[[nodiscard]] QString uuidText(const QUuid& id);

// Covers every field in table order, so that equal tracks hash alike (+0 and -0 included).
[[nodiscard]] size_t qHash(const Track& track, size_t seed = 0) noexcept;

} // namespace velvora
