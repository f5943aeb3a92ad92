#include "engine/LoadShape.h"

#include "common/JsonUtil.h"

#include <arpa/inet.h>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <set>

namespace {
// A day: longer gaps are a typo rather than a load, and the scheduler's
// arithmetic in microseconds stays far from any overflow.
constexpr double kMaxInterval = 86400;
constexpr int kMaxRegistrations = 64;
// One address per agent is the most that can be useful; more is a range
// typed too wide (an IPv6 /64 would never end).
constexpr uint64_t kMaxSources = 65536;
// Of a wrong value, enough to recognise it on the console.
constexpr size_t kShownValueChars = 48;
// A day, as for the interval: a longer wait is a typo.
constexpr double kMaxBackoff = 86400;

std::string Shown(const Json::Value& value) {
    std::string strText = JsonUtil::Json2CompactString(value);
    if (strText.size() > kShownValueChars) {
        strText.resize(kShownValueChars);
        strText += "...";
    }
    return strText;
}

bool IsNumber(const Json::Value& value) {
    return value.isNumeric() && std::isfinite(value.asDouble());
}

// One entry of "sources": an address is a range without host bits.
struct ADDRESS_RANGE {
    int nFamily = AF_INET;
    unsigned char bytes[16] = {};
    unsigned nBytes = 4;
    unsigned nHostBits = 0;
};

// Empty when the text is an address or a range, else why not.
std::string ParseRange(const std::string& strText, ADDRESS_RANGE& range) {
    const size_t nSlash = strText.find('/');
    const std::string strAddress = strText.substr(0, nSlash);
    if (inet_pton(AF_INET, strAddress.c_str(), range.bytes) == 1) {
        range.nFamily = AF_INET;
        range.nBytes = 4;
    } else if (inet_pton(AF_INET6, strAddress.c_str(), range.bytes) == 1) {
        range.nFamily = AF_INET6;
        range.nBytes = 16;
    } else {
        return "is not an IPv4 or IPv6 address or range";
    }
    const unsigned nBits = range.nBytes * 8;
    unsigned nPrefix = nBits;
    if (nSlash != std::string::npos) {
        const std::string strPrefix = strText.substr(nSlash + 1);
        if (strPrefix.empty() || strPrefix.size() > 3 ||
            strPrefix.find_first_not_of("0123456789") != std::string::npos)
            return "has no prefix length after its \"/\"";
        nPrefix = static_cast<unsigned>(std::stoul(strPrefix));
        if (nPrefix > nBits)
            return "has a prefix length above " + std::to_string(nBits);
    }
    range.nHostBits = nBits - nPrefix;
    for (unsigned nBit = nPrefix; nBit < nBits; ++nBit) {
        if (range.bytes[nBit / 8] & (0x80u >> (nBit % 8)))
            return "has address bits set past its prefix length";
    }
    return {};
}

void ExpandRange(const ADDRESS_RANGE& range, std::vector<std::string>& out, std::set<std::string>& seen) {
    // Called only for ranges of at most kMaxSources addresses, so the host
    // part lies within the last two bytes and is only ever ORed in.
    const uint64_t nCount = uint64_t{1} << range.nHostBits;
    for (uint64_t i = 0; i < nCount; ++i) {
        unsigned char bytes[16];
        std::memcpy(bytes, range.bytes, sizeof(bytes));
        bytes[range.nBytes - 1] |= static_cast<unsigned char>(i & 0xff);
        bytes[range.nBytes - 2] |= static_cast<unsigned char>((i >> 8) & 0xff);
        char szText[INET6_ADDRSTRLEN] = {};
        inet_ntop(range.nFamily, bytes, szText, sizeof(szText));
        // An address written twice (a range and an address in it) would
        // take twice its share of the agents.
        if (seen.insert(szText).second)
            out.emplace_back(szText);
    }
}

// The "sources" member, or an empty text and nothing read when it is wrong.
std::string ReadSources(const Json::Value& sources, std::vector<std::string>& out) {
    if (!sources.isArray())
        return Shown(sources) + " is not a list of addresses";
    std::vector<ADDRESS_RANGE> ranges;
    uint64_t nTotal = 0;
    for (Json::ArrayIndex i = 0; i < sources.size(); ++i) {
        const Json::Value& entry = sources[i];
        const std::string strEntry = "entry " + std::to_string(i) + ", " + Shown(entry) + ",";
        if (!entry.isString())
            return strEntry + " is not an address in quotes";
        ADDRESS_RANGE range;
        const std::string strWhy = ParseRange(entry.asString(), range);
        if (!strWhy.empty())
            return strEntry + " " + strWhy;
        // Checked before anything is expanded: an IPv6 /64 is 2^64 addresses.
        nTotal += range.nHostBits >= 63 ? kMaxSources + 1 : uint64_t{1} << range.nHostBits;
        if (nTotal > kMaxSources)
            return "the list holds more than " + std::to_string(kMaxSources) + " addresses";
        ranges.push_back(range);
    }
    std::set<std::string> seen;
    for (const ADDRESS_RANGE& range : ranges)
        ExpandRange(range, out, seen);
    return {};
}

std::string Number(double d) {
    char szText[32];
    std::snprintf(szText, sizeof(szText), "%g", d);
    return szText;
}

// The "backoff" member: 0, or {"min": S, "max": S}; empty when it was read.
std::string ReadBackoff(const Json::Value& backoff, BACKOFF_POLICY& out) {
    const std::string strExpected = Shown(backoff) +
                                    " is not 0 or {\"min\": S, \"max\": S} with 0 <= min <= max, " +
                                    "0 < max <= " + Number(kMaxBackoff) + " seconds";
    if (IsNumber(backoff)) {
        if (backoff.asDouble() != 0)
            return strExpected;
        out = BACKOFF_POLICY{0, 0};
        return {};
    }
    if (!backoff.isObject())
        return strExpected;
    for (const std::string& strName : backoff.getMemberNames()) {
        if (strName != "min" && strName != "max")
            return strExpected;
    }
    const Json::Value& min = backoff["min"];
    const Json::Value& max = backoff["max"];
    if (!IsNumber(min) || !IsNumber(max))
        return strExpected;
    const double dMin = min.asDouble();
    const double dMax = max.asDouble();
    if (!(dMin >= 0 && dMin <= dMax && dMax > 0 && dMax <= kMaxBackoff))
        return strExpected;
    out = BACKOFF_POLICY{dMin, dMax};
    return {};
}
} // namespace

