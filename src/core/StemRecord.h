#pragma once

#include "core/Stems.h"
#include "platform/db/DatabaseRow.h"

#include <QList>
#include <QVariant>
#include <optional>

namespace velvora {

// The row of table `stems`; the paths are plain file-system paths (no percent escapes).
struct StemRecord {
    QString trackId;
    QString drumsPath;
    QString bassPath;
    QString vocalsPath;
    QString otherPath;
    QString modelVersion;

    StemRecord() = default;
    explicit StemRecord(const Stems& stems);

    friend bool operator==(const StemRecord&, const StemRecord&) = default;

    // All six columns required; throws DatabaseError(decode).
    [[nodiscard]] static StemRecord fromRow(const DatabaseRow& row);
    // In column order: track_id, drums_path, bass_path, vocals_path, other_path, model_version.
    [[nodiscard]] QList<QVariant> values() const;
    // None when the stored track id is no UUID.
    [[nodiscard]] std::optional<Stems> toStems() const;
};

} // namespace velvora
