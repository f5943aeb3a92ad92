#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Splits the byte stream from the broker into MQTT packets, whatever the
// reads cut it into: a packet split across reads is kept until it is whole.
// Packets are handed to the caller's handler as
//   handler(uint8_t nType, uint8_t nFlags, const uint8_t* pBody, size_t nBody)
// Feed returns false once the stream is malformed (a remaining length of more
// than four bytes, or a packet larger than the reader accepts); the stream is
// unusable from then on.
class CMqttStreamReader {
public:
    // The broker sends the flood only acknowledgements; anything this large
    // means the stream is out of step.
    static constexpr size_t MAX_PACKET = 256 * 1024;

    template <typename HANDLER> bool Feed(const uint8_t* pData, size_t nData, HANDLER&& handler) {
        if (m_bBroken)
            return false;
        if (m_partial.empty()) {
            size_t nUsed = 0;
            if (!Parse(pData, nData, nUsed, handler))
                return Break();
            m_partial.assign(pData + nUsed, pData + nData);
            return true;
        }
        m_partial.insert(m_partial.end(), pData, pData + nData);
        size_t nUsed = 0;
        if (!Parse(m_partial.data(), m_partial.size(), nUsed, handler))
            return Break();
        m_partial.erase(m_partial.begin(), m_partial.begin() + static_cast<std::ptrdiff_t>(nUsed));
        return true;
    }

    // Bytes of an incomplete packet held back.
    size_t Pending() const { return m_partial.size(); }

private:
    enum HEADER { HEADER_OK, HEADER_SHORT, HEADER_BAD };

    static HEADER ReadHeader(const uint8_t* p, size_t n, size_t& nHeader, size_t& nLength) {
        nLength = 0;
        for (size_t i = 1; i <= 4; ++i) {
            if (i >= n)
                return HEADER_SHORT;
            nLength |= static_cast<size_t>(p[i] & 0x7f) << (7 * (i - 1));
            if ((p[i] & 0x80) == 0) {
                nHeader = i + 1;
                return nLength > MAX_PACKET ? HEADER_BAD : HEADER_OK;
            }
        }
        return HEADER_BAD;
    }

    template <typename HANDLER>
    static bool Parse(const uint8_t* p, size_t n, size_t& nUsed, HANDLER& handler) {
        while (nUsed < n) {
            size_t nHeader = 0, nLength = 0;
            HEADER header = ReadHeader(p + nUsed, n - nUsed, nHeader, nLength);
            if (header == HEADER_BAD)
                return false;
            if (header == HEADER_SHORT || n - nUsed < nHeader + nLength)
                return true;
            const uint8_t nFirst = p[nUsed];
            handler(static_cast<uint8_t>(nFirst >> 4), static_cast<uint8_t>(nFirst & 0x0f),
                    p + nUsed + nHeader, nLength);
            nUsed += nHeader + nLength;
        }
        return true;
    }

    bool Break() {
        m_bBroken = true;
        m_partial.clear();
        return false;
    }

    std::vector<uint8_t> m_partial;
    bool m_bBroken = false;
};
