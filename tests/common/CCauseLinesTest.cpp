#include "common/CCauseLines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
using namespace std::chrono_literals;

// One step of a stream of outcomes: at second nAt, a failure of a cause
// (empty: a success), and the line expected back (empty: silence).
struct STEP {
    int nAt;
    const char* pszCause;
    const char* pszExpected;
};
} // namespace

TEST(CCauseLines, EachCauseOnceThenCountedAndSaidAgainAfterARecovery) {
    const struct {
        const char* pszName;
        std::vector<STEP> steps;
    } cases[] = {
        {"a cause is said once, the rest counted",
         {{0, "404", "404"}, {3, "404", ""}, {6, "404", ""}, {59, "404", ""}}},
        {"the tally comes at most once a minute and counts what went unsaid",
         {{0, "404", "404"},
          {30, "404", ""},
          {60, "404", "policy reads failed 2 more times since the last line; last: 404"},
          {61, "404", ""},
          {119, "404", ""},
          {120, "404", "policy reads failed 3 more times since the last line; last: 404"}}},
        {"a new cause is said, an old one coming back is counted",
         {{0, "404", "404"}, {3, "refused", "refused"}, {6, "404", ""}, {9, "refused", ""}}},
        {"a recovery is said once and the next outage said again",
         {{0, "404", "404"},
          {3, "404", ""},
          {6, nullptr, "policy reads work again, after 2 failures"},
          {9, nullptr, ""},
          {12, "404", "404"}}},
        {"a success without failures says nothing", {{0, nullptr, ""}, {3, nullptr, ""}}},
        {"a cause quiet for ten minutes is said again",
         {{0, "404", "404"},
          {1, "refused", "refused"},
          {300, "refused", "policy reads failed 1 more time since the last line; last: refused"},
          {601, "404", "404"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        CCauseLines lines("policy reads");
        const auto start = CCauseLines::CLOCK::now();
        for (const STEP& step : c.steps) {
            SCOPED_TRACE(step.nAt);
            const auto now = start + std::chrono::seconds(step.nAt);
            const std::string strLine =
                step.pszCause ? lines.Fail(step.pszCause, step.pszCause, now) : lines.Succeed(now);
            EXPECT_EQ(strLine, step.pszExpected);
        }
    }
}

TEST(CCauseLines, WithoutATallyAndBeyondItsCapItOnlyCounts) {
    CCauseLines lines("connects", CCauseLines::CLOCK::duration::zero());
    const auto now = CCauseLines::CLOCK::now();
    EXPECT_EQ(lines.Fail("a", "a", now), "a");
    EXPECT_EQ(lines.Fail("a", "a", now + 300s), "");
    for (size_t i = 1; i < CCauseLines::kMaxCauses; ++i)
        EXPECT_EQ(lines.Fail(std::to_string(i), "new", now), "new");
    // One cause too many: a server that names every failure differently
    // neither floods the console nor grows the table.
    EXPECT_EQ(lines.Fail("one more", "one more", now), "");
}

TEST(CauseKey, FiguresDoNotMakeANewCause) {
    EXPECT_EQ(CauseKey("Operation timed out after 10001 milliseconds with 0 bytes received"),
              CauseKey("Operation timed out after 10002 milliseconds with 12 bytes received"));
    EXPECT_EQ(CauseKey("Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"),
              "Failed to connect to #.#.#.# port # after # ms: Couldn't connect to server");
    EXPECT_NE(CauseKey("Could not resolve host: a"), CauseKey("Connection refused"));
}
