// The registration answer as the agent applies it: identity, CA file and the
// walk over "Settings"."Servers" for the message server.
#include "agent/CAgent.h"
#include "common/JsonUtil.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The agent writes its CA file under "Data" of its program folder.
std::string ProgramFolder() {
    char szTemplate[] = "/tmp/plinta-fuzz-registration-XXXXXX";
    const char* pszDir = mkdtemp(szTemplate);
    if (!pszDir)
        std::abort();
    const std::string strDir = pszDir;
    mkdir((strDir + "/Data").c_str(), 0755);
    return strDir;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
    static const std::string s_strDir = ProgramFolder();
    static const std::unique_ptr<CAgent> s_pAgent = [] {
        auto pAgent = std::make_unique<CAgent>(0, s_strDir);
        pAgent->m_strUrl = "https://localhost:3181";
        return pAgent;
    }();
    if (cbData > UINT32_MAX)
        return 0;
    Json::Value answer;
    if (!JsonUtil::String2Json(reinterpret_cast<const char*>(pData), static_cast<uint32_t>(cbData), &answer))
        return 0;
    // The registration refuses an answer whose identity members are objects
    // or arrays before it applies anything; the rest reaches ApplyProfile.
    if (answer.isObject()) {
        for (const char* pszName : {"id", "guid", "ticket"}) {
            const Json::Value* pMember = answer.find(pszName, pszName + std::strlen(pszName));
            if (pMember && (pMember->isObject() || pMember->isArray()))
                return 0;
        }
    } else if (!answer.isNull()) {
        return 0;
    }
    s_pAgent->ApplyProfile(answer);
    return 0;
}
