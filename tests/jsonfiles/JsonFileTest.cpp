#include "agent/JsonFile.h"
#include "agent/CFileContent.h"
#include "agent/CMemory.h"
#include "agent/SetDataToFile.h"
#include "tests/fixtures/process/TestProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

Json::Value Settings() {
    Json::Value v;
    v["server"] = "https://localhost:3181";
    v["node"] = 100;
    v["name"] = "\xEA\xB0\x80\xEB\x82\x98"; // non-ASCII, stored as \u escapes
    v["Node"].append(Json::Value(Json::objectValue));
    v["Node"][0]["id"] = Json::Value();
    return v;
}

std::string Styled(const Json::Value& v) {
    std::string strText;
    JsonUtil::Json2String(v, [&](std::string& s) { strText = s; });
    return strText;
}

TEST(JsonFile, WriteThenReadBack) {
    TempDir dir;
    const std::string strPath = dir.Path() + "/PLINTA.json";
    errno = EINVAL;
    const uint32_t dwLength = JsonUtil::Json2File(Settings(), strPath);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(dwLength, Styled(Settings()).size());
    EXPECT_EQ(ReadFileText(strPath), Styled(Settings()));
    EXPECT_NE(ReadFileText(strPath).find("\\uac00\\ub098"), std::string::npos);

    Json::Value out;
    ASSERT_TRUE(JsonUtil::File2Json(strPath, out));
    EXPECT_EQ(out, Settings());
}

TEST(JsonFile, FailedWriteKeepsTheOldFileAndReportsErrno) {
    TempDir dir;
    const std::string strPath = dir.Path() + "/PLINTA.json";
    const std::string strOld = "{\"node\" : 5}";
    std::ofstream(strPath) << strOld;

    Json::Value big = Settings();
    big["pad"] = std::string(100000, 'p');
    {
        // The disk fills up while the new text is written.
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        limit.rlim_cur = 8192;
        setrlimit(RLIMIT_FSIZE, &limit);
        const uint32_t dwLength = JsonUtil::Json2File(big, strPath);
        const int nError = errno;
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);
        EXPECT_EQ(dwLength, Styled(big).size())
            << "the length is returned whether or not the write succeeded";
        EXPECT_EQ(nError, EFBIG);
    }
    EXPECT_EQ(ReadFileText(strPath), strOld);
    EXPECT_FALSE(PathExists(dir.Path() + "/.PLINTA.json.tmp"));

    // A folder that does not exist: the length, no file, the error of the creation.
    const std::string strMissing = dir.Path() + "/absent/PLINTA.json";
    EXPECT_EQ(JsonUtil::Json2File(Settings(), strMissing), Styled(Settings()).size());
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(PathExists(strMissing));
    // A regular file as the parent folder.
    EXPECT_FALSE(SetDataToFile(strPath + "/x", "x", 1));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(ReadFileText(strPath), strOld);
}

TEST(JsonFile, SetDataToFileReplacesReadOnlyFiles) {
    TempDir dir;
    const std::string strPath = dir.Path() + "/0007.ca";
    std::ofstream(strPath) << "old certificate";
    ASSERT_EQ(chmod(strPath.c_str(), 0400), 0);
    EXPECT_TRUE(SetDataToFile(strPath, "-----BEGIN", 10));
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(ReadFileText(strPath), "-----BEGIN");
    struct stat st;
    ASSERT_EQ(stat(strPath.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);

    EXPECT_FALSE(SetDataToFile(strPath, "x", -1));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(SetDataToFile(strPath, nullptr, 4));
    EXPECT_EQ(ReadFileText(strPath), "-----BEGIN");

    // A relative path is taken against the current folder.
    char szCwd[4096];
    ASSERT_NE(getcwd(szCwd, sizeof(szCwd)), nullptr);
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    EXPECT_TRUE(SetDataToFile("relative.txt", "rel", 3));
    ASSERT_EQ(chdir(szCwd), 0);
    EXPECT_EQ(ReadFileText(dir.Path() + "/relative.txt"), "rel");
}

TEST(JsonFile, File2JsonLeavesTheDocumentOnFailure) {
    TempDir dir;
    std::ofstream(dir.Path() + "/empty");
    std::ofstream(dir.Path() + "/broken") << "{\"a\" : [1, 2";
    const std::string cases[] = {dir.Path() + "/empty", dir.Path() + "/broken", dir.Path() + "/missing",
                                 dir.Path()};
    for (const auto& strPath : cases) {
        Json::Value out = Settings();
        EXPECT_FALSE(JsonUtil::File2Json(strPath, out)) << strPath;
        EXPECT_EQ(out, Settings()) << strPath;
    }
}

TEST(JsonFile, FileContentHoldsTheBytesAndTwoZeros) {
    TempDir dir;
    const std::string strPath = dir.Path() + "/data";
    const std::string strBytes("ab\0cd", 5);
    std::ofstream(strPath, std::ios::binary) << strBytes;
    const CFileContent content("ApplyProfile", strPath);
    ASSERT_NE(content.Data(), nullptr);
    EXPECT_EQ(content.Size(), 5u);
    EXPECT_EQ(std::string(content.Data(), 5), strBytes);
    EXPECT_EQ(content.Data()[5], '\0');
    EXPECT_EQ(content.Data()[6], '\0');
    EXPECT_EQ(content.Path(), strPath);

    const CFileContent missing("File2Json", dir.Path() + "/missing");
    EXPECT_EQ(missing.Data(), nullptr);
    EXPECT_EQ(missing.Size(), 0u);
    std::ofstream(dir.Path() + "/empty");
    const CFileContent empty("File2Json", dir.Path() + "/empty");
    EXPECT_EQ(empty.Data(), nullptr);
    EXPECT_EQ(empty.Size(), 0u);
}

TEST(JsonFile, MemoryCopiesAreTerminatedAndNamed) {
    const char data[] = {'{', '}', 'x'};
    const auto pMemory = CMemoryFactory::AllocatePtr("a name longer than thirty-two characters", data, 2);
    ASSERT_NE(pMemory, nullptr);
    EXPECT_EQ(pMemory->m_dwSize, 2u);
    EXPECT_EQ(pMemory->m_dwState, CMemory::kStateOwned);
    EXPECT_STREQ(reinterpret_cast<const char*>(pMemory->m_pData), "{}");
    EXPECT_EQ(pMemory->m_pData[3], 0);
    EXPECT_STREQ(pMemory->m_szName, "a name longer than thirty-two ch");

    EXPECT_EQ(CMemoryFactory::AllocatePtr("empty", data, 0), nullptr);
    EXPECT_EQ(CMemoryFactory::AllocatePtr("huge", data, UINT32_MAX - 1), nullptr);
}

} // namespace
