#include "engine/StartupTrust.h"

#include "agent/JsonFile.h"
#include "engine/Settings.h"
#include "module/CTlsTrust.h"

#include <cstdio>
#include <sys/stat.h>

std::string StartupCaFile(const std::string& strSettingsPath, const std::string& strTemplate,
                          const std::string& strCommandLineCa) {
    if (!strCommandLineCa.empty())
        return strCommandLineCa;
    // An empty file reads as none, as the template's creator sees it.
    struct stat st {};
    const bool bSettings =
        lstat(strSettingsPath.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > 0);
    const std::string& strPath = bSettings || strTemplate.empty() ? strSettingsPath : strTemplate;
    Json::Value doc;
    if (!JsonUtil::File2Json(strPath, doc))
        return {};
    return CaFileSetting(doc);
}

std::string CaFileLine(const std::string& strCaFile) {
    if (strCaFile.empty())
        return {};
    const std::string strProblem = CTlsTrust::Problem(strCaFile);
    char szLabel[24] = {};
    std::snprintf(szLabel, sizeof(szLabel), "%20s", "ca");
    if (strProblem.empty())
        return std::string(szLabel) + " " + strCaFile +
               ": HTTPS to the server (REST API, policy, update) trusts this file, not the system store";
    return std::string(szLabel) + " " + strCaFile + " cannot be used: " + strProblem +
           "; every HTTPS request to the server fails verification (fix the file, or leave out --ca and "
           "\"ca\" to trust the system store)";
}
