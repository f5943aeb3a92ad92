#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

// A manual-reset or auto-reset event with timed waits: the stand-in of the
// kernel events that stop threads and bound their joins.
class Event {
public:
    explicit Event(bool bManualReset = true, bool bInitialState = false);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // True when the event was signalled within the time-out.
    bool Wait(std::chrono::milliseconds timeout);
    void Wait();

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bManualReset;
    bool m_bSignalled;
};
