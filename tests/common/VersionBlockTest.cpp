#include "common/VersionBlock.h"

#include "tests/fixtures/process/TestProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ENTRY {
    uint32_t dwType;
    uint32_t dwId;
    std::string strData;
};

void PutU32(std::string& s, uint32_t v) {
    s.append(reinterpret_cast<const char*>(&v), sizeof(v));
}

// A resource section image in the layout the build compiles.
std::string MakeSection(const std::vector<ENTRY>& entries) {
    std::string strTable = "PRES";
    PutU32(strTable, 1);
    PutU32(strTable, static_cast<uint32_t>(entries.size()));
    PutU32(strTable, 0);
    size_t nOffset = 16 + 16 * entries.size();
    std::string strData;
    for (const auto& e : entries) {
        nOffset = (nOffset + 7) & ~size_t(7);
        strData.resize(nOffset - 16 - 16 * entries.size(), '\0');
        PutU32(strTable, e.dwType);
        PutU32(strTable, e.dwId);
        PutU32(strTable, static_cast<uint32_t>(nOffset));
        PutU32(strTable, static_cast<uint32_t>(e.strData.size()));
        strData += e.strData;
        nOffset += e.strData.size();
    }
    return strTable + strData;
}

std::string ReadAll(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteAll(const std::string& strPath, const std::string& strData) {
    std::ofstream(strPath, std::ios::binary) << strData;
}

// A copy of a real program with the given section added, as another build would make it.
std::string MakeProgram(const TempDir& dir, const std::string& strName, const std::string& strSection) {
    const std::string strBlob = dir.Path() + "/" + strName + ".section";
    const std::string strProgram = dir.Path() + "/" + strName;
    WriteAll(strBlob, strSection);
    EXPECT_EQ(
        RunProgram({"/usr/bin/objcopy", "--add-section", "plinta_res=" + strBlob, "/bin/true", strProgram}),
        0);
    return strProgram;
}

struct RESULT {
    VersionBlockPtr pVersion;
    int nCalls = 0;
    uint32_t dwError = 0;
    std::string strText;
};

RESULT Read(const std::string& strPath) {
    RESULT r;
    r.pVersion.reset(ReadVersionBlock(strPath, [&](uint32_t dwError, const char* pszText) {
        ++r.nCalls;
        r.dwError = dwError;
        r.strText = pszText;
    }));
    return r;
}

const char* kVersion = R"({"Translation":[[1033,1252],[1042,1200]],
  "StringFileInfo":{"040904E4":{"FileVersion":"3.1.4.1","ProductVersion":"1.6.0.1"},
                    "041204b0":{"FileVersion":"3.1.4.1-ko"}}})";

TEST(VersionBlock, LookupThroughTheTranslationTable) {
    TempDir dir;
    const std::string strProgram =
        MakeProgram(dir, "module", MakeSection({{10, 1026, "{}"}, {16, 1, kVersion}}));
    RESULT r = Read(strProgram);
    ASSERT_NE(r.pVersion, nullptr) << r.strText;
    EXPECT_EQ(r.nCalls, 0);
    EXPECT_EQ(r.pVersion->dwSize, std::strlen(kVersion));
    EXPECT_EQ(std::string(r.pVersion->pBlock), kVersion);
    ASSERT_EQ(r.pVersion->nTranslate, 2u);
    const LANGANDCODEPAGE first = r.pVersion->pTranslate[0];
    EXPECT_EQ(first.wLanguage, 0x0409);
    EXPECT_EQ(first.wCodePage, 0x04E4);

    const char* pszVersion = GetFileVersionString(r.pVersion.get(), first.wLanguage, first.wCodePage);
    ASSERT_NE(pszVersion, nullptr);
    EXPECT_STREQ(pszVersion, "3.1.4.1");
    // Table names are matched without regard to case, as the key is built with upper-case digits.
    const LANGANDCODEPAGE second = r.pVersion->pTranslate[1];
    EXPECT_STREQ(GetFileVersionString(r.pVersion.get(), second.wLanguage, second.wCodePage), "3.1.4.1-ko");
    EXPECT_STREQ(QueryVersionValue(r.pVersion.get(), "\\StringFileInfo\\040904E4\\ProductVersion"),
                 "1.6.0.1");
    EXPECT_EQ(GetFileVersionString(r.pVersion.get(), 1033, 1200), nullptr);
    EXPECT_EQ(GetFileVersionString(nullptr, 1033, 1252), nullptr);
}