LOAD_SHAPE ReadLoadShape(const Json::Value& load, std::vector<std::string>& complaints) {
    LOAD_SHAPE shape;
    if (load.isNull())
        return shape;
    if (!load.isObject()) {
        complaints.push_back(Shown(load) + " is not an object; taken as absent");
        return shape;
    }
    for (const std::string& strName : load.getMemberNames()) {
        if (strName != "interval" && strName != "ramp" && strName != "registrations" &&
            strName != "sources" && strName != "backoff" && strName != "resume")
            complaints.push_back("\"" + strName + "\" is not a member of the load shape; ignored");
    }
    if (load.isMember("interval")) {
        const Json::Value& interval = load["interval"];
        if (IsNumber(interval) && interval.asDouble() >= 0 && interval.asDouble() <= kMaxInterval)
            shape.dInterval = interval.asDouble();
        else
            complaints.push_back("interval: " + Shown(interval) + " is not a number of seconds from 0 to " +
                                 Number(kMaxInterval) + "; taken as absent");
    }
    if (load.isMember("ramp")) {
        const Json::Value& ramp = load["ramp"];
        if (IsNumber(ramp) && ramp.asDouble() >= 0)
            shape.dRamp = ramp.asDouble();
        else
            complaints.push_back("ramp: " + Shown(ramp) + " is not a number of agents a second from 0 up; " +
                                 "taken as absent");
    }
    if (load.isMember("registrations")) {
        const Json::Value& registrations = load["registrations"];
        if (registrations.isInt() && registrations.asInt() >= 1 && registrations.asInt() <= kMaxRegistrations)
            shape.nRegistrations = registrations.asInt();
        else
            complaints.push_back("registrations: " + Shown(registrations) +
                                 " is not a whole number from 1 to " + std::to_string(kMaxRegistrations) +
                                 "; taken as absent");
    }
    if (load.isMember("sources")) {
        std::vector<std::string> sources;
        const std::string strWhy = ReadSources(load["sources"], sources);
        if (strWhy.empty())
            shape.sources = std::move(sources);
        else
            complaints.push_back("sources: " + strWhy + "; taken as absent");
    }
    if (load.isMember("backoff")) {
        BACKOFF_POLICY backoff;
        const std::string strWhy = ReadBackoff(load["backoff"], backoff);
        if (strWhy.empty())
            shape.backoff = backoff;
        else
            complaints.push_back("backoff: " + strWhy + "; taken as absent");
    }
    if (load.isMember("resume")) {
        const Json::Value& resume = load["resume"];
        if (resume.isBool())
            shape.bResume = resume.asBool();
        else
            complaints.push_back("resume: " + Shown(resume) + " is not true or false; taken as absent");
    }
    return shape;
}

std::string DescribeLoadShape(const LOAD_SHAPE& shape) {
    std::string strText = shape.dInterval > 0 ? "interval " + Number(shape.dInterval) + " s" : "flood";
    if (shape.dRamp > 0)
        strText += ", ramp " + Number(shape.dRamp) + "/s";
    if (shape.nRegistrations != 1)
        strText += ", registrations " + std::to_string(shape.nRegistrations);
    if (!shape.sources.empty())
        strText += ", sources " + std::to_string(shape.sources.size());
    if (shape.backoff.Off())
        strText += ", backoff 0";
    else if (shape.backoff != BACKOFF_POLICY{})
        strText += ", backoff " + Number(shape.backoff.dMin) + "-" + Number(shape.backoff.dMax) + " s";
    if (shape.bResume)
        strText += ", resume";
    return strText;
}
