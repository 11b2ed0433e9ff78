// The fork harness passes every outcome of a child up, never a skip or a
// failure as a pass.
#include <gtest/gtest-spi.h>

#include <sys/wait.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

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

namespace {

// A fork beside a running thread could leave the child waiting for ever on
// a lock the thread held: none is forked, and the test is told why. (The
// thread sanitizer runs a thread of its own and guards its forks itself.)
#if !defined(__SANITIZE_THREAD__)
TEST(ChildProcess, NoChildIsForkedWhileAnotherThreadRuns) {
  qvtest::Signal stop;
  pid_t pid = 0;
  {
    std::jthread other([&] { stop.wait(10000); });
    EXPECT_NONFATAL_FAILURE(pid = qvtest::spawn([] { return 0; }), "other thread(s) of the test run");
    stop.post();
  }
  EXPECT_EQ(pid, -1);
  EXPECT_EQ(qvtest::join(pid), qvtest::kChildNotStarted);
  EXPECT_NONFATAL_FAILURE(EXPECT_CHILD_PASSED(qvtest::kChildNotStarted), "was not started");
  // With the thread gone, children are forked again.
  EXPECT_EQ(qvtest::join(qvtest::spawn([] { return 0; })), qvtest::kChildPassed);
}
#endif

// What a test leaves running is killed when it ends, and a child's own
// children die with it: none holds the test's output open after it.
TEST(ChildProcess, ChildrenLeftRunningAreKilledAndTakeTheirChildrenAlong) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = qvtest::spawn([&] {
    const pid_t grandchild = qvtest::spawn([] { ::pause(); });
    (void)!::write(fds[1], &grandchild, sizeof grandchild);
    ::pause();
  });
  ASSERT_GT(child, 0);
  pid_t grandchild = 0;
  ASSERT_EQ(::read(fds[0], &grandchild, sizeof grandchild), ssize_t(sizeof grandchild));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(qvtest::killUnjoinedChildren(), 1);
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1) << "the child was not reaped";
  // Gone within seconds; only a grandchild that outlives its parent waits
  // out the limit.
  bool gone = false;
  for (int i = 0; i < 5000 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) ::usleep(2000);
  }
  EXPECT_TRUE(gone) << "the grandchild outlived its parent";
}

// Children's counters are read back by the test that forked them.
TEST(ChildProcess, ProgressCountedInChildrenIsSeenByTheTest) {
  qvtest::Progress progress;
  auto& made = progress["sessions made"];
  auto& served = progress["processes served"];
  EXPECT_CHILD_PASSED(qvtest::join(qvtest::spawn([&] {
    for (int i = 0; i < 7; ++i) ++made;
    served = 3;
  })));
  EXPECT_EQ(made.load(), 7);
  EXPECT_EQ(progress.describe(), "sessions made: 7; processes served: 3");
}

}  // namespace
