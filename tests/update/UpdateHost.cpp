// The tester as the update sees it, for the update tests: a program with a
// version block that runs the start-up check and then says it started.
// Its arguments are handed to the program an update starts, as the tester's
// are, and written after its version; a test puts "update-host.json"
// ({"url": server base URL, "trust": CA file, optionally "signer": the
// code-signing CA file, else "trust" serves for both}) beside it, and the program
// appends its own version to "started.log" there once start-up goes on, so a
// test sees which program ran, also when the update started the new one.
#include "agent/JsonFile.h"
#include "common/FileUtil.h"
#include "shell/CheckPolicy.h"

#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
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
                                                              : settings["trust"].asString(),
                                  nullptr, nullptr, std::vector<std::string>(argv + 1, argv + argc)});
    std::ofstream log(strDir + "/started.log", std::ios::app);
    log << GetProgramVersion("/proc/self/exe") << (bResult ? " policy" : " no-policy");
    for (int i = 1; i < argc; ++i)
        log << " [" << argv[i] << "]";
    log << "\n";
    return 0;
}
