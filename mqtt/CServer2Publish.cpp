#include "mqtt/CServer2.h"

#include "common/CTesterMetrics.h"
#include "common/Globals.h"
#include "common/JsonUtil.h"
#include "mqtt/ComputerName.h"

#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace {
struct CHANNEL {
    int nTopic;
    int nSlot;
};

// Channels 1 to 5 of Send: the topic-table entry and the SERVER_STAT slot.
constexpr CHANNEL kChannels[] = {
    {CServer2::TOPIC_USER_OUT, 4}, {CServer2::TOPIC_LIVE_OUT, 6}, {CServer2::TOPIC_SHARED_COMMAND_OUT, 16},
    {CServer2::TOPIC_SYSTEM, 10},  {CServer2::TOPIC_PROC, 12},
};
constexpr int kStatusSlot = 2;
} // namespace

void CServer2::BuildTopics(const char* pszDeviceId) {
    m_topics.Build(pszDeviceId ? pszDeviceId : "");
}

void CServer2::SetAgentKey(Json::Value& doc) {
    GetValue("DeviceID", [&doc](std::string& strValue) { doc["id"] = strValue; });
    GetValue("DeviceTicket", [&doc](std::string& strValue) { doc["ticket"] = strValue; });
}

namespace {
bool MemberIs(const Json::Value& doc, const char* pszName, const std::string& strValue) {
    if (!doc.isObject())
        return false;
    const Json::Value* pMember = doc.find(pszName, pszName + std::strlen(pszName));
    const char* pBegin = nullptr;
    const char* pEnd = nullptr;
    if (!pMember || !pMember->isString() || !pMember->getString(&pBegin, &pEnd))
        return false;
    return static_cast<size_t>(pEnd - pBegin) == strValue.size() &&
           std::memcmp(pBegin, strValue.data(), strValue.size()) == 0;
}
} // namespace

void CServer2::SetAgentKeyIfChanged(Json::Value& doc) {
    bool bCurrent = true;
    GetValue("DeviceID",
             [&](std::string& strValue) { bCurrent = bCurrent && MemberIs(doc, "id", strValue); });
    GetValue("DeviceTicket",
             [&](std::string& strValue) { bCurrent = bCurrent && MemberIs(doc, "ticket", strValue); });
    if (!bCurrent)
        SetAgentKey(doc);
}

uint64_t CServer2::Send(int nChannel, Json::Value& doc) {
    return Send(nChannel, doc, 0);
}

uint64_t CServer2::Send(int nChannel, Json::Value& doc, uint64_t nDueMicros) {
    struct DOCUMENT {
        CServer2* pSession;
        Json::Value* pDoc;
    } document{this, &doc};
    return SendText(
        nChannel,
        [](void* pContext, std::string& strText) {
            const DOCUMENT& d = *static_cast<const DOCUMENT*>(pContext);
            d.pSession->SetAgentKeyIfChanged(*d.pDoc);
            JsonUtil::Json2CompactString(*d.pDoc, strText);
        },
        &document, nDueMicros);
}

uint64_t CServer2::SendText(int nChannel, TextWriter fnWrite, void* pContext, uint64_t nDueMicros) {
    // A document the client would refuse is not written out first (a full
    // window is the common case when the agents outrun the broker).
    const bool bOnline = IsConnected();
    const std::shared_ptr<CMQTT> client = bOnline ? m_client.load() : nullptr;
    if (!client || !client->HasRoom()) {
        // Refused for a full window, as the publish itself would be.
        if (client && nChannel >= 1 && nChannel <= static_cast<int>(std::size(kChannels)) && m_observer)
            m_observer(m_observerContext, false, 0);
        return 0;
    }
    // Each worker thread reuses one text buffer for the documents it sends.
    thread_local std::string strText;
    fnWrite(pContext, strText);
    if (strText.size() > UINT32_MAX)
        return 0;
    return PublishChannelOn(*client, nChannel, strText.data(), static_cast<uint32_t>(strText.size()),
                            nDueMicros);
}

