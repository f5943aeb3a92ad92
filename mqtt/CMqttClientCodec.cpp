#include "mqtt/CMqttClientCodec.h"

#include <algorithm>
#include <utility>

using namespace MqttWire;

namespace {

constexpr uint64_t kMicrosPerSecond = 1000000;

// The largest topic or string field an MQTT string can carry.
constexpr size_t kMaxString = 65535;

template <typename T> void Release(std::vector<T>& v, size_t nKeepBytes) {
    v.clear();
    if (v.capacity() * sizeof(T) > nKeepBytes)
        std::vector<T>().swap(v);
}

} // namespace

CMqttClientCodec::CMqttClientCodec(IMqttClientEvents& events, uint16_t nWindow, uint16_t nReserve,
                                   uint32_t nKeepBytes)
    : m_events(events), m_nKeepBytes(nKeepBytes), m_nWindow(std::max<uint16_t>(nWindow, 1)),
      m_nReserve(nReserve) {}

bool CMqttClientCodec::Connect(const MQTT_CONNECT_OPTIONS& options, uint64_t nNowMicros) {
    if (m_nState != STATE_IDLE && m_nState != STATE_CLOSED)
        return false;
    if (options.strClientId.size() > kMaxString || options.strWillTopic.size() > kMaxString ||
        options.strWillPayload.size() > kMaxString || options.strUser.size() > kMaxString ||
        options.strPassword.size() > kMaxString || options.nWillQos > 2 ||
        !IsMqttString(options.strClientId) || !IsMqttString(options.strWillTopic) ||
        (options.bUser && !IsMqttString(options.strUser)))
        return false;
    Reset();
    AppendConnect(m_out, options);
    m_nKeepAliveSeconds = options.nKeepAliveSeconds;
    m_nLastSentMicros = m_nLastHeardMicros = nNowMicros;
    m_nState = STATE_CONNECTING;
    return true;
}

uint16_t CMqttClientCodec::Subscribe(const SUBSCRIPTION* pTopics, size_t nTopics) {
    if (!Sending() || nTopics == 0)
        return 0;
    size_t nBody = 2;
    for (size_t i = 0; i < nTopics; ++i) {
        if (pTopics[i].strTopic.empty() || pTopics[i].strTopic.size() > kMaxString || pTopics[i].nQos > 2 ||
            !IsMqttString(pTopics[i].strTopic))
            return 0;
        nBody += 2 + pTopics[i].strTopic.size() + 1;
    }
    if (nBody > kMaxRemaining)
        return 0;
    const uint16_t nId = NextPacketId();
    AppendSubscribe(m_out, nId, pTopics, nTopics);
    AddPending(nId, KIND_SUBSCRIBE, 0);
    return nId;
}

bool CMqttClientCodec::HasRoom(bool bBounded) const {
    return Sending() && m_nInFlight < (bBounded ? m_nWindow : m_nWindow + m_nReserve);
}

CMqttClientCodec::PUBLISH_RESULT CMqttClientCodec::Publish(std::string_view strTopic,
                                                           std::string_view strPayload, uint8_t nQos,
                                                           bool bBounded, uint64_t nSentMicros,
                                                           uint16_t* pPacketId) {
    if (!Sending())
        return PUBLISH_NOT_CONNECTED;
    // QoS 2 needs a handshake this client does not do.
    if (nQos > 1 || strTopic.empty() || strTopic.size() > kMaxString ||
        strPayload.size() > kMaxRemaining - 4 - strTopic.size() || !IsMqttString(strTopic))
        return PUBLISH_INVALID;
    if (nQos == 0) {
        AppendPublish(m_out, strTopic, strPayload, 0, 0);
        return PUBLISH_QUEUED;
    }
    if (!HasRoom(bBounded))
        return PUBLISH_WINDOW_FULL;
    const uint16_t nId = NextPacketId();
    AppendPublish(m_out, strTopic, strPayload, 1, nId);
    AddPending(nId, bBounded ? KIND_BOUNDED : KIND_RESERVE, nSentMicros);
    ++m_nInFlight;
    if (pPacketId)
        *pPacketId = nId;
    return PUBLISH_QUEUED;
}

