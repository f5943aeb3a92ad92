#include "mqtt/CServer2.h"

#include "common/Globals.h"
#include "common/JsonUtil.h"
#include "mqtt/ComputerName.h"
#include "mqtt/PahoDefaults.h"

#include <climits>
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
    const std::string strId = pszDeviceId ? pszDeviceId : "";
    m_topics[TOPIC_USER_IN] = "public/node/user/" + strId + "/i";
    m_topics[TOPIC_USER_OUT] = "public/node/user/" + strId + "/o";
    m_topics[TOPIC_LIVE_IN] = "public/node/liveresponse/" + strId + "/i";
    m_topics[TOPIC_LIVE_OUT] = "public/node/liveresponse/" + strId + "/o";
    m_topics[TOPIC_COMMAND_IN] = "public/node/command/" + strId + "/i";
    m_topics[TOPIC_COMMAND_OUT] = "public/node/command/" + strId + "/o";
    m_topics[TOPIC_STATUS] = "public/node/status";
    m_topics[TOPIC_SYSTEM] = "public/node/system";
    m_topics[TOPIC_PROC] = "public/node/proc";
    m_topics[TOPIC_SHARED_COMMAND_IN] = "public/node/command/i";
    m_topics[TOPIC_SHARED_COMMAND_OUT] = "public/node/command/o";
}

void CServer2::SetAgentKey(Json::Value& doc) {
    GetValue("DeviceID", [&doc](std::string& strValue) { doc["id"] = strValue; });
    GetValue("DeviceTicket", [&doc](std::string& strValue) { doc["ticket"] = strValue; });
}

uint64_t CServer2::Send(int nChannel, Json::Value& doc) {
    SetAgentKey(doc);
    const std::string strText = JsonUtil::Json2CompactString(doc);
    if (strText.size() > UINT32_MAX)
        return 0;
    return PublishChannel(nChannel, strText.data(), static_cast<uint32_t>(strText.size()));
}

uint64_t CServer2::Send(const char* pszTopic, Json::Value& doc) {
    SetAgentKey(doc);
    const std::string strText = JsonUtil::Json2CompactString(doc);
    if (strText.size() > UINT32_MAX)
        return 0;
    return Publish(pszTopic, strText.data(), static_cast<uint32_t>(strText.size()));
}

uint32_t CServer2::PublishChannel(int nChannel, const char* pData, uint32_t nLength) {
    if (nChannel < 1 || nChannel > static_cast<int>(std::size(kChannels)))
        return 0;
    const CHANNEL& channel = kChannels[nChannel - 1];
    const uint32_t n = Publish(m_topics[channel.nTopic].c_str(), pData, nLength);
    if (n != 0)
        m_stat[channel.nSlot].Add(n);
    return n;
}

uint32_t CServer2::Publish(const char* pszTopic, const char* pData, uint32_t nLength) {
    const std::shared_ptr<CMQTT> client = m_client.load();
    if (!client || !pszTopic)
        return 0;
    MQTTAsync h = client->handle.load();
    if (!h)
        return 0;
    if (!IsConnected(*client))
        return 0;
    if (client->IsPending())
        return 0;
    // The library takes an int length.
    if (nLength > static_cast<uint32_t>(INT_MAX))
        return 0;

    std::unique_ptr<PUBLISH_RECORD> record;
    try {
        record = std::make_unique<PUBLISH_RECORD>();
    } catch (const std::bad_alloc&) {
        return 0;
    }
    record->tag = 0;
    record->pLink = client->Link();

    MQTTAsync_message message = kMessage;
    // The library copies the payload during the call.
    message.payload = const_cast<char*>(pData);
    message.payloadlen = static_cast<int>(nLength);
    message.qos = 1;
    message.retained = 0;

    MQTTAsync_responseOptions options = kResponseOptions;
    options.onSuccess = &CSessionLink::PublishSucceeded;
    options.onFailure = &CSessionLink::PublishFailed;
    options.context = record.get();

    client->nInFlight.fetch_add(1, std::memory_order_relaxed);
    client->rc = MQTTAsync_sendMessage(h, pszTopic, &message, &options);
    if (client->rc != MQTTASYNC_SUCCESS) {
        client->nInFlight.fetch_sub(1, std::memory_order_relaxed);
        if (m_observer)
            m_observer(m_observerContext, false, 0);
        return 0; // the record goes with this scope
    }
    // From here on the record belongs to whichever completion callback runs.
    record.release();
    return nLength;
}

void CServer2::OnPublish(PUBLISH_RECORD* pRecord, MQTTAsync_successData*) {
    if (!pRecord)
        return;
    const std::shared_ptr<CMQTT> client = m_client.load();
    if (client && client->handle.load() && m_observer)
        m_observer(m_observerContext, true, pRecord->tag);
}

void CServer2::OnPublishFailure(PUBLISH_RECORD* pRecord, MQTTAsync_failureData*) {
    if (!pRecord)
        return;
    if (m_observer)
        m_observer(m_observerContext, false, pRecord->tag);
}

void CServer2::SendStatus(const char* pszCause, const char* pszStatus) {
    if (!IsConnected())
        return;
    const char* pszC = pszCause ? pszCause : "";
    const char* pszS = pszStatus ? pszStatus : "";
    Json::Value doc(Json::objectValue);
    SetAgentKey(doc);
    doc["status"] = pszS;
    doc["cause"] = pszC;
    doc["name"] = ComputerName();
    const uint64_t n = Send("public/node/status", doc);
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
    Send(1, doc);
}
