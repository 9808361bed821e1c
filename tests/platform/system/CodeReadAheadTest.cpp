#include "platform/system/CodeReadAhead.h"

#include <QFileInfo>
#include <gtest/gtest.h>

using namespace velvora;

// Of a memory map, only the executable's code and Qt's are read ahead: not their data, not other
// libraries, not anonymous memory, and not a line that does not parse.
TEST(CodeReadAheadTest, TakesTheCodeOfTheExecutableAndOfQtAlone)
{
    const QByteArray maps
        = "55d0c0000000-55d0c0100000 r--p 00000000 fd:01 100 /opt/velvora/bin/velvora\n"
          "55d0c0100000-55d0c0900000 r-xp 00100000 fd:01 100 /opt/velvora/bin/velvora\n"
          "55d0c0900000-55d0c0a00000 rw-p 00900000 fd:01 100 /opt/velvora/bin/velvora\n"
          "7f0000000000-7f0000400000 r-xp 00020000 fd:01 200 /usr/lib/x86_64-linux-gnu/"
          "libQt6Gui.so.6.4.2\n"
          "7f0000400000-7f0000500000 r--p 00420000 fd:01 200 /usr/lib/x86_64-linux-gnu/"
          "libQt6Gui.so.6.4.2\n"
          "7f1000000000-7f1000200000 r-xp 00010000 fd:01 300 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
          "7f2000000000-7f2000100000 rwxp 00000000 00:00 0 \n"
          "7f3000000000-7f3000001000 r-xp 00000000 00:00 0 [vdso]\n"
          "zz-yy r-xp 00000000 fd:01 100 /opt/velvora/bin/velvora\n"
          "7f4000000000-7f4000100000 r-xp 00000000 fd:01 400 /home/user/My libQt6 "
          "copy/libQt6X.so\n";
    const std::vector<CodeRange> ranges
        = windowCodeIn(maps, QStringLiteral("/opt/velvora/bin/velvora"));
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[0].from, 0x55d0c0100000u);
    EXPECT_EQ(ranges[0].to, 0x55d0c0900000u);
    EXPECT_EQ(ranges[1].from, 0x7f0000000000u);
    EXPECT_EQ(ranges[1].to, 0x7f0000400000u);
    EXPECT_EQ(ranges[2].from, 0x7f4000000000u) << "a path with spaces is read whole";
}

// This test's own process runs on Qt: its code is found and the kernel takes every request.
TEST(CodeReadAheadTest, AsksForThisProcesssOwnCode)
{
    EXPECT_GE(readAheadWindowCode(), 2);
}
