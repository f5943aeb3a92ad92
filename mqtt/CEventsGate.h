#pragma once
#include "mqtt/IMqttEvents.h"

#include <mutex>
#include <shared_mutex>

// The way from a session's clients to the session. The session and every
// client it made share it; a client's callback passes through it, and the
// session closes it before it is destroyed. Close waits for the callbacks
// under way, and none enters afterwards, so a client the loop still drives
// after its session went (released, not yet let go) never reaches it.
//
// Callbacks of different loops pass at once (a released client and its
// successor may sit on two loops); only Close excludes them.
class CEventsGate {
public:
    explicit CEventsGate(IMqttEvents* pEvents) : m_pEvents(pEvents) {}
    CEventsGate(const CEventsGate&) = delete;
    CEventsGate& operator=(const CEventsGate&) = delete;

    template <typename Fn> void Pass(Fn&& fn) {
        std::shared_lock<std::shared_mutex> lock(m_mutex);
        if (m_pEvents)
            fn(*m_pEvents);
    }
    void Close() {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        m_pEvents = nullptr;
    }

private:
    std::shared_mutex m_mutex;
    IMqttEvents* m_pEvents;
};
