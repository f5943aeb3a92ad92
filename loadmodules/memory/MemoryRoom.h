#pragma once
#include <cstdint>
#include <string>

// How much memory the process may still take before the kernel's
// out-of-memory killer would end it (and with it the tester).
struct MEMORY_ROOM {
    bool bKnown = false;
    uint64_t qwAvailable = 0; // bytes
    uint64_t qwTotal = 0;     // bytes
};

// MemAvailable and MemTotal of a /proc/meminfo text (kB there).
MEMORY_ROOM ParseMemInfo(const std::string& strMemInfo);

// Narrows the room to the memory cgroup limits of the process: the lines of
// /proc/self/cgroup (strCgroups) name its groups below the mount point
// strCgroupRoot (normally /sys/fs/cgroup); each limited group on the way to
// the top lowers the room to its limit less its usage. cgroup v2
// (memory.max, memory.current) and v1 (memory/memory.limit_in_bytes,
// memory.usage_in_bytes) are both read.
void ApplyCgroupLimits(const std::string& strCgroups, const std::string& strCgroupRoot, MEMORY_ROOM* pRoom);

// The room of this process right now: /proc/meminfo (sysinfo when that has no
// MemAvailable), narrowed by the cgroup limits.
MEMORY_ROOM ReadMemoryRoom();

// The memory always left to the rest of the system: 5 % of the total, at
// least 512 MiB.
uint64_t SafetyReserve(uint64_t qwTotal);

// True when a block of cbBlock bytes still leaves the safety reserve free.
bool MayTakeBlock(const MEMORY_ROOM& room, uint64_t cbBlock);
