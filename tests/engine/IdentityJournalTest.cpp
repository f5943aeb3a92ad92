#include "engine/CIdentityJournal.h"

#include "common/JsonUtil.h"
#include "engine/Settings.h"
#include "tests/fixtures/process/TestProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {
std::vector<std::string> Lines(const std::string& strPath) {
    std::istringstream in(ReadFileText(strPath));
    std::vector<std::string> lines;
    for (std::string strLine; std::getline(in, strLine);)
        lines.push_back(strLine);
    return lines;
}

void Append(const std::string& strPath, const std::string& strText) {
    std::ofstream(strPath, std::ios::binary | std::ios::app) << strText;
}

struct JournalFixture : ::testing::Test {
    TempDir dir;
    CTicketProtection protection{dir.Path() + "/key/ticket.key"};
    std::string strPath = dir.Path() + "/PLINTA.journal";
    std::string strSettings = dir.Path() + "/PLINTA.json";

    static void Issue(CIdentityJournal& journal, uint32_t nIndex, const std::string& strRound = "") {
        const std::string strN = std::to_string(nIndex);
        journal.IdentityIssued(nIndex, "id-" + strN, "2-guid-" + strN, "ticket-" + strN + strRound);
    }
};
} // namespace

// Many answers in a short time: on disk within 2 s, in a few appends, the
// tickets protected; the next start's fold gives them back whole, beside
// what the entries already held.
TEST_F(JournalFixture, IdentitiesReachTheDiskInBatchesAndFoldBack) {
    constexpr uint32_t kAgents = 300;
    {
        CIdentityJournal journal(strPath, protection);
        journal.Start();
        for (uint32_t i = 0; i < kAgents; ++i)
            Issue(journal, i);
        EXPECT_TRUE(WaitUntil([&] { return Lines(strPath).size() == kAgents; }, std::chrono::seconds(2)));
        EXPECT_LE(journal.BatchesWritten(), 3u);
        for (const std::string& strLine : Lines(strPath)) {
            EXPECT_EQ(strLine.find("ticket-"), std::string::npos) << strLine;
            EXPECT_NE(strLine.find(CTicketProtection::kPrefix), std::string::npos) << strLine;
        }
        // No kill is gentler than the journal's own end: nothing more is written.
    }

    Json::Value doc;
    doc["Node"][0]["name"] = "VAGENT(0000)";
    doc["Node"][0]["guid"] = "2-older";
    CIdentityJournal next(strPath, protection);
    UNOPENED_TICKETS unopened;
    const CIdentityJournal::FOLD_RESULT folded = next.Fold(doc, &unopened);
    EXPECT_TRUE(folded.bRead);
    EXPECT_EQ(folded.nFolded, kAgents);
    ASSERT_EQ(doc["Node"].size(), kAgents);
    EXPECT_EQ(doc["Node"][0]["name"].asString(), "VAGENT(0000)");
    EXPECT_EQ(doc["Node"][0]["guid"].asString(), "2-guid-0");
    EXPECT_EQ(doc["Node"][299]["id"].asString(), "id-299");
    EXPECT_EQ(doc["Node"][299]["ticket"].asString(), "ticket-299");
    EXPECT_TRUE(unopened.empty());
    EXPECT_TRUE(next.Remove());
    EXPECT_FALSE(PathExists(strPath));
}

