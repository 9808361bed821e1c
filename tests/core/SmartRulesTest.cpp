/*
 * Tests SmartRules on its own: which tracks it matches, its text summary, and JSON reading and
 * writing. Matching runs against a constant now so day arithmetic is exact. Most tests are tables
 * whose entries set up rules and a track through small lambdas, and an empty setup leaves the
 * defaults. The JSON tests cover round trips, what the reader tolerates and what it refuses,
 * including values at the edges of int64.
 */
#include "core/SmartPlaylist.h"
#include "core/Track.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

using namespace velvora;

namespace {

// These extremes check saturation in day arithmetic, in energy and year bounds, and in JSON
// integers.
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t day = 86'400;

// A constant instant so day offsets are exact; every matches call receives it as now.
const QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);

QDateTime daysAgo(std::int64_t days, std::int64_t extraSeconds = 0)
{
    // daysAgo(30, -1) is now minus 2'592'000 s minus 1 s, which is one second older than the
    // 30-day cut-off.
    return now.addSecs(-days * day + extraSeconds);
}

using RulesSetup = std::function<void(SmartRules&)>;
using TrackSetup = std::function<void(Track&)>;

} // namespace

TEST(SmartRulesTest, DefaultRulesMatchEveryTrack)
{
    Track bare;
    Track rich;
    rich.bpm = 120;
    rich.danceStyle = DanceStyle::tango;
    rich.lastPlayedAt = now;
    // Default rules match both a track with no values and one with several, whether the rules
    // combine with all or with any.
    for (const bool all : {true, false}) {
        SmartRules rules;
        rules.matchAll = all;
        rules.limit = 1; // not a rule
        for (const Track& track : {bare, rich})
            EXPECT_TRUE(rules.matches(track, false, now));
    }
}

