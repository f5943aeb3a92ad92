#include "module/LaunchPath.h"

#include "tests/fixtures/process/TestProcess.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

std::string ReadFile(const std::string& strPath) {
    std::ifstream in(strPath);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

void WriteScript(const std::string& strPath, const std::string& strBody) {
    std::ofstream(strPath) << "#!/bin/sh\n" << strBody;
    chmod(strPath.c_str(), 0755);
}

// Children of this process that still exist (running or zombie).
int ChildCount() {
    int nCount = 0;
    const std::string strParent = std::to_string(getpid());
    if (DIR* pDir = opendir("/proc")) {
        while (dirent* pEntry = readdir(pDir)) {
            const std::string strStat = ReadFile(std::string("/proc/") + pEntry->d_name + "/stat");
            const size_t nEnd = strStat.rfind(')');
            if (nEnd == std::string::npos)
                continue;
            std::istringstream fields(strStat.substr(nEnd + 2));
            std::string strState, strPpid;
            fields >> strState >> strPpid;
            nCount += strPpid == strParent;
        }
        closedir(pDir);
    }
    return nCount;
}

} // namespace

TEST(LaunchPath, NothingToStart) {
    EXPECT_EQ(LaunchPath(nullptr), 0);
    EXPECT_EQ(LaunchPath(""), 0);
    EXPECT_EQ(LaunchPath("/no/such/program"), 0);
}

TEST(LaunchPath, StartsAProgramWithBlanksInItsPathInANewSession) {
    TempDir dir;
    const std::string strFolder = dir.Path() + "/with blank";
    ASSERT_EQ(mkdir(strFolder.c_str(), 0755), 0);
    const std::string strMarker = dir.Path() + "/marker";
    // The program reports its arguments one per line and its session id.
    WriteScript(strFolder + "/prog", "for a in \"$@\"; do echo \"[$a]\"; done > '" + strMarker +
                                         ".tmp'\nawk '{print $6}' /proc/$$/stat >> '" + strMarker +
                                         ".tmp'\nmv '" + strMarker + ".tmp' '" + strMarker + "'\n");
    const pid_t pid = LaunchPath((strFolder + "/prog").c_str(), "one \"two words\" ;touch$IFS"
                                                                "pwned $(id)");
    ASSERT_GT(pid, 0);
    int nStatus = -1;
    ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
    // No shell read the arguments: metacharacters arrive as text.
    EXPECT_EQ(ReadFile(strMarker),
              "[one]\n[two words]\n[;touch$IFSpwned]\n[$(id)]\n" + std::to_string(pid) + "\n");
    EXPECT_NE(access((dir.Path() + "/pwned").c_str(), F_OK), 0);
}

TEST(LaunchPath, UrlGoesToXdgOpenAndLeavesNoZombie) {
    TempDir dir;
    const std::string strMarker = dir.Path() + "/opened";
    WriteScript(dir.Path() + "/xdg-open",
                "echo \"$#:$1\" > '" + strMarker + ".tmp'\nmv '" + strMarker + ".tmp' '" + strMarker + "'\n");
    const std::string strOldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir.Path() + ":" + strOldPath).c_str(), 1);
    const std::string strUrl = "https://example.invalid/a b?x=$(touch pwned);y";
    EXPECT_EQ(LaunchPath(strUrl.c_str(), "ignored"), 0);
    setenv("PATH", strOldPath.c_str(), 1);
    ASSERT_TRUE(WaitUntil([&] { return access(strMarker.c_str(), F_OK) == 0; }));
    EXPECT_EQ(ReadFile(strMarker), "1:" + strUrl + "\n");
    EXPECT_TRUE(WaitUntil([] { return ChildCount() == 0; })) << "the helper is reaped";
}