bool CMqttClientCodec::Disconnect() {
    if (!Sending())
        return false;
    AppendDisconnect(m_out);
    m_nState = STATE_DISCONNECTING;
    return true;
}

void CMqttClientCodec::Reset() {
    ReleaseOut();
    ReleaseIn();
    std::vector<PENDING>().swap(m_pending);
    m_nPendingHead = 0;
    m_nInFlight = 0;
    m_nState = m_nState == STATE_IDLE ? STATE_IDLE : STATE_CLOSED;
    m_nError = MQTT_CLIENT_OK;
}

std::span<const uint8_t> CMqttClientCodec::Output(size_t nMax) const {
    return {m_out.data() + m_nOutSent, std::min(nMax, m_out.size() - m_nOutSent)};
}

void CMqttClientCodec::Consume(size_t nBytes, uint64_t nNowMicros) {
    if (nBytes == 0)
        return;
    m_nOutSent = std::min(m_out.size(), m_nOutSent + nBytes);
    m_nLastSentMicros = nNowMicros;
    if (m_nOutSent == m_out.size()) {
        ReleaseOut();
    } else if (m_nOutSent > 65536 && m_nOutSent * 2 > m_out.size()) {
        // A peer that reads slowly: the written head goes before the buffer
        // doubles again behind it.
        m_out.erase(m_out.begin(), m_out.begin() + static_cast<std::ptrdiff_t>(m_nOutSent));
        m_nOutSent = 0;
    }
}

size_t CMqttClientCodec::BufferBytes() const {
    return m_out.capacity() + m_in.capacity() + m_pending.capacity() * sizeof(PENDING);
}

bool CMqttClientCodec::OnTick(uint64_t nNowMicros) {
    if (!Receiving() || m_nKeepAliveSeconds == 0)
        return Receiving();
    const uint64_t nInterval = m_nKeepAliveSeconds * kMicrosPerSecond;
    if (nNowMicros > m_nLastHeardMicros && nNowMicros - m_nLastHeardMicros > nInterval * 3 / 2)
        return Fail(MQTT_CLIENT_KEEPALIVE);
    // A PINGREQ behind bytes the socket has not taken would not be the first
    // thing the broker hears anyway.
    if (Sending() && !HasOutput() && nNowMicros >= m_nLastSentMicros + nInterval)
        AppendPingReq(m_out);
    return true;
}

bool CMqttClientCodec::OnBytes(const uint8_t* pData, size_t nData, uint64_t nNowMicros) {
    if (!Receiving())
        return false;
    if (nData == 0)
        return true;
    m_nLastHeardMicros = nNowMicros;
    if (!m_in.empty()) {
        size_t nUsed = 0;
        if (!CompleteHeld(pData, nData, nUsed))
            return false;
        pData += nUsed;
        nData -= nUsed;
        if (!m_in.empty())
            return true;
    }
    // Whole packets are handled where the caller read them; only a packet's
    // head that the read cut off is copied.
    while (nData > 0) {
        size_t nHeader = 0, nRemaining = 0;
        const HEADER nResult = ReadFixedHeader(pData, nData, nHeader, nRemaining);
        if (nResult == HEADER_MALFORMED)
            return Fail(MQTT_CLIENT_MALFORMED);
        if (nResult == HEADER_OK && nRemaining > kMaxIncoming)
            return Fail(MQTT_CLIENT_OVERSIZE);
        if (nResult == HEADER_SHORT || nData < nHeader + nRemaining) {
            if (nResult == HEADER_OK)
                m_in.reserve(nHeader + nRemaining);
            m_in.assign(pData, pData + nData);
            return true;
        }
        if (!Dispatch(pData[0], pData + nHeader, nRemaining))
            return false;
        if (!Receiving())
            return false;
        pData += nHeader + nRemaining;
        nData -= nHeader + nRemaining;
    }
    return true;
}