TEST(SmartRulesTest, EachRuleAndItsBoundaries)
{
    // Each case sets one rule, and hasStems is passed to matches as its own argument. A track
    // lacking a value fails a bound unless it is a lower bound of 0 or an upper bound at the
    // type's largest value, as the bpm and energy rows show.
    const struct {
        const char* name;
        RulesSetup rules;
        TrackSetup track;
        bool hasStems;
        bool matches;
    } cases[] = {
        {"style missing", [](auto& r) { r.danceStyles = {DanceStyle::salsa}; }, {}, false, false},
        {"style listed",
            [](auto& r) {
                r.danceStyles = {DanceStyle::tango, DanceStyle::salsa};
            },
            [](auto& t) { t.danceStyle = DanceStyle::salsa; }, false, true},
        {"style other", [](auto& r) { r.danceStyles = {DanceStyle::salsa}; },
            [](auto& t) { t.danceStyle = DanceStyle::tango; }, false, false},
        {"mood missing", [](auto& r) { r.moods = {Mood::ruhig}; }, {}, false, false},
        {"mood listed",
            [](auto& r) {
                r.moods = {Mood::ruhig, Mood::lebendig};
            },
            [](auto& t) { t.mood = Mood::lebendig; }, false, true},
        {"bpmMin 0, no bpm", [](auto& r) { r.bpmMin = 0; }, {}, false, true},
        {"bpmMin 80, no bpm", [](auto& r) { r.bpmMin = 80; }, {}, false, false},
        {"bpmMin equal", [](auto& r) { r.bpmMin = 80; }, [](auto& t) { t.bpm = 80; }, false, true},
        {"bpmMin above", [](auto& r) { r.bpmMin = 80; }, [](auto& t) { t.bpm = 79.99; }, false,
            false},
        {"bpmMax 140, no bpm", [](auto& r) { r.bpmMax = 140; }, {}, false, false},
        {"bpmMax largest double, no bpm",
            [](auto& r) { r.bpmMax = std::numeric_limits<double>::max(); }, {}, false, true},
        {"bpmMax equal", [](auto& r) { r.bpmMax = 140; }, [](auto& t) { t.bpm = 140; }, false,
            true},
        {"bpmMax below", [](auto& r) { r.bpmMax = 140; }, [](auto& t) { t.bpm = 140.01; }, false,
            false},
        {"stems wanted, none", [](auto& r) { r.onlyWithStems = true; }, {}, false, false},
        {"stems wanted, present", [](auto& r) { r.onlyWithStems = true; }, {}, true, true},
        {"energyMin 0, no energy", [](auto& r) { r.energyMin = 0; }, {}, false, true},
        {"energyMin 1, no energy", [](auto& r) { r.energyMin = 1; }, {}, false, false},
        {"energyMin equal", [](auto& r) { r.energyMin = 3; }, [](auto& t) { t.energy = 3; }, false,
            true},
        {"energyMax, no energy", [](auto& r) { r.energyMax = 5; }, {}, false, false},
        {"energyMax int64 max, no energy", [](auto& r) { r.energyMax = int64Max; }, {}, false,
            true},
        {"energyMax equal", [](auto& r) { r.energyMax = 3; }, [](auto& t) { t.energy = 3; }, false,
            true},
        {"energyMax above", [](auto& r) { r.energyMax = 3; }, [](auto& t) { t.energy = 4; }, false,
            false},
        {"yearMin, no year", [](auto& r) { r.yearMin = 1990; }, {}, false, false},
        {"yearMin equal", [](auto& r) { r.yearMin = 1990; }, [](auto& t) { t.year = 1990; }, false,
            true},
        {"yearMax 2000, no year", [](auto& r) { r.yearMax = 2000; }, {}, false, false},
        {"yearMax equal", [](auto& r) { r.yearMax = 2000; }, [](auto& t) { t.year = 2000; }, false,
            true},
        {"tag, track without tags", [](auto& r) { r.tags = {QStringLiteral("tango")}; }, {}, false,
            false},
        {"tag case ignored", [](auto& r) { r.tags = {QStringLiteral("Tango")}; },
            [](auto& t) {
                // Rule "Tango" matches the track tag "tango" because case is ignored, and the
                // track's extra tag does no harm.
                t.tags = {QStringLiteral("kurs"), QStringLiteral("tango")};
            },
            false, true},
        {"tag case ignored on track side", [](auto& r) { r.tags = {QStringLiteral("ÜBUNG")}; },
            [](auto& t) { t.tags = {QStringLiteral("Übung")}; }, false, true},
        {"tag not trimmed", [](auto& r) { r.tags = {QStringLiteral("tango ")}; },
            [](auto& t) { t.tags = {QStringLiteral("tango")}; }, false, false},
    };
    for (const auto& c : cases) {
        SmartRules rules;
        c.rules(rules);
        Track track;
        // A case without a track setup tests a bare Track.
        if (c.track)
            c.track(track);
        EXPECT_EQ(rules.matches(track, c.hasStems, now), c.matches) << c.name;
    }
}

TEST(SmartRulesTest, NotPlayedDaysIsStrictAndSaturates)
{
    // A track matches only if last played strictly before now minus the days, so exactly 30 days
    // fails while 30 days and 1 s passes. Never-played tracks pass in both cases shown. int64 max
    // days would overflow when multiplied by 86'400; instead the cut-off lies before any date, and
    // int64 min puts it after any date.
    const struct {
        const char* name;
        std::int64_t days;
        std::optional<QDateTime> lastPlayed;
        bool matches;
    } cases[] = {
        {"never played", 30, std::nullopt, true},
        {"exactly 30 days", 30, daysAgo(30), false},
        {"one second before the cut-off", 30, daysAgo(30, -1), true},
        {"31 days", 30, daysAgo(31), true},
        {"yesterday", 30, daysAgo(1), false},
        {"zero days, played now", 0, now, false},
        {"zero days, played a second ago", 0, daysAgo(0, -1), true},
        {"negative days look ahead", -1, now, true},
        {"huge days: cut-off before every date", int64Max, daysAgo(365 * 5000), false},
        {"huge days, never played", int64Max, std::nullopt, true},
        {"hugely negative: cut-off after every date", int64Min, now.addYears(5000), true},
    };
    // Only notPlayedDays is set, so each case tests that one rule.
    for (const auto& c : cases) {
        SmartRules rules;
        rules.notPlayedDays = c.days;
        Track track;
        track.lastPlayedAt = c.lastPlayed;
        EXPECT_EQ(rules.matches(track, false, now), c.matches) << c.name;
    }
}

