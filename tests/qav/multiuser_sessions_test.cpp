// A user who opens and closes sessions as fast as it can, on the machine
// server, while a second user and many of root's processes work: each
// closed connection gives everything back at once, and nobody else is
// refused or kept waiting. Needs root and two ordinary users: QV_TEST_USER
// (CI makes one for the run) and QV_TEST_SECOND_USER, else "nobody" (and
// "daemon" when nobody is the first).
#include <dirent.h>
#include <pwd.h>
#include <qav/qav.h>
#include <qv/spool.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "advapi32/machine_server.h"
#include "qav/counter.h"
#include "qav/proc.h"
#include "qv/objproto.h"
#include "support/object_server.h"

namespace {

using namespace qavtest;
using Clock = std::chrono::steady_clock;

constexpr char16_t kPrinter[] = u"Churned P1";
constexpr int kSessions = 5000;
constexpr int kRootProcesses = 60;
constexpr std::uint32_t kConnectRate = 3000;  // a second: under what the churner could do

const passwd* userNamed(const char* variable, const char* fallback) {
  const char* name = std::getenv(variable);
  return ::getpwnam(name && *name ? name : fallback);
}

std::size_t descriptorsOf(pid_t pid) {
  std::size_t n = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// A user's ordinary calls, in a process of their own: its first connection
// and session, a key of its own hive, a mutex.
void ordinaryCalls() {
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Churn", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  const DWORD v = 7;
  EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v), ERROR_SUCCESS);
  RegCloseKey(key);
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  EXPECT_NE(m, nullptr) << GetLastError();
  CloseHandle(m);
}

void rootCalls() {
  HKEY key = OpenQAVKeyW(kPrinter, u"PrinterStatus\\CardCount");
  ASSERT_NE(key, nullptr);
  DWORD value = 0;
  EXPECT_EQ(qav_readDWORDW(key, u"Counter", &value), ERROR_SUCCESS);
  CloseQAVKeyW(key);
  HANDLE m = CreateMutexW(nullptr, FALSE, u"root's own");
  EXPECT_NE(m, nullptr);
  CloseHandle(m);
}

// Ends a wait for the others that would otherwise go on for good: the
// test takes seconds.
constexpr auto kHang = std::chrono::seconds(120);
constexpr int kHangMs = 180000;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class MultiUserSessions : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root: these run two other users";
    const passwd* churner = userNamed("QV_TEST_USER", "nobody");
    ASSERT_NE(churner, nullptr) << "no such user";
    churner_ = {churner->pw_uid, churner->pw_gid};
    // Without a second user named, nobody, or daemon when nobody churns.
    const passwd* second = userNamed("QV_TEST_SECOND_USER", "nobody");
    if (second && second->pw_uid == churner_.first && !std::getenv("QV_TEST_SECOND_USER"))
      second = ::getpwnam("daemon");
    ASSERT_NE(second, nullptr) << "no second user";
    second_ = {second->pw_uid, second->pw_gid};
    ASSERT_NE(churner_.first, second_.first) << "QV_TEST_USER and QV_TEST_SECOND_USER must be two users";
    ::chmod(dir_.c_str(), 0755);
    socket_ = (dir_ / "objserver.sock").string();
    // QV_TEST_DEPLOYED_SOCKET=1: the server on the machine's socket, which
    // clients find as deployed, with kernel.server unset (run it in a mount
    // namespace with a /run of its own).
    const char* deployed = std::getenv("QV_TEST_DEPLOYED_SOCKET");
    deployed_ = deployed && std::string(deployed) == "1";
    if (deployed_) {
      socket_ = "/run/quorvelan/objserver.sock";
      env_.erase("QV_SETTING_KERNEL_NAMESPACE");
      ::mkdir("/run/quorvelan", 0755);
    }
    // The machine's settings, as an administrator would write them.
    const std::string settings = (dir_ / "settings.ini").string();
    std::ofstream(settings) << "kernel.connection_rate_per_user = " << kConnectRate << "\n";
    server_.extraArgs = {"--settings", settings};
    ASSERT_TRUE(server_.start(socket_, (dir_ / "registry").string()));
    if (!deployed_) setEnv("QV_SETTING_KERNEL_SERVER", socket_);
    inChild([] { seedCounter(kPrinter); });
  }
  void TearDown() override {
    server_.stop();
    ProcessTest::TearDown();
  }
  pid_t spawnAs(std::pair<uid_t, gid_t> user, const std::function<void()>& body) {
    return ProcessTest::spawnAs(user.first, user.second, body);
  }

  std::pair<uid_t, gid_t> churner_, second_;
  bool deployed_ = false;
  qvtest::MachineServer server_;
  std::string socket_;
};