// What a crash in the middle of a write, or damage, leaves: the lines that
// were whole are taken, the rest is ignored with a console line, and the
// settings saved from the fold read as they should. A writer that finds the
// torn line starts its own on a fresh line.
TEST_F(JournalFixture, TornOrDamagedLinesAreIgnoredAndTheSettingsStayReadable) {
    const struct CASE {
        const char* pszName;
        const char* pszAfter; // appended after the whole lines of agents 0 and 1
        const char* pszLine;
    } cases[] = {
        {"torn last line", R"({"index":2,"id":"id-2","gu)", "its last line is incomplete"},
        {"damaged middle line", "#~garbage\n{\"index\":2}\n", "2 unreadable lines ignored"},
        {"index beyond any process",
         R"({"index":4294967295,"id":"x","guid":"y","ticket":""})"
         "\n",
         "1 unreadable line ignored"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pszName);
        std::filesystem::remove(strPath);
        {
            CIdentityJournal journal(strPath, protection);
            Issue(journal, 0);
            Issue(journal, 1);
            journal.Stop();
        }
        Append(strPath, c.pszAfter);
        std::ofstream(strSettings) << R"({"name": "KEPT", "Node": [{"guid": "2-before"}]})";

        Json::Value doc;
        ASSERT_EQ(LoadSettingsFile(strSettings, protection, doc), SETTINGS_LOAD::LOADED);
        CIdentityJournal journal(strPath, protection);
        testing::internal::CaptureStdout();
        const CIdentityJournal::FOLD_RESULT folded = journal.Fold(doc, nullptr);
        const std::string strConsole = testing::internal::GetCapturedStdout();
        EXPECT_EQ(folded.nFolded, 2u);
        EXPECT_NE(strConsole.find(c.pszLine), std::string::npos) << strConsole;
        ASSERT_TRUE(SaveSettingsFile(strSettings, doc, protection));

        Json::Value reread;
        ASSERT_EQ(LoadSettingsFile(strSettings, protection, reread), SETTINGS_LOAD::LOADED)
            << ReadFileText(strSettings);
        EXPECT_EQ(reread["name"].asString(), "KEPT");
        ASSERT_EQ(reread["Node"].size(), 2u);
        EXPECT_EQ(reread["Node"][1]["guid"].asString(), "2-guid-1");
        EXPECT_EQ(reread["Node"][1]["ticket"].asString(), "ticket-1");

        // The journal stays (as when the save had failed) and takes the next run's identities.
        Issue(journal, 3);
        journal.Stop();
        Json::Value again;
        CIdentityJournal reader(strPath, protection);
        testing::internal::CaptureStdout();
        reader.Fold(again, nullptr);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(again["Node"][3]["id"].asString(), "id-3") << ReadFileText(strPath);
    }
}

// A journal that cannot be written says so once, with the file and the
// error, counts every failure, and writes what it holds once it can.
TEST_F(JournalFixture, FailedWritesAreSaidCountedAndTriedAgain) {
    const std::string strMissing = dir.Path() + "/later";
    struct CASE {
        const char* pszName;
        std::string strPath;
        const char* pszLine;
    } cases[] = {
        {"full disk", "/dev/full", "/dev/full cannot be written: No space left on device"},
        {"folder missing", strMissing + "/PLINTA.journal",
         "/later/PLINTA.journal cannot be opened: No such file or directory"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pszName);
        if (c.strPath == "/dev/full" && !PathExists("/dev/full"))
            continue;
        CIdentityJournal journal(c.strPath, protection);
        testing::internal::CaptureStdout();
        journal.Start();
        Issue(journal, 0);
        EXPECT_TRUE(WaitUntil([&] { return journal.WriteFailures() >= 2; }, std::chrono::seconds(5)));
        if (c.strPath != "/dev/full") {
            std::filesystem::create_directories(strMissing);
            EXPECT_TRUE(WaitUntil([&] { return Lines(c.strPath).size() == 1; }, std::chrono::seconds(5)));
        }
        journal.Stop();
        const std::string strConsole = testing::internal::GetCapturedStdout();
        EXPECT_NE(strConsole.find(c.pszLine), std::string::npos) << strConsole;
        // One line for the whole streak, not one per try.
        EXPECT_EQ(strConsole.find(c.pszLine), strConsole.rfind(c.pszLine)) << strConsole;
    }
}

// Agents that register again and again do not grow the file without bound:
// it is rewritten with one line per agent, and the fold gives the newest.
TEST_F(JournalFixture, RepeatedRegistrationsKeepTheFileSmall) {
    constexpr uint32_t kAgents = 5;
    CIdentityJournal journal(strPath, protection);
    journal.m_gather = std::chrono::milliseconds(1);
    journal.m_nCompactAbove = 12;
    journal.Start();
    for (int nRound = 0; nRound < 30; ++nRound) {
        const uint64_t nBefore = journal.BatchesWritten();
        for (uint32_t i = 0; i < kAgents; ++i)
            Issue(journal, i, "-" + std::to_string(nRound));
        ASSERT_TRUE(WaitUntil([&] { return journal.BatchesWritten() > nBefore; }));
        EXPECT_LE(Lines(strPath).size(), 12u + kAgents);
    }
    journal.Stop();
    Json::Value doc;
    CIdentityJournal reader(strPath, protection);
    EXPECT_EQ(reader.Fold(doc, nullptr).nFolded, kAgents);
    EXPECT_EQ(doc["Node"][4]["ticket"].asString(), "ticket-4-29");
}
