// Test code in forked child processes, with the child's outcome passed up
// to the test that started it: a failed expectation, an exception or a
// skip in the child is never taken for a pass.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace qvtest {

// Exit statuses of a child started with spawn().
inline constexpr int kChildPassed = 0;
inline constexpr int kChildFailed = 1;
inline constexpr int kChildThrew = 3;
inline constexpr int kChildSkipped = 77;
// What join() gives for a child that had to be killed after the time.
inline constexpr int kChildTimedOut = -1;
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

// Forks a child that runs `body` and exits with its outcome: kChildFailed
// when an expectation failed in it, kChildSkipped when it skipped,
// kChildThrew when it threw, else what an int body returned (kChildPassed
// for a void body).
template <typename Body>
pid_t spawn(Body&& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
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

// Exit status of the child; 128 + the signal when a signal ended it;
// kChildTimedOut when it had to be killed after the time.
inline int join(pid_t pid, int timeoutMs = 60000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : kChildSignalled + WTERMSIG(status);
    if (r < 0) return -2;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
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

}  // namespace qvtest

// Fails the test unless the child passed, and skips it when the child skipped.
#define EXPECT_CHILD_PASSED(status) ::qvtest::reportChild((status), __FILE__, __LINE__)
