// Test code in forked child processes, with the child's outcome passed up
// to the test that started it: a failed expectation, an exception or a
// skip in the child is never taken for a pass.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "support/threads.h"

namespace qvtest {

// Exit statuses of a child started with spawn().
inline constexpr int kChildPassed = 0;
inline constexpr int kChildFailed = 1;
inline constexpr int kChildThrew = 3;
inline constexpr int kChildSkipped = 77;
// What join() gives for a child that had to be killed after the time.
inline constexpr int kChildTimedOut = -1;
// What join() gives for a child that spawn() did not start.
inline constexpr int kChildNotStarted = -3;
// join() gives 128 + the signal for a child that a signal ended.
inline constexpr int kChildSignalled = 128;

// One-way signal between processes; create before forking.
class Signal {
 public:
  Signal() {
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Signal() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void post() {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(fds_[1], &c, 1);
  }
  // True when posted within the time.
  bool wait(int timeoutMs = 15000) {
    pollfd p{fds_[0], POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    char c = 0;
    return ::read(fds_[0], &c, 1) == 1;
  }

 private:
  int fds_[2];
};

// fork(), but not while another thread of the process runs: then it fails
// the test and forks nothing (-1).
inline pid_t forkChild() {
  const pid_t pid = forkToRun();
  if (pid < 0)
    ADD_FAILURE() << "no child forked: " << otherThreads()
                  << " other thread(s) of the test run, and a child forked now may wait for ever on a lock one of "
                     "them holds; fork before starting threads, or in a child of its own";
  return pid;
}

// Forks a child that runs `body` and exits with its outcome: kChildFailed
// when an expectation failed in it, kChildSkipped when it skipped,
// kChildThrew when it threw, else what an int body returned (kChildPassed
// for a void body). As forkChild; the child dies with the process that
// forked it, so that a test that gives up leaves none of its processes
// running.
template <typename Body>
pid_t spawn(Body&& body) {
  const pid_t parent = ::getpid();
  const pid_t pid = forkChild();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(kChildSignalled + SIGKILL);
  // The child inherits the test's results so far: only its own count.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const ::testing::TestResult* result = test ? test->result() : nullptr;
  const int before = result ? result->total_part_count() : 0;
  int status = kChildPassed;
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&>>)
      body();
    else
      status = body();
  } catch (...) {
    status = kChildThrew;
  }
  bool failed = false, skipped = false;
  for (int i = before; result && i < result->total_part_count(); ++i) {
    failed = failed || result->GetTestPartResult(i).failed();
    skipped = skipped || result->GetTestPartResult(i).skipped();
  }
  if (failed)
    status = kChildFailed;
  else if (skipped)
    status = kChildSkipped;
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// Drops a child to the user `uid`; true when it did. A change of user
// clears the signal that ends the child with its parent: it is set again.
inline bool becomeUser(uid_t uid, gid_t gid) {
  const pid_t parent = ::getppid();
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return false;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(kChildSignalled + SIGKILL);
  return true;
}

// Exit status of the child; 128 + the signal when a signal ended it;
// kChildTimedOut when it had to be killed after the time.
inline int join(pid_t pid, int timeoutMs = 60000) {
  if (pid < 0) return kChildNotStarted;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      forgetChild(pid);
      return WIFEXITED(status) ? WEXITSTATUS(status) : kChildSignalled + WTERMSIG(status);
    }
    if (r < 0) return -2;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      forgetChild(pid);
      return kChildTimedOut;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

inline std::string describeChild(int status) {
  switch (status) {
    case kChildFailed:
      return "an expectation failed in the child process (see its output above)";
    case kChildThrew:
      return "the child process threw";
    case kChildSkipped:
      return "the child process skipped its test, which would count as passed";
    case kChildTimedOut:
      return "the child process did not end in time and was killed";
    case kChildNotStarted:
      return "the child process was not started (see above)";
    default:
      break;
  }
  if (status > kChildSignalled)
    return "signal " + std::to_string(status - kChildSignalled) + " ended the child process";
  return "the child process ended with status " + std::to_string(status);
}

// Passes a child's outcome (a status from join) up to the running test.
inline void reportChild(int status, const char* file, int line) {
  if (status == kChildPassed) return;
  ADD_FAILURE_AT(file, line) << describeChild(status);
}

// Counters in memory shared with the children forked after it was made,
// which they move on as they go: when the test fails, it says where each
// got to. Name every counter before forking.
class Progress {
 public:
  Progress() {
    void* mem = ::mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem != MAP_FAILED) table_ = new (mem) Table{};
  }
  ~Progress() {
    if (!table_) return;
    if (::testing::Test::HasFailure()) std::printf("where the processes got to: %s\n", describe().c_str());
    ::munmap(table_, sizeof(Table));
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // The counter called `what`, at 0 when first named.
  std::atomic<std::int64_t>& operator[](const char* what) {
    static std::atomic<std::int64_t> none{0};
    if (!table_) return none;
    int i = 0;
    for (; i < table_->used; ++i)
      if (std::strcmp(table_->rows[i].what, what) == 0) return table_->rows[i].count;
    if (i == kRows) return none;
    std::strncpy(table_->rows[i].what, what, sizeof table_->rows[i].what - 1);
    ++table_->used;
    return table_->rows[i].count;
  }
  std::string describe() const {
    std::string text;
    for (int i = 0; table_ && i < table_->used; ++i)
      text += (i ? "; " : "") + std::string(table_->rows[i].what) + ": " + std::to_string(table_->rows[i].count.load());
    return text.empty() ? "nothing counted" : text;
  }

 private:
  static constexpr int kRows = 24;
  struct Table {
    int used = 0;
    struct Row {
      char what[96] = {};
      std::atomic<std::int64_t> count{0};
    } rows[kRows];
  };
  Table* table_ = nullptr;
};

namespace detail {

// Kills what a test left running when it ends, however it ended, and fails
// it for that: its children never hold its output open after it.
class ChildReaper : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& test) override {
    if (const int killed = killUnjoinedChildren())
      std::printf("%s.%s left %d child process(es) running: killed\n", test.test_suite_name(), test.name(), killed);
  }
};

inline const bool kChildReaperInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ChildReaper);
  return true;
}();

}  // namespace detail

}  // namespace qvtest

// Fails the test unless the child passed, and skips it when the child skipped.
#define EXPECT_CHILD_PASSED(status) ::qvtest::reportChild((status), __FILE__, __LINE__)
