#include "agent/CSystemTemplate.h"

#include "agent/CAgent.h"
#include "common/JsonUtil.h"
#include "mqtt/CServer2.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>

namespace {
// What stands for each figure while the pieces are cut; a document whose
// text holds one of them already goes the tree's way.
constexpr std::array<const char*, 4> kMarkers = {"\"~plinta-figure-0~\"", "\"~plinta-figure-1~\"",
                                                 "\"~plinta-figure-2~\"", "\"~plinta-figure-3~\""};

std::string MarkerValue(size_t n) {
    const std::string strQuoted = kMarkers[n];
    return strQuoted.substr(1, strQuoted.size() - 2);
}

// UpdateSystemFigures' test for a total to draw the memory figures against.
bool MemoryTotal(const Json::Value& system, double& dTotal) {
    if (!system.isMember("Memory"))
        return false;
    const Json::Value& memory = system["Memory"];
    if (!memory.isObject() || !memory.isMember("total") || !memory["total"].isNumeric())
        return false;
    dTotal = memory["total"].asDouble();
    return dTotal >= 1.0 && std::isfinite(dTotal);
}

void AppendInteger(long long n, std::string& strOut) {
    char szNumber[24];
    const auto result = std::to_chars(szNumber, szNumber + sizeof(szNumber), n);
    strOut.append(szNumber, result.ptr);
}

// Json::valueToString(double): 17 significant digits as printf's %g gives
// them, and ".0" after a number with neither a point nor an exponent.
void AppendReal(double d, std::string& strOut) {
    if (!std::isfinite(d)) {
        strOut += Json::valueToString(d);
        return;
    }
    char szNumber[40];
    const auto result =
        std::to_chars(szNumber, szNumber + sizeof(szNumber), d, std::chars_format::general, 17);
    strOut.append(szNumber, result.ptr);
    if (std::find_if(szNumber, result.ptr, [](char c) { return c == '.' || c == 'e'; }) == result.ptr)
        strOut += ".0";
}
} // namespace

void CSystemTemplate::Reset() {
    m_state = STATE::kNone;
    m_strText.clear();
    m_pieces.clear();
}

bool CSystemTemplate::Build(const Json::Value& doc) {
    Reset();
    std::string strText;
    bool bMemory = false;
    try {
        // The shape a turn leaves the document in: the members it writes
        // exist, with the types it gives them.
        Json::Value shaped = doc;
        UpdateSystemFigures(shaped, 0, 0);
        bMemory = MemoryTotal(shaped, m_dTotal);
        if (!bMemory)
            m_dTotal = 0;
        shaped["CPU"]["rate"] = MarkerValue(0);
        shaped["health"] = MarkerValue(1);
        if (bMemory) {
            shaped["Memory"]["value"] = MarkerValue(2);
            shaped["Memory"]["rate"] = MarkerValue(3);
        }
        JsonUtil::Json2CompactString(shaped, strText);
    } catch (const std::exception&) {
        // UpdateSystemFigures refuses the document the same way.
        return false;
    }
    struct FOUND {
        size_t nAt;
        SLOT slot;
    };
    std::vector<FOUND> found;
    const size_t nSlots = bMemory ? 4 : 2;
    for (size_t n = 0; n < nSlots; ++n) {
        const size_t nAt = strText.find(kMarkers[n]);
        if (nAt == std::string::npos || strText.find(kMarkers[n], nAt + 1) != std::string::npos)
            return false;
        found.push_back({nAt, static_cast<SLOT>(n)});
    }
    // The marker of a slot the document does not draw must not be mistaken for text.
    for (size_t n = nSlots; n < kMarkers.size(); ++n) {
        if (strText.find(kMarkers[n]) != std::string::npos)
            return false;
    }
    std::sort(found.begin(), found.end(), [](const FOUND& a, const FOUND& b) { return a.nAt < b.nAt; });
    if (strText.size() > UINT32_MAX)
        return false;
    m_strText.reserve(strText.size());
    size_t nFrom = 0;
    for (const FOUND& f : found) {
        m_pieces.push_back(
            {static_cast<uint32_t>(m_strText.size()), static_cast<uint32_t>(f.nAt - nFrom), f.slot});
        m_strText.append(strText, nFrom, f.nAt - nFrom);
        nFrom = f.nAt + std::char_traits<char>::length(kMarkers[static_cast<size_t>(f.slot)]);
    }
    m_nTailOffset = static_cast<uint32_t>(m_strText.size());
    m_strText.append(strText, nFrom, std::string::npos);
    m_strText.shrink_to_fit();
    m_state = STATE::kBuilt;
    return true;
}

