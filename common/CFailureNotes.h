#pragma once
#include <array>
#include <cstdint>
#include <mutex>
#include <string>

// The failures that make agents back off, by kind: how many there were and
// what the last one said, for the console line that tells why agents wait.
// Any thread.
class CFailureNotes {
public:
    enum KIND {
        KIND_REGISTRATION,       // the registration request failed
        KIND_CONNECT,            // the MQTT connect failed
        KIND_LOST_BEFORE_ONLINE, // the session ended before its "online" was acknowledged
        KIND_COUNT
    };
    struct NOTE {
        uint64_t nCount = 0;
        std::string strLast;
    };
    using NOTES = std::array<NOTE, KIND_COUNT>;

    void Note(KIND kind, const std::string& strWhy);
    NOTES Read() const;

private:
    mutable std::mutex m_mutex;
    NOTES m_notes;
};
