// The strict smart-rule JSON on arbitrary bytes, and the rule set it gives written back.

#include "FuzzEnvironment.h"
#include "core/SmartPlaylist.h"
#include "core/Track.h"

#include <QTimeZone>
#include <cmath>

using velvora::SmartRules;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    velvora::fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Input that the strict reader refuses gives nullopt and ends the run; only accepted rule sets
    // go on to be evaluated and written.
    const std::optional<SmartRules> rules
        = SmartRules::fromJsonText(velvora::fuzz::bytes(data, size));
    if (!rules)
        return 0;

    // The rules are also evaluated and summarised, as the library does with a stored set.
    static const QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'000, QTimeZone::utc());
    // Built once per process: a track with tempo, energy, year, one tag and a last-played time, so
    // that the rules have filled fields to compare against; the second call uses an empty default
    // track.
    static const velvora::Track track = [] {
        velvora::Track t;
        t.bpm = 120;
        t.energy = 3;
        t.year = 1999;
        t.tags = QStringList{QStringLiteral("Kurs")};
        t.lastPlayedAt = QDateTime::fromSecsSinceEpoch(1'600'000'000, QTimeZone::utc());
        return t;
    }();
    (void)rules->matches(track, true, now);
    (void)rules->matches(velvora::Track(), false, now);
    (void)rules->summary();

    const QByteArray written = rules->toJsonText();
    // An absent bound counts as finite here, so rules without tempo bounds take the round-trip
    // branch.
    const auto finite
        = [](const std::optional<double>& bound) { return !bound || std::isfinite(*bound); };
    // With both tempo bounds finite or absent, the written text must read back to equal rules.
    if (finite(rules->bpmMin) && finite(rules->bpmMax)) {
        if (SmartRules::fromJsonText(written) != rules)
            velvora::fuzz::fail(
                "a rule set read from JSON does not read back the same once written");
    } else if (written != "{}") {
        // JSON numbers cannot hold NaN or infinity, so a rule set with such a bound is expected to
        // be written as the empty object "{}" and nothing else.
        velvora::fuzz::fail("a rule set with a bound that is not finite was written as JSON");
    }
    return 0;
}