uint32_t CServer2::PublishChannel(int nChannel, const char* pData, uint32_t nLength) {
    if (!IsConnected())
        return 0;
    const std::shared_ptr<CMQTT> client = m_client.load();
    return client ? PublishChannelOn(*client, nChannel, pData, nLength) : 0;
}

uint32_t CServer2::PublishChannelOn(CMQTT& client, int nChannel, const char* pData, uint32_t nLength,
                                    uint64_t nDueMicros) {
    if (nChannel < 1 || nChannel > static_cast<int>(std::size(kChannels)))
        return 0;
    const CHANNEL& channel = kChannels[nChannel - 1];
    const uint32_t n =
        PublishOn(client, m_topics.Get(channel.nTopic), pData, nLength, true, false, nDueMicros);
    if (n != 0)
        m_stat[channel.nSlot].Add(n);
    return n;
}

uint32_t CServer2::Publish(const char* pszTopic, const char* pData, uint32_t nLength) {
    if (!IsConnected())
        return 0;
    const std::shared_ptr<CMQTT> client = m_client.load();
    if (!client)
        return 0;
    return PublishOn(*client, pszTopic, pData, nLength);
}

uint32_t CServer2::PublishOn(CMQTT& client, const char* pszTopic, const char* pData, uint32_t nLength,
                             bool bBounded, bool bOffline, uint64_t nDueMicros) {
    if (!pszTopic)
        return 0;
    // The client takes an int length.
    if (nLength > static_cast<uint32_t>(INT_MAX))
        return 0;
    if (client.PublishMessage(pszTopic, pData, static_cast<int>(nLength), bBounded, bOffline, nDueMicros) !=
        CMQTT::kOk) {
        if (m_observer)
            m_observer(m_observerContext, false, 0);
        return 0;
    }
    return nLength;
}

void CServer2::SendStatus(const char* pszCause, const char* pszStatus) {
    if (!IsConnected())
        return;
    const std::shared_ptr<CMQTT> client = m_client.load();
    if (client)
        SendStatusOn(*client, pszCause, pszStatus);
}

bool CServer2::SendStatusOn(CMQTT& client, const char* pszCause, const char* pszStatus) {
    const char* pszC = pszCause ? pszCause : "";
    const char* pszS = pszStatus ? pszStatus : "";
    Json::Value doc(Json::objectValue);
    SetAgentKey(doc);
    doc["status"] = pszS;
    doc["cause"] = pszC;
    doc["name"] = ComputerName();
    std::string strText = JsonUtil::Json2CompactString(doc);
    // The "offline" of a disconnect is timed on its own: how long the broker
    // takes to acknowledge it bounds how long a stop takes.
    const bool bOffline = std::strcmp(pszS, "offline") == 0;
    const uint32_t n = strText.size() > INT_MAX
                           ? 0
                           : PublishOn(client, "public/node/status", strText.data(),
                                       static_cast<uint32_t>(strText.size()), false, bOffline);
    if (n != 0) {
        m_stat[kStatusSlot].Add(n);
        // The dialog shows this beside "public/node/status"; counting the
        // status documents there lets the operator see sessions come and go.
        ++g_nStatusCount;
    }

    doc["command"] = "STATUS";
    doc["status"] = pszS;
    doc["debug"].append("agent");
    doc["debug"].append("CServer2::SendStatus");
    strText = JsonUtil::Json2CompactString(doc);
    if (strText.size() <= INT_MAX) {
        const uint32_t nUser = PublishOn(client, m_topics.Get(TOPIC_USER_OUT), strText.data(),
                                         static_cast<uint32_t>(strText.size()), false);
        if (nUser != 0) {
            m_stat[kChannels[0].nSlot].Add(nUser);
            if (m_pMetrics)
                m_pMetrics->documentsStatusCopies.Add();
        }
    }
    return n != 0;
}
