/*
 * Feeds hand-written status and system documents to CObserverCounts and checks the views it gives
 * of them: running totals, the figures of the last closed second, silent agents, and the JSON and
 * text summaries. Count sorts a message by topic and payload and returns its kind; Tick closes the
 * current second, and LastSecond then holds what arrived since the Tick before. Apart from the
 * threaded test at the end, the order of Count and Tick calls alone fixes the expected numbers,
 * because a second here is whatever lies between two Ticks and not real time.
 */
#include "devserver/CObserverCounts.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Drops the kind that Count returns: the tests using this helper look at the resulting figures
// instead.
void Count(CObserverCounts& counts, const std::string& strTopic, const std::string& strPayload) {
    counts.Count(strTopic, strPayload.data(), strPayload.size());
}

const char* const kStatus = "public/node/status";
const char* const kSystem = "public/node/system";

} // namespace

// An offline status splits by cause: "WILL" gives OBSERVED_WILL, another cause OBSERVED_OFFLINE.
// An unknown, missing or non-text status is OBSERVED_OTHER, but a missing or non-text id or ticket
// makes the document OBSERVED_INVALID. The user output topic needs exactly one non-empty level
// between "user/" and "/o".
TEST(ObserverCounts, ClassifiesEachMessage) {
    struct CASE {
        const char* pszTopic;
        std::string strPayload;
        OBSERVED_KIND kind;
    };
    // The documents as the agents' session writes them, and what goes wrong.
    const std::vector<CASE> cases{
        {kStatus, R"({"cause":"VAGENT","id":"17","name":"host","status":"online","ticket":"t"})",
         OBSERVED_ONLINE},
        {kStatus,
         R"({"cause":"CServer2::DisconnectFromServer","id":"17","name":"h","status":"offline","ticket":"t"})",
         OBSERVED_OFFLINE},
        {kStatus, R"({"cause":"WILL","id":"17","name":"h","status":"offline","ticket":"t"})", OBSERVED_WILL},
        {kStatus, R"({"cause":"VAGENT","id":"17","status":"busy","ticket":"t"})", OBSERVED_OTHER},
        {kStatus, R"({"cause":"VAGENT","id":"17","ticket":"t"})", OBSERVED_OTHER},
        {kSystem, R"({"CPU":{"rate":12},"command":"SYSTEM","id":"17","ticket":"t"})", OBSERVED_SYSTEM},
        // An agent without a ticket sends it empty: still a valid document.
        {kSystem, R"({"command":"SYSTEM","id":"17","ticket":""})", OBSERVED_SYSTEM},
        {"public/node/user/17/o",
         R"({"cause":"VAGENT","command":"STATUS","debug":["agent","CServer2::SendStatus"],"id":"17","name":"h",)"
         R"("status":"online","ticket":"t"})",
         OBSERVED_USER_OUTPUT},
        {"public/node/user//o", R"({"id":"17","ticket":"t"})", OBSERVED_OTHER},
        {"public/node/user/17/x/o", R"({"id":"17","ticket":"t"})", OBSERVED_OTHER},
        {"public/node/user/17/i", R"({"id":"17","ticket":"t"})", OBSERVED_OTHER},
        {"public/node/proc", R"({"id":"17","ticket":"t"})", OBSERVED_OTHER},
        {kSystem, "not json", OBSERVED_INVALID},
        {kSystem, "", OBSERVED_INVALID},
        {kSystem, R"({"id":"17","ticket":"t"} trailing)", OBSERVED_INVALID},
        {kSystem, R"(["id","ticket"])", OBSERVED_INVALID},
        {kSystem, "42", OBSERVED_INVALID},
        {kSystem, R"({"command":"SYSTEM","ticket":"t"})", OBSERVED_INVALID},
        {kSystem, R"({"command":"SYSTEM","id":"17"})", OBSERVED_INVALID},
        {kStatus, R"({"id":17,"status":"online","ticket":"t"})", OBSERVED_INVALID},
        {kStatus, R"({"id":"17","status":"online","ticket":null})", OBSERVED_INVALID},
        {kSystem, std::string(100000, '['), OBSERVED_INVALID},
        // Only top-level text members name an agent; the last of two names counts.
        {kSystem, R"({"x":{"id":"17","ticket":"t"}})", OBSERVED_INVALID},
        {kSystem, R"({"id":"17","id":{"a":"b"},"ticket":"t"})", OBSERVED_INVALID},
        {kSystem, R"({"id":[],"ticket":"t","id":"17"})", OBSERVED_SYSTEM},
        {kStatus, R"({"id":"17","status":"online","ticket":"t","status":["offline"]})", OBSERVED_OTHER},
        {kSystem, R"(/* c */ {"id":"1\u0037","ticket":"t"} // c)", OBSERVED_SYSTEM},
        {kSystem, "{\"id\":\"17\",\"ticket\":\"t\tt\"}", OBSERVED_INVALID},
    };
    // One counter takes the whole table, so the totals below also check that no case is counted
    // twice or under a second kind.
    CObserverCounts counts;
    OBSERVED_FIGURES expected;
    for (const CASE& c : cases) {
        // The payload is cut to 80 characters in the failure text because one case is 100000
        // brackets long.
        EXPECT_EQ(counts.Count(c.pszTopic, c.strPayload.data(), c.strPayload.size()), c.kind)
            << c.pszTopic << " " << c.strPayload.substr(0, 80);
        ++expected.counts[c.kind];
    }
    const OBSERVED_FIGURES total = counts.Totals();
    EXPECT_EQ(total.counts, expected.counts);
    EXPECT_EQ(total.nMessages, cases.size());
    EXPECT_EQ(total.nAgents, 1u);
    // A payload without a terminating zero is read only up to its length.
    const std::string strPadded = R"({"id":"18","ticket":"t"}GARBAGE)";
    // "GARBAGE" has seven letters, so the length passed ends right after the closing brace.
    // Reading one byte further would find trailing text and make the document invalid.
    EXPECT_EQ(counts.Count(kSystem, strPadded.data(), strPadded.size() - 7), OBSERVED_SYSTEM);
    EXPECT_EQ(counts.Count(kSystem, nullptr, 0), OBSERVED_INVALID);
}