bool CMqttClientCodec::CompleteHeld(const uint8_t* pData, size_t nData, size_t& nUsed) {
    size_t nHeader = 0, nRemaining = 0;
    for (;;) {
        const HEADER nResult = ReadFixedHeader(m_in.data(), m_in.size(), nHeader, nRemaining);
        if (nResult == HEADER_MALFORMED)
            return Fail(MQTT_CLIENT_MALFORMED);
        if (nResult == HEADER_OK)
            break;
        if (nUsed == nData)
            return true;
        m_in.push_back(pData[nUsed++]);
    }
    if (nRemaining > kMaxIncoming)
        return Fail(MQTT_CLIENT_OVERSIZE);
    const size_t nTotal = nHeader + nRemaining;
    const size_t nTake = std::min(nTotal - m_in.size(), nData - nUsed);
    if (m_in.capacity() < nTotal)
        m_in.reserve(nTotal);
    m_in.insert(m_in.end(), pData + nUsed, pData + nUsed + nTake);
    nUsed += nTake;
    if (m_in.size() < nTotal)
        return true;
    // The handlers may queue packets, never touch the held one.
    const bool bOk = Dispatch(m_in[0], m_in.data() + nHeader, nRemaining);
    if (!bOk)
        return false;
    ReleaseIn();
    return Receiving();
}

bool CMqttClientCodec::Dispatch(uint8_t nFirst, const uint8_t* pBody, size_t nBody) {
    const uint8_t nType = nFirst >> 4;
    const uint8_t nFlags = nFirst & 0x0f;
    if (nType == TYPE_PUBLISH)
        return OnPublishPacket(nFlags, pBody, nBody);
    if (nType != TYPE_CONNACK && nType != TYPE_PUBACK && nType != TYPE_SUBACK && nType != TYPE_PINGRESP)
        return Fail(MQTT_CLIENT_UNEXPECTED);
    if (nFlags != 0)
        return Fail(MQTT_CLIENT_MALFORMED);
    // The server's first packet is its CONNACK, and it sends one.
    if ((nType == TYPE_CONNACK) != (m_nState == STATE_CONNECTING))
        return Fail(MQTT_CLIENT_UNEXPECTED);
    switch (nType) {
    case TYPE_CONNACK: {
        if (nBody != 2 || (pBody[0] & 0xfe) != 0)
            return Fail(MQTT_CLIENT_MALFORMED);
        const bool bSessionPresent = (pBody[0] & 0x01) != 0;
        const uint8_t nCode = pBody[1];
        m_nState = nCode == 0 ? STATE_CONNECTED : STATE_CLOSED;
        // A refused client has nothing left to say (pBody may be the held
        // packet: not read past here).
        if (nCode != 0) {
            ReleaseOut();
            ReleaseIn();
        }
        m_events.OnConnack(bSessionPresent, nCode);
        return true;
    }
    case TYPE_PUBACK: {
        if (nBody != 2)
            return Fail(MQTT_CLIENT_MALFORMED);
        const uint16_t nId = ReadU16(pBody);
        PENDING* pPending = FindPending(nId, true);
        if (!pPending) {
            m_events.OnStrayPuback(nId);
            return true;
        }
        const uint64_t nSent = pPending->nSentMicros;
        const bool bBounded = pPending->nKind == KIND_BOUNDED;
        FreePending(*pPending);
        --m_nInFlight;
        m_events.OnPuback(nId, nSent, bBounded);
        return true;
    }
    case TYPE_SUBACK: {
        if (nBody < 3)
            return Fail(MQTT_CLIENT_MALFORMED);
        for (size_t i = 2; i < nBody; ++i)
            if (pBody[i] > 2 && pBody[i] != 0x80)
                return Fail(MQTT_CLIENT_MALFORMED);
        const uint16_t nId = ReadU16(pBody);
        PENDING* pPending = FindPending(nId, false);
        if (!pPending)
            return Fail(MQTT_CLIENT_UNEXPECTED);
        FreePending(*pPending);
        m_events.OnSuback(nId, pBody + 2, nBody - 2);
        return true;
    }
    default: // TYPE_PINGRESP
        if (nBody != 0)
            return Fail(MQTT_CLIENT_MALFORMED);
        m_events.OnPingresp();
        return true;
    }
}