TEST_F(MultiUserSessions, ChurnedSessionsAreGivenBackAtOnceAndStarveNobody) {
  const pid_t server = server_.pid();
  // Where each process got to, for a failure to tell.
  qvtest::Progress progress;
  auto& sessions = progress["sessions the churner made"];
  auto& secondRounds = progress["the second user's processes served"];
  auto& rootsServed = progress["root's processes served"];
  auto& fdsPeak = progress["the server's descriptors at most"];
  auto& rssPeak = progress["the server's RSS at most (KiB)"];
  // Each hive the test uses is open before the count starts.
  inChild([] { rootCalls(); });
  EXPECT_CHILD_PASSED(join(spawnAs(second_, [] { ordinaryCalls(); })));
  const std::size_t fdsBefore = descriptorsOf(server), rssBefore = qvtest::rssKiB(server);
  ASSERT_GT(fdsBefore, 0u);
  // The server's descriptors and memory, sampled all through by a process
  // of its own: the test forks the others.
  Signal stopSampling;
  const pid_t sampler = spawn([&] {
    do {
      fdsPeak = std::max<std::int64_t>(fdsPeak, std::int64_t(descriptorsOf(server)));
      rssPeak = std::max<std::int64_t>(rssPeak, std::int64_t(qvtest::rssKiB(server)));
    } while (!stopSampling.wait(2));
  });
  const std::string socket = socket_;
  const auto began = Clock::now();
  // The churner goes on until everyone else was served: a server that kept
  // them waiting while it churns would hold it churning until the hang
  // limit, whatever the machine's speed.
  Signal parked, othersServed, secondServed, churnDone;
  const pid_t churner = spawnAs(churner_, [&, socket] {
    const auto start = Clock::now();
    int i = 0;
    for (; i < kSessions || !othersServed.wait(0); ++i) {
      ASSERT_LT(Clock::now(), start + kHang) << "the others were still not served after " << i << " sessions";
      const int fd = qvtest::rawConnect(socket);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(qvtest::answerStatus(fd, qvtest::helloFrame()), 0u) << "session " << i;
      ::close(fd);
      sessions = i + 1;
      if (i == int(kConnectRate)) parked.post();
    }
    // Beyond its allowance the user's connections are taken at its rate.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(seconds, double(i - kConnectRate) / kConnectRate * 0.9);
    std::printf("%d sessions in %.2f s\n", i, seconds);
  });
  // The others start once the churner has spent its allowance and is held
  // to its rate.
  ASSERT_TRUE(parked.wait(kHangMs)) << "the churner made " << sessions << " sessions, not " << kConnectRate;
  // The second user, one new process after another, all through the churn.
  const pid_t second = spawnAs(second_, [&] {
    int rounds = 0;
    double longestMs = 0;
    for (; rounds < 5 || !churnDone.wait(0); ++rounds) {
      const auto start = Clock::now();
      EXPECT_CHILD_PASSED(join(spawn([] { ordinaryCalls(); }), kHangMs));
      secondRounds = rounds + 1;
      longestMs = std::max(longestMs, msSince(start));
      if (rounds == 4) secondServed.post();
    }
    std::printf("the second user: %d processes served, the longest in %.0f ms\n", rounds, longestMs);
  });
  // And root's processes, all at once.
  const auto rootsBegan = Clock::now();
  std::vector<pid_t> roots;
  for (int i = 0; i < kRootProcesses; ++i) roots.push_back(spawn([] { rootCalls(); }));
  for (pid_t p : roots) {
    EXPECT_CHILD_PASSED(join(p, kHangMs));
    ++rootsServed;
  }
  std::printf("root: %d processes served in %.0f ms\n", kRootProcesses, msSince(rootsBegan));
  EXPECT_TRUE(secondServed.wait(kHangMs)) << "the second user was not served while the churn went on";
  othersServed.post();
  EXPECT_CHILD_PASSED(join(churner, kHangMs));
  const double churnSeconds = std::chrono::duration<double>(Clock::now() - began).count();
  churnDone.post();
  EXPECT_CHILD_PASSED(join(second, kHangMs));
  // Given back: descriptors at once, memory once the server is idle.
  // AddressSanitizer holds freed memory back: there only the descriptors
  // are waited for.
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kMemoryComesBack = false;
#else
  constexpr bool kMemoryComesBack = true;
#endif
  std::size_t fdsAfter = 0, rssAfter = 0;
  for (int i = 0; i < 600; ++i) {  // up to 30 s: only a server that keeps them waits that out
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fdsAfter = descriptorsOf(server);
    rssAfter = qvtest::rssKiB(server);
    if (fdsAfter <= fdsBefore + fdsBefore / 10 && (!kMemoryComesBack || rssAfter <= rssBefore + rssBefore / 10)) break;
  }
  stopSampling.post();
  EXPECT_CHILD_PASSED(join(sampler, kHangMs));
  std::printf(
      "descriptors: %zu before, %lld at most, %zu after; RSS %zu KiB before, %lld at most, %zu after; churn %.2f s\n",
      fdsBefore, static_cast<long long>(fdsPeak.load()), fdsAfter, rssBefore, static_cast<long long>(rssPeak.load()),
      rssAfter, churnSeconds);
  EXPECT_LE(fdsPeak.load(), std::int64_t(fdsBefore + 200));
  EXPECT_LE(fdsAfter, fdsBefore + fdsBefore / 10);
#if !defined(__SANITIZE_ADDRESS__)  // which holds freed memory back on purpose
  EXPECT_LE(rssAfter, rssBefore + rssBefore / 10);
#endif
  inChild([] { rootCalls(); });
}

}  // namespace
