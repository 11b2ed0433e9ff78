// Root and an ordinary user with many connections of its own on one machine
// server: what the user has under way holds a bounded amount of the
// server's memory, gives it back when done, and takes one share of the
// server's turns however many connections it uses. Needs root, to drop
// children to the user: QV_TEST_USER names it (CI makes one), else "nobody".
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "advapi32/machine_server.h"
#include "qv/registry_security.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "win32/advapi32.h"
#include "win32/kernel32.h"
#include "support/big_descriptor.h"

namespace {

using Clock = std::chrono::steady_clock;

std::u16string u16(std::size_t n) {
  const std::string s = std::to_string(n);
  return std::u16string(s.begin(), s.end());
}

// What the test's processes tell each other.
struct Shared {
  std::atomic<int> phase;
  std::atomic<int> ready;      // the user's processes set to go
  std::atomic<int> answered;   // the user's calls answered so far
  std::atomic<int> failed;     // the user's calls that failed
  std::atomic<int> rootCalls;  // root's, while the user's work goes on
  std::atomic<std::int64_t> rootMaxUs;
  std::atomic<int> rootDone;
  std::atomic<int> userCalls;  // the user's own, beside its work
  static constexpr int kMaxSamples = 4096;
  int during[kMaxSamples];      // the user's calls answered during each of root's
  int userDuring[kMaxSamples];  // and during each of the user's own
};

class HiveFairness : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root: these run a second user";
    const passwd* pw = qvtest::ordinaryUser();
    ASSERT_NE(pw, nullptr) << "no such user";
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    ::chmod(scratch_.str().c_str(), 0755);
    void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    shared_ = new (mem) Shared{};
    ASSERT_TRUE(server_.start(scratch_.str() + "/objserver.sock", scratch_.str() + "/registry"));
    ::setenv("QV_SETTING_KERNEL_SERVER", server_.socket().c_str(), 1);
  }
  void TearDown() override {
    server_.stop();
    ::unsetenv("QV_SETTING_KERNEL_SERVER");
    if (shared_) ::munmap(shared_, sizeof(Shared));
  }
  pid_t asUser(const std::function<void()>& body) {
    const uid_t uid = uid_;
    const gid_t gid = gid_;
    return qvtest::spawn([=] {
      ASSERT_EQ(::setgroups(0, nullptr), 0);
      ASSERT_EQ(::setgid(gid), 0);
      ASSERT_EQ(::setuid(uid), 0);
      ::setenv("HOME", "/nonexistent", 1);
      body();
    });
  }
  // A figure of the server's /proc status, in kB.
  long serverStatus(const char* field) const {
    std::ifstream in("/proc/" + std::to_string(server_.pid()) + "/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line))
      if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
    return -1;
  }
  // Root's calls one after another until phase `until`, each noting the
  // user's calls answered while it was under way.
  pid_t rootProbe(int until) {
    Shared* shared = shared_;
    return qvtest::spawn([shared, until] {
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Probe", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                nullptr),
                ERROR_SUCCESS);
      DWORD v = 1;
      ASSERT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
      while (shared->phase.load() < until) {
        const int before = shared->answered.load();
        const auto t0 = Clock::now();
        DWORD size = sizeof v;
        ASSERT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
        const std::int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        if (shared->phase.load() != 1) continue;
        const int n = shared->rootCalls.load();
        if (n < Shared::kMaxSamples) shared->during[n] = shared->answered.load() - before;
        shared->rootCalls = n + 1;
        shared->rootMaxUs = std::max(shared->rootMaxUs.load(), us);
        Sleep(1);
      }
      RegCloseKey(key);
      shared->rootDone = 1;
    });
  }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
  // Under /tmp, where the second user reaches it (made 0755 in SetUp).
  qvtest::ScratchDir scratch_{"qv-hivefair-", "/tmp"};
  Shared* shared_ = nullptr;
  qvtest::MachineServer server_;
};

// The user's keys each have an access list of their own, of 60,000 bytes;
// 60 deletes of their tree at once, one per process, take no more of the
// server's memory than a few do, and what they took goes back once done.
TEST_F(HiveFairness, TreeDeletesSentAtOnceHoldBoundedMemoryAndGiveItBack) {
  constexpr std::size_t kKeys = 200;
  constexpr int kDeletes = 60;
  Shared* shared = shared_;
  const gid_t gid = gid_;
  const uid_t uid = uid_;
  EXPECT_CHILD_PASSED(qvtest::join(asUser([uid, gid] {
                                     const qv::adv::Bytes user = qv::adv::tokenFor(uid, gid, {}).user;
                                     for (std::size_t i = 0; i < kKeys; ++i) {
                                       const qv::adv::Bytes sd =
                                           qv::test::distinctDescriptor(user, 60000, std::uint32_t(i));
                                       SECURITY_ATTRIBUTES sa{sizeof sa, const_cast<BYTE*>(sd.data()), FALSE};
                                       HKEY k = nullptr;
                                       ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (u"Tree\\k" + u16(i)).c_str(), 0,
                                                                 nullptr, 0, KEY_ALL_ACCESS, &sa, &k, nullptr),
                                                 ERROR_SUCCESS)
                                           << i;
                                       RegCloseKey(k);
                                     }
                                   }),
                                   120000));
  const long before = serverStatus("VmRSS");
  const pid_t root = rootProbe(2);
  std::vector<pid_t> deletes;
  for (int i = 0; i < kDeletes; ++i)
    deletes.push_back(asUser([shared] {
      // Connected already, so that the deletes reach the server together.
      HKEY tree = nullptr;
      ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Tree", 0, KEY_READ, &tree), ERROR_SUCCESS);
      RegCloseKey(tree);
      ++shared->ready;
      while (shared->phase.load() < 1) Sleep(1);
      const LONG err = RegDeleteTreeW(HKEY_CURRENT_USER, u"Tree");
      // One of them deletes the tree; those after find it gone.
      EXPECT_TRUE(err == ERROR_SUCCESS || err == ERROR_FILE_NOT_FOUND) << err;
      ++shared->answered;
    }));
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (shared->ready.load() < kDeletes && Clock::now() < until) Sleep(1);
  const auto t0 = Clock::now();
  shared->phase = 1;
  for (pid_t d : deletes) EXPECT_CHILD_PASSED(qvtest::join(d, 300000));
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  shared->phase = 2;
  EXPECT_CHILD_PASSED(qvtest::join(root, 30000));
  const long peak = serverStatus("VmHWM");
  // Given back once the server is idle again (a hang's bound, not a speed).
  // The sanitizers hold freed memory back on purpose.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kMemoryComesBack = false;
