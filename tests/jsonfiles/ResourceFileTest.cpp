#include "agent/CFilePath.h"
#include "agent/GetResourceData.h"
#include "agent/JsonFile.h"
#include "common/FileUtil.h"
#include "common/VersionBlock.h"
#include "tests/fixtures/process/TestProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The factory's shape: the log base is built by the most derived class.
class TestFilePath : public CFilePath {
public:
    explicit TestFilePath(const std::string& strLogFolder) : CAppLog(strLogFolder, "quorve.log", true) {
        m_bConsole = false;
    }
};

TEST(ResourceFile, ResourcesAreTheFilesOfTheTree) {
    for (uint32_t nId : {1026u, 1027u, 1029u}) {
        const auto pMemory = GetResourceData(nId);
        ASSERT_NE(pMemory, nullptr) << nId;
        EXPECT_STREQ(pMemory->m_szName, "GetResourceData");
        const std::string strFile = ReadFileText(std::string(PLINTA_SOURCE_DIR) + "/agent/resources/" +
                                                 std::to_string(nId) + ".json");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pMemory->m_pData), pMemory->m_dwSize), strFile);
        EXPECT_EQ(pMemory->m_pData[pMemory->m_dwSize], 0);
    }
    EXPECT_EQ(GetResourceData(1028), nullptr);
    EXPECT_EQ(GetResourceData(1), nullptr) << "the version block is no raw-data resource";
}

TEST(ResourceFile, RelativePathIsTakenAgainstTheProgramFolder) {
    TempDir logs;
    TempDir elsewhere;
    TestFilePath writer(logs.Path());
    const std::string strSub = "Data-resourcetest-" + std::to_string(getpid());
    const std::string strData = GetModuleDirectory() + "/" + strSub;
    ASSERT_TRUE(CreateDirectoryTree(strData));

    char szCwd[4096];
    ASSERT_NE(getcwd(szCwd, sizeof(szCwd)), nullptr);
    ASSERT_EQ(chdir(elsewhere.Path().c_str()), 0);
    const bool bGlobal = writer.SetResourceToFile(1026, strSub + "/GLOBAL");
    const bool bSystem = writer.SetResourceToFile(1029, strData + "/SYSTEM");
    ASSERT_EQ(chdir(szCwd), 0);

    EXPECT_TRUE(bGlobal);
    EXPECT_TRUE(bSystem);
    EXPECT_FALSE(PathExists(elsewhere.Path() + "/" + strSub));
    const auto pGlobal = GetResourceData(1026);
    EXPECT_EQ(ReadFileText(strData + "/GLOBAL"),
              std::string(reinterpret_cast<const char*>(pGlobal->m_pData)));
    EXPECT_FALSE(PathExists(strData + "/.GLOBAL.tmp"));
    EXPECT_FALSE(PathExists(logs.Path() + "/quorve.log")) << "success logs nothing";

    Json::Value global, system;
    EXPECT_TRUE(JsonUtil::File2Json(strData + "/GLOBAL", global));
    EXPECT_TRUE(JsonUtil::File2Json(strData + "/SYSTEM", system));
    EXPECT_EQ(global["command"], "GLOBAL");
    EXPECT_EQ(system["command"], "SYSTEM");
    unlink((strData + "/GLOBAL").c_str());
    unlink((strData + "/SYSTEM").c_str());
    rmdir(strData.c_str());
}

TEST(ResourceFile, FailuresGoToTheLog) {
    TempDir logs;
    TempDir dir;
    TestFilePath writer(logs.Path());
    const std::string strLog = logs.Path() + "/quorve.log";

    EXPECT_FALSE(writer.SetResourceToFile(4242, dir.Path() + "/GLOBAL"));
    EXPECT_FALSE(PathExists(strLog)) << "a missing resource is silent";

    // The file cannot be made: three ERROR lines, then two FAILURE lines.
    const std::string strMissing = dir.Path() + "/absent/GLOBAL";
    EXPECT_FALSE(writer.SetResourceToFile(1026, strMissing));
    EXPECT_EQ(ReadFileText(strLog), "open                 ERROR\n" + strMissing +
                                        "\n2:No such file or directory\n"
                                        "CFilePath::SetResourceToFile FAILURE\n" +
                                        strMissing + "\n");

    // The write fails after the file was made: the FAILURE lines only, the old file stays.
    ASSERT_TRUE(writer.Log2(nullptr));
    const std::string strTarget = dir.Path() + "/SYSTEM";
    std::ofstream(strTarget) << "old";
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved;
    limit.rlim_cur = 256; // room for the log lines, not for the template
    setrlimit(RLIMIT_FSIZE, &limit);
    const bool bResult = writer.SetResourceToFile(1029, strTarget);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(bResult);
    EXPECT_EQ(ReadFileText(strLog), "CFilePath::SetResourceToFile FAILURE\n" + strTarget + "\n");
    EXPECT_EQ(ReadFileText(strTarget), "old");
}

