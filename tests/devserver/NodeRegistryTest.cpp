#include "devserver/CNodeRegistry.h"
#include "tests/fixtures/process/TestProcess.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace {

namespace fs = std::filesystem;

// What a kill leaves: the files as they are while the registry still runs.
void CopyFiles(const std::string& strFrom, const std::string& strTo) {
    fs::create_directories(strTo);
    for (const char* pszName : {"state.json", "state.json.journal", "state.json.journal.old"}) {
        if (fs::exists(strFrom + "/" + pszName))
            fs::copy_file(strFrom + "/" + pszName, strTo + "/" + pszName);
    }
}

uint64_t IdNumber(const std::string& strId) {
    return std::strtoull(strId.c_str(), nullptr, 10);
}

} // namespace

// Threads registering (the stand-in's default eight workers, and the many a
// large fleet asks for), while the state file is rewritten again and again
// and then without: every id the registry returned is on the disk, the
// threads share fdatasyncs, and a registry started on those files gives the
// guids their ids and new guids higher ones.
TEST(NodeRegistry, EveryReturnedIdIsOnTheDisk) {
    const struct { int nThreads, nEach; } crowds[] = {{8, 60}, {64, 15}};
    for (const auto& crowd : crowds) {
        SCOPED_TRACE(std::to_string(crowd.nThreads) + " threads");
        TempDir dir;
        const std::string strLive = dir.Path() + "/live";
        fs::create_directories(strLive);
        std::map<std::string, std::string> issued;
        uint64_t nSyncs = 0;
        const int kThreads = crowd.nThreads, kEach = crowd.nEach;
        std::unique_ptr<CNodeRegistry> pRegistry = std::make_unique<CNodeRegistry>(strLive + "/state.json");
        // First with the state file rewritten all the time, then with no rewrite
        // after the journal's lines.
        for (const bool bFlushing : {true, false}) {
            std::vector<std::vector<NODE_IDENTITY>> results(kThreads);
            std::atomic<bool> bDone{false};
            std::thread flusher([&] {
                while (bFlushing && !bDone) {
                    pRegistry->Flush();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    for (int i = 0; i < kEach; ++i) {
                        NODE_IDENTITY identity;
                        ASSERT_TRUE(pRegistry->Register("", identity));
                        results[static_cast<size_t>(t)].push_back(identity);
                    }
                });
            for (auto& thread : threads)
                thread.join();
            bDone = true;
            flusher.join();
            for (const auto& list : results)
                for (const NODE_IDENTITY& identity : list)
                    issued[identity.strGuid] = identity.strId;
        }
        nSyncs = pRegistry->JournalSyncs();
        RecordProperty("journal_syncs_" + std::to_string(kThreads), static_cast<int>(nSyncs));
        ASSERT_EQ(issued.size(), static_cast<size_t>(2 * kThreads * kEach));
        EXPECT_LT(nSyncs, issued.size()) << "registrations that wait together share one fdatasync";
        CopyFiles(strLive, dir.Path() + "/killed");
        pRegistry.reset();

        CNodeRegistry restarted(dir.Path() + "/killed/state.json");
        EXPECT_EQ(restarted.Count(), issued.size());
        std::set<std::string> ids;
        uint64_t nHighest = 0;
        for (const auto& [strGuid, strId] : issued) {
            NODE_IDENTITY identity;
            ASSERT_TRUE(restarted.Register(strGuid, identity));
            EXPECT_EQ(identity.strId, strId);
            EXPECT_TRUE(ids.insert(strId).second) << strId;
            nHighest = std::max(nHighest, IdNumber(strId));
        }
        NODE_IDENTITY fresh;
        ASSERT_TRUE(restarted.Register("", fresh));
        EXPECT_GT(IdNumber(fresh.strId), nHighest);
    }
}

// A kill inside a write leaves half a line: it is passed over, the lines
// before it count, and the next line written is read after the next start.
TEST(NodeRegistry, TornLastLineIsPassedOver) {
    TempDir dir;
    const std::string strState = dir.Path() + "/state.json";
    {
        std::ofstream journal(strState + ".journal");
        journal << "{\"guid\": \"2-a\", \"id\": \"100007\"}\n"
                << "not a line\n"
                << "{\"guid\": \"2-b\", \"id\": \"100009\"}\n"
                << "{\"guid\": \"2-c\", \"id\": \"1000";
    }
    std::string strNewGuid, strNewId;
    {
        CNodeRegistry registry(strState);
        EXPECT_EQ(registry.Count(), 2u);
        NODE_IDENTITY identity;
        ASSERT_TRUE(registry.Register("2-b", identity));
        EXPECT_EQ(identity.strId, "100009");
        ASSERT_TRUE(registry.Register("2-c", identity));
        EXPECT_EQ(identity.strId, "100010");
        strNewGuid = identity.strGuid;
        strNewId = identity.strId;
        // The state file written at the start holds what the journal had.
        CopyFiles(dir.Path(), dir.Path() + "/killed");
    }
    CNodeRegistry restarted(dir.Path() + "/killed/state.json");
    EXPECT_EQ(restarted.Count(), 3u);
    NODE_IDENTITY identity;
    ASSERT_TRUE(restarted.Register(strNewGuid, identity));
    EXPECT_EQ(identity.strId, strNewId);
    ASSERT_TRUE(restarted.Register("2-a", identity));
    EXPECT_EQ(identity.strId, "100007");
}

// A journal that cannot grow (the file size limit stands in for a full
// disk): the registration is refused rather than answered with an id a
// restart would forget, and once the disk takes it again the same guid gets
// the same id, on the disk.
TEST(NodeRegistry, AnIdThatCannotBeWrittenIsNotHandedOut) {
    TempDir dir;
    const std::string strState = dir.Path() + "/state.json";
    CNodeRegistry registry(strState);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto fnSaved = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<NODE_IDENTITY> answered;
    NODE_IDENTITY refused;
    for (int i = 0; i < 20; ++i) {
        NODE_IDENTITY identity;
        if (!registry.Register("2-agent-" + std::to_string(i), identity)) {
            refused = identity;
            break;
        }
        answered.push_back(identity);
    }
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, fnSaved);
    ASSERT_FALSE(refused.strGuid.empty()) << "every line fitted into 256 bytes";
    ASSERT_FALSE(answered.empty());

    NODE_IDENTITY again;
    ASSERT_TRUE(registry.Register(refused.strGuid, again));
    EXPECT_EQ(again.strId, refused.strId);
    answered.push_back(again);
    CopyFiles(dir.Path(), dir.Path() + "/killed");
    CNodeRegistry restarted(dir.Path() + "/killed/state.json");
    EXPECT_EQ(restarted.Count(), answered.size());
    for (const NODE_IDENTITY& identity : answered) {
        NODE_IDENTITY kept;
        ASSERT_TRUE(restarted.Register(identity.strGuid, kept));
        EXPECT_EQ(kept.strId, identity.strId) << identity.strGuid;
    }
}
