// The machine server as it runs once installed: root's spooler side and an
// ordinary user's status monitor share it. The server listens where its
// unit puts it, /run/quorvelan/objserver.sock (on a /run of the benchmark's
// own, so the machine's is left alone), and the clients find it either as
// they do once deployed, with no setting (setting:0), or named by
// `kernel.server` (setting:1). Each figure is measured with and without a
// root responder that keeps watches on its request keys, as a language
// monitor does (watches:1 and 0):
//   - the user's qav_readDWORDW of a state value, per call;
//   - a request round trip from the user, answered by root's responder
//     (with the responder only: without it nobody answers);
//   - 8 processes (4 root's, 4 the user's) making 10,000 increments each of
//     one value under its lock; the run fails unless the count is exact.
//     Beside the time: the processor time of the 8 processes per increment
//     (cpu_us) and the server's (server_cpu_us);
//   - two processes taking turns on a lock each holds 1 ms (asleep), 2,000
//     turns each: the mutex (lock:1) against flock(2) on a file (lock:0),
//     the processor time of the two per turn (of the turns themselves, as
//     each process measures them), and the server's.
// The server program is QV_BENCH_OBJSERVER (an installed one, e.g.
// <prefix>/bin/qv-objserver), else the build's. Runs as root; the ordinary
// user is QV_BENCH_USER, else "nobody".
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <qav/printer_side.h>
#include <qav/qav.h>
#include <qv/spool.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qav/echo.h"
#include "support/fork.h"

namespace {

constexpr char16_t kPrinter[] = u"Bench Printer";
constexpr char16_t kStateKey[] = u"PrinterStatus\\CommStatus";
constexpr char16_t kCountKey[] = u"PrinterStatus\\CardCount";
constexpr DWORD kIncrements = 10000;
constexpr int kBatch = 1000;
constexpr char kSocket[] = "/run/quorvelan/objserver.sock";

std::filesystem::path gDir;
pid_t gServer = 0;
uid_t gUid = 65534;
gid_t gGid = 65534;

void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = 0;
}

bool becomeUser() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(gGid) == 0 && ::setuid(gUid) == 0 &&
         ::setenv("HOME", "/nonexistent", 1) == 0;
}

// This process and its children get a /run of their own, where the
// server's socket goes as its unit puts it.
bool ownRun() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0 && ::mkdir("/run/quorvelan", 0755) == 0;
}