TEST(SmartRulesTest, MatchAllNeedsEveryRuleAnyNeedsOne)
{
    // The track has no style but bpm 120. With matchAll the missing style fails it. With any, 120
    // ≥ 100 is enough. At 90 neither rule holds.
    SmartRules rules;
    rules.danceStyles = {DanceStyle::salsa};
    rules.bpmMin = 100;
    Track track; // no style
    track.bpm = 120;
    EXPECT_FALSE(rules.matches(track, false, now));
    rules.matchAll = false;
    EXPECT_TRUE(rules.matches(track, false, now));
    track.bpm = 90;
    EXPECT_FALSE(rules.matches(track, false, now));
}

TEST(SmartRulesTest, Summary)
{
    // Parts appear in one set order, joined by " · ", however the rules were set. Ranges use an en
    // dash, and matchAll and limit do not show. BPM bounds are cut toward zero, so 95.7 gives 95
    // and -3.7 gives -3. Values past int64, infinities included, clamp to its limits, and NaN
    // shows as 0.
    const struct {
        const char* name;
        RulesSetup rules;
        const char* summary;
    } cases[] = {
        {"nothing", [](auto&) {}, "Alle Titel"},
        {"matchAll and limit stay silent",
            [](auto& r) {
                r.matchAll = false;
                r.limit = 10;
            },
            "Alle Titel"},
        {"styles, bpm, stems",
            [](auto& r) {
                r.danceStyles = {DanceStyle::tango, DanceStyle::slowfox};
                r.bpmMin = 80;
                r.bpmMax = 140;
                r.onlyWithStems = true;
            },
            "Tango, Slowfox · 80–140 BPM · mit Stems"},
        {"display names", [](auto& r) { r.danceStyles = {DanceStyle::chaChaCha}; }, "Cha-Cha-Cha"},
        {"moods",
            [](auto& r) {
                r.moods = {Mood::rhythmisch, Mood::ruhig};
            },
            "rhythmisch, ruhig"},
        {"bpm lower cut", [](auto& r) { r.bpmMin = 95.7; }, "ab 95 BPM"},
        {"bpm upper", [](auto& r) { r.bpmMax = 140.9; }, "bis 140 BPM"},
        {"bpm negative cut toward zero", [](auto& r) { r.bpmMin = -3.7; }, "ab -3 BPM"},
        {"not played", [](auto& r) { r.notPlayedDays = 30; }, "seit 30 Tagen nicht gespielt"},
        {"energy both",
            [](auto& r) {
                r.energyMin = 2;
                r.energyMax = 4;
            },
            "Energie 2–4"},
        {"energy lower", [](auto& r) { r.energyMin = 2; }, "Energie ab 2"},
        {"energy upper", [](auto& r) { r.energyMax = 4; }, "Energie bis 4"},
        {"year lower", [](auto& r) { r.yearMin = 1990; }, "ab 1990"},
        {"year upper", [](auto& r) { r.yearMax = 1999; }, "bis 1999"},
        {"year both",
            [](auto& r) {
                r.yearMin = 1990;
                r.yearMax = 1999;
            },
            "1990–1999"},
        {"tags unchanged",
            [](auto& r) {
                r.tags = {QStringLiteral("Kurs A"), QStringLiteral("x")};
            },
            "Tags: Kurs A, x"},
        {"every part in order",
            [](auto& r) {
                r.tags = {QStringLiteral("t")};
                r.yearMin = 2000;
                r.energyMax = 3;
                r.onlyWithStems = true;
                r.notPlayedDays = 7;
                r.bpmMax = 130;
                r.moods = {Mood::lebendig};
                r.danceStyles = {DanceStyle::wienerWalzer};
            },
            "Wiener Walzer · lebendig · bis 130 BPM · seit 7 Tagen nicht gespielt · mit Stems · "
            "Energie bis 3 · ab 2000 · Tags: t"},
        // Bounds the editor never offers still give a defined text.
        {"bpm beyond int64 saturates", [](auto& r) { r.bpmMax = 1e30; },
            "bis 9223372036854775807 BPM"},
        {"bpm infinite saturates",
            [](auto& r) {
                r.bpmMin = -std::numeric_limits<double>::infinity();
                r.bpmMax = std::numeric_limits<double>::infinity();
            },
            "-9223372036854775808–9223372036854775807 BPM"},
        {"bpm NaN", [](auto& r) { r.bpmMin = std::nan(""); }, "ab 0 BPM"},
    };
    for (const auto& c : cases) {
        SmartRules rules;
        c.rules(rules);
        EXPECT_EQ(rules.summary(), QString::fromUtf8(c.summary)) << c.name;
    }
}

