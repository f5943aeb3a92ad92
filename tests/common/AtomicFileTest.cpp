#include "common/AtomicFile.h"
#include "common/CFolder.h"

#include "tests/fixtures/process/TestProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Files may grow only to nLimit bytes while it lives: a full disk, as a write sees it.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t nLimit) {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = nLimit;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_saved{};
    void (*m_oldHandler)(int) = nullptr;
};

TEST(AtomicFile, ReplacesTheFileAndLeavesNoTemporary) {
    TempDir dir;
    const std::string strPath = dir.Path() + "/settings.json";
    std::ofstream(strPath) << "old";
    ASSERT_EQ(chmod(strPath.c_str(), 0444), 0);
    errno = EINVAL;
    EXPECT_TRUE(WriteFileAtomic(strPath, "new", 3));
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(ReadFileText(strPath), "new");
    struct stat st;
    ASSERT_EQ(stat(strPath.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u) << "the new file is a normal, writable file";
    EXPECT_FALSE(PathExists(dir.Path() + "/.settings.json.tmp"));

    EXPECT_TRUE(WriteFileAtomic(strPath, nullptr, 0));
    EXPECT_EQ(ReadFileText(strPath), "");

    errno = EINVAL;
    EXPECT_TRUE(WriteFileAtomic(strPath, "cached", 6, {}, FileFlush::Cached));
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(ReadFileText(strPath), "cached");
    EXPECT_FALSE(PathExists(dir.Path() + "/.settings.json.tmp"));
}

TEST(AtomicFile, FailedWritesKeepTheOldFile) {
    TempDir dir;
    const std::string strPath = dir.Path() + "/GLOBAL";
    const std::string strOld = "{\"old\":true}";
    std::ofstream(strPath) << strOld;
    const std::string strBig(64 * 1024, 'n');

    for (const FileFlush flush : {FileFlush::ToDisk, FileFlush::Cached}) {
        {
            FileSizeLimit limit(4096);
            int nCreateErrors = 0;
            EXPECT_FALSE(WriteFileAtomic(
                strPath, strBig.data(), strBig.size(), [&](const char*, int) { ++nCreateErrors; }, flush));
            EXPECT_EQ(errno, EFBIG);
            EXPECT_EQ(nCreateErrors, 0) << "the file was made; only the write failed";
        }
        EXPECT_EQ(ReadFileText(strPath), strOld);
        EXPECT_FALSE(PathExists(dir.Path() + "/.GLOBAL.tmp"));
    }

    // The target cannot be made: a folder in its place, a file as its parent, no parent.
    ASSERT_EQ(mkdir((dir.Path() + "/folder").c_str(), 0755), 0);
    std::ofstream(dir.Path() + "/folder/inside") << "kept";
    struct CASE {
        std::string strPath;
        const char* pszStep;
        int nError;
    };
    const CASE cases[] = {
        {dir.Path() + "/folder", "rename", EISDIR},
        {strPath + "/child", "open", ENOTDIR},
        {dir.Path() + "/absent/file", "open", ENOENT},
        {dir.Path() + "/", "open", EISDIR},
    };
    for (const auto& c : cases) {
        std::string strStep;
        int nError = 0;
        EXPECT_FALSE(WriteFileAtomic(c.strPath, "x", 1, [&](const char* pszStep, int n) {
            strStep = pszStep;
            nError = n;
        })) << c.strPath;
        EXPECT_EQ(errno, c.nError) << c.strPath;
        EXPECT_EQ(strStep, c.pszStep) << c.strPath;
        EXPECT_EQ(nError, c.nError) << c.strPath;
    }
    EXPECT_EQ(ReadFileText(dir.Path() + "/folder/inside"), "kept");
    EXPECT_FALSE(PathExists(dir.Path() + "/.folder.tmp"));
    EXPECT_EQ(ReadFileText(strPath), strOld);
}

TEST(AtomicFile, KilledWriterLeavesOldOrNewFileNeverAPart) {
    TempDir dir;
    const std::string strPath = dir.Path() + "/PLINTA.json";
    const std::string strTemp = dir.Path() + "/.PLINTA.json.tmp";
    const std::string strOld = "old settings";
    std::ofstream(strPath) << strOld;
    const std::string strNew(8 * 1024 * 1024, 'n');

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (;;)
            WriteFileAtomic(strPath, strNew.data(), strNew.size());
    }
    struct stat st;
    const bool bCaught = WaitUntil([&] { return stat(strTemp.c_str(), &st) == 0 && st.st_size > 0; });
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(bCaught);

    const std::string strText = ReadFileText(strPath);
    EXPECT_TRUE(strText == strOld || strText == strNew) << strText.size();
    // The next write clears what the killed one left behind.
    EXPECT_TRUE(WriteFileAtomic(strPath, "after", 5));
    EXPECT_EQ(ReadFileText(strPath), "after");
    EXPECT_FALSE(PathExists(strTemp));
}

