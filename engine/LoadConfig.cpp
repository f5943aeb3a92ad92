#include "engine/LoadConfig.h"

#include "common/Globals.h"
#include "engine/Settings.h"
#include "platform/DialogItems.h"

#include <cstring>

void LoadConfig(IDialog* hWnd) {
    if (!hWnd)
        return;
    // The file was repaired at load time, but the document in memory can still
    // hold a member of another type (a null that a non-const lookup inserted):
    // such a member counts as missing, so its default holds.
    const Json::Value& config = g_config;
    const Json::Value& options =
        config.isObject() && config.isMember("Options") ? config["Options"] : Json::Value::nullSingleton();
    auto memberOf = [](const Json::Value& doc, const char* pszKey, bool (Json::Value::*pfnIs)() const) {
        const Json::Value* p = doc.isObject() ? doc.find(pszKey, pszKey + std::strlen(pszKey)) : nullptr;
        return p && (p->*pfnIs)() ? p : nullptr;
    };
    auto intOf = [&](const Json::Value& doc, const char* pszKey, int nDefault) {
        const Json::Value* p = memberOf(doc, pszKey, &Json::Value::isInt);
        return p ? p->asInt() : nDefault;
    };
    auto boolOf = [&](const Json::Value& doc, const char* pszKey, bool bDefault) {
        const Json::Value* p = memberOf(doc, pszKey, &Json::Value::isBool);
        return p ? p->asBool() : bDefault;
    };
    auto stringOf = [&](const Json::Value& doc, const char* pszKey, const char* pszDefault) {
        const Json::Value* p = memberOf(doc, pszKey, &Json::Value::isString);
        return p ? p->asString() : std::string(pszDefault);
    };

    hWnd->EnableItem(1001, false);
    hWnd->EnableItem(1003, false);
    hWnd->EnableItem(1005, false);
    hWnd->SetItemText(1007, "");
    SetDlgItemUnsigned(hWnd, 1012, static_cast<uint32_t>(intOf(config, "node", kDefaultNode)));
    hWnd->SetItemText(1006, stringOf(config, "server", DefaultServerUrl()));
    hWnd->SetItemText(1018, stringOf(config, "name", kDefaultName));
    hWnd->SetItemText(1020, stringOf(config, "domain", kDefaultDomain));
    SetDlgItemUnsigned(hWnd, 1014, static_cast<uint32_t>(intOf(config, "thread", kDefaultThread)));
    g_bRestApi = boolOf(options, "restapi", true);
    g_bStatus = boolOf(options, "status", true);
    g_bSystem = boolOf(options, "system", true);
    g_bPolicy = boolOf(config, "policy", true);
    hWnd->CheckItem(1023, g_bRestApi);
    hWnd->CheckItem(1026, g_bStatus);
    hWnd->CheckItem(1028, g_bSystem);
    g_nTimeout = intOf(options, "timeout", kDefaultTimeout);
    SetDlgItemUnsigned(hWnd, 1036, static_cast<uint32_t>(g_nTimeout.load()));
    hWnd->CheckItem(1039, g_bPolicy);
}
