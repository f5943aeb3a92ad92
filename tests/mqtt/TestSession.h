#pragma once
#include "mqtt/CServer2.h"
#include "mqtt/IAgent2.h"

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
    using TestSession::TestSession;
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
