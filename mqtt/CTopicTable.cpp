#include "mqtt/CTopicTable.h"

namespace {
// The own topics' frames around the device id, in entry order.
constexpr struct {
    const char* pszHead;
    const char* pszTail;
} kOwnTopics[] = {
    {"public/node/user/", "/i"},         {"public/node/user/", "/o"},    {"public/node/liveresponse/", "/i"},
    {"public/node/liveresponse/", "/o"}, {"public/node/command/", "/i"}, {"public/node/command/", "/o"},
};
constexpr const char* kSharedTopics[] = {
    "public/node/status",    "public/node/system",    "public/node/proc",
    "public/node/command/i", "public/node/command/o",
};
} // namespace

void CTopicTable::Build(const std::string& strDeviceId) {
    std::string strOwn;
    size_t nSize = 0;
    for (const auto& topic : kOwnTopics)
        nSize += std::char_traits<char>::length(topic.pszHead) + strDeviceId.size() +
                 std::char_traits<char>::length(topic.pszTail) + 1;
    strOwn.reserve(nSize);
    for (int i = 0; i < kOwn; ++i) {
        m_offsets[i] = static_cast<uint32_t>(strOwn.size());
        strOwn.append(kOwnTopics[i].pszHead).append(strDeviceId).append(kOwnTopics[i].pszTail);
        strOwn.push_back('\0');
    }
    m_strOwn = std::move(strOwn);
}

const char* CTopicTable::Get(int nEntry) const {
    if (nEntry < 0 || nEntry >= kCount)
        return "";
    if (nEntry >= kOwn)
        return kSharedTopics[nEntry - kOwn];
    return m_strOwn.empty() ? "" : m_strOwn.c_str() + m_offsets[nEntry];
}
