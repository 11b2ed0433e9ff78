// One ordinary user against a machine server, with many connections of its
// own, and root's round trip meanwhile:
//   - BM_TreeDeletesAtOnce: the user makes as many subkeys of one key as
//     its quota takes (at most range 0), each with an access list of 60,000 bytes
//     of its own, then sends 60 RegDeleteTree of that key at once, one per
//     process. Counters: the server's peak resident memory (peak_rss_mb),
//     its resident memory some seconds after (rss_after_mb), root's longest
//     and median round trip meanwhile (root_max_ms, root_median_ms);
//   - BM_LargeWriters: range(0) of the user's processes overwrite 1 MiB
//     values of its own hive for 10 s (0: none, the idle figure); root's
//     median and longest round trip;
//   - BM_SharedHiveGrowth: the user stores values of range(0) bytes in the
//     machine's hive until its limit there (16 MiB) refuses one; how much
//     the hive file grew against the limit (growth_per_limit).
// The server program is QV_BENCH_OBJSERVER (an installed one), else the
// build's. Runs as root; the user is QV_BENCH_USER, else "nobody".
#include <benchmark/benchmark.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qv/registry_security.h"
#include "support/big_descriptor.h"
#include "support/fork.h"
#include "win32/advapi32.h"
#include "win32/kernel32.h"

#ifndef ERROR_NOT_ENOUGH_QUOTA
// Each iteration starts its own server in a scratch folder and talks to it through the registry
// API from forked children, because dropping root cannot be undone in the process that does it.
// The children report through anonymous shared mappings and their exit status. RootProbe samples
// latency in one child while others load the server, and the parent reads the samples after that
// child has ended. Manual timing keeps server start and preparation out of the reported time.
#define ERROR_NOT_ENOUGH_QUOTA 1816L
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Used when the account lookup in main finds nothing. main sets both before the benchmarks run,
// and forked children inherit them.
uid_t gUid = 65534;
gid_t gGid = 65534;

// Decimal digits are ASCII, so widening each char gives valid UTF-16: 17 becomes u"17".
std::u16string u16(std::size_t n) {
  const std::string s = std::to_string(n);
  return std::u16string(s.begin(), s.end());
}

// The order is fixed: supplementary groups and the group id can be changed only while still root,
// so setuid comes last. A failure at any step gives false, and the callers then stop before
// touching the registry.
bool becomeUser() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(gGid) == 0 && ::setuid(gUid) == 0 &&
         ::setenv("HOME", "/nonexistent", 1) == 0;
}

