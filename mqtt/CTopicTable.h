#pragma once
#include <cstdint>
#include <string>

// An agent's MQTT topics, in CServer2's TOPIC_ENTRY order: the six that carry
// its device id kept in one buffer of their own (one allocation instead of
// six strings), the five every agent shares not kept at all.
class CTopicTable {
public:
    static constexpr int kCount = 11;

    // The topics of this device id (may be empty).
    void Build(const std::string& strDeviceId);
    // Entry nEntry (0 to kCount - 1) as NUL-terminated text; "" before the
    // first Build for the device's own topics, and for an entry out of range.
    const char* Get(int nEntry) const;

private:
    static constexpr int kOwn = 6;
    // Each of the own topics followed by its NUL.
    std::string m_strOwn;
    uint32_t m_offsets[kOwn] = {};
};