TEST(ObserverCounts, DistinctAgentsInTotalAndPerSecond) {
    CObserverCounts counts;
    // Seven documents but three agents: "1", "2" and "3". The one with the empty id still counts
    // as a system message, hence 7 below.
    for (const char* pszId : {"1", "2", "1", "3", "2", "", "1"})
        Count(counts, kSystem, std::string(R"({"id":")") + pszId + R"(","ticket":"t"})");
    // An empty id is no agent; an invalid document names none.
    Count(counts, kSystem, R"({"id":"9"})");
    EXPECT_EQ(counts.Totals().nAgents, 3u);
    EXPECT_TRUE(counts.Tick());
    OBSERVED_FIGURES second = counts.LastSecond();
    EXPECT_EQ(second.nAgents, 3u);
    EXPECT_EQ(second.nMessages, 8u);
    EXPECT_EQ(second.counts[OBSERVED_SYSTEM], 7u);
    EXPECT_EQ(second.counts[OBSERVED_INVALID], 1u);

    // Next second: one known agent twice and a new one.
    Count(counts, kSystem, R"({"id":"2","ticket":"t"})");
    Count(counts, kSystem, R"({"id":"2","ticket":"t"})");
    Count(counts, kStatus, R"({"id":"4","status":"online","ticket":"t"})");
    EXPECT_TRUE(counts.Tick());
    second = counts.LastSecond();
    // The set of agents per second starts empty after a Tick: "2" counts again although it is
    // known, and "4" is new, giving 2 here, while the total grows from 3 to 4.
    EXPECT_EQ(second.nAgents, 2u);
    EXPECT_EQ(second.nMessages, 3u);
    EXPECT_EQ(second.counts[OBSERVED_SYSTEM], 2u);
    EXPECT_EQ(second.counts[OBSERVED_ONLINE], 1u);
    EXPECT_EQ(counts.Totals().nAgents, 4u);

    // A quiet second.
    EXPECT_FALSE(counts.Tick());
    // Tick returned false because nothing had been counted since the previous one, yet it still
    // replaced the last second with zeros. The totals stay at 8 + 3 = 11.
    second = counts.LastSecond();
    EXPECT_EQ(second.nMessages, 0u);
    EXPECT_EQ(second.nAgents, 0u);
    EXPECT_EQ(counts.Totals().nMessages, 11u);
}

TEST(ObserverCounts, SilentAgentsAreTheOnesNotHeardFromLately) {
    CObserverCounts counts;
    for (const char* pszId : {"1", "2", "3"})
        Count(counts, kSystem, std::string(R"({"id":")") + pszId + R"(","ticket":"t"})");
    EXPECT_EQ(counts.SilentAgents(30), 0u);
    // The clock is the number of Ticks. Agent "2" is counted after Tick 5, so its age at the end
    // is 31 - 5 = 26.
    for (int nSecond = 1; nSecond <= 31; ++nSecond) {
        counts.Tick();
        if (nSecond == 5)
            Count(counts, kStatus, R"({"id":"2","status":"online","ticket":"t"})");
        if (nSecond == 20)
            Count(counts, kSystem, R"({"id":"3","ticket":"t"})");
    }
    // "1" was last heard 31 seconds ago, "2" 26, "3" 11.
    EXPECT_EQ(counts.SilentAgents(30), 1u);
    EXPECT_EQ(counts.SilentAgents(25), 2u);
    EXPECT_EQ(counts.SilentAgents(10), 3u);
    // The limit itself is not silent yet: an age of 31 exceeds 30 but not 31.
    EXPECT_EQ(counts.SilentAgents(31), 0u);
    EXPECT_EQ(counts.Snapshot()["silent30s"].asUInt64(), 1u);
}

TEST(ObserverCounts, SnapshotAndLine) {
    CObserverCounts counts;
    Count(counts, kSystem, R"({"id":"1","ticket":"t"})");
    Count(counts, kStatus, R"({"cause":"WILL","id":"2","status":"offline","ticket":"t"})");
    Count(counts, kSystem, "x");
    counts.Tick();
    // Counted after the Tick, so it is in the total (4 messages) but not in the last second (3).
    Count(counts, kSystem, R"({"id":"1","ticket":"t"})");

    const Json::Value doc = counts.Snapshot();
    for (const char* pszPart : {"total", "lastSecond"}) {
        ASSERT_TRUE(doc[pszPart].isObject()) << pszPart;
        for (const char* pszName :
             {"messages", "online", "offline", "will", "system", "userOutput", "invalid", "other", "agents"})
            EXPECT_TRUE(doc[pszPart][pszName].isUInt64()) << pszPart << "." << pszName;
        // The exact size makes a new member in the snapshot fail here until it is added to the
        // list of names.
        EXPECT_EQ(doc[pszPart].size(), 9u);
    }
    EXPECT_EQ(doc["total"]["messages"].asUInt64(), 4u);
    EXPECT_EQ(doc["total"]["system"].asUInt64(), 2u);
    EXPECT_EQ(doc["total"]["will"].asUInt64(), 1u);
    EXPECT_EQ(doc["total"]["invalid"].asUInt64(), 1u);
    EXPECT_EQ(doc["total"]["agents"].asUInt64(), 2u);
    EXPECT_EQ(doc["lastSecond"]["messages"].asUInt64(), 3u);
    EXPECT_EQ(doc["lastSecond"]["system"].asUInt64(), 1u);

    // Kinds with a total of zero are left out. The figure in brackets is that of the last second,
    // and "active" is its number of distinct agents.
    EXPECT_EQ(counts.Line(), "system 2 (+1/s), will 1 (+1/s), invalid 1 (+1/s), agents 2 (2 active)");
}

// Several callback threads, a ticking thread and readers at once: nothing is
// lost and the per-second figures add up to the totals.
TEST(ObserverCounts, ConcurrentCountsAddUp) {
    CObserverCounts counts;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5000;
    std::atomic<bool> bDone{false};
    std::atomic<uint64_t> nSecondsSum{0};
    std::thread ticker([&] {
        while (!bDone.load()) {
            // No other thread calls Tick while this loop runs. A second caller could close another
            // second between Tick and LastSecond, and the sum would then miss one second and add
            // another twice.
            counts.Tick();
            nSecondsSum += counts.LastSecond().counts[OBSERVED_SYSTEM];
            counts.Snapshot();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&counts, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Each thread has its own hundred ids, for example 300 to 399 for t = 3, and uses
                // each of them 50 times. That makes 400 distinct agents from 20000 messages.
                const std::string strDoc = R"({"id":")" + std::to_string(t * 100 + i % 100) +
                                           R"(","ticket":"t","command":"SYSTEM"})";
                counts.Count(kSystem, strDoc.data(), strDoc.size());
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    bDone = true;
    ticker.join();
    // The ticker may have made its last Tick before the last messages came in. This one, after
    // both joins, closes that remainder; without it the sum could fall short of 20000.
    counts.Tick();
    nSecondsSum += counts.LastSecond().counts[OBSERVED_SYSTEM];
    const OBSERVED_FIGURES total = counts.Totals();
    EXPECT_EQ(total.counts[OBSERVED_SYSTEM], uint64_t{kThreads} * kPerThread);
    EXPECT_EQ(total.nMessages, uint64_t{kThreads} * kPerThread);
    EXPECT_EQ(total.nAgents, uint64_t{kThreads} * 100);
    EXPECT_EQ(nSecondsSum.load(), uint64_t{kThreads} * kPerThread);
}
