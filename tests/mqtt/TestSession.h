#pragma once
#include "mqtt/CServer2.h"
#include "mqtt/IAgent2.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

// A session with the identity an agent would give it: device id, ticket and
// CA file path, the keys compared without regard to case.
class TestSession : public CServer2 {
public:
    TestSession(std::string strId, std::string strTicket, std::string strCaFile = "")
        : m_strId(std::move(strId)), m_strTicket(std::move(strTicket)) {
        m_path.m_strCaFile = std::move(strCaFile);
    }
    ~TestSession() override { DetachSession(); }

    bool GetValue(const char* pszKey, const std::function<void(std::string&)>& fn) override {
        if (strcasecmp(pszKey, "DeviceID") == 0)
            fn(m_strId);
        else if (strcasecmp(pszKey, "DeviceTicket") == 0)
            fn(m_strTicket);
        return m_bGetValue;
    }
    void SetValue(const char*, const char*, const std::function<void(std::string&)>&) override {}
    void Reserved3() override {}
    const AGENT_PATH& GetPathRecord() override { return m_path; }

    const std::string& Server() const { return m_strServer; }
    bool ServerChanged() const { return m_bServerChanged; }

    std::string m_strId;
    std::string m_strTicket;
    AGENT_PATH m_path;
    bool m_bGetValue = true;
};

// The same with a diagnostic log source, whose lines the test reads.
class TracedSession : public TestSession, public IAgent2 {
public:
    TracedSession(std::string strId, std::string strTicket, std::string strCaFile = "")
        : TestSession(std::move(strId), std::move(strTicket), std::move(strCaFile)) {
        m_pTraceSink = this;
    }
    ~TracedSession() override { DetachSession(); }
    void MqttTrace(const std::string& strLine) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(strLine);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// A session that notes the state it is in each time OnSessionReady runs, as
// the agent's scheduler would read it there. Hold() makes the next call that
// finds kEnded keep the I/O loop until Let() (an agent whose wake-up is slow).
class ReadySession : public TestSession {
public:
    using TestSession::TestSession;
    ~ReadySession() override { DetachSession(); }

    std::vector<SESSION_STATE> States() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_states;
    }
    // The deadline each call read (the state's lock is free there).
    std::vector<uint64_t> Deadlines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_deadlines;
    }
    void Hold() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bHold = true;
    }
    bool WaitHeld() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_bHeld; });
    }
    void Let() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bHold = false;
        m_changed.notify_all();
    }

protected:
    void OnSessionReady() override {
        const SESSION_STATE state = SessionState();
        const uint64_t nDeadline = DisconnectDeadline();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_states.push_back(state);
        m_deadlines.push_back(nDeadline);
        if (m_bHold && state == SESSION_STATE::kEnded) {
            m_bHeld = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return !m_bHold; });
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<SESSION_STATE> m_states;
    std::vector<uint64_t> m_deadlines;
    bool m_bHold = false;
    bool m_bHeld = false;
};