bool startServer() {
  const char* installed = std::getenv("QV_BENCH_OBJSERVER");
  const std::string program = installed && *installed ? installed : std::string(QV_BINARY_DIR) + "/bin/qv-objserver";
  const std::string registry = (gDir / "registry").string();
  gServer = ::fork();
  if (gServer == 0) {
    ::execl(program.c_str(), program.c_str(), "--socket", kSocket, "--registry-dir", registry.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 1000; ++i) {
    if (std::filesystem::exists(kSocket)) return true;
    ::usleep(5000);
  }
  return false;
}

// How the clients forked from now on find the server: as deployed (no
// setting) or by the setting.
void findServer(bool bySetting) {
  if (bySetting)
    ::setenv("QV_SETTING_KERNEL_SERVER", kSocket, 1);
  else
    ::unsetenv("QV_SETTING_KERNEL_SERVER");
}

// Processor time of the children waited for so far, and of the server.
double childrenCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double serverCpuSeconds() {
  std::ifstream in("/proc/" + std::to_string(gServer) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns / 1e9;
}

// Root's responder: watches both request keys and answers what comes.
pid_t startResponder() {
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  const pid_t pid = ::fork();
  if (pid == 0) {
    HKEY lm = OpenQAVKeyW(kPrinter, qav::side::kLMonRequests);
    HKEY pp = OpenQAVKeyW(kPrinter, qav::side::kPPRequests);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const char ok = lm && pp && event ? 1 : 0;
    [[maybe_unused]] auto n = ::write(fds[1], &ok, 1);
    if (!ok) ::_exit(1);
    for (;;) {
      ResetEvent(event);
      qav_notifyW(lm, TRUE, event);
      qav_notifyW(pp, TRUE, event);
      qav_processAllRequestsW(lm, qavbench::echo, nullptr);
      qav_processAllRequestsW(pp, qavbench::echo, nullptr);
      WaitForSingleObject(event, 1000);
    }
  }
  char ok = 0;
  pollfd p{fds[0], POLLIN, 0};
  const bool ready = pid > 0 && ::poll(&p, 1, 30000) == 1 && ::read(fds[0], &ok, 1) == 1 && ok == 1;
  ::close(fds[0]);
  ::close(fds[1]);
  if (ready) return pid;
  pid_t failed = pid;
  stop(failed);
  return 0;
}

// The user's process, doing batches of calls when asked and telling how
// long each took (0: a call failed).
struct Worker {
  pid_t pid = 0;
  int to = -1, from = -1;
  enum Op : int { kRead = 1, kRequest = 2 };

  bool start() {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      ::close(down[1]);
      ::close(up[0]);
      if (!becomeUser()) ::_exit(1);
      HKEY state = OpenQAVKeyW(kPrinter, kStateKey);
      HKEY requests = OpenQAVKeyW(kPrinter, qav::side::kLMonRequests);
      int op = 0;
      while (::read(down[0], &op, sizeof op) == sizeof op) {
        bool ok = state && requests;
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; ok && i < kBatch; ++i) {
          if (op == kRead) {
            DWORD value = 0;
            ok = qav_readDWORDW(state, u"PollingStatus", &value) == ERROR_SUCCESS;
          } else {
            DWORD sent = DWORD(i), answer = 0, length = sizeof answer;
            ok = qav_applicationRequestW(requests, u"Echo", &sent, sizeof sent, &answer, &length) == ERROR_SUCCESS &&
                 answer == sent;
          }
        }
        const std::uint64_t ns = ok ? std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                        std::chrono::steady_clock::now() - begin)
                                                        .count())
                                    : 0;
        if (::write(up[1], &ns, sizeof ns) != sizeof ns) break;
      }
      ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    to = down[1];
    from = up[0];
    return pid > 0;
  }
  // Seconds one batch took; negative when it failed.
  double batch(Op op) {
    std::uint64_t ns = 0;
    const int o = op;
    if (::write(to, &o, sizeof o) != sizeof o || ::read(from, &ns, sizeof ns) != sizeof ns || ns == 0) return -1;
    return double(ns) / 1e9;
  }
  ~Worker() {
    if (to >= 0) ::close(to);
    if (from >= 0) ::close(from);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

void runBatches(benchmark::State& state, Worker::Op op) {
  findServer(state.range(1) != 0);
  pid_t responder = state.range(0) ? startResponder() : 0;
  if (state.range(0) && !responder) {
    state.SkipWithError("no responder");
    return;
  }
  {
    Worker worker;
    if (!worker.start()) {
      state.SkipWithError("no worker");
    } else {
      for (auto _ : state) {
        const double seconds = worker.batch(op);
        if (seconds < 0) {
          state.SkipWithError("a call failed");
          break;
        }
        state.SetIterationTime(seconds);
      }
    }
  }
  stop(responder);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_UserReadsDword(benchmark::State& state) { runBatches(state, Worker::kRead); }
BENCHMARK(BM_UserReadsDword)
    ->ArgNames({"watches", "setting"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_UserRequestRoundTrip(benchmark::State& state) { runBatches(state, Worker::kRequest); }
BENCHMARK(BM_UserRequestRoundTrip)
    ->ArgNames({"watches", "setting"})
    ->ArgsProduct({{1}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

bool increment(bool asUser) {
  if (asUser && !becomeUser()) return false;
  HKEY key = OpenQAVKeyW(kPrinter, kCountKey);
  DWORD value = 0;
  // The store made the lock with its access list, which lets users take it.
  if (!key || qav_readDWORDW(key, u"Counter", &value) != ERROR_SUCCESS) return false;
  HANDLE lock = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, qav::valueLockName(u"Counter").c_str());
  if (!lock) return false;
  for (DWORD i = 0; i < kIncrements; ++i) {
    const DWORD got = WaitForSingleObject(lock, INFINITE);
    if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) return false;
    value = 0;
    const bool ok = qav_readDWORDW(key, u"Counter", &value) == ERROR_SUCCESS &&
                    qav_writeDWORDW(key, u"Counter", value + 1) == ERROR_SUCCESS;
    ReleaseMutex(lock);
    if (!ok) return false;
  }
  CloseHandle(lock);
  return CloseQAVKeyW(key) != FALSE;
}

void BM_Increments8Processes(benchmark::State& state) {
  findServer(state.range(1) != 0);
  pid_t responder = state.range(0) ? startResponder() : 0;
  if (state.range(0) && !responder) {
    state.SkipWithError("no responder");
    return;
  }
  constexpr int kProcesses = 8;
  double cpu = 0, serverCpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool ready = qvtest::exitedCleanly(qvtest::forkRunning([] {
      HKEY key = OpenQAVKeyW(kPrinter, kCountKey);
      return key && qav_writeDWORDW(key, u"Counter", 0) == ERROR_SUCCESS && CloseQAVKeyW(key);
    }));
    const double cpuBefore = childrenCpuSeconds(), serverBefore = serverCpuSeconds();
    state.ResumeTiming();
    std::vector<pid_t> workers;
    for (int p = 0; p < kProcesses; ++p) workers.push_back(qvtest::forkRunning([p] { return increment(p % 2 == 1); }));
    bool ok = ready;
    for (pid_t w : workers) ok = qvtest::exitedCleanly(w) && ok;
    state.PauseTiming();
    cpu += childrenCpuSeconds() - cpuBefore;
    serverCpu += serverCpuSeconds() - serverBefore;
    const bool exact = qvtest::exitedCleanly(qvtest::forkRunning([] {
      HKEY key = OpenQAVKeyW(kPrinter, kCountKey);
      DWORD value = 0;
      return key && qav_readDWORDW(key, u"Counter", &value) == ERROR_SUCCESS && value == kProcesses * kIncrements;
    }));
    state.ResumeTiming();
    if (!ok || !exact) {
      state.SkipWithError(ok ? "final count is not exact" : "a worker failed");
      break;
    }
  }
  stop(responder);
  const double increments = double(state.iterations()) * kProcesses * kIncrements;
  state.counters["cpu_us"] = cpu * 1e6 / increments;
  state.counters["server_cpu_us"] = serverCpu * 1e6 / increments;
  state.SetItemsProcessed(state.iterations() * kProcesses * kIncrements);
}
BENCHMARK(BM_Increments8Processes)
    ->ArgNames({"watches", "setting"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

constexpr int kTurns = 2000;

double selfCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One process's turns on a lock held 1 ms: the mutex, or flock on `file`.
// The processor time of the turns themselves, without the process's start
// and the lock's opening, goes to `report`.
bool takeTurns(bool mutex, const std::string& file, int report) {
  const timespec held{0, 1000000};
  double began = 0;
  if (mutex) {
    HANDLE lock = CreateMutexW(nullptr, FALSE, u"bench turns");
    if (!lock) return false;
    began = selfCpuSeconds();
    for (int i = 0; i < kTurns; ++i) {
      if (WaitForSingleObject(lock, INFINITE) != WAIT_OBJECT_0) return false;
      ::nanosleep(&held, nullptr);
      if (!ReleaseMutex(lock)) return false;
    }
    const double used = selfCpuSeconds() - began;
    return ::write(report, &used, sizeof used) == sizeof used && CloseHandle(lock) != FALSE;
  }
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  began = selfCpuSeconds();
  for (int i = 0; i < kTurns; ++i) {
    if (::flock(fd, LOCK_EX) != 0) return false;
    ::nanosleep(&held, nullptr);
    if (::flock(fd, LOCK_UN) != 0) return false;
  }
  const double used = selfCpuSeconds() - began;
  return ::write(report, &used, sizeof used) == sizeof used && ::close(fd) == 0;
}

void BM_TurnsOnALockHeld1ms(benchmark::State& state) {
  findServer(false);
  const bool mutex = state.range(0) != 0;
  const std::string file = (gDir / "turns.lock").string();
  constexpr int kProcesses = 2;
  int reports[2];
  if (::pipe(reports) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  double cpu = 0, serverCpu = 0;
  for (auto _ : state) {
    const double serverBefore = serverCpuSeconds();
    std::vector<pid_t> workers;
    for (int p = 0; p < kProcesses; ++p)
      workers.push_back(qvtest::forkRunning([&] { return takeTurns(mutex, file, reports[1]); }));
    bool ok = true;
    for (pid_t w : workers) ok = qvtest::exitedCleanly(w) && ok;
    serverCpu += serverCpuSeconds() - serverBefore;
    for (int p = 0; ok && p < kProcesses; ++p) {
      double used = 0;
      ok = ::read(reports[0], &used, sizeof used) == sizeof used;
      cpu += used;
    }
    if (!ok) {
      state.SkipWithError("a turn failed");
      break;
    }
  }
  ::close(reports[0]);
  ::close(reports[1]);
  const double turns = double(state.iterations()) * kProcesses * kTurns;
  state.counters["cpu_us"] = cpu * 1e6 / turns;
  state.counters["server_cpu_us"] = serverCpu * 1e6 / turns;
  state.SetItemsProcessed(std::int64_t(turns));
}
BENCHMARK(BM_TurnsOnALockHeld1ms)
    ->ArgName("lock")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "run as root: the figures are root's and an ordinary user's on one machine server\n");
    return 1;
  }
  const char* name = std::getenv("QV_BENCH_USER");
  if (passwd* pw = ::getpwnam(name && *name ? name : "nobody")) {
    gUid = pw->pw_uid;
    gGid = pw->pw_gid;
  } else {
    std::fprintf(stderr, "no such user\n");
    return 1;
  }
  if (!ownRun()) {
    std::fprintf(stderr, "could not give the benchmark a /run of its own: %s\n", std::strerror(errno));
    return 1;
  }
  gDir = std::filesystem::temp_directory_path() / ("qv-machine-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(gDir);
  ::chmod(gDir.c_str(), 0755);
  ::unsetenv("QV_SETTING_KERNEL_NAMESPACE");
  int rc = 1;
  // The store is used in children only, so each starts afresh.
  findServer(false);
  const bool ready = startServer() && qvtest::exitedCleanly(qvtest::forkRunning([] {
                       if (qv::spool::addPrinter(kPrinter) != ERROR_SUCCESS) return false;
                       HKEY state = OpenQAVKeyW(kPrinter, kStateKey);
                       HKEY count = OpenQAVKeyW(kPrinter, kCountKey);
                       HKEY lm = OpenQAVKeyW(kPrinter, qav::side::kLMonRequests);
                       HKEY pp = OpenQAVKeyW(kPrinter, qav::side::kPPRequests);
                       return state && count && lm && pp &&
                              qav_writeDWORDW(state, u"PollingStatus", 2) == ERROR_SUCCESS &&
                              qav_writeDWORDW(count, u"Counter", 0) == ERROR_SUCCESS;
                     }));
  if (ready) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rc = 0;
  } else {
    std::fprintf(stderr, "the machine server or the printer could not be set up\n");
  }
  stop(gServer);
  std::error_code ec;
  std::filesystem::remove_all(gDir, ec);
  return rc;
}
