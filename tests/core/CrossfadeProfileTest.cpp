/*
 * Checks CrossfadeProfile's defaults and field-by-field equality, the comma text that stores
 * transitionOrder, the mapping between PlaybackMode and three of its flags, the choice of the
 * first enabled transition, and the JSON form. Each test starts from default-constructed profiles
 * and changes only what it names, so the defaults checked first underlie every later case. Table
 * rows attach their input to each failure message so a failing row can be found.
 */
#include "core/CrossfadeProfile.h"

#include <QJsonArray>
#include <functional>
#include <gtest/gtest.h>

using namespace velvora;

namespace {

// One-letter aliases keep the transition lists in the case tables on one line.
constexpr auto A = TransitionKind::ambient;
constexpr auto V = TransitionKind::volume;
constexpr auto O = TransitionKind::overlap;
constexpr auto S = TransitionKind::sequential;

using Change = std::function<void(CrossfadeProfile&)>;

} // namespace

TEST(CrossfadeProfileTest, DefaultsAndEqualityCoverEveryField)
{
    const CrossfadeProfile p;
    EXPECT_TRUE(p.enabled);
    EXPECT_EQ(p.ambientOffset, 30.0);
    EXPECT_EQ(p.fadeDuration, 15.0);
    EXPECT_EQ(p.ambientHold, 10.0);
    EXPECT_EQ(p.nextTrackPreloadOffset, 8.0);
    EXPECT_EQ(p.lowpassTargetHz, 800.0f);
    EXPECT_EQ(p.reverbTargetWet, 0.6f);
    EXPECT_EQ(p.ambientVolumePct, 0.3f);
    EXPECT_FALSE(p.danceSchoolMode);
    EXPECT_TRUE(p.queueMode);
    EXPECT_FALSE(p.shuffle);
    EXPECT_FALSE(p.repeatAll);
    EXPECT_TRUE(p.volumeEnabled);
    EXPECT_TRUE(p.overlapEnabled);
    EXPECT_EQ(p.transitionOrder, (QList<TransitionKind>{A, V, O}));
    EXPECT_EQ(p.playbackMode(), PlaybackMode::dj);

    // Each lambda moves exactly one field off its default, and the loop must find each such
    // profile unequal to the default. A field that operator== skips fails with its 1-based
    // position in this list, so a new field needs a line here.
    const std::vector<Change> changes{
        [](auto& q) { q.enabled = false; },
        [](auto& q) { q.ambientOffset = 29; },
        [](auto& q) { q.fadeDuration = 14; },
        [](auto& q) { q.ambientHold = 9; },
        [](auto& q) { q.nextTrackPreloadOffset = 7; },
        [](auto& q) { q.lowpassTargetHz = 801; },
        [](auto& q) { q.reverbTargetWet = 0.5f; },
        [](auto& q) { q.ambientVolumePct = 0.2f; },
        [](auto& q) { q.danceSchoolMode = true; },
        [](auto& q) { q.queueMode = false; },
        [](auto& q) { q.shuffle = true; },
        [](auto& q) { q.repeatAll = true; },
        [](auto& q) { q.volumeEnabled = false; },
        [](auto& q) { q.overlapEnabled = false; },
        [](auto& q) {
            // Same three kinds in another order, so equality has to compare the list's order and
            // not just its members.
            q.transitionOrder = {V, A, O};
        },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        CrossfadeProfile changed;
        changes[i](changed);
        EXPECT_NE(changed, p) << "field " << i + 1;
    }
}

