#include "loadmodules/memory/MemoryRoom.h"
#include <algorithm>
#include <charconv>
#include <fstream>
#include <new>
#include <sstream>
#include <string_view>
#include <sys/sysinfo.h>

namespace {

constexpr uint64_t MIB = 1024 * 1024;
constexpr uint64_t MIN_RESERVE = 512 * MIB;
// A v1 group without a limit reports a figure near 2^63.
constexpr uint64_t NO_LIMIT = uint64_t(1) << 62;

bool ParseNumber(std::string_view sv, uint64_t* pqwValue) {
    while (!sv.empty() && (sv.front() == ' ' || sv.front() == '\t'))
        sv.remove_prefix(1);
    while (!sv.empty() && (sv.back() == ' ' || sv.back() == '\n' || sv.back() == '\t'))
        sv.remove_suffix(1);
    if (sv.empty())
        return false;
    const auto [pEnd, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), *pqwValue);
    return ec == std::errc() && pEnd == sv.data() + sv.size();
}

bool ReadText(const std::string& strPath, std::string* pstrText) {
    std::ifstream file(strPath);
    if (!file)
        return false;
    std::ostringstream text;
    text << file.rdbuf();
    *pstrText = text.str();
    return true;
}

bool ReadNumberFile(const std::string& strPath, uint64_t* pqwValue) {
    std::string strText;
    return ReadText(strPath, &strText) && ParseNumber(strText, pqwValue);
}

void Narrow(MEMORY_ROOM* pRoom, uint64_t qwLimit, uint64_t qwUsage) {
    if (qwLimit >= NO_LIMIT)
        return;
    const uint64_t qwFree = qwUsage < qwLimit ? qwLimit - qwUsage : 0;
    pRoom->qwAvailable = std::min(pRoom->qwAvailable, qwFree);
    pRoom->qwTotal = std::min(pRoom->qwTotal, qwLimit);
}

// Every group from strDir up to strTop, both included.
void NarrowUpwards(MEMORY_ROOM* pRoom, const std::string& strTop, std::string strPath, const char* szLimit,
                   const char* szUsage) {
    while (true) {
        const std::string strDir = strTop + strPath;
        std::string strLimit;
        uint64_t qwUsage = 0;
        if (ReadText(strDir + "/" + szLimit, &strLimit) && ReadNumberFile(strDir + "/" + szUsage, &qwUsage)) {
            uint64_t qwLimit = 0;
            if (ParseNumber(strLimit, &qwLimit)) // v2 writes "max" for no limit
                Narrow(pRoom, qwLimit, qwUsage);
        }
        const size_t nSlash = strPath.find_last_of('/');
        if (strPath.empty() || nSlash == std::string::npos)
            return;
        strPath.erase(nSlash);
    }
}

} // namespace

MEMORY_ROOM ParseMemInfo(const std::string& strMemInfo) {
    MEMORY_ROOM room;
    bool bAvailable = false;
    bool bTotal = false;
    std::istringstream lines(strMemInfo);
    std::string strLine;
    while (std::getline(lines, strLine)) {
        const size_t nColon = strLine.find(':');
        if (nColon == std::string::npos)
            continue;
        const std::string_view name(strLine.data(), nColon);
        std::string_view value(strLine);
        value.remove_prefix(nColon + 1);
        if (value.ends_with(" kB"))
            value.remove_suffix(3);
        uint64_t qwKiB = 0;
        if (!ParseNumber(value, &qwKiB) || qwKiB > (UINT64_MAX >> 10))
            continue;
        if (name == "MemAvailable") {
            room.qwAvailable = qwKiB * 1024;
            bAvailable = true;
        } else if (name == "MemTotal") {
            room.qwTotal = qwKiB * 1024;
            bTotal = true;
        }
    }
    room.bKnown = bAvailable && bTotal;
    return room;
}

void ApplyCgroupLimits(const std::string& strCgroups, const std::string& strCgroupRoot, MEMORY_ROOM* pRoom) {
    std::istringstream lines(strCgroups);
    std::string strLine;
    while (std::getline(lines, strLine)) {
        // "hierarchy-id:controller,list:/path"
        const size_t nFirst = strLine.find(':');
        const size_t nSecond = nFirst == std::string::npos ? nFirst : strLine.find(':', nFirst + 1);
        if (nSecond == std::string::npos)
            continue;
        const std::string strId = strLine.substr(0, nFirst);
        const std::string strControllers = "," + strLine.substr(nFirst + 1, nSecond - nFirst - 1) + ",";
        std::string strPath = strLine.substr(nSecond + 1);
        if (strPath.find("/..") != std::string::npos)
            continue;
        if (strPath == "/")
            strPath.clear();
        if (strId == "0" && strControllers == ",,")
            NarrowUpwards(pRoom, strCgroupRoot, strPath, "memory.max", "memory.current");
        else if (strControllers.find(",memory,") != std::string::npos)
            NarrowUpwards(pRoom, strCgroupRoot + "/memory", strPath, "memory.limit_in_bytes",
                          "memory.usage_in_bytes");
    }
}

static MEMORY_ROOM ReadMemoryRoomOrThrow() {
    std::string strText;
    MEMORY_ROOM room;
    if (ReadText("/proc/meminfo", &strText))
        room = ParseMemInfo(strText);
    if (!room.bKnown) {
        // Without MemAvailable, free memory alone is the cautious figure.
        struct sysinfo info {};
        if (sysinfo(&info) != 0)
            return MEMORY_ROOM{};
        room.bKnown = true;
        room.qwAvailable = uint64_t(info.freeram) * info.mem_unit;
        room.qwTotal = uint64_t(info.totalram) * info.mem_unit;
    }
    if (ReadText("/proc/self/cgroup", &strText))
        ApplyCgroupLimits(strText, "/sys/fs/cgroup", &room);
    return room;
}

MEMORY_ROOM ReadMemoryRoom() {
    // Reading the files needs a little memory, which may be exactly what is short.
    try {
        return ReadMemoryRoomOrThrow();
    } catch (const std::bad_alloc&) {
        return MEMORY_ROOM{};
    }
}

uint64_t SafetyReserve(uint64_t qwTotal) {
    return std::max(qwTotal / 20, MIN_RESERVE);
}

bool MayTakeBlock(const MEMORY_ROOM& room, uint64_t cbBlock) {
    return room.bKnown && room.qwAvailable >= SafetyReserve(room.qwTotal) + cbBlock;
}
