// A private registry for each test: its own hive directory, boot id and
// kernel-object namespace, and a way to run code in a child process.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "qv/registry.h"
#include "support/child_process.h"
#include "support/object_server.h"
#include "support/scratch_dir.h"
#include "win32/advapi32.h"
#include "win32/kernel32.h"

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    setenv("QV_SETTING_REGISTRY_DIR", dir_.c_str(), 1);
    unsetenv("QV_SETTING_REGISTRY_USER_DIR");
    setBoot("boot-1");
    ns_ = "qvreg-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    setenv("QV_SETTING_KERNEL_NAMESPACE", ns_.c_str(), 1);
  }
  void TearDown() override {
    qv::reg::closeHives();
    // Events of this test's namespace outlive the test as shared-memory files.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec))
      if (e.path().filename().string().rfind(ns_ + ".", 0) == 0) std::filesystem::remove(e.path(), ec);
  }
  // Changes the boot id that volatile keys are stamped with, as a reboot would.
  static void setBoot(const char* id) {
    setenv("QV_SETTING_REGISTRY_BOOT_ID", id, 1);
    qv::reg::closeHives();
  }
  // The pid of this test's object server; 0 when none answers.
  static pid_t serverPid() { return qvtest::objectServerPid(); }
  // The server holds the hive files for as long as it runs. Ends this
  // test's private server, so that the test may read or change the files
  // itself, and moves the test to a fresh namespace, whose server starts
  // at the next call.
  void releaseHives() {
    const pid_t server = serverPid();
    ASSERT_GT(server, 0);
    ASSERT_EQ(::kill(server, SIGTERM), 0);
    // Ended once it is gone, or a zombie with no thread left: the main
    // thread turns zombie while other threads may still hold the files.
    const std::string stat = "/proc/" + std::to_string(server) + "/stat";
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
      std::ifstream in(stat);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto paren = text.rfind(')');
      std::istringstream fields(paren == std::string::npos ? std::string() : text.substr(paren + 2));
      // Fields 3 (state) and 20 (number of threads).
      std::string state, f;
      long threads = 0;
      fields >> state;
      for (int n = 4; n <= 20 && fields >> f; ++n)
        if (n == 20) threads = std::stol(f);
      ended = state.empty() || (state == "Z" && threads <= 1);
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(ended);
    static std::atomic<int> fresh{0};
    ns_ += "-" + std::to_string(++fresh);
    setenv("QV_SETTING_KERNEL_NAMESPACE", ns_.c_str(), 1);
  }
  // As releaseHives, when a server runs.
  void releaseHivesIfServed() {
    if (serverPid() > 0) releaseHives();
  }
  // Runs fn in a child process and gives its exit status (or -1).
  static int inChild(const std::function<int()>& fn) {
    const int status = qvtest::join(qvtest::spawn(fn), 120000);
    return status < 0 || status >= qvtest::kChildSignalled ? -1 : status;
  }
  static HKEY create(HKEY root, const char16_t* path, DWORD options = REG_OPTION_NON_VOLATILE) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, options, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
    return k;
  }
  static LONG setDword(HKEY k, const char16_t* name, DWORD v) {
    return RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  }
  static DWORD getDword(HKEY k, const char16_t* name, LONG* err = nullptr) {
    DWORD v = 0, size = sizeof v, type = 0;
    LONG e = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
    if (err) *err = e;
    return v;
  }
  qvtest::ScratchDir scratch_{"qv-reg-"};
  const std::string& dir_ = scratch_.str();
  std::string ns_;
};
