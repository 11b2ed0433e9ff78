// The fork harness passes every outcome of a child up, never a skip or a
// failure as a pass.
#include <gtest/gtest-spi.h>

#include <cstdio>
#include <stdexcept>

#include "support/child_process.h"

namespace {

// Keeps a child's deliberate failure out of the test log.
void quiet() { [[maybe_unused]] FILE* out = std::freopen("/dev/null", "w", stdout); }

TEST(ChildProcess, OutcomeOfTheChildIsItsExitStatus) {
  struct Case {
    const char* what;
    int (*body)();
    int expected;
  };
  const Case cases[] = {
      {"passed", [] { return 0; }, qvtest::kChildPassed},
      {"own status", [] { return 7; }, 7},
      {"failed expectation",
       [] {
         quiet();
         EXPECT_EQ(1, 2);
         return 0;
       },
       qvtest::kChildFailed},
      {"skipped",
       [] {
         [] { GTEST_SKIP() << "nothing to do here"; }();
         return 0;
       },
       qvtest::kChildSkipped},
      {"threw", []() -> int { throw std::runtime_error("no"); }, qvtest::kChildThrew},
  };
  for (const Case& c : cases) EXPECT_EQ(qvtest::join(qvtest::spawn(c.body)), c.expected) << c.what;
}

TEST(ChildProcess, SkipInAChildFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(EXPECT_CHILD_PASSED(qvtest::kChildSkipped), "skipped its test");
}

TEST(ChildProcess, FailureInAChildFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(EXPECT_CHILD_PASSED(qvtest::kChildFailed), "expectation failed in the child");
  EXPECT_NONFATAL_FAILURE(EXPECT_CHILD_PASSED(qvtest::kChildThrew), "threw");
  EXPECT_NONFATAL_FAILURE(EXPECT_CHILD_PASSED(qvtest::kChildTimedOut), "did not end in time");
  EXPECT_NONFATAL_FAILURE(EXPECT_CHILD_PASSED(qvtest::kChildSignalled + 9), "signal 9");
  EXPECT_CHILD_PASSED(qvtest::kChildPassed);
}

TEST(ChildProcess, ChildThatHangsIsKilledAfterTheTime) {
  const pid_t pid = qvtest::spawn([] { ::pause(); });
  EXPECT_EQ(qvtest::join(pid, 100), qvtest::kChildTimedOut);
}

}  // namespace
