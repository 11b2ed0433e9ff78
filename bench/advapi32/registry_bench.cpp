// Registry calls as the state store makes them: reads of small values on an
// open key (the goal is >= 50,000 a second in one process), writes, and
// opening a state key by its path.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qv/registry.h"
#include "win32/advapi32.h"
#include "win32/kernel32.h"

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

// A write beside standing watches on other keys (a language monitor's
// request keys, another user's monitors): it should cost what a write with
// none does, since only the watches on the written key's path are looked at.
void SetDwordBesideWatches(benchmark::State& state) {
  Hive h;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<HKEY> watched;
  for (int i = 0; i < state.range(0); ++i) {
    HKEY k = nullptr;
    const std::u16string path = u"Watched\\" + std::u16string(1, char16_t(u'A' + i % 26)) + u"\\" +
                                std::u16string(1, char16_t(u'A' + (i / 26) % 26)) + std::u16string(1, u'0' + i / 676);
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_READ, nullptr, &k,
                        nullptr) != ERROR_SUCCESS ||
        RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE) != ERROR_SUCCESS) {
      state.SkipWithError("watch failed");
      break;
    }
    watched.push_back(k);
  }
  DWORD v = 0;
  for (auto _ : state) {
    ++v;
    if (RegSetValueExW(h.key, u"Errors", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != ERROR_SUCCESS)
      state.SkipWithError("set failed");
  }
  state.SetItemsProcessed(state.iterations());
  for (HKEY k : watched) RegCloseKey(k);
  CloseHandle(event);
}
BENCHMARK(SetDwordBesideWatches)->Arg(0)->Arg(1)->Arg(4000);

// A tree delete of n keys beside a megabyte value at the hive's root, and
// the longest another thread's call waits meanwhile. The server deletes a
// few milliseconds at a time, answering others in between.
void DeleteTreeBesideALargeValue(benchmark::State& state) {
  Hive h;
  std::vector<BYTE> big(1u << 20, 0x5A);
  if (RegSetValueExW(HKEY_CURRENT_USER, u"UnreadBig", 0, REG_BINARY, big.data(), DWORD(big.size())) != ERROR_SUCCESS)
    state.SkipWithError("the large value was not set");
  double worstMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      HKEY k = nullptr;
      const std::string n = std::to_string(i);
      if (RegCreateKeyExW(HKEY_CURRENT_USER, (u"Busy\\k" + std::u16string(n.begin(), n.end())).c_str(), 0, nullptr, 0,
                          KEY_ALL_ACCESS, nullptr, &k, nullptr) != ERROR_SUCCESS) {
        state.SkipWithError("create failed");
        return;
      }
      RegCloseKey(k);
    }
    std::atomic<bool> done{false};
    std::atomic<double> worst{0};
    std::thread other([&] {
      while (!done.load()) {
        const auto t0 = std::chrono::steady_clock::now();
        DWORD v = 0, size = 4;
        RegQueryValueExW(h.key, u"Errors", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (ms > worst.load()) worst = ms;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state.ResumeTiming();
    if (RegDeleteTreeW(HKEY_CURRENT_USER, u"Busy") != ERROR_SUCCESS) state.SkipWithError("delete failed");
    state.PauseTiming();
    done = true;
    other.join();
    worstMs = std::max(worstMs, worst.load());
    state.ResumeTiming();
  }
  state.counters["worst_other_call_ms"] = worstMs;
}
BENCHMARK(DeleteTreeBesideALargeValue)->Arg(10000)->Arg(30000)->Iterations(2)->Unit(benchmark::kMillisecond);

// RegEnumValueW at one index of a key of 100,000 values, asked again and
// again: at the first index (0) and at the last (1). A listing goes on from
// the places it last answered, so both cost a seek. The key is made once
// for both: the benchmark runs its function several times.
constexpr DWORD kManyValues = 100000;
HKEY manyValues() {
  // Kept to the end of the run, its folder removed then; closing its
  // hives while the process ends would come after the client's own end.
  static Hive* h = [] {
    Hive* made = new Hive;
    static const std::string dir = made->dir;
    std::atexit([] { std::filesystem::remove_all(dir); });
    return made;
  }();
  static HKEY key = [] {
    HKEY k = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Many", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
        ERROR_SUCCESS)
      return HKEY(nullptr);
    for (DWORD i = 0; i < kManyValues; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "v%06u", unsigned(i));
      const std::u16string n(name, name + std::strlen(name));
      if (RegSetValueExW(k, n.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4) != ERROR_SUCCESS)
        return HKEY(nullptr);
    }
    return k;
  }();
  return h ? key : nullptr;
}

void EnumValueAt(benchmark::State& state) {
  const HKEY key = manyValues();
  if (!key) {
    state.SkipWithError("the key was not made");
    return;
  }
  const DWORD index = state.range(0) ? kManyValues - 1 : 0;
  for (auto _ : state) {
    WCHAR name[32];
    DWORD cch = 32, type = 0, data = 0, cb = 4;
    if (RegEnumValueW(key, index, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(&data), &cb) != ERROR_SUCCESS)
      state.SkipWithError("enumeration failed");
    benchmark::DoNotOptimize(data);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EnumValueAt)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