TEST(SmartRulesTest, JsonRoundTrip)
{
    // Every field is set, with int64 extremes for the years and an empty tag, so the round trip
    // covers edge values.
    SmartRules full;
    full.matchAll = false;
    full.danceStyles = {DanceStyle::westCoastSwing, DanceStyle::blues};
    full.moods = {Mood::ruhig};
    full.bpmMin = 95.5;
    full.bpmMax = 140;
    full.notPlayedDays = 30;
    full.onlyWithStems = true;
    full.energyMin = 1;
    full.energyMax = 5;
    full.yearMin = int64Min;
    full.yearMax = int64Max;
    full.tags = {QStringLiteral("Übung"), QString()};
    full.limit = 25;

    for (const SmartRules& rules : {SmartRules(), full}) {
        // Both the object form and the text form must give back equal rules.
        EXPECT_EQ(SmartRules::fromJson(rules.toJson()), rules);
        EXPECT_EQ(SmartRules::fromJsonText(rules.toJsonText()), rules);
    }

    const QJsonObject json = full.toJson();
    // Styles are written by their enum names, in list order.
    EXPECT_EQ(json.value(QStringLiteral("danceStyles")).toArray(),
        (QJsonArray{QStringLiteral("westCoastSwing"), QStringLiteral("blues")}));
    // Unset optional fields are left out, so default rules write only the five required keys;
    // QJsonObject lists its keys sorted.
    EXPECT_EQ(SmartRules().toJson().keys(),
        (QStringList{QStringLiteral("danceStyles"), QStringLiteral("matchAll"),
            QStringLiteral("moods"), QStringLiteral("onlyWithStems"), QStringLiteral("tags")}));
}

TEST(SmartRulesTest, JsonReadAcceptsMissingOrNullOptionalsAndWholeNumbers)
{
    // The five required keys; each case appends optional ones before the closing brace.
    const QByteArray base
        = R"("matchAll":true,"danceStyles":[],"moods":[],"onlyWithStems":false,"tags":[])";
    // Missing and null optionals read as unset. Integer fields accept a JSON number with a whole
    // value such as 1.0, 2e3 or -0. The int64 limits read exactly, and unknown keys are ignored.
    const struct {
        const char* extra;
        RulesSetup expected;
    } cases[] = {
        {"", [](auto&) {}},
        {R"(,"bpmMin":null,"notPlayedDays":null,"limit":null,"yearMax":null)", [](auto&) {}},
        {R"(,"energyMin":1.0)", [](auto& r) { r.energyMin = 1; }},
        {R"(,"yearMin":2e3)", [](auto& r) { r.yearMin = 2000; }},
        {R"(,"limit":-0)", [](auto& r) { r.limit = 0; }},
        {R"(,"yearMax":9223372036854775807)", [](auto& r) { r.yearMax = int64Max; }},
        {R"(,"yearMin":-9223372036854775808)", [](auto& r) { r.yearMin = int64Min; }},
        {R"(,"bpmMin":80)", [](auto& r) { r.bpmMin = 80; }},
        {R"(,"unknownKey":"ignored")", [](auto&) {}},
    };
    for (const auto& c : cases) {
        SmartRules expected;
        c.expected(expected);
        // Braces go around base plus the extra keys, so each case is a whole object.
        EXPECT_EQ(SmartRules::fromJsonText("{" + base + c.extra + "}"), expected) << c.extra;
    }
}

