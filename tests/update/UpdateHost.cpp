// The tester as the update sees it, for the update tests: a program with a
// version block that runs the start-up check and then says it started.
// Like the tester it takes no options; a test puts "update-host.json"
// ({"url": server base URL, "trust": CA file, optionally "signer": the
// code-signing CA file, else "trust" serves for both}) beside it, and the program
// appends its own version to "started.log" there once start-up goes on, so a
// test sees which program ran, also when the update started the new one.
#include "agent/JsonFile.h"
#include "common/FileUtil.h"
#include "shell/CheckPolicy.h"

#include <cstdio>
#include <fstream>

int main() {
    const std::string strDir = GetModuleDirectory();
    Json::Value settings;
    if (strDir.empty() || !JsonUtil::File2Json(strDir + "/update-host.json", settings) ||
        !settings.isObject()) {
        std::fprintf(stderr, "update host: no update-host.json beside the program\n");
        return 2;
    }
    Json::Value policy;
    const bool bResult =
        CheckPolicy(nullptr, policy,
                    POLICY_SERVER{settings["url"].asString(), settings["trust"].asString(),
                                  settings.isMember("signer") ? settings["signer"].asString()
                                                              : settings["trust"].asString()});
    std::ofstream(strDir + "/started.log", std::ios::app)
        << GetProgramVersion("/proc/self/exe") << (bResult ? " policy\n" : " no-policy\n");
    return 0;
}
