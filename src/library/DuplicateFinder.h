#pragma once

#include "core/TrackList.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QUuid>
#include <cstdint>
#include <functional>
#include <vector>

namespace velvora {

// One member of a duplicate group as the duplicate sheet shows it.
struct DuplicateEntry {
    QUuid id;
    Track track;
    bool remove = false; // the sheet may change it
    QString note;
};

struct DuplicateGroup {
    QUuid id;
    QString label;
    QList<DuplicateEntry> entries; // best keep score first
};

struct DuplicateReport {
    QUuid id;
    QList<DuplicateGroup> groups; // ordered by label
};

// The rules by which tracks count as the same song and by which one copy is kept.
namespace DuplicateFinder {

// Folds case and diacritics (no locale) and makes every run of white space one blank, without
// blanks at the ends.
[[nodiscard]] QString normalizeForMatching(const QString& text);
// Normalised title, "|", normalised artist (a missing artist counts as empty). "|" is not
// escaped, so "A|B" by "C" and "A" by "B|C" share a key.
[[nodiscard]] QString duplicateKey(const Track& track);

[[nodiscard]] std::int64_t keepScore(const Track& track, bool hasStems) noexcept;
// "Stems", the source and the play count, joined by " · ".
[[nodiscard]] QString duplicateNote(const Track& track, bool hasStems);
// The first member's title, then " — " and its artist when it has one.
[[nodiscard]] QString groupLabel(const Track& track);

// Positions of equal keys, each group in input order; the groups in the order in which their
// first member appears. Positions that `include` refuses are left out.
[[nodiscard]] std::vector<std::vector<qsizetype>> groupByDuplicateKey(
    const QStringList& keys, const std::function<bool(qsizetype)>& include = {});

// Stable; labels compared with the user's locale, ignoring case.
void sortGroupsByLabel(QList<DuplicateGroup>& groups);

// The report over the given tracks, whose keys `keys` holds in the same order; iCloud-only
// tracks are left out.
[[nodiscard]] DuplicateReport findDuplicates(
    const TrackList& tracks, const QStringList& keys, const QSet<QUuid>& stemTrackIDs);

} // namespace DuplicateFinder

} // namespace velvora
