#include "common/FileUtil.h"

#include "tests/fixtures/process/TestProcess.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string RealPath(const std::string& strPath) {
    char szReal[PATH_MAX];
    return realpath(strPath.c_str(), szReal) ? szReal : "";
}

void WriteText(const std::string& strPath, const std::string& strText) {
    std::ofstream(strPath, std::ios::binary) << strText;
}

bool Exists(const std::string& strPath) {
    struct stat st;
    return lstat(strPath.c_str(), &st) == 0;
}

TEST(FileUtil, ModuleDirectoryIsTheFolderOfTheRunningProgram) {
    const std::string strFolder = GetModuleDirectory();
    EXPECT_EQ(strFolder, RealPath(std::string(PLINTA_BINARY_DIR) + "/tests"));
    EXPECT_NE(strFolder.back(), '/');

    char szBuffer[4096];
    ASSERT_TRUE(GetModuleDirectory(szBuffer, sizeof(szBuffer)));
    EXPECT_EQ(std::string(szBuffer), strFolder);

    // A short buffer gets the start of the folder, terminated.
    char szShort[8];
    ASSERT_TRUE(GetModuleDirectory(szShort, sizeof(szShort)));
    EXPECT_EQ(std::string(szShort), strFolder.substr(0, sizeof(szShort) - 1));
    EXPECT_FALSE(GetModuleDirectory(szShort, 0));
}

TEST(FileUtil, CreateDirectoryTreeMakesMissingParents) {
    TempDir dir;
    const std::string strDeep = dir.Path() + "/a/b/c";
    EXPECT_TRUE(CreateDirectoryTree(strDeep));
    EXPECT_TRUE(DirectoryExists(strDeep));
    EXPECT_TRUE(CreateDirectoryTree(strDeep));
    EXPECT_TRUE(CreateDirectoryTree(strDeep + "/")) << "a trailing slash names the same folder";

    // Through a symbolic link to a folder.
    ASSERT_EQ(symlink((dir.Path() + "/a").c_str(), (dir.Path() + "/link").c_str()), 0);
    EXPECT_TRUE(CreateDirectoryTree(dir.Path() + "/link/d"));
    EXPECT_TRUE(DirectoryExists(dir.Path() + "/a/d"));

    // A file where a folder should be is no folder, neither as the target nor as a parent.
    WriteText(dir.Path() + "/file", "x");
    EXPECT_FALSE(CreateDirectoryTree(dir.Path() + "/file"));
    EXPECT_FALSE(CreateDirectoryTree(dir.Path() + "/file/sub"));
    EXPECT_FALSE(CreateDirectoryTree(""));
}

