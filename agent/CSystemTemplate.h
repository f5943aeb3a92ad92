#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

class CServer2;

// The SYSTEM document as text, made once: the figures of a turn (processor
// rate, health, memory used and its rate) are written between the fixed
// pieces, byte for byte what UpdateSystemFigures, SetAgentKeyIfChanged and
// JsonUtil::Json2CompactString make of the same document and figures, but
// without a look-up in the tree or a pass of the writer per document.
//
// The text carries the agent's identity: a new device id or ticket writes
// them into the document and makes the text again. Whoever replaces the
// document otherwise while the agent runs calls Reset. A document the text
// cannot stand for (one that UpdateSystemFigures would not take, or whose
// text holds a figure's marker) goes the tree's way, as before.
//
// The agents of one start share the document they begin with (SetSource):
// while doc is null the pieces are cut from a stamped copy of it, and an
// agent holds a tree of its own only when it must go the tree's way.
class CSystemTemplate {
public:
    // Send's channel of the SYSTEM document.
    static constexpr int kSystemChannel = 4;

    // CServer2::Send on the SYSTEM channel of the text Write makes, written
    // only once the session has room for it. Payload bytes accepted, else 0.
    uint64_t Send(CServer2& session, Json::Value& doc, int nCpu, int nRandom, uint64_t nDueMicros);
    // The text of doc with the figures of nCpu and nRandom into strOut; doc
    // gets the session's "id" and "ticket" when they are new to it, and the
    // figures only when it goes the tree's way.
    void Write(CServer2& session, Json::Value& doc, int nCpu, int nRandom, std::string& strOut);
    // The text is made again from the document at the next Write.
    void Reset();
    // The document a Write with a null doc starts from.
    void SetSource(std::shared_ptr<const Json::Value> source) { m_source = std::move(source); }
    const std::shared_ptr<const Json::Value>& Source() const { return m_source; }

    // The pieces of doc (already stamped with its identity); false when the
    // tree's way must be taken.
    bool Build(const Json::Value& doc);
    // After a successful Build: the text with these figures.
    void Render(int nCpu, int nRandom, std::string& strOut) const;
    bool Built() const { return m_state == STATE::kBuilt; }

private:
    enum class STATE : uint8_t { kNone, kBuilt, kTree };
    enum class SLOT : uint8_t { kCpuRate, kHealth, kMemoryValue, kMemoryRate };
    struct PIECE {
        // The fixed text before the figure, in m_strText.
        uint32_t nOffset;
        uint32_t nLength;
        SLOT slot;
    };

    bool IdentityIsCurrent(CServer2& session) const;

    STATE m_state = STATE::kNone;
    std::string m_strText;
    std::vector<PIECE> m_pieces;
    // What follows the last figure.
    uint32_t m_nTailOffset = 0;
    // "Memory"."total" the figures are drawn against (memory slots only).
    double m_dTotal = 0;
    std::shared_ptr<const Json::Value> m_source;
    // The identity the text carries.
    std::string m_strId;
    std::string m_strTicket;
};
