// Runs test code in child processes, each with the test's own hive
// directory and shared-memory namespace. The test process itself never
// touches the store, so every child starts from a fresh library state
// (the store caches the system test once per process).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace qavtest {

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

  void raise() {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(fds_[1], &c, 1);
  }
  // True when raised within the time.
  bool wait(int timeoutMs = 15000) {
    pollfd p{fds_[0], POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    char c = 0;
    return ::read(fds_[0], &c, 1) == 1;
  }

 private:
  int fds_[2];
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
    dir_ = std::filesystem::temp_directory_path() / ("qav-test-" + tag);
    std::filesystem::create_directories(dir_);
    namespace_ = "qavt-" + tag;
    env_["QV_SETTING_REGISTRY_DIR"] = dir_.string();
    env_["QV_SETTING_KERNEL_NAMESPACE"] = namespace_;
    env_["QV_SETTING_WINDOWS_VERSION"] = "nt6";
    env_["QV_SETTING_QAV_LOCK_WAIT_MS"] = "10000";
    env_["QV_SETTING_REGISTRY_BOOT_ID"] = "boot-1";
  }

  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(namespace_, 0) == 0) std::filesystem::remove(entry.path(), ec);
    }
  }

  void setEnv(const std::string& name, const std::string& value) { env_[name] = value; }

  // Forks a child that runs `body` with the test's environment and exits
  // with 0 when no expectation failed in it.
  pid_t spawn(const std::function<void()>& body) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    for (const auto& [name, value] : env_) ::setenv(name.c_str(), value.c_str(), 1);
    int status = 0;
    try {
      body();
      status = ::testing::Test::HasFailure() ? 1 : 0;
    } catch (...) {
      status = 3;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
  }

  // Exit status of the child, -1 when it had to be killed after the time.
 public:
  static int join(pid_t pid, int timeoutMs = 60000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (r < 0) return -2;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 protected:
  void inChild(const std::function<void()>& body, int timeoutMs = 60000) { EXPECT_EQ(join(spawn(body), timeoutMs), 0); }

  std::filesystem::path dir_;
  std::string namespace_;
  std::map<std::string, std::string> env_;
};

}  // namespace qavtest
