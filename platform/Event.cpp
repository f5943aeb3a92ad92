#include "platform/Event.h"

Event::Event(bool bManualReset, bool bInitialState)
    : m_bManualReset(bManualReset), m_bSignalled(bInitialState) {}

void Event::Set() {
    // Under the lock: a waiter that returns may destroy the event at once,
    // and the notify must not touch it after that.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bSignalled = true;
    if (m_bManualReset)
        m_cv.notify_all();
    else
        m_cv.notify_one();
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bSignalled = false;
}

bool Event::IsSet() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bSignalled;
}

bool Event::Wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // A condition wait with an expired deadline still enters the kernel and
    // gives up the processor; a poll must only look at the flag.
    if (timeout <= std::chrono::milliseconds(0)) {
        if (!m_bSignalled)
            return false;
    } else if (!m_cv.wait_for(lock, timeout, [this] { return m_bSignalled; })) {
        return false;
    }
    if (!m_bManualReset)
        m_bSignalled = false;
    return true;
}

void Event::Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_bSignalled; });
    if (!m_bManualReset)
        m_bSignalled = false;
}