TEST(AtomicFile, ALinkUnderTheNameIsReplacedNeverFollowed) {
    TempDir dir;
    TempDir elsewhere;
    const std::string strTarget = elsewhere.Path() + "/file";
    std::ofstream(strTarget) << "old";
    ASSERT_EQ(chmod(strTarget.c_str(), 0644), 0);
    const std::string strLink = dir.Path() + "/PLINTA.json";
    ASSERT_EQ(symlink(strTarget.c_str(), strLink.c_str()), 0);
    for (const FileFlush flush : {FileFlush::ToDisk, FileFlush::Cached}) {
        SCOPED_TRACE(flush == FileFlush::ToDisk ? "to disk" : "cached");
        ASSERT_EQ(unlink(strLink.c_str()), 0);
        ASSERT_EQ(symlink(strTarget.c_str(), strLink.c_str()), 0);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(WriteFileAtomic(strLink, "new", 3, {}, flush));
        // Once: the link is gone, the next write finds the file.
        EXPECT_TRUE(WriteFileAtomic(strLink, "newer", 5, {}, flush));
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  strLink +
                      " was a symbolic link: replaced by the file itself, what it led to is untouched\n");
        EXPECT_EQ(ReadFileText(strTarget), "old");
        struct stat st {};
        ASSERT_EQ(stat(strTarget.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        ASSERT_EQ(lstat(strLink.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(ReadFileText(strLink), "newer");
    }

    // A link placed under the temporary name is not followed.
    const std::string strVictim = dir.Path() + "/victim";
    std::ofstream(strVictim) << "victim";
    ASSERT_EQ(symlink(strVictim.c_str(), (dir.Path() + "/.file.tmp").c_str()), 0);
    EXPECT_TRUE(WriteFileAtomic(dir.Path() + "/file", "data", 4));
    EXPECT_EQ(ReadFileText(dir.Path() + "/file"), "data");
    EXPECT_EQ(ReadFileText(strVictim), "victim");
}

TEST(AtomicFile, AnOpenFolderIsWrittenIntoWhereverItsPathLeadsMeanwhile) {
    TempDir dir;
    TempDir elsewhere;
    ASSERT_EQ(mkdir((dir.Path() + "/Data").c_str(), 0755), 0);
    const CFolder data(dir.Path() + "/Data");
    ASSERT_TRUE(data.IsOpen());

    // A report folder made and opened, then moved away and a link to
    // another folder put in its place: its files still go into it.
    CFolder report;
    ASSERT_EQ(data.MakeFolder("report-1", &report), 0);
    EXPECT_EQ(report.Path(), dir.Path() + "/Data/report-1");
    ASSERT_EQ(rename(report.Path().c_str(), (dir.Path() + "/Data/moved").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.Path().c_str(), report.Path().c_str()), 0);
    EXPECT_TRUE(report.WriteFile("series.csv", "rows", 4));
    EXPECT_EQ(ReadFileText(dir.Path() + "/Data/moved/series.csv"), "rows");
    EXPECT_FALSE(PathExists(elsewhere.Path() + "/series.csv"));

    // A name that is taken, by a folder or by a link to one, is not made again.
    CFolder again;
    EXPECT_EQ(data.MakeFolder("report-1", &again), EEXIST);
    EXPECT_EQ(data.MakeFolder("moved", &again), EEXIST);
    EXPECT_FALSE(again.IsOpen());
    EXPECT_EQ(data.MakeFolder("a/b", &again), EINVAL);

    const CFolder missing(dir.Path() + "/absent");
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_EQ(missing.Error(), ENOENT);
    EXPECT_FALSE(missing.WriteFile("x", "x", 1));
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