// Read from the cases: entries are matched exactly, so "Ambient", " volume" with its space,
// "sequential", unknown and empty entries are all dropped, while repeats are kept. Then ambient,
// volume and overlap, in that order, are appended when not yet named. Example: "overlap,,ambient"
// gives O, then A, then the missing V, that is {O, A, V}.
TEST(CrossfadeProfileTest, ParsesStoredTransitionOrder)
{
    const struct {
        const char* text;
        QList<TransitionKind> order;
    } cases[] = {
        {"ambient,volume,overlap", {A, V, O}},
        {"volume,ambient", {V, A, O}},
        {"sequential,overlap", {O, A, V}},
        {"", {A, V, O}},
        {",,,", {A, V, O}},
        {"Ambient,volume", {V, A, O}},
        {"overlap, volume", {O, A, V}},
        {"volume,volume", {V, V, A, O}},
        {"garbage", {A, V, O}},
        {"overlap,,ambient", {O, A, V}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseTransitionOrder(QString::fromUtf8(c.text)), c.order) << c.text;
}

// Writing joins each kind's name with commas and no spaces, sequential included, and an empty list
// gives an empty string. The round trip covers only lists that the parser's dropping and appending
// leave unchanged.
TEST(CrossfadeProfileTest, WritesTransitionOrderWithoutBlanks)
{
    EXPECT_EQ(transitionOrderText({A, V, O}), QStringLiteral("ambient,volume,overlap"));
    EXPECT_EQ(transitionOrderText({O, S}), QStringLiteral("overlap,sequential"));
    EXPECT_EQ(transitionOrderText({}), QString());
    for (const QList<TransitionKind>& order : {QList{A, V, O}, QList{O, V, A}, QList{V, V, A, O}})
        EXPECT_EQ(parseTransitionOrder(transitionOrderText(order)), order);
}

// danceSchoolMode decides alone. Otherwise queueMode with repeatAll gives repeatAll, queueMode
// alone gives dj, and without queueMode the mode is once whatever repeatAll says.
TEST(CrossfadeProfileTest, ReadsModeFromFlags)
{
    const struct {
        bool danceSchool, queue, repeat;
        PlaybackMode mode;
    } cases[] = {
        {true, true, false, PlaybackMode::danceSchool},
        {true, false, true, PlaybackMode::danceSchool},
        {true, false, false, PlaybackMode::danceSchool},
        {false, true, true, PlaybackMode::repeatAll},
        {false, true, false, PlaybackMode::dj},
        {false, false, false, PlaybackMode::once},
        {false, false, true, PlaybackMode::once},
    };
    for (const auto& c : cases) {
        CrossfadeProfile p;
        p.danceSchoolMode = c.danceSchool;
        p.queueMode = c.queue;
        p.repeatAll = c.repeat;
        EXPECT_EQ(p.playbackMode(), c.mode) << c.danceSchool << c.queue << c.repeat;
    }
}

// setPlaybackMode must leave every field except the three mode flags as it found them. shuffle,
// enabled and transitionOrder are set off their defaults, so the whole-profile comparison would
// catch a stray write.
TEST(CrossfadeProfileTest, WritingModeSetsOnlyTheThreeFlags)
{
    const struct {
        PlaybackMode mode;
        bool danceSchool, queue, repeat;
    } cases[] = {
        {PlaybackMode::danceSchool, true, true, false},
        {PlaybackMode::repeatAll, false, true, true},
        {PlaybackMode::dj, false, true, false},
        {PlaybackMode::once, false, false, false},
    };
    // Start from every flag combination so that no stale flag survives a write.
    for (const auto& c : cases) {
        // The three low bits of start give the starting danceSchoolMode, queueMode and repeatAll.
        // For example, start 5 (binary 101) begins with dance school and repeat on and queue off.
        for (int start = 0; start < 8; ++start) {
            CrossfadeProfile p;
            p.danceSchoolMode = start & 1;
            p.queueMode = start & 2;
            p.repeatAll = start & 4;
            p.shuffle = true;
            p.enabled = false;
            p.transitionOrder = {O};

            p.setPlaybackMode(c.mode);

            CrossfadeProfile expected;
            expected.danceSchoolMode = c.danceSchool;
            expected.queueMode = c.queue;
            expected.repeatAll = c.repeat;
            expected.shuffle = true;
            expected.enabled = false;
            expected.transitionOrder = {O};
            EXPECT_EQ(p, expected) << rawValue(c.mode).toStdString() << " from " << start;
            EXPECT_EQ(p.playbackMode(), c.mode);
        }
    }
}

// Here enabled acts as the ambient switch. The walk returns the first kind in transitionOrder
// whose switch is on. A sequential entry ends the walk and is returned, and with no match, an
// empty order included, the answer is sequential.
TEST(CrossfadeProfileTest, ChoosesFirstEnabledTransition)
{
    const struct {
        const char* name;
        bool ambient, volume, overlap;
        QList<TransitionKind> order;
        TransitionKind first;
    } cases[] = {
        {"defaults", true, true, true, {A, V, O}, A},
        {"all off", false, false, false, {A, V, O}, S},
        {"order first", true, true, true, {O, V, A}, O},
        {"skips disabled", false, true, true, {A, V, O}, V},
        {"sequential in order ends walk", true, true, true, {S, A}, S},
        {"empty order", true, true, true, {}, S},
        {"only overlap on", false, false, true, {A, V, O}, O},
    };
    for (const auto& c : cases) {
        CrossfadeProfile p;
        p.enabled = c.ambient;
        p.volumeEnabled = c.volume;
        p.overlapEnabled = c.overlap;
        p.transitionOrder = c.order;
        EXPECT_EQ(p.firstEnabledTransition(), c.first) << c.name;
    }
}

// A kind is chosen only if it is both in the allowed list and switched on, taken in
// transitionOrder's order rather than the list's. A sequential entry counts only when sequential
// is allowed. For order {S, V} with only V allowed, S is passed over and V is chosen.
TEST(CrossfadeProfileTest, ChoosesFirstEnabledTransitionAmongAllowed)
{
    const struct {
        const char* name;
        bool volume;
        QList<TransitionKind> order;
        QList<TransitionKind> among;
        TransitionKind chosen;
    } cases[] = {
        {"allowed but disabled", false, {A, V, O}, {V}, S},
        {"first allowed in order", true, {A, V, O}, {O, V}, V},
        {"order decides, not the list", true, {O, V, A}, {A, V, O}, O},
        {"nothing allowed", true, {A, V, O}, {}, S},
        {"sequential only", true, {A, V, O}, {S}, S},
        {"sequential in order is allowed", true, {S, V}, {V, S}, S},
        {"sequential in order not allowed", true, {S, V}, {V}, V},
    };
    for (const auto& c : cases) {
        CrossfadeProfile p;
        p.volumeEnabled = c.volume;
        p.transitionOrder = c.order;
        EXPECT_EQ(p.firstEnabledTransition(c.among), c.chosen) << c.name;
    }
}

// Every field is moved off its default. transitionOrder holds a repeat and a sequential entry,
// which the JSON array must keep even though the comma text would drop sequential.
TEST(CrossfadeProfileTest, JsonRoundTripKeepsEveryField)
{
    CrossfadeProfile p;
    p.enabled = false;
    p.ambientOffset = 12.5;
    p.fadeDuration = 3;
    p.ambientHold = 0.25;
    p.nextTrackPreloadOffset = 3;
    p.lowpassTargetHz = 1234.5f;
    p.reverbTargetWet = 0.1f;
    p.ambientVolumePct = 0.7f;
    p.setPlaybackMode(PlaybackMode::repeatAll);
    p.shuffle = true;
    p.volumeEnabled = false;
    p.overlapEnabled = false;
    p.transitionOrder = {O, S, O};

    const QJsonObject json = p.toJson();
    // One key per field: 15 fields give 15 keys.
    EXPECT_EQ(json.size(), 15);
    EXPECT_EQ(json.value(QStringLiteral("transitionOrder")).toArray(),
        (QJsonArray{
            QStringLiteral("overlap"), QStringLiteral("sequential"), QStringLiteral("overlap")}));
    EXPECT_EQ(CrossfadeProfile::fromJson(json), p);
    EXPECT_EQ(CrossfadeProfile::fromJson(CrossfadeProfile().toJson()), CrossfadeProfile());
}

// fromJson refuses the whole object when any key is missing or any value has the wrong JSON kind.
// Numbers are not read as booleans, strings not as numbers or booleans, and null is no number. A
// double beyond single precision is refused for a float field, and transitionOrder must be an
// array of the exact lowercase names, not the comma text.
TEST(CrossfadeProfileTest, JsonReadFailsOnMissingKeyOrWrongKind)
{
    const QJsonObject valid = CrossfadeProfile().toJson();
    for (const QString& key : valid.keys()) {
        QJsonObject missing = valid;
        missing.remove(key);
        EXPECT_FALSE(CrossfadeProfile::fromJson(missing)) << key.toStdString();
    }

    const struct {
        const char* key;
        QJsonValue value;
    } wrong[] = {
        {"enabled", 1},
        {"queueMode", QStringLiteral("true")},
        {"ambientOffset", true},
        {"fadeDuration", QStringLiteral("15")},
        {"lowpassTargetHz", QJsonValue::Null},
        {"reverbTargetWet", 1e300}, // beyond single precision
        {"transitionOrder", QStringLiteral("ambient,volume")},
        {"transitionOrder", QJsonArray{QStringLiteral("ambient"), QStringLiteral("fade")}},
        {"transitionOrder", QJsonArray{QStringLiteral("Ambient")}},
        {"transitionOrder", QJsonArray{1}},
    };
    for (const auto& c : wrong) {
        QJsonObject object = valid;
        // insert replaces the valid value under that key, so each attempt has exactly one wrong
        // value.
        object.insert(QLatin1StringView(c.key), c.value);
        EXPECT_FALSE(CrossfadeProfile::fromJson(object)) << c.key;
    }
}
