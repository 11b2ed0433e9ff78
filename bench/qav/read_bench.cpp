// Reads and writes of one state value in one process.
#include <benchmark/benchmark.h>
#include <qav/qav.h>
#include <qv/spool.h>

#include "qav/bench_env.h"

namespace {

constexpr char16_t kPrinter[] = u"Bench Printer";

// The lambda runs once, on the first call, so both benchmarks share one key and the printer is
// added once. It runs after main has set up the private environment, because nothing calls it
// earlier. PollingStatus is seeded so that BM_ReadDword has a value to find. A null key is kept as
// well, which is why each caller tests for it.
HKEY stateKey() {
  static HKEY key = [] {
    qv::spool::addPrinter(kPrinter);
    HKEY k = OpenQAVKeyW(kPrinter, u"PrinterStatus\\CommStatus");
    if (k) qav_writeDWORDW(k, u"PollingStatus", 2);
    return k;
  }();
  return key;
}

void BM_ReadDword(benchmark::State& state) {
  HKEY key = stateKey();
  if (!key) {
    state.SkipWithError("no state key");
    return;
  }
  DWORD value = 0;
  for (auto _ : state) {
    if (qav_readDWORDW(key, u"PollingStatus", &value) != ERROR_SUCCESS) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadDword)->UseRealTime();

void BM_WriteDword(benchmark::State& state) {
  HKEY key = stateKey();
  if (!key) {
    state.SkipWithError("no state key");
    return;
  }
  DWORD value = 0;
  for (auto _ : state) {
    // The value changes on each pass, and Scratch is separate from the PollingStatus that the read
    // benchmark uses.
    if (qav_writeDWORDW(key, u"Scratch", ++value) != ERROR_SUCCESS) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteDword)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qavbench::PrivateEnvironment env;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
