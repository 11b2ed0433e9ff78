// Child processes and per-test object namespaces for the kernel tests.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "qv/settings.h"

namespace kt {

// Each test gets its own shared-memory namespace, so tests run in parallel
// and leave nothing behind.
class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    ns_ = "qvt-" + std::to_string(::getpid()) + "-" + info->name();
    for (char& c : ns_)
      if (c == '/') c = '_';
    ::setenv("QV_SETTING_KERNEL_NAMESPACE", ns_.c_str(), 1);
  }
  void TearDown() override {
    removeFiles();
    ::unsetenv("QV_SETTING_KERNEL_NAMESPACE");
  }
  void removeFiles() {
    if (DIR* d = ::opendir("/dev/shm")) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind(ns_ + ".", 0) == 0) ::unlink(("/dev/shm/" + n).c_str());
      }
      ::closedir(d);
    }
  }
  int shmFileCount() const {
    int count = 0;
    if (DIR* d = ::opendir("/dev/shm")) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name).rfind(ns_ + ".", 0) == 0) ++count;
      ::closedir(d);
    }
    return count;
  }
  std::string ns_;
};

// Runs `body` in a forked child, which ends with its result as exit status.
template <typename F>
pid_t fork_child(F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
    }
    ::_exit(rc);
  }
  return pid;
}

// Exit status of the child, or -1 when it did not exit normally.
inline int reap(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A one-shot pipe to say "I am ready" between processes.
struct Signal {
  int fd[2]{-1, -1};
  Signal() {
    if (::pipe(fd) != 0) fd[0] = fd[1] = -1;
  }
  ~Signal() {
    if (fd[0] >= 0) ::close(fd[0]);
    if (fd[1] >= 0) ::close(fd[1]);
  }
  void post() {
    char c = 1;
    (void)!::write(fd[1], &c, 1);
  }
  bool wait() {
    char c = 0;
    return ::read(fd[0], &c, 1) == 1;
  }
};

}  // namespace kt