#else
  constexpr bool kMemoryComesBack = true;
#endif
  long after = serverStatus("VmRSS");
  for (int i = 0; kMemoryComesBack && i < 1000 && after > before + (32 << 10); ++i) {
    Sleep(10);
    after = serverStatus("VmRSS");
  }
  std::printf(
      "%d deletes at once of %zu keys of 60,000-byte access lists: %.2f s; the server %.1f MiB before, %.1f MiB at "
      "its peak, %.1f MiB after; root's longest round trip meanwhile %.1f ms over %d calls\n",
      kDeletes, kKeys, seconds, double(before) / 1024, double(peak) / 1024, double(after) / 1024,
      double(shared_->rootMaxUs.load()) / 1e3, shared_->rootCalls.load());
  // The lists are 12 MB together: 60 copies of them would be 720 MB.
  if (kMemoryComesBack) {
    EXPECT_LT(peak - before, 256 << 10);
    EXPECT_LT(after - before, 64 << 10);
  }
}

// While 48 of the user's processes write large values of its own hive,
// each of root's calls is answered after a part of the user's work, not
// after a call of each of its connections; a call of the user's own waits
// behind its other work.
TEST_F(HiveFairness, ManyConnectionsOfAUserGetOneShareOfTheServer) {
  constexpr int kWriters = 48;
  constexpr int kRootCalls = 100, kUserCalls = 3;
  // Large enough to go in two parts, small enough for the sanitizers.
  constexpr std::size_t kValueBytes = 128 << 10;
  Shared* shared = shared_;
  std::vector<pid_t> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.push_back(asUser([shared, i] {
      std::vector<BYTE> big(kValueBytes, BYTE(i));
      const std::u16string name = u"Big" + u16(std::size_t(i));
      ++shared->ready;
      while (shared->phase.load() < 2) {
        if (RegSetValueExW(HKEY_CURRENT_USER, name.c_str(), 0, REG_BINARY, big.data(), DWORD(big.size())) !=
            ERROR_SUCCESS)
          ++shared->failed;
        ++shared->answered;
      }
    }));
  // The user's own small calls beside its writes.
  writers.push_back(asUser([shared] {
    DWORD v = 7;
    ASSERT_EQ(RegSetValueExW(HKEY_CURRENT_USER, u"Small", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
    ++shared->ready;
    while (shared->phase.load() < 1) Sleep(1);
    while (shared->phase.load() < 2) {
      const int before = shared->answered.load();
      DWORD size = sizeof v;
      ASSERT_EQ(RegQueryValueExW(HKEY_CURRENT_USER, u"Small", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
                ERROR_SUCCESS);
      const int n = shared->userCalls.load();
      if (n < Shared::kMaxSamples) shared->userDuring[n] = shared->answered.load() - before;
      shared->userCalls = n + 1;
    }
  }));
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (shared->ready.load() < kWriters + 1 && Clock::now() < until) Sleep(1);
  // The writers under way, each with a call at the server.
  while (shared->answered.load() < 2 * kWriters && Clock::now() < until) Sleep(1);
  shared->phase = 1;
  const pid_t root = rootProbe(2);
  // Enough calls of both, or long enough to show a server that serves
  // every connection of the user before root.
  const auto stop = Clock::now() + std::chrono::seconds(10);
  while ((shared->rootCalls.load() < kRootCalls || shared->userCalls.load() < kUserCalls) && Clock::now() < stop &&
         !shared->rootDone.load())
    Sleep(5);
  shared->phase = 2;
  EXPECT_CHILD_PASSED(qvtest::join(root, 60000));
  for (pid_t w : writers) EXPECT_CHILD_PASSED(qvtest::join(w, 60000));
  EXPECT_EQ(shared->failed.load(), 0);
  const auto median = [](const int* samples, int count) {
    std::vector<int> v(samples, samples + std::min(count, int(Shared::kMaxSamples)));
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
  };
  const int rootMedian = median(shared->during, shared->rootCalls.load());
  const int userMedian = median(shared->userDuring, shared->userCalls.load());
  std::printf(
      "%d writers of %zu KiB values: root's longest round trip %.1f ms over %d calls; the user's writes answered "
      "during a call: %d at the median of root's, %d at the median of the user's own (%d calls)\n",
      kWriters, kValueBytes >> 10, double(shared->rootMaxUs.load()) / 1e3, shared->rootCalls.load(), rootMedian,
      userMedian, shared->userCalls.load());
  ASSERT_GE(rootMedian, 0);
  ASSERT_GE(userMedian, 0);
  // A server that takes connections in turn treats both alike; one that
  // takes users in turn answers root after a part or two of the user's
  // work, and the user's own call after much of it.
  EXPECT_LT(rootMedian * 3, userMedian);
}

}  // namespace
