#include "devserver/CPolicyStore.h"

#include <cstdio>
#include <fstream>
#include <sys/stat.h>

#include <json/json.h>

CPolicyStore::CPolicyStore(std::string strPath) : m_strPath(std::move(strPath)), m_policy(DefaultPolicy()) {}

Json::Value CPolicyStore::DefaultPolicy() {
    Json::Value policy(Json::objectValue);
    policy["url"] = "";
    policy["version"] = "";
    policy["VAgent"]["run"] = false;
    policy["VAgent"]["restapi"] = "";
    return policy;
}

void CPolicyStore::ReloadIfChanged() {
    if (m_strPath.empty())
        return;
    struct stat st {};
    if (stat(m_strPath.c_str(), &st) != 0)
        return;
    const long long nModified = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    if (st.st_ino == m_nInode && st.st_size == m_nSize && nModified == m_nModified)
        return;
    m_nInode = st.st_ino;
    m_nSize = st.st_size;
    m_nModified = nModified;
    std::ifstream in(m_strPath);
    Json::Value policy;
    Json::CharReaderBuilder builder;
    std::string strError;
    if (!in || !Json::parseFromStream(builder, in, &policy, &strError) || !policy.isObject()) {
        std::printf("policy: %s is not a JSON object, keeping the last one %s\n", m_strPath.c_str(),
                    strError.c_str());
        std::fflush(stdout);
        return;
    }
    m_policy = policy;
    std::printf("policy: read %s\n", m_strPath.c_str());
    std::fflush(stdout);
}

Json::Value CPolicyStore::Get() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ReloadIfChanged();
    return m_policy;
}

void CPolicyStore::Set(const Json::Value& policy) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ReloadIfChanged();
    m_policy = policy;
}

std::string CPolicyStore::UpdatePath() {
    const Json::Value policy = Get();
    const Json::Value& url = policy["url"];
    if (!url.isString())
        return {};
    std::string strUrl = url.asString();
    const size_t nScheme = strUrl.find("://");
    const size_t nPath = strUrl.find('/', nScheme == std::string::npos ? 0 : nScheme + 3);
    if (nPath == std::string::npos)
        return {};
    std::string strPath = strUrl.substr(nPath);
    return strPath.substr(0, strPath.find_first_of("?#"));
}