bool CMqttClientCodec::OnPublishPacket(uint8_t nFlags, const uint8_t* pBody, size_t nBody) {
    if (m_nState == STATE_CONNECTING)
        return Fail(MQTT_CLIENT_UNEXPECTED);
    const uint8_t nQos = (nFlags >> 1) & 0x03;
    const bool bDup = (nFlags & 0x08) != 0;
    if (nQos == 3 || (nQos == 0 && bDup) || nBody < 2)
        return Fail(MQTT_CLIENT_MALFORMED);
    // Subscriptions ask for QoS 1 at most; the broker never raises it.
    if (nQos == 2)
        return Fail(MQTT_CLIENT_UNEXPECTED);
    const size_t nTopic = ReadU16(pBody);
    const size_t nHead = 2 + nTopic + (nQos > 0 ? 2 : 0);
    if (nTopic == 0 || nHead > nBody)
        return Fail(MQTT_CLIENT_MALFORMED);
    const std::string_view strTopic(reinterpret_cast<const char*>(pBody + 2), nTopic);
    const std::string_view strPayload(reinterpret_cast<const char*>(pBody + nHead), nBody - nHead);
    if (nQos == 1) {
        const uint16_t nId = ReadU16(pBody + 2 + nTopic);
        if (nId == 0)
            return Fail(MQTT_CLIENT_MALFORMED);
        // After a DISCONNECT nothing more may be sent; the broker keeps the
        // message for the session.
        if (Sending())
            AppendPuback(m_out, nId);
    }
    m_events.OnMessage(strTopic, strPayload, nQos);
    return true;
}

uint16_t CMqttClientCodec::NextPacketId() {
    // Id 0 is no packet id; one still awaiting its acknowledgement is passed
    // over. Ids go round in order, so the next one can be in use only when
    // the oldest entry is a whole round behind: only then are the entries
    // searched.
    for (;;) {
        m_nLastId = static_cast<uint16_t>(m_nLastId == 65535 ? 1 : m_nLastId + 1);
        ++m_nIdSteps;
        if (m_nPendingHead == m_pending.size() || m_nIdSteps - m_pending[m_nPendingHead].nStep < 65535)
            return m_nLastId;
        bool bUsed = false;
        for (size_t i = m_nPendingHead; i < m_pending.size() && !bUsed; ++i)
            bUsed = m_pending[i].nKind != KIND_FREE && m_pending[i].nPacketId == m_nLastId;
        if (!bUsed)
            return m_nLastId;
    }
}

void CMqttClientCodec::AddPending(uint16_t nPacketId, KIND nKind, uint64_t nSentMicros) {
    // Acknowledgements come in order as a rule, so the entries before the
    // head are free; one that is missing holds the entries behind it. Either
    // way the free ones are swept out before they outnumber those in flight
    // (a connection that never drains its window would otherwise keep every
    // entry it ever had).
    if (m_pending.size() >= 2u * m_nInFlight + 16) {
        m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
                                       [](const PENDING& p) { return p.nKind == KIND_FREE; }),
                        m_pending.end());
        m_nPendingHead = 0;
    }
    m_pending.push_back({nSentMicros, m_nIdSteps, nPacketId, nKind});
}

CMqttClientCodec::PENDING* CMqttClientCodec::FindPending(uint16_t nPacketId, bool bPublish) {
    for (size_t i = m_nPendingHead; i < m_pending.size(); ++i) {
        PENDING& pending = m_pending[i];
        if (pending.nPacketId == nPacketId && pending.nKind != KIND_FREE &&
            (pending.nKind != KIND_SUBSCRIBE) == bPublish)
            return &pending;
    }
    return nullptr;
}

void CMqttClientCodec::FreePending(PENDING& pending) {
    pending.nKind = KIND_FREE;
    while (m_nPendingHead < m_pending.size() && m_pending[m_nPendingHead].nKind == KIND_FREE)
        ++m_nPendingHead;
    if (m_nPendingHead == m_pending.size()) {
        Release(m_pending, m_nKeepBytes);
        m_nPendingHead = 0;
    }
}

bool CMqttClientCodec::Fail(MQTT_CLIENT_ERROR nError) {
    m_nState = STATE_CLOSED;
    m_nError = nError;
    ReleaseOut();
    ReleaseIn();
    m_events.OnError(nError);
    return false;
}

void CMqttClientCodec::ReleaseIn() {
    Release(m_in, m_nKeepBytes);
}

void CMqttClientCodec::ReleaseOut() {
    Release(m_out, m_nKeepBytes);
    m_nOutSent = 0;
}
