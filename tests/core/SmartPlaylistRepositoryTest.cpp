/*
 * Tests how TrackRepository stores smart playlists: creating, listing, updating and deleting them,
 * and how damaged rows read back. Rows are written either through the repository or by direct
 * INSERTs of SmartPlaylistRecord values or raw text. This lets the reading side be checked against
 * exactly known stored data.
 */
#include "core/SmartPlaylistRecord.h"
#include "core/TrackRecord.h"
#include "platform/db/DatabaseError.h"
#include "support/LibraryDatabaseFixture.h"

#include <gtest/gtest.h>

using namespace velvora;

namespace {

class SmartPlaylistRepositoryTest : public test::LibraryDatabaseFixture {
protected:
    QList<SmartPlaylist> all()
    {
        return read([](DatabaseConnection& db) { return TrackRepository::allSmartPlaylists(db); });
    }
};

// Sets a style list, a lower BPM bound and the stems flag, so several kinds of rule pass through
// the store.
SmartRules tangoRules()
{
    SmartRules rules;
    rules.danceStyles = {DanceStyle::tango, DanceStyle::slowfox};
    rules.bpmMin = 80;
    rules.onlyWithStems = true;
    return rules;
}

} // namespace

TEST_F(SmartPlaylistRepositoryTest, CreatedPlaylistReadsBackWithWholeSeconds)
{
    const SmartPlaylist created
        = repository->createSmartPlaylist(QStringLiteral("Tango"), tangoRules());
    const auto listed = all();
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0].id, created.id);
    EXPECT_EQ(listed[0].name, created.name);
    EXPECT_EQ(listed[0].rules, created.rules);
    // Stored times keep whole seconds: the creation time's milliseconds are dropped, so its
    // milliseconds divided by 1000 equal the seconds read back.
    EXPECT_EQ(listed[0].createdAt.toSecsSinceEpoch(), created.createdAt.toMSecsSinceEpoch() / 1000);
    EXPECT_EQ(listed[0].createdAt.time().msec(), 0);
}

TEST_F(SmartPlaylistRepositoryTest, ListIsOldestFirstAndUpdatesAndDeletesWork)
{
    const auto at = [](qint64 s) { return QDateTime::fromSecsSinceEpoch(s, QTimeZone::utc()); };
    const SmartPlaylist newer{QUuid::createUuid(), QStringLiteral("Neu"), at(300), {}};
    const SmartPlaylist older{QUuid::createUuid(), QStringLiteral("Alt"), at(100), tangoRules()};
    write([&](DatabaseConnection& db) {
        for (const SmartPlaylist& p : {newer, older})
            db.execute(QStringLiteral("INSERT INTO smart_playlists VALUES (?, ?, ?, ?)"),
                SmartPlaylistRecord(p).values());
    });
    // Listed oldest first, 100 before 300, regardless of insertion order.
    EXPECT_EQ(all(), (QList<SmartPlaylist>{older, newer}));

    SmartPlaylist changed = newer;
    changed.name = QStringLiteral("Umbenannt");
    changed.rules.yearMin = 1990;
    // createdAt is updated too: the list read back equals changed, with 50 s.
    changed.createdAt = at(50);
    write([&](DatabaseConnection& db) {
        TrackRepository::updateSmartPlaylist(db, changed);
        TrackRepository::deleteSmartPlaylist(db, older.id);
        TrackRepository::deleteSmartPlaylist(db, QUuid::createUuid()); // unknown: no error
    });
    EXPECT_EQ(all(), QList<SmartPlaylist>{changed});

    // Updating a row that no longer exists throws a DatabaseError of kind recordNotFound.
    try {
        write([&](DatabaseConnection& db) { TrackRepository::updateSmartPlaylist(db, older); });
        ADD_FAILURE() << "update of a missing row succeeded";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.kind(), DatabaseError::Kind::recordNotFound);
    }
}

TEST_F(SmartPlaylistRepositoryTest, DamagedRowsReadAsDefaultsOrAreSkipped)
{
    struct Case {
        QString id;
        QString rules;
    };
    const QString goodId = QStringLiteral("AAAAAAAA-0000-0000-0000-0000000000AA");
    // Rules of "{}", an empty string or an unknown style all read back as default rules, and the
    // row is kept. A non-UUID id keeps its rules but is given an id.
    const Case cases[] = {
        {goodId, "{}"},
        {"BBBBBBBB-0000-0000-0000-0000000000BB", ""},
        {"CCCCCCCC-0000-0000-0000-0000000000CC",
            R"({"matchAll":true,"danceStyles":["foxtrott"],"moods":[],"onlyWithStems":false,"tags":[]})"},
        {"kein-uuid", QString::fromUtf8(tangoRules().toJsonText())},
    };
    qint64 created = 0;
    for (const Case& c : cases)
        exec("INSERT INTO smart_playlists VALUES (?, 'N', ?, ?)", {c.id, ++created, c.rules});
    exec("INSERT INTO smart_playlists VALUES ('DDDDDDDD-0000-0000-0000-0000000000DD', 'N', "
         "'heute', '{}')");

    const auto listed = all();
    ASSERT_EQ(listed.size(), 4); // the row with a text date is skipped
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(listed[i].rules, SmartRules{}) << i;
    EXPECT_EQ(listed[0].id, QUuid::fromString(goodId));
    EXPECT_EQ(listed[3].rules, tangoRules());
    EXPECT_FALSE(listed[3].id.isNull());
    EXPECT_NE(listed[3].id, all()[3].id); // a fresh random id at every read
}