// A server of the run's own, its socket and hives in a fresh folder.
struct Server {
  std::string dir;
  // Positive while there is a server to stop. 0 means none, and the destructor relies on that.
  pid_t pid = 0;
  bool start() {
    char tmpl[] = "/tmp/qv-fairbench.XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    // mkdtemp creates the folder with mode 0700. The chmod that follows lets the ordinary user
    // pass through it to the socket.
    dir = tmpl;
    ::chmod(dir.c_str(), 0755);
    const char* installed = std::getenv("QV_BENCH_OBJSERVER");
    const std::string program = installed && *installed ? installed : std::string(QV_BINARY_DIR) + "/bin/qv-objserver";
    const std::string socket = dir + "/objserver.sock", registry = dir + "/registry";
    pid = qvtest::forkToExec();
    // In the child, execl returns only on failure, and _exit then leaves without running the
    // parent's destructors or exit handlers.
    if (pid == 0) {
      ::execl(program.c_str(), program.c_str(), "--socket", socket.c_str(), "--registry-dir", registry.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setenv("QV_SETTING_KERNEL_SERVER", socket.c_str(), 1);
    // The socket's appearance is the sign that the server is up. 1000 tries with 5 ms pauses wait
    // at least 5 s; on false the destructor still stops the child and removes the folder.
    for (int i = 0; i < 1000; ++i) {
      if (std::filesystem::exists(socket)) return true;
      ::usleep(5000);
    }
    return false;
  }
  // A figure of /proc/<pid>/status, in kB.
  long status(const char* field) const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    // The colon test makes the name match whole. For "VmRSS:   5120 kB" the name is 5 characters
    // long, the colon is at index 5, and atol skips the blanks and returns 5120. An unknown field,
    // or a process that is gone, gives -1.
    while (std::getline(in, line))
      if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
    return -1;
  }
  ~Server() {
    // The test also guards kill: a pid of 0 would signal this program's whole process group.
    // Waiting for the server first means it no longer uses the folder when that is removed.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    ::unsetenv("QV_SETTING_KERNEL_SERVER");
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// Root's calls one after another, each round trip noted, until told to stop.
struct RootProbe {
  // 1,048,576 samples of 8 bytes take 8 MiB. With at least 1 ms between calls they last more than
  // 17 minutes, far beyond these runs.
  static constexpr std::size_t kMax = 1 << 20;
  // Lives in a mapping shared by parent and child. The parent sets stop; the child writes the
  // rest.
  struct Shared {
    std::atomic<int> stop;
    std::atomic<int> ready;
    std::atomic<std::size_t> count;
    std::int64_t us[kMax];
  };
  Shared* shared = nullptr;
  pid_t pid = 0;
  bool start() {
    // The mapping has to exist before the fork, and MAP_SHARED makes the child's writes visible to
    // the parent; a private one would be copied on write.
    void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return false;
    shared = new (mem) Shared{};
    Shared* s = shared;
    pid = qvtest::forkRunning([s] {
      HKEY key = nullptr;
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Probe", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                          nullptr) != ERROR_SUCCESS)
        return false;
      DWORD v = 1;
      if (RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != ERROR_SUCCESS) return false;
      // Set only after the key and value exist, so the parent does not start the load while the
      // probe is still setting up.
      s->ready = 1;
      while (!s->stop.load()) {
        const auto t0 = Clock::now();
        DWORD size = sizeof v;
        if (RegQueryValueExW(key, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS)
          return false;
        // The sample is written before the count that covers it. Past kMax the count goes on but
        // nothing is stored, so finish() limits its range to kMax.
        const std::size_t i = s->count.load();
        if (i < kMax) s->us[i] = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        s->count = i + 1;
        ::usleep(1000);
      }
      return true;
    });
    // Polls for readiness and also for an early exit, since a child that failed in its setup would
    // never set ready. WNOHANG keeps the check from blocking.
    while (!shared->ready.load() && pid > 0) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return false;
      ::usleep(1000);
    }
    return true;
  }
  // Median and longest round trip in ms, from sample `from` on.
  void finish(benchmark::State& state, std::size_t from = 0) {
    // The child sees the flag after its current call, and exitedCleanly then waits for it, so the
    // samples no longer change when they are copied.
    shared->stop = 1;
    const bool ok = qvtest::exitedCleanly(pid);
    // Skips samples taken before the load began. Both ends are limited to the count, so a large
    // `from` gives an empty range.
    std::vector<std::int64_t> us(shared->us + std::min(from, shared->count.load()),
                                 shared->us + std::min(shared->count.load(), kMax));
    std::sort(us.begin(), us.end());
    if (!ok || us.empty()) state.SkipWithError("root's calls failed");
    state.counters["root_calls"] = double(us.size());
    // Samples are sorted microseconds, divided by 1e3 for ms. With 1000 of them the median is
    // index 500, the 99th percentile index 990 and the longest index 999.
    state.counters["root_median_ms"] = us.empty() ? 0 : double(us[us.size() / 2]) / 1e3;
    state.counters["root_p99_ms"] = us.empty() ? 0 : double(us[us.size() * 99 / 100]) / 1e3;
    state.counters["root_max_ms"] = us.empty() ? 0 : double(us.back()) / 1e3;
    ::munmap(shared, sizeof(Shared));
  }
};

void BM_TreeDeletesAtOnce(benchmark::State& state) {
  const std::size_t keys = std::size_t(state.range(0));
  constexpr int kDeletes = 60;
  for (auto _ : state) {
    Server server;
    if (!server.start()) {
      state.SkipWithError("no server");
      break;
    }
    // Shared so that the child can report how many keys it made. The deleting children later use
    // the same cell for an error code.
    auto* count = static_cast<std::atomic<long>*>(
        ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (count) std::atomic<long>(0);
    const bool made = qvtest::exitedCleanly(qvtest::forkRunning([keys, count] {
      if (!becomeUser()) return false;
      const qv::adv::Bytes user = qv::adv::tokenFor(gUid, gGid, {}).user;
      for (std::size_t i = 0; i < keys; ++i) {
        // The index goes into the descriptor, giving each key a list of its own. 1104 keys of
        // 60,000 bytes come to about 63 MiB of descriptors.
        const qv::adv::Bytes sd = qv::test::distinctDescriptor(user, 60000, std::uint32_t(i));
        // Holds only a pointer into sd, so sd must stay alive until the create call returns.
        SECURITY_ATTRIBUTES sa{sizeof sa, const_cast<BYTE*>(sd.data()), FALSE};
        HKEY k = nullptr;
        const LONG err = RegCreateKeyExW(HKEY_CURRENT_USER, (u"Tree\\k" + u16(i)).c_str(), 0, nullptr, 0,
                                         KEY_ALL_ACCESS, &sa, &k, nullptr);
        // As many as the user's quota takes.
        if (err == ERROR_NOT_ENOUGH_QUOTA) return i > 0;
        if (err != ERROR_SUCCESS) return false;
        RegCloseKey(k);
        ++*count;
      }
      return true;
    }));
    if (!made) {
      state.SkipWithError("the user's keys were not made");
      break;
    }
    // Copied now because a failing delete may overwrite the cell. The delete_error counter later
    // compares the cell with this number to tell whether that happened.
    const long keysMade = count->load();
    RootProbe probe;
    if (!probe.start()) {
      state.SkipWithError("no root probe");
      break;
    }
    // Calls before this point ran without the deletes and are left out of the figures.
    const std::size_t from = probe.shared->count.load();
    const long before = server.status("VmRSS");
    const auto t0 = Clock::now();
    std::vector<pid_t> deletes;
    for (int i = 0; i < kDeletes; ++i)
      deletes.push_back(qvtest::forkRunning([count] {
        if (!becomeUser()) return false;
        // The children race for one tree. Finding it already gone is a normal result for the later
        // ones, so it counts as success.
        const LONG err = RegDeleteTreeW(HKEY_CURRENT_USER, u"Tree");
        if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND) *count = err;
        return err == ERROR_SUCCESS || err == ERROR_FILE_NOT_FOUND;
      }));
    int failed = 0;
    // Waits for all children, so the elapsed time runs to the end of the slowest delete. Failures
    // are counted but do not void the run.
    for (pid_t p : deletes) failed += qvtest::exitedCleanly(p) ? 0 : 1;
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    probe.finish(state, from);
    // VmHWM is the highest resident size since the server started, so it covers the making of the
    // keys as well as the deletes.
    const long peak = server.status("VmHWM");
    ::sleep(5);
    // Read after a pause, to show how much memory the server keeps once the load is over.
    const long after = server.status("VmRSS");
    // A delete that found the tree half gone may fail with another status.
    state.counters["deletes_failed"] = failed;
    state.SetIterationTime(seconds);
    state.counters["keys"] = double(keysMade);
    state.counters["delete_error"] = double(count->load() == long(keysMade) ? 0 : count->load());
    ::munmap(count, sizeof(std::atomic<long>));
    state.counters["rss_before_mb"] = double(before) / 1024;
    state.counters["peak_rss_mb"] = double(peak) / 1024;
    state.counters["rss_after_mb"] = double(after) / 1024;
  }
}
BENCHMARK(BM_TreeDeletesAtOnce)->Arg(1104)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_LargeWriters(benchmark::State& state) {
  const int writers = int(state.range(0));
  for (auto _ : state) {
    Server server;
    if (!server.start()) {
      state.SkipWithError("no server");
      break;
    }
    RootProbe probe;
    if (!probe.start()) {
      state.SkipWithError("no root probe");
      break;
    }
    auto* writes = static_cast<std::atomic<long>*>(
        ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (writes) std::atomic<long>(0);
    // One deadline fixed before the forks, so all writers stop together. On Linux steady_clock is
    // shared by the processes, so the value means the same in each child.
    const auto until = Clock::now() + std::chrono::seconds(10);
    const std::size_t from = probe.shared->count.load();
    std::vector<pid_t> users;
    for (int i = 0; i < writers; ++i)
      users.push_back(qvtest::forkRunning([i, until, writes] {
        if (!becomeUser()) return false;
        std::vector<BYTE> big(1u << 20, BYTE(i));
        // Each writer overwrites a value of its own, Big0 to Big47 with 48 writers, so stored data
        // stays near 48 MiB while the traffic goes on.
        const std::u16string name = u"Big" + u16(std::size_t(i));
        while (Clock::now() < until) {
          if (RegSetValueExW(HKEY_CURRENT_USER, name.c_str(), 0, REG_BINARY, big.data(), DWORD(big.size())) !=
              ERROR_SUCCESS)
            return false;
          ++*writes;
        }
        return true;
      }));
    bool ok = true;
    // exitedCleanly stands first so that it runs, and waits, for every child even after one has
    // failed.
    for (pid_t p : users) ok = qvtest::exitedCleanly(p) && ok;
    // Without writers (range 0): root's calls on the idle server, as long.
    while (Clock::now() < until) ::usleep(10000);
    probe.finish(state, from);
    if (!ok) state.SkipWithError("a write failed");
    state.counters["writes"] = double(writes->load());
    ::munmap(writes, sizeof(std::atomic<long>));
    // The nominal length is reported, since the run is bounded by time; the results are in the
    // counters.
    state.SetIterationTime(10);
  }
}
BENCHMARK(BM_LargeWriters)->Arg(0)->Arg(48)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_SharedHiveGrowth(benchmark::State& state) {
  const DWORD size = DWORD(state.range(0));
  for (auto _ : state) {
    Server server;
    if (!server.start()) {
      state.SkipWithError("no server");
      break;
    }
    // Root opens a key of the machine's hive to every user.
    const bool opened = qvtest::exitedCleanly(qvtest::forkRunning([] {
      qv::adv::Descriptor d;
      d.daclPresent = true;
      qv::adv::Bytes sid = qv::adv::makeSid(5, {11});
      // The ACL is built by hand. Its 8-byte header has the revision at offset 0, the total size
      // at 2 and the entry count at 4; the last two are filled in once the entry is appended.
      qv::adv::Bytes acl(8, 0);
      acl[0] = ACL_REVISION;
      // Entry header and mask take 8 bytes and a SID with one sub-authority takes 12, so the entry
      // is 20 bytes and the whole ACL 28. The size fits the low byte of its 16-bit field, so head
      // has 0 for the high byte.
      const std::uint16_t aceSize = std::uint16_t(8 + sid.size());
      const std::uint32_t mask = KEY_ALL_ACCESS;
      std::uint8_t head[8] = {ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, std::uint8_t(aceSize), 0};
      std::memcpy(head + 4, &mask, 4);
      acl.insert(acl.end(), head, head + 8);
      acl.insert(acl.end(), sid.begin(), sid.end());
      const std::uint16_t total = std::uint16_t(acl.size()), count = 1;
      std::memcpy(&acl[2], &total, 2);
      std::memcpy(&acl[4], &count, 2);
      // Copied only after size and count are written; earlier, the descriptor would carry a header
      // with zeros in them.
      d.dacl = acl;
      const qv::adv::Bytes sd = qv::adv::toSelfRelative(d);
      SECURITY_ATTRIBUTES sa{sizeof sa, const_cast<BYTE*>(sd.data()), FALSE};
      HKEY k = nullptr;
      const bool ok = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Shared", 0, nullptr, 0, KEY_ALL_ACCESS, &sa, &k,
                                      nullptr) == ERROR_SUCCESS;
      RegCloseKey(k);
      return ok;
    }));
    const std::string hive = server.dir + "/registry/machine.db";
    // Adds the database and its write-ahead log, because fresh writes may still be in the log. A
    // file that does not exist counts as 0.
    auto bytes = [&] {
      double total = 0;
      for (const std::string& f : {hive, hive + "-wal"}) {
        struct stat st {};
        if (::stat(f.c_str(), &st) == 0) total += double(st.st_size);
      }
      return total;
    };
    // Taken after the shared key is made, so its cost is not part of the growth.
    const double before = bytes();
    auto* stored = static_cast<std::atomic<long>*>(
        ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (stored) std::atomic<long>(0);
    const auto t0 = Clock::now();
    // If the key could not be opened to users, no child is started and the run ends as an error
    // below.
    const bool filled =
        opened && qvtest::exitedCleanly(qvtest::forkRunning([size, stored] {
          if (!becomeUser()) return false;
          HKEY k = nullptr;
          if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Shared", 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS)
            return false;
          std::vector<BYTE> data(size, 0x5A);
          // No upper bound: the loop ends when the server refuses a value. With range 0 that
          // depends on the server charging for more than the data bytes.
          for (std::size_t i = 0;; ++i) {
            const LONG err = RegSetValueExW(k, (u"v" + u16(i)).c_str(), 0, REG_BINARY, data.data(), size);
            if (err == ERROR_NOT_ENOUGH_QUOTA) return true;
            if (err != ERROR_SUCCESS) return false;
            ++*stored;
          }
        }));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // The log copied in: what the file grew by is what the rows take.
    qvtest::exitedCleanly(qvtest::forkRunning([] {
      DWORD v = 0;
      return RegSetValueExW(HKEY_LOCAL_MACHINE, u"Last", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) == ERROR_SUCCESS;
    }));
    ::kill(server.pid, SIGTERM);
    ::waitpid(server.pid, nullptr, 0);
    // The server has been stopped and waited for here so that the files can be measured at rest.
    // Clearing pid keeps the destructor from signalling a process id that may already belong to
    // another process.
    server.pid = 0;
    const double grown = bytes() - before;
    if (!filled) state.SkipWithError("the user's values were not stored");
    state.SetIterationTime(seconds);
    state.counters["values"] = double(stored->load());
    state.counters["grown_kib"] = grown / 1024;
    // The growth over 16 MiB, or 16,777,216 bytes: a hive that grew by 20 MiB gives 1.25.
    state.counters["growth_per_limit"] = grown / double(16u << 20);
    ::munmap(stored, sizeof(std::atomic<long>));
  }
}
// The sizes run from empty values, where the names and per-row costs dominate, to 64 KiB, where
// the data does.
BENCHMARK(BM_SharedHiveGrowth)
    ->Arg(0)
    ->Arg(470)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(65536)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // Checked before anything is started, because setgroups and setuid in the children need root.
  if (::geteuid() != 0) {
    std::fprintf(stderr, "runs as root: it drops a child to an ordinary user\n");
    return 1;
  }
  const char* name = std::getenv("QV_BENCH_USER");
  // An unset or empty variable means "nobody". If the account does not exist, the ids keep their
  // initial 65534.
  if (const passwd* pw = ::getpwnam(name && *name ? name : "nobody")) {
    gUid = pw->pw_uid;
    gGid = pw->pw_gid;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
