#pragma once
#include "agent/CGlobalDocument.h"
#include "agent/IIdentitySink.h"
#include "agent/RegistrationAnswer.h"
#include "mqtt/AGENT_PATH.h"
#include "mqtt/CServer2.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <json/json.h>

// One virtual agent's identity, its GLOBAL and SYSTEM documents and its
// registration with the management server; the MQTT session is the base.
class CAgentHelper3 : public CServer2 {
public:
    struct AGENT_CONFIG {
        // Registration with the server is allowed; nothing in the tester clears it.
        std::atomic<bool> bServer{true};
    };

    // strAppDir: the program folder; empty selects the running executable's.
    explicit CAgentHelper3(int nIndex, const std::string& strAppDir = {});
    ~CAgentHelper3() override;

    bool GetValue(const char* pszKey, const std::function<void(std::string&)>& fn) override;
    void SetValue(const char* pszKey, const char* pszValue,
                  const std::function<void(std::string&)>& fn) override;
    void Reserved3() override {}
    const AGENT_PATH& GetPathRecord() override { return m_path; }
    virtual uint32_t GetIndex() = 0;

    // One registration attempt; true when the server answered 200 with a
    // registration document and the agent's certificate file could be
    // written. On success the MQTT session has been started.
    bool RegisterToServer2();
    // How the last RegisterToServer2 went: not tried (every registration
    // turn of the process was taken), registered, or failed, with why.
    enum class REGISTER_RESULT { kNotTried, kRegistered, kFailed };
    REGISTER_RESULT m_registerResult = REGISTER_RESULT::kNotTried;
    std::string m_strRegisterFailure;
    // Writes the registration body into out: the GLOBAL document with the
    // cached address and the last pass's processor figure.
    bool BuildGlobal(Json::Value& out);
    // Applies a status-200 answer: identity in GLOBAL, the CA file, the
    // message server. An answer that cannot be read (ReadRegistrationAnswer)
    // is said on the console and changes nothing.
    void ApplyProfile(Json::Value& answer);
    // The cached host address, read under m_ipAddressLock. cbCapacity
    // counts bytes of a wide buffer (at most cbCapacity/2 - 1 characters).
    char* GetIpAddress(char* pszBuffer, size_t cbCapacity);

    char m_szIpAddress[100] = {};
    // The agent's lock named "CJson": it guards m_szIpAddress and nothing
    // else, so a bare mutex instead of a document that stays null beside it.
    std::mutex m_ipAddressLock;
    AGENT_PATH m_path;
    AGENT_CONFIG m_config;
    bool m_bActive = false;
    uint32_t m_nNodeIndex = 0;
    // Told every identity a registration answer changes (the factory's
    // journal); null: kept in memory until the stop only.
    IIdentitySink* m_pIdentitySink = nullptr;
    std::string m_strUrl;
    // The CA file the REST API's HTTPS trusts; "" for the system store. Set
    // before the agent runs and never changed while it does.
    std::string m_strHttpsCa;
    std::string m_strId;
    std::string m_strGuid;
    std::string m_strTicket;
    std::string m_strName;
    std::string m_strDomain;
    // The GLOBAL document as the agent's own values over the start's shared
    // one: a tree only while a registration's body is made.
    CGlobalDocument m_global;
    Json::Value m_system;
    // The processor figure of the last pass, -1 before the first: written
    // into the GLOBAL document when one is built, not into a tree on
    // every pass.
    int m_nCpuRate = -1;
    uint32_t m_tRegistered = 0;
    // The bound of one registration's request, whatever the server does, so
    // that no server holds the process-wide registration flag for long.
    static constexpr std::chrono::milliseconds kRegistrationDeadline{30000};
    std::chrono::milliseconds m_registrationDeadline{kRegistrationDeadline};
    // The stop's flag (the factory's): once set, a registration in flight
    // ends at once and its answer, if any came, is not applied.
    const std::atomic<bool>* m_pStopRequests = nullptr;

protected:
    // False when the CA file cannot be written (counted in m_pMetrics'
    // write failures): the agent then has nothing to connect with.
    bool ApplyAnswer(const REGISTRATION_ANSWER& answer);

    // The device id and ticket are read by the MQTT library's threads (the
    // status it sends on connect) while the worker may take a new identity
    // from a registration answer: writes and those reads hold this lock.
    std::mutex m_identityLock;
};

// Lets at most g_nRegistrationLimit registrations (one unless the load
// shape says more) run at once in the whole process: taken without
// waiting, released however the registration ends.
class CRegisteringGuard {
public:
    CRegisteringGuard();
    ~CRegisteringGuard();
    CRegisteringGuard(const CRegisteringGuard&) = delete;
    CRegisteringGuard& operator=(const CRegisteringGuard&) = delete;
    bool Owned() const { return m_bOwned; }

private:
    bool m_bOwned = false;
    // Holds the process-wide flag (else one of the further counts).
    bool m_bFlag = false;
};
