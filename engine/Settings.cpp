#include "engine/Settings.h"

#include "agent/JsonFile.h"
#include "common/FileUtil.h"
#include "platform/ErrorText.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

Json::Value g_config;
Json::Value g_globalTemplate;
Json::Value g_systemTemplate;

namespace {
const char* const kNodeMembers[] = {"guid", "id", "ticket", "name", "domain"};

void Note(std::string& strWhat, const std::string& strName) {
    if (!strWhat.empty())
        strWhat += ", ";
    strWhat += strName;
}

// A name beside the file that nothing uses yet.
std::string AsideName(const std::string& strPath) {
    char szStamp[32] = {};
    const std::time_t now = std::time(nullptr);
    struct tm tmNow {};
    gmtime_r(&now, &tmNow);
    std::strftime(szStamp, sizeof(szStamp), "%Y%m%dT%H%M%SZ", &tmNow);
    for (int n = 0; n < 1000; ++n) {
        std::string strName = strPath + ".broken-" + szStamp;
        if (n > 0)
            strName += "-" + std::to_string(n);
        struct stat st {};
        if (lstat(strName.c_str(), &st) != 0 && errno == ENOENT)
            return strName;
    }
    return {};
}

// Keeps the file under a new name: moved when nothing of it can be read,
// copied when the readable part stays in use.
bool KeepAside(const std::string& strPath, bool bMove, const std::string& strReason) {
    const std::string strAside = AsideName(strPath);
    bool bOk = false;
    if (!strAside.empty()) {
        if (bMove)
            // link + unlink: unlike rename, never replaces a file that appeared meanwhile.
            bOk = link(strPath.c_str(), strAside.c_str()) == 0 && unlink(strPath.c_str()) == 0;
        else
            bOk = CopyToNewFile(strPath, strAside, 0600);
    }
    if (bOk)
        std::printf("settings file %s %s; kept as %s\n", strPath.c_str(), strReason.c_str(),
                    strAside.c_str());
    else
        std::printf("settings file %s %s; no copy could be kept (%s), so it will not be overwritten\n",
                    strPath.c_str(), strReason.c_str(), ErrorText(errno).c_str());
    std::fflush(stdout);
    return bOk;
}
} // namespace

std::string SettingsFileMaxText() {
    return std::to_string(kSettingsFileMaxBytes >> 20) + " MiB";
}

std::string MetricsAddress(const Json::Value& doc) {
    static constexpr std::string_view kKey = "metrics";
    const Json::Value* pValue = doc.isObject() ? doc.find(kKey.data(), kKey.data() + kKey.size()) : nullptr;
    return pValue && pValue->isString() ? pValue->asString() : std::string();
}

std::string CaFileSetting(const Json::Value& doc) {
    static constexpr std::string_view kKey = "ca";
    const Json::Value* pValue = doc.isObject() ? doc.find(kKey.data(), kKey.data() + kKey.size()) : nullptr;
    return pValue && pValue->isString() ? pValue->asString() : std::string();
}

std::string RepairSettings(Json::Value& doc) {
    std::string strWhat;
    if (!doc.isObject()) {
        if (!doc.isNull())
            Note(strWhat, "(document)");
        doc = Json::Value(Json::objectValue);
        return strWhat;
    }
    struct KEY {
        const char* pszName;
        bool (Json::Value::*pfnIs)() const;
    };
    const KEY keys[] = {{"node", &Json::Value::isInt},      {"thread", &Json::Value::isInt},
                        {"server", &Json::Value::isString}, {"name", &Json::Value::isString},
                        {"domain", &Json::Value::isString}, {"policy", &Json::Value::isBool}};
    for (const KEY& key : keys) {
        if (doc.isMember(key.pszName) && !(doc[key.pszName].*key.pfnIs)()) {
            Note(strWhat, key.pszName);
            doc.removeMember(key.pszName);
        }
    }
    // Null is the operator's way of saying "off", as is leaving it out.
    if (doc.isMember("metrics") && !doc["metrics"].isString() && !doc["metrics"].isNull()) {
        Note(strWhat, "metrics");
        doc.removeMember("metrics");
    }
    if (doc.isMember("ca") && !doc["ca"].isString() && !doc["ca"].isNull()) {
        Note(strWhat, "ca");
        doc.removeMember("ca");
    }
    if (doc.isMember("thresholds") && !doc["thresholds"].isArray() && !doc["thresholds"].isNull()) {
        Note(strWhat, "thresholds");
        doc.removeMember("thresholds");
    }
    if (doc.isMember("Options")) {
        Json::Value& options = doc["Options"];
        if (!options.isObject()) {
            Note(strWhat, "Options");
            doc.removeMember("Options");
        } else {
            const KEY optionKeys[] = {{"restapi", &Json::Value::isBool},
                                      {"status", &Json::Value::isBool},
                                      {"system", &Json::Value::isBool},
                                      {"timeout", &Json::Value::isInt}};
            for (const KEY& key : optionKeys) {
                if (options.isMember(key.pszName) && !(options[key.pszName].*key.pfnIs)()) {
                    Note(strWhat, std::string("Options.") + key.pszName);
                    options.removeMember(key.pszName);
                }
            }
        }
    }
    if (doc.isMember("Node")) {
        Json::Value& nodes = doc["Node"];
        if (!nodes.isArray() && !nodes.isNull()) {
            Note(strWhat, "Node");
            doc.removeMember("Node");
        } else if (nodes.isArray()) {
            // Entry i belongs to agent i, so a broken entry is emptied in place, never removed.
            for (Json::ArrayIndex i = 0; i < nodes.size(); ++i) {
                Json::Value& entry = nodes[i];
                const std::string strEntry = "Node[" + std::to_string(i) + "]";
                if (!entry.isObject()) {
                    Note(strWhat, strEntry);
                    entry = Json::Value(Json::objectValue);
                    continue;
                }
                for (const char* pszMember : kNodeMembers) {
                    if (entry.isMember(pszMember) && !entry[pszMember].isString() &&
                        !entry[pszMember].isNull()) {
                        Note(strWhat, strEntry + "." + pszMember);
                        entry[pszMember] = Json::Value();
                    }
                }
            }
        }
    }
    return strWhat;
}