TEST(VersionBlock, FailuresReportTheirFixedTexts) {
    TempDir dir;
    WriteAll(dir.Path() + "/garbage", std::string(5000, '\x7f') + "ELF garbage");
    WriteAll(dir.Path() + "/empty", "");
    struct CASE {
        std::string strPath;
        const char* pszText;
        uint32_t dwError;
    };
    const CASE cases[] = {
        {"/bin/true", "pBlock->dwSize is 0.", 0},      // no resource section
        {"/proc/self/exe", "pBlock->dwSize is 0.", 0}, // a section without a version block
        {dir.Path() + "/missing", "pBlock->dwSize is 0.", 0},
        {dir.Path() + "/garbage", "pBlock->dwSize is 0.", 0},
        {dir.Path() + "/empty", "pBlock->dwSize is 0.", 0},
        {dir.Path(), "pBlock->dwSize is 0.", 0}, // a folder
        {MakeProgram(dir, "notjson", MakeSection({{16, 1, "not a version block"}})), "GetFileVersionInfo",
         EBADMSG},
        {MakeProgram(dir, "array", MakeSection({{16, 1, "[1,2]"}})), "GetFileVersionInfo", EBADMSG},
        {MakeProgram(dir, "notable", MakeSection({{16, 1, R"({"StringFileInfo":{}})"}})), "VerQueryValue",
         ENODATA},
        {MakeProgram(dir, "badpair", MakeSection({{16, 1, R"({"Translation":[[70000,1]]})"}})),
         "VerQueryValue", ENODATA},
    };
    for (const auto& c : cases) {
        RESULT r = Read(c.strPath);
        EXPECT_EQ(r.pVersion, nullptr) << c.strPath;
        EXPECT_EQ(r.nCalls, 1) << c.strPath;
        EXPECT_EQ(r.strText, c.pszText) << c.strPath;
        EXPECT_EQ(r.dwError, c.dwError) << c.strPath;
    }
    // Without a callback the failure shows only in the result.
    EXPECT_EQ(ReadVersionBlock("/bin/true", nullptr), nullptr);
}

TEST(VersionBlock, DamagedProgramsNeverCrashTheReader) {
    TempDir dir;
    const std::string strProgram = MakeProgram(dir, "module", MakeSection({{16, 1, kVersion}}));
    const std::string strImage = ReadAll(strProgram);
    ASSERT_GT(strImage.size(), 1000u);
    const std::string strDamaged = dir.Path() + "/damaged";

    // Cut short at many points: the section header table sits at the end, so
    // every cut loses it.
    for (size_t n = 0; n < strImage.size(); n += strImage.size() / 37 + 1) {
        WriteAll(strDamaged, strImage.substr(0, n));
        RESULT r = Read(strDamaged);
        EXPECT_EQ(r.pVersion, nullptr) << n;
        EXPECT_EQ(r.strText, "pBlock->dwSize is 0.") << n;
    }
    // Bytes overwritten all over the file: any outcome but a crash or a
    // block without its texts is acceptable.
    for (size_t n = 0; n < strImage.size(); n += 61) {
        std::string strCopy = strImage;
        for (size_t k = n; k < std::min(n + 8, strCopy.size()); ++k)
            strCopy[k] = '\xff';
        WriteAll(strDamaged, strCopy);
        RESULT r = Read(strDamaged);
        if (r.pVersion) {
            EXPECT_EQ(r.nCalls, 0);
            EXPECT_GT(r.pVersion->nTranslate, 0u);
            GetFileVersionString(r.pVersion.get(), r.pVersion->pTranslate[0].wLanguage,
                                 r.pVersion->pTranslate[0].wCodePage);
        } else {
            EXPECT_EQ(r.nCalls, 1);
        }
    }
}

} // namespace
