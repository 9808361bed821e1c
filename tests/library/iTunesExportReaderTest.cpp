#include "library/iTunesExportReader.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

using namespace velvora::itunesexport;

namespace {

// A reader keeps its callback for the whole read, so one built from a lambda written in place
// (the way a caller writes it) must deliver every entry. Entries that are no song are not
// delivered; one without any id is, for the caller to count.
TEST(iTunesExportReaderTest, AReaderBuiltFromALambdaInPlaceDeliversEveryEntry)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("Library.xml")));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.write(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Tracks</key><dict>
<key>1</key><dict><key>Persistent ID</key><string>00000000000000AB</string><key>Name</key><string>Eins</string></dict>
<key>2</key><dict><key>Track ID</key><integer>2</integer><key>Name</key><string>Zwei</string></dict>
<key>3</key><dict><key>Persistent ID</key><string>3</string><key>Podcast</key><true/></dict>
<key>4</key><dict><key>Name</key><string>Ohne Kennung</string></dict>
</dict></dict></plist>
)");
    ASSERT_TRUE(file.seek(0));

    std::vector<Entry> entries;
    ExportReader reader([&entries](Entry& entry) {
        entries.push_back(entry);
        return true;
    });
    ReadCost cost;
    EXPECT_EQ(reader.read(file, cost), std::nullopt);

    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].id, 0xABu);
    EXPECT_EQ(entries[0].title, QStringLiteral("Eins"));
    EXPECT_EQ(entries[1].id, std::nullopt);
    EXPECT_EQ(entries[1].trackID, 2u);
    EXPECT_EQ(entries[1].title, QStringLiteral("Zwei"));
    EXPECT_EQ(entries[2].id, std::nullopt);
    EXPECT_EQ(entries[2].trackID, std::nullopt);
    EXPECT_EQ(entries[2].title, QStringLiteral("Ohne Kennung"));
    EXPECT_EQ(cost.fileBytes, static_cast<std::uint64_t>(file.size()));
}

TEST(iTunesExportReaderTest, APersistentIDIsOneToSixteenHexadecimalDigits)
{
    const struct {
        const char* text; // UTF-8
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {"0123456789abcdef", 0x0123456789ABCDEFu}, {"FFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFFu},
        {" 0a\n", 0xAu}, {"\u00a0B\u00a0", 0xBu}, // no-break spaces are trimmed like any other
        {"\u00a0\u00a0", std::nullopt}, {"", std::nullopt},
        {"10000000000000000", std::nullopt}, // 17 digits
        {"0x1", std::nullopt}, {"1 2", std::nullopt},
        {"\uff11", std::nullopt}, // a digit of another script
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsePersistentID(QByteArrayView(c.text)), c.expected) << c.text;
}

} // namespace