TEST(SmartRulesTest, JsonReadFailures)
{
    // Each text must be refused for one of these reasons: invalid JSON or not an object, a
    // required key missing or null, a value of the wrong kind, or a style or mood name not spelled
    // as the enum is ("Salsa" fails). An integer field holding a fraction or a number past int64,
    // such as 2^63 or 1e19, is also refused.
    const char* texts[] = {
        "{}",
        "",
        "[]",
        "not json",
        // one required key missing each
        R"({"danceStyles":[],"moods":[],"onlyWithStems":false,"tags":[]})",
        R"({"matchAll":true,"moods":[],"onlyWithStems":false,"tags":[]})",
        R"({"matchAll":true,"danceStyles":[],"onlyWithStems":false,"tags":[]})",
        R"({"matchAll":true,"danceStyles":[],"moods":[],"tags":[]})",
        R"({"matchAll":true,"danceStyles":[],"moods":[],"onlyWithStems":false})",
        // required key null
        R"({"matchAll":null,"danceStyles":[],"moods":[],"onlyWithStems":false,"tags":[]})",
        // wrong kinds
        R"({"matchAll":1,"danceStyles":[],"moods":[],"onlyWithStems":false,"tags":[]})",
        R"({"matchAll":true,"danceStyles":"tango","moods":[],"onlyWithStems":false,"tags":[]})",
        R"({"matchAll":true,"danceStyles":[],"moods":[],"onlyWithStems":"no","tags":[]})",
        R"({"matchAll":true,"danceStyles":[],"moods":[],"onlyWithStems":false,"tags":[1]})",
        R"({"matchAll":true,"danceStyles":[],"moods":[],"onlyWithStems":false,"tags":[],"bpmMin":"80"})",
        R"({"matchAll":true,"danceStyles":[],"moods":[],"onlyWithStems":false,"tags":[],"limit":true})",
        // unknown style or mood
        R"({"matchAll":true,"danceStyles":["tango","foxtrott"],"moods":[],"onlyWithStems":false,"tags":[]})",
        R"({"matchAll":true,"danceStyles":["Salsa"],"moods":[],"onlyWithStems":false,"tags":[]})",
        R"({"matchAll":true,"danceStyles":[],"moods":["traurig"],"onlyWithStems":false,"tags":[]})",
        // fractions and out-of-range numbers in integer fields
        R"({"matchAll":true,"danceStyles":[],"moods":[],"onlyWithStems":false,"tags":[],"energyMin":1.5})",
        R"({"matchAll":true,"danceStyles":[],"moods":[],"onlyWithStems":false,"tags":[],"notPlayedDays":0.5})",
        R"({"matchAll":true,"danceStyles":[],"moods":[],"onlyWithStems":false,"tags":[],"yearMax":9223372036854775808})",
        R"({"matchAll":true,"danceStyles":[],"moods":[],"onlyWithStems":false,"tags":[],"limit":1e19})",
    };
    // A refused text yields a result that tests false.
    for (const char* text : texts)
        EXPECT_FALSE(SmartRules::fromJsonText(QByteArray(text))) << text;
}

TEST(SmartRulesTest, NonFiniteBoundIsWrittenAsEmptyObject)
{
    SmartRules rules;
    rules.danceStyles = {DanceStyle::tango};
    // JSON has no infinity, so with an infinite bound the whole rule set is written as "{}". That
    // text lacks the required keys and so does not read back as rules.
    rules.bpmMax = std::numeric_limits<double>::infinity();
    EXPECT_EQ(rules.toJsonText(), QByteArray("{}"));
    EXPECT_FALSE(SmartRules::fromJsonText(rules.toJsonText()));
}