enum class TYPE { String, StringOrNull, Int, Number, Bool };

bool HasType(const Json::Value& v, TYPE type) {
    switch (type) {
    case TYPE::String:
        return v.isString();
    case TYPE::StringOrNull:
        return v.isString() || v.isNull();
    case TYPE::Int:
        return v.isIntegral() && !v.isBool();
    case TYPE::Number:
        return v.isNumeric() && !v.isBool();
    case TYPE::Bool:
        return v.isBool();
    }
    return false;
}

const Json::Value* Find(const Json::Value& root, const std::string& strPath) {
    const Json::Value* p = &root;
    std::istringstream in(strPath);
    for (std::string strName; std::getline(in, strName, '.');) {
        if (!p->isObject() || !p->isMember(strName))
            return nullptr;
        p = &(*p)[strName];
    }
    return p;
}

struct MEMBER {
    const char* pszPath;
    TYPE type;
};

void ExpectMembers(const Json::Value& root, std::initializer_list<MEMBER> members) {
    for (const auto& m : members) {
        const Json::Value* p = Find(root, m.pszPath);
        ASSERT_NE(p, nullptr) << m.pszPath;
        EXPECT_TRUE(HasType(*p, m.type)) << m.pszPath << ": " << p->toStyledString();
    }
}

Json::Value ParseResource(uint32_t nId) {
    const auto pMemory = GetResourceData(nId);
    Json::Value v;
    EXPECT_TRUE(pMemory &&
                JsonUtil::String2Json(reinterpret_cast<const char*>(pMemory->m_pData), pMemory->m_dwSize, &v))
        << nId;
    return v;
}

TEST(ResourceFile, GlobalTemplateHasItsMembers) {
    const Json::Value g = ParseResource(1026);
    using T = TYPE;
    ExpectMembers(g, {
                         {"Agent.DeviceGuid", T::StringOrNull},
                         {"Agent.DeviceId", T::StringOrNull},
                         {"Agent.DeviceTicket", T::StringOrNull},
                         {"Agent.PID", T::Int},
                         {"Agent.build", T::String},
                         {"Agent.data", T::String},
                         {"Agent.install", T::String},
                         {"Agent.installTime", T::String},
                         {"Agent.path", T::String},
                         {"Agent.revision", T::Int},
                         {"Agent.start", T::String},
                         {"Agent.version", T::String},
                         {"Product.desc", T::String},
                         {"Product.name", T::String},
                         {"Product.title", T::String},
                         {"Product.url", T::String},
                         {"System.CPU.rate", T::Number},
                         {"System.CPU.unit", T::String},
                         {"System.ComputerName", T::String},
                         {"System.Detect", T::Int},
                         {"System.DomainName", T::String},
                         {"System.Handle.unit", T::String},
                         {"System.Handle.value", T::Number},
                         {"System.IO.unit", T::String},
                         {"System.IO.value", T::Number},
                         {"System.Manufacturer", T::String},
                         {"System.Model", T::String},
                         {"System.SerialNumber", T::String},
                         {"System.Memory.rate", T::Number},
                         {"System.Memory.total", T::Number},
                         {"System.Memory.value", T::Number},
                         {"System.Memory.unit", T::String},
                         {"System.PCSystemType", T::Int},
                         {"System.UserName", T::String},
                         {"System.VM", T::Bool},
                         {"System.boot", T::String},
                         {"System.bootId", T::Int},
                         {"System.crash", T::Int},
                         {"System.installTime", T::String},
                         {"System.ip", T::String},
                         {"System.name", T::String},
                         {"System.type", T::String},
                         {"System.version", T::String},
                         {"System.x64", T::Bool},
                         {"User.deptName", T::String},
                         {"User.id", T::StringOrNull},
                         {"User.name", T::String},
                         {"User.ticket", T::StringOrNull},
                         {"command", T::String},
                         {"count", T::Int},
                         {"health", T::Int},
                         {"status", T::String},
                         {"vm", T::Bool},
                     });
    EXPECT_EQ(g["command"], "GLOBAL");
    EXPECT_EQ(g["count"], 0);
    EXPECT_EQ(g["health"], 3);
    EXPECT_EQ(g["status"], "online");
    EXPECT_EQ(g["vm"], false);
    EXPECT_EQ(g["System"]["CPU"]["unit"], "%");
    EXPECT_EQ(g["System"]["Handle"]["unit"], "K");
    EXPECT_EQ(g["System"]["IO"]["unit"], "MB");
    EXPECT_EQ(g["System"]["Memory"]["unit"], "MB");
    EXPECT_EQ(g["Product"]["desc"], "");
    EXPECT_EQ(g["Product"]["url"], "");
}

