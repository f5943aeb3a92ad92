// The memory the Memory module leaves the system: /proc/meminfo, cgroup
// limits (fake trees) and the reserve rule.
#include "loadmodules/memory/MemoryRoom.h"
#include "tests/fixtures/process/TestProcess.h"
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

constexpr uint64_t KIB = 1024;
constexpr uint64_t MIB = 1024 * KIB;
constexpr uint64_t GIB = 1024 * MIB;

TEST(MemoryRoomTest, ParsesMemInfo) {
    struct CASE {
        const char* szText;
        bool bKnown;
        uint64_t qwAvailable;
        uint64_t qwTotal;
    };
    const CASE CASES[] = {
        {"MemTotal:       24683548 kB\nMemFree:        23891000 kB\nMemAvailable:   24329808 kB\n", true,
         24329808 * KIB, 24683548 * KIB},
        {"MemTotal: 1000 kB\nMemFree: 10 kB\n", false, 0, 1000 * KIB}, // kernel without MemAvailable
        {"MemAvailable: x kB\nMemTotal: 1000 kB\n", false, 0, 1000 * KIB},
        {"MemAvailable: 99999999999999999999 kB\nMemTotal: 1 kB\n", false, 0, KIB},
        {"", false, 0, 0},
        {"\x01\xff garbage ::: \n\n:", false, 0, 0},
    };
    for (const CASE& c : CASES) {
        SCOPED_TRACE(c.szText);
        const MEMORY_ROOM room = ParseMemInfo(c.szText);
        EXPECT_EQ(room.bKnown, c.bKnown);
        if (c.bKnown) {
            EXPECT_EQ(room.qwAvailable, c.qwAvailable);
        }
        EXPECT_EQ(room.qwTotal, c.qwTotal);
    }
}

TEST(MemoryRoomTest, ReserveIsFivePercentAndAtLeast512MiB) {
    EXPECT_EQ(SafetyReserve(0), 512 * MIB);
    EXPECT_EQ(SafetyReserve(4 * GIB), 512 * MIB);
    EXPECT_EQ(SafetyReserve(10 * GIB), 512 * MIB);
    EXPECT_EQ(SafetyReserve(20 * GIB), GIB);
    EXPECT_EQ(SafetyReserve(64 * GIB), 64 * GIB / 20);

    constexpr uint64_t BLOCK = 128 * MIB;
    const uint64_t qwTotal = 40 * GIB; // reserve 2 GiB
    EXPECT_TRUE(MayTakeBlock({true, 2 * GIB + BLOCK, qwTotal}, BLOCK));
    EXPECT_FALSE(MayTakeBlock({true, 2 * GIB + BLOCK - 1, qwTotal}, BLOCK));
    EXPECT_FALSE(MayTakeBlock({true, 0, qwTotal}, BLOCK));
    EXPECT_FALSE(MayTakeBlock({false, 100 * GIB, qwTotal}, BLOCK));
}

void WriteFile(const std::filesystem::path& path, const std::string& strText) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << strText;
}

TEST(MemoryRoomTest, CgroupLimitsNarrowTheRoom) {
    TempDir dir;
    const std::filesystem::path root = dir.Path();
    // v2: the parent group is limited, the own group is not.
    WriteFile(root / "a/memory.max", "1073741824\n");
    WriteFile(root / "a/memory.current", "268435456\n");
    WriteFile(root / "a/b/memory.max", "max\n");
    WriteFile(root / "a/b/memory.current", "200000000\n");
    // v1: the own group is limited and over its limit, the top is unlimited.
    WriteFile(root / "memory/x/memory.limit_in_bytes", "2147483648\n");
    WriteFile(root / "memory/x/memory.usage_in_bytes", "3000000000\n");
    WriteFile(root / "memory/memory.limit_in_bytes", "9223372036854771712\n");
    WriteFile(root / "memory/memory.usage_in_bytes", "1000\n");
    WriteFile(root / "memory/y/memory.limit_in_bytes", "garbage\n");
    WriteFile(root / "memory/y/memory.usage_in_bytes", "1\n");

    struct CASE {
        const char* szCgroups;
        uint64_t qwAvailable;
        uint64_t qwTotal;
    };
    const MEMORY_ROOM base{true, 20 * GIB, 24 * GIB};
    const CASE CASES[] = {
        {"0::/a/b\n", 768 * MIB, GIB},
        {"4:memory:/x\n", 0, 2 * GIB},
        {"4:cpu,memory:/y\n", 20 * GIB, 24 * GIB}, // unreadable limit: ignored
        {"0::/\n", 20 * GIB, 24 * GIB},            // root group: no files
        {"0::/nowhere\n4:memory:/gone\n", 20 * GIB, 24 * GIB},
        {"0::/../a\n", 20 * GIB, 24 * GIB},               // outside the namespace
        {"nonsense\n::\n4:cpu:/x\n", 20 * GIB, 24 * GIB}, // no memory controller
        {"4:memory:/x\n0::/a/b\n", 0, GIB},
    };
    for (const CASE& c : CASES) {
        SCOPED_TRACE(c.szCgroups);
        MEMORY_ROOM room = base;
        ApplyCgroupLimits(c.szCgroups, root.string(), &room);
        EXPECT_TRUE(room.bKnown);
        EXPECT_EQ(room.qwAvailable, c.qwAvailable);
        EXPECT_EQ(room.qwTotal, c.qwTotal);
    }
}

TEST(MemoryRoomTest, ThisMachineIsRead) {
    const MEMORY_ROOM room = ReadMemoryRoom();
    ASSERT_TRUE(room.bKnown);
    EXPECT_GT(room.qwTotal, 0u);
    EXPECT_LE(room.qwAvailable, room.qwTotal);
}

} // namespace