TEST(FileUtil, DirectoryExistsFollowsSymbolicLinks) {
    TempDir dir;
    const std::string d = dir.Path();
    ASSERT_EQ(mkdir((d + "/folder").c_str(), 0755), 0);
    WriteText(d + "/file", "x");
    ASSERT_EQ(symlink((d + "/folder").c_str(), (d + "/to-folder").c_str()), 0);
    ASSERT_EQ(symlink((d + "/file").c_str(), (d + "/to-file").c_str()), 0);
    ASSERT_EQ(symlink((d + "/missing").c_str(), (d + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink("https://example.com/folder", (d + "/to-url").c_str()), 0);
    ASSERT_EQ(symlink((d + "/to-folder").c_str(), (d + "/chain").c_str()), 0);

    const std::pair<std::string, bool> cases[] = {
        {d + "/folder", true},
        {d + "/file", false},
        {d + "/to-folder", true},
        {d + "/to-file", false},
        {d + "/dangling", false},
        {d + "/to-url", false},
        {d + "/chain", true},
        {d + "/missing", false},
        {"", false},
        {"/", true},
    };
    for (const auto& [strPath, bExpected] : cases)
        EXPECT_EQ(DirectoryExists(strPath), bExpected) << strPath;
}

TEST(FileUtil, DeleteFileForceRemovesReadOnlyFiles) {
    TempDir dir;
    const std::string strFile = dir.Path() + "/readonly";
    WriteText(strFile, "x");
    ASSERT_EQ(chmod(strFile.c_str(), 0444), 0);
    EXPECT_TRUE(DeleteFileForce(strFile));
    EXPECT_FALSE(Exists(strFile));
    EXPECT_FALSE(DeleteFileForce(strFile));

    // A link is removed itself; the read-only target keeps its mode.
    const std::string strTarget = dir.Path() + "/target";
    WriteText(strTarget, "x");
    ASSERT_EQ(chmod(strTarget.c_str(), 0444), 0);
    ASSERT_EQ(symlink(strTarget.c_str(), (dir.Path() + "/link").c_str()), 0);
    EXPECT_TRUE(DeleteFileForce(dir.Path() + "/link"));
    struct stat st;
    ASSERT_EQ(stat(strTarget.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);

    // Another name of the same file (a hard link planted in the folder) keeps
    // its mode too: nothing but the name is removed.
    const std::string strPlanted = dir.Path() + "/planted";
    ASSERT_EQ(link(strTarget.c_str(), strPlanted.c_str()), 0);
    EXPECT_TRUE(DeleteFileForce(strTarget));
    ASSERT_EQ(stat(strPlanted.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
}

TEST(FileUtil, FileSize64OfAnOpenFile) {
    TempDir dir;
    const std::string strFile = dir.Path() + "/sized";
    WriteText(strFile, std::string(12345, 'z'));
    const int fd = open(strFile.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(GetFileSize64(fd), 12345u);
    close(fd);
    EXPECT_EQ(GetFileSize64(-1), 0u);
}

} // namespace

TEST(FileUtil, FileHoldsBytesOfAFileItselfNeverThroughALink) {
    TempDir dir;
    const std::string strFile = dir.Path() + "/0007.ca";
    std::ofstream(strFile) << "CA";
    EXPECT_TRUE(FileHoldsBytes(strFile, "CA", 2));
    EXPECT_FALSE(FileHoldsBytes(strFile, "CB", 2));
    EXPECT_FALSE(FileHoldsBytes(strFile, "CA!", 3));
    EXPECT_FALSE(FileHoldsBytes(dir.Path() + "/absent", "", 0));
    EXPECT_FALSE(FileHoldsBytes(dir.Path(), "", 0));
    // A link to the very bytes holds none of its own: the caller writes the file.
    ASSERT_EQ(symlink(strFile.c_str(), (dir.Path() + "/0008.ca").c_str()), 0);
    EXPECT_FALSE(FileHoldsBytes(dir.Path() + "/0008.ca", "CA", 2));
}

TEST(FileUtil, CopyToNewFileMakesANewFileWithItsModeAndNeverWritesThroughALink) {
    TempDir dir;
    const std::string strFrom = dir.Path() + "/program";
    const std::string strContent(200000, 'p');
    std::ofstream(strFrom) << strContent;

    const mode_t oldMask = umask(077);
    const bool bCopied = CopyToNewFile(strFrom, dir.Path() + "/.program.bak.download", 0755);
    umask(oldMask);
    ASSERT_TRUE(bCopied);
    EXPECT_EQ(ReadFileText(dir.Path() + "/.program.bak.download"), strContent);
    struct stat st {};
    ASSERT_EQ(stat((dir.Path() + "/.program.bak.download").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "set on the open file, whatever the umask";

    // Anything under the new name, a link above all, is left as it is.
    const std::string strVictim = dir.Path() + "/victim";
    std::ofstream(strVictim) << "victim";
    const std::string strLink = dir.Path() + "/.link.download";
    ASSERT_EQ(symlink(strVictim.c_str(), strLink.c_str()), 0);
    EXPECT_FALSE(CopyToNewFile(strFrom, strLink, 0755));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadFileText(strVictim), "victim");
    ASSERT_EQ(stat(strVictim.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 07777, 0755u);

    EXPECT_FALSE(CopyToNewFile(dir.Path() + "/absent", dir.Path() + "/copy", 0644));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(PathExists(dir.Path() + "/copy"));
}
