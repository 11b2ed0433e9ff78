// N processes each make 10,000 increments of one state value under the
// value's lock through the object server; the run fails unless the final
// count is exact. The time per increment is the figure to compare between
// 8 and 32 processes.
#include <benchmark/benchmark.h>
#include <qav/qav.h>
#include <qv/spool.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "qav/bench_env.h"
#include "support/fork.h"

namespace {

// Each timed pass has three stages, all run in forked children: one child adds the printer and
// zeroes the counter, the workers then increment it concurrently, and a last child reads the total
// back. Only forking the workers and waiting for them is timed. Children share nothing through the
// parent's memory; the count lives in the store and the lock is found by name.
constexpr char16_t kPrinter[] = u"Bench Printer";
constexpr DWORD kIncrements = 10000;

bool increment() {
  HKEY key = OpenQAVKeyW(kPrinter, u"PrinterStatus\\CardCount");
  HANDLE lock = CreateMutexW(nullptr, FALSE, qav::valueLockName(u"Counter").c_str());
  if (!key || !lock) return false;
  for (DWORD i = 0; i < kIncrements; ++i) {
    // An abandoned lock also counts as failure, so a worker that dies while holding it fails the
    // run.
    if (WaitForSingleObject(lock, INFINITE) != WAIT_OBJECT_0) return false;
    DWORD value = 0;
    qav_readDWORDW(key, u"Counter", &value);
    const LONG rc = qav_writeDWORDW(key, u"Counter", value + 1);
    // Released before rc is checked, so a failed write does not leave the lock held.
    ReleaseMutex(lock);
    if (rc != ERROR_SUCCESS) return false;
  }
  CloseHandle(lock);
  return CloseQAVKeyW(key) != FALSE;
}

// The parent never calls the store itself, so each child starts afresh.
void BM_ProcessIncrements(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const bool ready = qvtest::exitedCleanly(qvtest::forkRunning([] {
      if (qv::spool::addPrinter(kPrinter) != ERROR_SUCCESS) return false;
      HKEY key = OpenQAVKeyW(kPrinter, u"PrinterStatus\\CardCount");
      const bool ok = key && qav_writeDWORDW(key, u"Counter", 0) == ERROR_SUCCESS;
      return ok && CloseQAVKeyW(key);
    }));
    if (!ready) {
      state.SkipWithError("set-up failed");
      break;
    }
    state.ResumeTiming();
    std::vector<pid_t> workers;
    for (int p = 0; p < processes; ++p) workers.push_back(qvtest::forkRunning(increment));
    bool ok = true;
    // The wait comes before `&& ok`, so the remaining workers are still reaped after one has
    // failed.
    for (pid_t w : workers) ok = qvtest::exitedCleanly(w) && ok;
    state.PauseTiming();
    const bool exact = qvtest::exitedCleanly(qvtest::forkRunning([processes] {
      HKEY key = OpenQAVKeyW(kPrinter, u"PrinterStatus\\CardCount");
      DWORD value = 0;
      return key && qav_readDWORDW(key, u"Counter", &value) == ERROR_SUCCESS &&
             value == static_cast<DWORD>(processes) * kIncrements;
    }));
    state.ResumeTiming();
    if (!ok || !exact) {
      state.SkipWithError(ok ? "final count is not exact" : "a worker failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * processes * kIncrements);
}
// Wall time is used because the work happens in children, which the parent's own processor time
// would miss.
BENCHMARK(BM_ProcessIncrements)->Arg(8)->Arg(32)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  qavbench::PrivateEnvironment env;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
