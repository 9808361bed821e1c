/*
 * Decides which library tracks are copies of one song and which copy of each is kept. A track's
 * key is its normalised title and artist. findDuplicates groups equal keys, leaves out cloud
 * tracks and keys held by one track only, and ranks each group by keepScore. The first entry of
 * each group is kept and the rest start marked for removal. The entries are annotated, and the
 * groups are ordered by label with a locale collator.
 */
#include "library/DuplicateFinder.h"

#include <QCollator>
#include <QHash>
#include <algorithm>

namespace velvora::DuplicateFinder {

namespace {

// Most titles and artists are plain ASCII; they need neither decomposition nor a table lookup.
bool isAscii(const QString& text) noexcept
{
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x80; });
}

// A space is not written at once but remembered, and only once the output holds text; the next
// non-space writes one blank first. So "  a \t b  " becomes "a b": leading spaces never set the
// flag, and trailing ones leave it set with nothing after them.
void appendCollapsed(QString& out, QChar c, bool& pendingBlank)
{
    if (c.isSpace()) {
        pendingBlank = !out.isEmpty();
        return;
    }
    if (pendingBlank) {
        out.append(u' ');
        pendingBlank = false;
    }
    out.append(c);
}

} // namespace

QString normalizeForMatching(const QString& text)
{
    QString out;
    out.reserve(text.size());
    bool pendingBlank = false;
    if (isAscii(text)) {
        for (QChar c : text) {
            const char16_t u = c.unicode();
            // ASCII path: A–Z are lower-cased by adding 32 ('A' 0x41 becomes 'a' 0x61); nothing is
            // decomposed or dropped.
            appendCollapsed(
                out, (u >= u'A' && u <= u'Z') ? QChar(char16_t(u + 32)) : c, pendingBlank);
        }
        return out;
    }
    // Decompose so that accents become marks of their own, drop those marks, then fold case.
    const QString decomposed = text.normalized(QString::NormalizationForm_D);
    for (qsizetype i = 0; i < decomposed.size(); ++i) {
        char32_t code = decomposed.at(i).unicode();
        // A character outside the BMP arrives as a surrogate pair. The two halves are joined into
        // one code point so that its category and folding are looked up whole, and i skips the low
        // half.
        if (decomposed.at(i).isHighSurrogate() && i + 1 < decomposed.size()
            && decomposed.at(i + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(decomposed.at(i), decomposed.at(i + 1));
            ++i;
        }
        // These are the accents that NFD split off, so "é" (e followed by U+0301) leaves only "e".
        if (QChar::category(code) == QChar::Mark_NonSpacing)
            continue;
        // Full case folding turns the sharp s into "ss"; the simple folding below would not.
        if (code == U'\u00DF' || code == U'\u1E9E') {
            appendCollapsed(out, u's', pendingBlank);
            out.append(u's');
            continue;
        }
        const char32_t folded = QChar::toCaseFolded(code);
        // A folded code point above U+FFFF goes back as two UTF-16 units. Only the high half
        // passes through appendCollapsed, which writes any pending blank before the pair.
        if (QChar::requiresSurrogates(folded)) {
            appendCollapsed(out, QChar(QChar::highSurrogate(folded)), pendingBlank);
            out.append(QChar(QChar::lowSurrogate(folded)));
        } else {
            appendCollapsed(out, QChar(char16_t(folded)), pendingBlank);
        }
    }
    return out;
}

QString duplicateKey(const Track& track)
{
    return normalizeForMatching(track.title) + u'|'
        + normalizeForMatching(track.artist.value_or(QString()));
}

// DRM costs 100 000 and stems add 10 000. An Apple Music ID adds 100, while a file with neither
// that ID nor DRM adds 1000. The play count adds at most 999, so it never outweighs stems or DRM.
// For example, a local file with stems played 5 times scores 11 005, and an Apple Music copy
// played 999 times without stems scores 1099.
std::int64_t keepScore(const Track& track, bool hasStems) noexcept
{
    std::int64_t score = 0;
    if (track.drmProtected)
        score -= 100'000;
    if (hasStems)
        score += 10'000;
    if (track.appleMusicID)
        score += 100;
    else if (!track.drmProtected)
        score += 1000;
    score += std::min<std::int64_t>(track.playCount, 999);
    return score;
}

QString duplicateNote(const Track& track, bool hasStems)
{
    QStringList parts;
    // The source is Apple Music, then DRM, then Lokal, with the same precedence as in keepScore.
    if (hasStems)
        parts.append(QStringLiteral("Stems"));
    if (track.appleMusicID)
        parts.append(QStringLiteral("Apple Music"));
    else if (track.drmProtected)
        parts.append(QStringLiteral("DRM"));
    else
        parts.append(QStringLiteral("Lokal"));
    if (track.playCount > 0)
        parts.append(QString::number(track.playCount) + QStringLiteral("× gespielt"));
    return parts.join(QStringLiteral(" · "));
}

QString groupLabel(const Track& track)
{
    if (!track.artist)
        return track.title;
    return track.title + QStringLiteral(" — ") + *track.artist;
}

std::vector<std::vector<qsizetype>> groupByDuplicateKey(
    const QStringList& keys, const std::function<bool(qsizetype)>& include)
{
    std::vector<std::vector<qsizetype>> groups;
    QHash<QString, std::size_t> groupOf;
    groupOf.reserve(keys.size());
    // groupOf maps each key to its slot in groups: a key's first included position makes the
    // group, and later positions join it. For example, keys a, b, a give {0, 2} and {1}.
    for (qsizetype i = 0; i < keys.size(); ++i) {
        // An empty include lets every position through.
        if (include && !include(i))
            continue;
        auto it = groupOf.find(keys.at(i));
        if (it == groupOf.end()) {
            it = groupOf.insert(keys.at(i), groups.size());
            groups.emplace_back();
        }
        groups[*it].push_back(i);
    }
    return groups;
}

void sortGroupsByLabel(QList<DuplicateGroup>& groups)
{
    // One sort key per label: comparing keys is far cheaper than collating label pairs. Sort
    // keys do not honour a case-insensitive collator on every backend, so case is folded first.
    QCollator collator;
    struct Keyed {
        QCollatorSortKey key;
        qsizetype index;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(std::size_t(groups.size()));
    for (qsizetype i = 0; i < groups.size(); ++i)
        keyed.push_back({collator.sortKey(groups.at(i).label.toCaseFolded()), i});
    // stable_sort leaves groups with equal sort keys in the order they were found.
    std::stable_sort(keyed.begin(), keyed.end(),
        [](const Keyed& a, const Keyed& b) { return a.key.compare(b.key) < 0; });
    QList<DuplicateGroup> sorted;
    sorted.reserve(groups.size());
    for (const Keyed& k : keyed)
        sorted.append(std::move(groups[k.index]));
    groups = std::move(sorted);
}

DuplicateReport findDuplicates(
    const TrackList& tracks, const QStringList& keys, const QSet<QUuid>& stemTrackIDs)
{
    DuplicateReport report{QUuid::createUuid(), {}};
    // iCloud-only items have no file to keep or remove.
    const auto groups
        = groupByDuplicateKey(keys, [&](qsizetype i) { return !tracks.at(i).isCloud; });
    for (const std::vector<qsizetype>& group : groups) {
        // A key held by one track only is no duplicate.
        if (group.size() < 2)
            continue;
        struct Member {
            const Track* track;
            bool hasStems;
            std::int64_t score;
        };
        std::vector<Member> members;
        members.reserve(group.size());
        for (qsizetype position : group) {
            const Track& track = tracks.at(position);
            const bool hasStems = stemTrackIDs.contains(track.id);
            members.push_back({&track, hasStems, keepScore(track, hasStems)});
        }
        // Equal scores keep their library order, so the earlier copy is kept.
        std::stable_sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.score > b.score; });
        // The label comes from the best-scored member, the one that is kept.
        DuplicateGroup result{QUuid::createUuid(), groupLabel(*members.front().track), {}};
        for (std::size_t i = 0; i < members.size(); ++i) {
            // Only the first-ranked entry is kept; every later one (i > 0) starts marked for
            // removal.
            result.entries.append({QUuid::createUuid(), *members[i].track, i > 0,
                duplicateNote(*members[i].track, members[i].hasStems)});
        }
        report.groups.append(std::move(result));
    }
    sortGroupsByLabel(report.groups);
    return report;
}

} // namespace velvora::DuplicateFinder
