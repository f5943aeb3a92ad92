#include "engine/LoadConfig.h"

#include "common/Globals.h"
#include "engine/Settings.h"
#include "platform/DialogItems.h"

void LoadConfig(IDialog* hWnd) {
    if (!hWnd)
        return;
    // The document was repaired at load time, so every present key has its type.
    const Json::Value& config = g_config.isObject() ? g_config : Json::Value::nullSingleton();
    const Json::Value& options =
        config.isObject() && config.isMember("Options") ? config["Options"] : Json::Value::nullSingleton();
    auto intOf = [](const Json::Value& doc, const char* pszKey, int nDefault) {
        return doc.isObject() ? doc.get(pszKey, nDefault).asInt() : nDefault;
    };
    auto boolOf = [](const Json::Value& doc, const char* pszKey, bool bDefault) {
        return doc.isObject() ? doc.get(pszKey, bDefault).asBool() : bDefault;
    };
    auto stringOf = [](const Json::Value& doc, const char* pszKey, const char* pszDefault) {
        return doc.isObject() ? doc.get(pszKey, pszDefault).asString() : std::string(pszDefault);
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