TEST(ResourceFile, SystemTemplateHasItsMembers) {
    const Json::Value s = ParseResource(1029);
    using T = TYPE;
    ExpectMembers(s, {
                         {"CPU.rate", T::Number},     {"CPU.unit", T::String},
                         {"Detect", T::Int},          {"Detect2", T::Int},
                         {"Handle.unit", T::String},  {"Handle.value", T::Number},
                         {"IO.unit", T::String},      {"IO.value", T::Number},
                         {"Memory.rate", T::Number},  {"Memory.total", T::Number},
                         {"Memory.unit", T::String},  {"Memory.value", T::Number},
                         {"Process.crash", T::Int},   {"Process.crash2", T::Int},
                         {"Process.running", T::Int}, {"Process.start", T::Int},
                         {"Process.stop", T::Int},    {"Stat.delete", T::Int},
                         {"Stat.detect", T::Int},     {"Stat.detect2", T::Int},
                         {"Stat.install", T::Int},    {"Stat.sprocess", T::Int},
                         {"Stat.timeline", T::Int},   {"System.runtime", T::Int},
                         {"command", T::String},      {"count", T::Int},
                         {"health", T::Int},          {"time", T::Int},
                         {"timeKey", T::Int},
                     });
    EXPECT_EQ(s["command"], "SYSTEM");
    EXPECT_GE(s["Memory"]["total"].asDouble(), 4096.0) << "the run loop takes remainders by it";
    EXPECT_EQ(s["CPU"]["unit"], "%");
    EXPECT_EQ(s["Memory"]["unit"], "MB");
    EXPECT_EQ(s["timeKey"].asString().size(), 10u);
    EXPECT_FALSE(s.isMember("id"));
    EXPECT_FALSE(s.isMember("ticket"));
}

TEST(ResourceFile, AdapterListHasOneBestEntry) {
    const Json::Value a = ParseResource(1027);
    ASSERT_TRUE(a.isArray());
    ASSERT_GE(a.size(), 1u);
    int nBest = 0;
    for (const Json::Value& e : a) {
        using T = TYPE;
        ExpectMembers(e, {{"dhcp", T::Bool},
                          {"gateway", T::String},
                          {"id", T::String},
                          {"ip", T::String},
                          {"mac", T::String},
                          {"name", T::String},
                          {"subnet", T::String},
                          {"index", T::Int},
                          {"type", T::Int}});
        if (e.isMember("best")) {
            EXPECT_TRUE(e["best"].isBool());
            ++nBest;
        }
        EXPECT_EQ(e["mac"].asString().size(), 12u);
        EXPECT_EQ(e["id"].asString().front(), '{');
        EXPECT_EQ(e["id"].asString().back(), '}');
    }
    EXPECT_EQ(nBest, 1);
}

TEST(ResourceFile, OwnVersionThroughTheTranslationTable) {
    const VersionBlockPtr pVersion(ReadVersionBlock("/proc/self/exe", nullptr));
    ASSERT_NE(pVersion, nullptr);
    ASSERT_GE(pVersion->nTranslate, 1u);
    EXPECT_EQ(pVersion->pTranslate[0].wLanguage, 0x0412);
    EXPECT_EQ(pVersion->pTranslate[0].wCodePage, 0x04B0);
    EXPECT_STREQ(GetFileVersionString(pVersion.get(), 0x0412, 0x04B0), "0.2.0.4");
    EXPECT_STREQ(QueryVersionValue(pVersion.get(), "\\StringFileInfo\\041204B0\\ProductVersion"), "1.6.0.0");
    EXPECT_EQ(GetFileVersionString(pVersion.get(), 0x0409, 0x04E4), nullptr);
}

} // namespace