SETTINGS_LOAD LoadSettingsFile(const std::string& strPath, const CTicketProtection& protection,
                               Json::Value& out, UNOPENED_TICKETS* pUnopened) {
    out = Json::Value(Json::objectValue);
    struct stat st {};
    if (stat(strPath.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0))
        return SETTINGS_LOAD::MISSING;
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kSettingsFileMaxBytes) {
        // Not broken, only too large to read: it stays as it is for the
        // operator, and nothing is written over it.
        std::printf("settings file %s is larger than %s (%lld bytes): not read, and not overwritten; the "
                    "defaults hold\n",
                    strPath.c_str(), SettingsFileMaxText().c_str(), static_cast<long long>(st.st_size));
        std::fflush(stdout);
        return SETTINGS_LOAD::BLOCKED;
    }
    Json::Value doc;
    if (!JsonUtil::File2Json(strPath, doc, kSettingsFileMaxBytes)) {
        out = Json::Value(Json::objectValue);
        return KeepAside(strPath, true, "is not valid JSON") ? SETTINGS_LOAD::REPAIRED
                                                             : SETTINGS_LOAD::BLOCKED;
    }
    SETTINGS_LOAD result = SETTINGS_LOAD::LOADED;
    const std::string strWhat = RepairSettings(doc);
    if (!strWhat.empty())
        result = KeepAside(strPath, false, "has members of unexpected types (" + strWhat + ")")
                     ? SETTINGS_LOAD::REPAIRED
                     : SETTINGS_LOAD::BLOCKED;
    if (pUnopened)
        pUnopened->clear();
    unsigned nUnopened = 0;
    std::string strWhy;
    if (doc.isMember("Node") && doc["Node"].isArray()) {
        Json::Value& nodes = doc["Node"];
        for (Json::ArrayIndex i = 0; i < nodes.size(); ++i) {
            Json::Value& entry = nodes[i];
            if (!entry.isMember("ticket") || !entry["ticket"].isString())
                continue;
            const std::string strStored = entry["ticket"].asString();
            std::string strPlain;
            std::string strError;
            if (!protection.Open(strStored, &strPlain, &strError)) {
                if (nUnopened++ == 0)
                    strWhy = strError;
                if (pUnopened)
                    (*pUnopened)[i] = strStored;
            }
            entry["ticket"] = strPlain;
        }
    }
    if (nUnopened > 0) {
        std::printf(
            "tickets: %u protected ticket%s cannot be opened (%s); sent empty, kept in %s as stored\n",
            nUnopened, nUnopened == 1 ? "" : "s", strWhy.c_str(), strPath.c_str());
        std::fflush(stdout);
    }
    out = std::move(doc);
    return result;
}

bool SaveSettingsFile(const std::string& strPath, const Json::Value& doc, const CTicketProtection& protection,
                      UNOPENED_TICKETS* pUnopened) {
    Json::Value stored = doc;
    bool bProtectionFailed = false;
    if (stored.isObject() && stored.isMember("Node") && stored["Node"].isArray()) {
        Json::Value& nodes = stored["Node"];
        for (Json::ArrayIndex i = 0; i < nodes.size(); ++i) {
            Json::Value& entry = nodes[i];
            if (!entry.isObject())
                continue;
            const auto itUnopened = pUnopened ? pUnopened->find(i) : UNOPENED_TICKETS::iterator();
            const bool bUnopened = pUnopened && itUnopened != pUnopened->end();
            const bool bTicket =
                entry.isMember("ticket") && entry["ticket"].isString() && !entry["ticket"].asString().empty();
            if (!bTicket) {
                // The ticket is empty because it could not be opened: what
                // the file held stays, for the key to open another day.
                if (bUnopened)
                    entry["ticket"] = itUnopened->second;
                continue;
            }
            std::string strProtected;
            std::string strError;
            if (!bProtectionFailed &&
                !protection.Protect(entry["ticket"].asString(), &strProtected, &strError)) {
                std::printf("%20s %s\n", "ticket not stored", strError.c_str());
                bProtectionFailed = true;
            }
            if (bProtectionFailed)
                entry["ticket"] = bUnopened ? itUnopened->second : std::string();
            else
                entry["ticket"] = strProtected;
            if (!bProtectionFailed && bUnopened)
                pUnopened->erase(itUnopened);
        }
    }
    errno = 0;
    JsonUtil::Json2File(stored, strPath);
    return errno == 0;
}
