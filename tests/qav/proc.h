// Runs test code in child processes, each with the test's own hive
// directory and shared-memory namespace. The test process itself never
// touches the store, so every child starts from a fresh library state
// (the store caches the system test once per process).
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "support/child_process.h"
#include "support/scratch_dir.h"

namespace qavtest {

using qvtest::Signal;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
    namespace_ = "qavt-" + tag;
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    env_["QV_SETTING_REGISTRY_DIR"] = dir_.string();
    env_["QV_SETTING_KERNEL_NAMESPACE"] = namespace_;
    env_["QV_SETTING_WINDOWS_VERSION"] = "nt6";
    env_["QV_SETTING_QAV_LOCK_WAIT_MS"] = "10000";
    env_["QV_SETTING_REGISTRY_BOOT_ID"] = "boot-1";
  }

  void TearDown() override {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(namespace_, 0) == 0) std::filesystem::remove(entry.path(), ec);
    }
  }

  void setEnv(const std::string& name, const std::string& value) { env_[name] = value; }

  // Forks a child that runs `body` with the test's environment; its exit
  // status tells how it went (support/child_process.h).
  pid_t spawn(const std::function<void()>& body) {
    return qvtest::spawn([&] {
      for (const auto& [name, value] : env_) ::setenv(name.c_str(), value.c_str(), 1);
      body();
    });
  }

  // As spawn, with the child dropped to the user `uid` (run as root).
  pid_t spawnAs(uid_t uid, gid_t gid, const std::function<void()>& body) {
    return spawn([=] {
      ASSERT_TRUE(qvtest::becomeUser(uid, gid));
      ::setenv("HOME", "/nonexistent", 1);
      body();
    });
  }

 public:
  static int join(pid_t pid, int timeoutMs = 60000) { return qvtest::join(pid, timeoutMs); }

 protected:
  // Runs `body` in a child and passes its failure or skip up to this test.
  void inChild(const std::function<void()>& body, int timeoutMs = 60000) {
    EXPECT_CHILD_PASSED(join(spawn(body), timeoutMs));
  }

  qvtest::ScratchDir scratch_{"qav-test-"};
  const std::filesystem::path& dir_ = scratch_.path();
  std::string namespace_;
  std::map<std::string, std::string> env_;
};

// What this process writes to stderr while it lives, for said() to read
// back (up to a pipe's worth).
class OwnStderr {
 public:
  OwnStderr() {
    if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) return;
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fds_[1], 2);
  }
  ~OwnStderr() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string said() {
    std::fflush(stderr);
    char buf[512];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) said_.append(buf, std::size_t(n));
    return said_;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::string said_;
};

}  // namespace qavtest