void CSystemTemplate::Render(int nCpu, int nRandom, std::string& strOut) const {
    strOut.clear();
    if (m_state != STATE::kBuilt)
        return;
    // UpdateSystemFigures' arithmetic, in its order and precision.
    double dValue = 0;
    if (m_dTotal >= 1.0)
        dValue = m_dTotal > 32767.0 ? static_cast<double>(nRandom)
                                    : static_cast<double>(nRandom % static_cast<int>(m_dTotal));
    for (const PIECE& piece : m_pieces) {
        strOut.append(m_strText, piece.nOffset, piece.nLength);
        switch (piece.slot) {
        case SLOT::kCpuRate:
            AppendInteger(nCpu, strOut);
            break;
        case SLOT::kHealth:
            AppendInteger(HealthOf(nCpu), strOut);
            break;
        case SLOT::kMemoryValue:
            // A whole number of at most ten digits: printf's %.17g writes it in full.
            AppendInteger(static_cast<long long>(dValue), strOut);
            strOut += ".0";
            break;
        case SLOT::kMemoryRate:
            AppendReal(dValue * 100.0 / m_dTotal, strOut);
            break;
        }
    }
    strOut.append(m_strText, m_nTailOffset, std::string::npos);
}

bool CSystemTemplate::IdentityIsCurrent(CServer2& session) const {
    bool bCurrent = true;
    session.GetValue("DeviceID", [&](std::string& strValue) { bCurrent = bCurrent && strValue == m_strId; });
    session.GetValue("DeviceTicket",
                     [&](std::string& strValue) { bCurrent = bCurrent && strValue == m_strTicket; });
    return bCurrent;
}

uint64_t CSystemTemplate::Send(CServer2& session, Json::Value& doc, int nCpu, int nRandom,
                               uint64_t nDueMicros) {
    struct TURN {
        CSystemTemplate* pTemplate;
        CServer2* pSession;
        Json::Value* pDoc;
        int nCpu;
        int nRandom;
    } turn{this, &session, &doc, nCpu, nRandom};
    return session.SendText(
        kSystemChannel,
        [](void* pContext, std::string& strText) {
            const TURN& t = *static_cast<const TURN*>(pContext);
            t.pTemplate->Write(*t.pSession, *t.pDoc, t.nCpu, t.nRandom, strText);
        },
        &turn, nDueMicros);
}

void CSystemTemplate::Write(CServer2& session, Json::Value& doc, int nCpu, int nRandom, std::string& strOut) {
    if (m_state == STATE::kNone || !IdentityIsCurrent(session)) {
        session.GetValue("DeviceID", [this](std::string& strValue) { m_strId = strValue; });
        session.GetValue("DeviceTicket", [this](std::string& strValue) { m_strTicket = strValue; });
        if (doc.isNull() && m_source) {
            // The shared document, stamped: kept only when the text cannot
            // stand for it and the tree's way needs one of the agent's own.
            Json::Value stamped = *m_source;
            stamped["id"] = m_strId;
            stamped["ticket"] = m_strTicket;
            if (!Build(stamped)) {
                doc = std::move(stamped);
                m_state = STATE::kTree;
            }
        } else {
            // SetAgentKey's stamp, from the identity the text will carry.
            doc["id"] = m_strId;
            doc["ticket"] = m_strTicket;
            if (!Build(doc))
                m_state = STATE::kTree;
        }
    }
    if (m_state == STATE::kBuilt) {
        Render(nCpu, nRandom, strOut);
        return;
    }
    UpdateSystemFigures(doc, nCpu, nRandom);
    session.SetAgentKeyIfChanged(doc);
    JsonUtil::Json2CompactString(doc, strOut);
}
