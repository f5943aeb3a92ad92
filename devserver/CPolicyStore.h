#pragma once
#include <mutex>
#include <string>
#include <sys/types.h>

#include <json/value.h>

// The policy document the stand-in serves. It comes from a JSON file that is
// read again whenever the file changes (checked at every request), or from
// Set (the control endpoint) until the file changes next. A file that does
// not parse keeps the last good document and is reported once.
class CPolicyStore {
public:
    explicit CPolicyStore(std::string strPath);
    Json::Value Get();
    void Set(const Json::Value& policy);
    // The path part of the policy's "url" ("" when it has none).
    std::string UpdatePath();

    static Json::Value DefaultPolicy();

private:
    void ReloadIfChanged();

    std::mutex m_mutex;
    std::string m_strPath;
    Json::Value m_policy;
    // What identifies the file version read last.
    ino_t m_nInode = 0;
    off_t m_nSize = -1;
    long long m_nModified = -1;
};
