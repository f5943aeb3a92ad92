#include "engine/SettingsTemplate.h"

#include "agent/JsonFile.h"
#include "engine/Settings.h"
#include "platform/ErrorText.h"

#include <cerrno>
#include <sys/stat.h>

namespace {
std::string Named(const std::string& strTemplate) {
    return "the settings template " + strTemplate + " (PLINTA_SETTINGS)";
}

SETTINGS_FROM_TEMPLATE Unusable(const std::string& strTemplate, const std::string& strWhy) {
    return {SETTINGS_TEMPLATE::UNUSABLE, "Started without " + Named(strTemplate) + ": " + strWhy};
}
} // namespace

SETTINGS_FROM_TEMPLATE CreateSettingsFromTemplate(const std::string& strTemplate,
                                                  const std::string& strSettingsPath,
                                                  const CTicketProtection& protection) {
    if (strTemplate.empty())
        return {};
    struct stat st {};
    if (lstat(strSettingsPath.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || st.st_size > 0)
            return {SETTINGS_TEMPLATE::EXISTING,
                    "Settings file " + strSettingsPath + " is there: " + Named(strTemplate) + " is not used"};
    } else if (errno != ENOENT) {
        // Whatever stands there is for the settings loader to report; a
        // template written over it could destroy identities.
        return {SETTINGS_TEMPLATE::EXISTING, "Settings file " + strSettingsPath + " cannot be looked at (" +
                                                 ErrorText(errno) + "): " + Named(strTemplate) +
                                                 " is not used"};
    }
    if (stat(strTemplate.c_str(), &st) != 0)
        return Unusable(strTemplate, ErrorText(errno));
    if (!S_ISREG(st.st_mode))
        return Unusable(strTemplate, "it is not a file");
    if (static_cast<uint64_t>(st.st_size) > kSettingsFileMaxBytes)
        return Unusable(strTemplate, "it is larger than a settings file may be (" +
                                         std::to_string(static_cast<long long>(st.st_size)) +
                                         " bytes, at most " + SettingsFileMaxText() + ")");
    Json::Value doc;
    if (!JsonUtil::File2Json(strTemplate, doc, kSettingsFileMaxBytes) || !doc.isObject())
        return Unusable(strTemplate, "it is not a JSON object");
    const bool bIdentities = doc.isMember("Node");
    doc.removeMember("Node");
    if (!SaveSettingsFile(strSettingsPath, doc, protection)) {
        SETTINGS_FROM_TEMPLATE result =
            Unusable(strTemplate, "the settings file cannot be written (" + ErrorText(errno) + ")");
        result.bWriteFailed = true;
        return result;
    }
    std::string strLine = "Settings file " + strSettingsPath + " created from " + Named(strTemplate);
    if (bIdentities)
        strLine += "; its \"Node\" identities are left out, this tester makes its own";
    return {SETTINGS_TEMPLATE::CREATED, strLine};
}
