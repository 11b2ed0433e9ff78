// Registry calls as the state store makes them: reads of small values on an
// open key (the goal is >= 50,000 a second in one process), writes, and
// opening a state key by its path.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "qv/registry.h"
#include "win32/advapi32.h"

namespace {

struct Hive {
  std::string dir;
  HKEY key = nullptr;
  Hive() {
    char tmpl[] = "/tmp/qv-regbench-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("QV_SETTING_REGISTRY_DIR", dir.c_str(), 1);
    qv::reg::closeHives();
    RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                    u"System\\CurrentControlSet\\Control\\Print\\Printers\\Bench\\QAV\\PrinterStatus\\ErrorStatus", 0,
                    nullptr, REG_OPTION_VOLATILE, KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
    DWORD v = 7;
    RegSetValueExW(key, u"Errors", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
    BYTE list[244] = {3};
    RegSetValueExW(key, u"CardsInProgress", 0, REG_BINARY, list, sizeof list);
  }
  ~Hive() {
    RegCloseKey(key);
    qv::reg::closeHives();
    std::filesystem::remove_all(dir);
  }
};

void QueryDword(benchmark::State& state) {
  Hive h;
  for (auto _ : state) {
    DWORD v = 0, size = 4, type = 0;
    if (RegQueryValueExW(h.key, u"Errors", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS)
      state.SkipWithError("query failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(QueryDword);

void QueryList(benchmark::State& state) {
  Hive h;
  for (auto _ : state) {
    BYTE list[244];
    DWORD size = sizeof list;
    if (RegQueryValueExW(h.key, u"CardsInProgress", nullptr, nullptr, list, &size) != ERROR_SUCCESS)
      state.SkipWithError("query failed");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(QueryList);

void SetDword(benchmark::State& state) {
  Hive h;
  DWORD v = 0;
  for (auto _ : state) {
    ++v;
    if (RegSetValueExW(h.key, u"Errors", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != ERROR_SUCCESS)
      state.SkipWithError("set failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SetDword);

void OpenStateKey(benchmark::State& state) {
  Hive h;
  for (auto _ : state) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                      u"System\\CurrentControlSet\\Control\\Print\\Printers\\Bench\\QAV\\PrinterStatus\\ErrorStatus", 0,
                      KEY_READ | KEY_WRITE, &k) != ERROR_SUCCESS)
      state.SkipWithError("open failed");
    RegCloseKey(k);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(OpenStateKey);

// The state store opens its keys with the create call, found in place.
void CreateExistingStateKey(benchmark::State& state) {
  Hive h;
  for (auto _ : state) {
    HKEY k = nullptr;
    DWORD disp = 0;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                        u"System\\CurrentControlSet\\Control\\Print\\Printers\\Bench\\QAV\\PrinterStatus\\ErrorStatus",
                        0, nullptr, REG_OPTION_VOLATILE, KEY_READ | KEY_WRITE, nullptr, &k, &disp) != ERROR_SUCCESS ||
        disp != REG_OPENED_EXISTING_KEY)
      state.SkipWithError("create failed");
    RegCloseKey(k);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CreateExistingStateKey);

}  // namespace

BENCHMARK_MAIN();
