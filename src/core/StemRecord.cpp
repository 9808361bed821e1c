/*
 * Maps Stems to a stems row and back: the track id as upper-case UUID text, each stem Location as
 * a local file path, and the model version unchanged.
 */
#include "core/StemRecord.h"

#include "core/Track.h"
#include "core/TrackRecord.h"

namespace velvora {

StemRecord::StemRecord(const Stems& stems)
    : trackId(uuidText(stems.trackId))
    , drumsPath(stems.drumsURL.localPath())
    , bassPath(stems.bassURL.localPath())
    , vocalsPath(stems.vocalsURL.localPath())
    , otherPath(stems.otherURL.localPath())
    , modelVersion(stems.modelVersion)
{
}

StemRecord StemRecord::fromRow(const DatabaseRow& row)
{
    // Reads one required column by name as text.
    const auto text = [&](const char* column) {
        return row.text(row.requiredColumnIndex(QLatin1StringView(column)));
    };
    StemRecord record;
    record.trackId = text("track_id");
    record.drumsPath = text("drums_path");
    record.bassPath = text("bass_path");
    record.vocalsPath = text("vocals_path");
    record.otherPath = text("other_path");
    record.modelVersion = text("model_version");
    return record;
}

QList<QVariant> StemRecord::values() const
{
    return {trackId, drumsPath, bassPath, vocalsPath, otherPath, modelVersion};
}

std::optional<Stems> StemRecord::toStems() const
{
    // Stored text that is no UUID makes the whole record unreadable. The paths themselves are not
    // checked.
    const auto id = uuidFromStoredText(trackId);
    if (!id)
        return std::nullopt;
    // The argument order follows the Stems fields: drums, bass, vocals, other, then the model
    // version.
    return Stems{*id, Location::fromLocalFile(drumsPath), Location::fromLocalFile(bassPath),
        Location::fromLocalFile(vocalsPath), Location::fromLocalFile(otherPath), modelVersion};
}

} // namespace velvora
