// Child processes and per-test object namespaces for the kernel tests.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "qv/settings.h"
#include "support/child_process.h"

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

// The one fork harness of the tests (support/child_process.h), under the
// names these tests use.
using qvtest::Signal;

template <typename F>
pid_t fork_child(F body) {
  return qvtest::spawn(std::move(body));
}

// Exit status of the child, or -1 when it did not exit normally.
inline int reap(pid_t pid) {
  const int status = qvtest::join(pid, 600000);
  return status >= 0 && status < qvtest::kChildSignalled ? status : -1;
}

}  // namespace kt
