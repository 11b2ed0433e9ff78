// The state store takes a named mutex around every registry call: it opens
// (or creates) the mutex, waits, releases and closes it each time. Goal:
// well over 50,000 such locked calls a second.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "win32/kernel32.h"

namespace {

void useOwnNamespace() {
  static const bool done = [] {
    ::setenv("QV_SETTING_KERNEL_NAMESPACE", ("qvbench-" + std::to_string(::getpid())).c_str(), 1);
    return true;
  }();
  (void)done;
}

void cleanNamespace() {
  std::string prefix = "qvbench-" + std::to_string(::getpid()) + ".";
  if (DIR* d = ::opendir("/dev/shm")) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name).rfind(prefix, 0) == 0) ::unlink(("/dev/shm/" + std::string(e->d_name)).c_str());
    ::closedir(d);
  }
}

// Wait and release on a handle kept open.
void BM_WaitRelease(benchmark::State& state) {
  useOwnNamespace();
  HANDLE m = CreateMutexW(nullptr, FALSE, u"Halt");
  for (auto _ : state) {
    if (WaitForSingleObject(m, 1000) != WAIT_OBJECT_0) state.SkipWithError("wait failed");
    ReleaseMutex(m);
  }
  CloseHandle(m);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WaitRelease);

// What the store does per call: open, wait, release, close.
void BM_OpenWaitReleaseClose(benchmark::State& state) {
  useOwnNamespace();
  for (auto _ : state) {
    HANDLE m = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, u"QAV_ACCESS_MUTEX");
    if (!m) m = CreateMutexW(nullptr, FALSE, u"QAV_ACCESS_MUTEX");
    if (WaitForSingleObject(m, 1000) != WAIT_OBJECT_0) state.SkipWithError("wait failed");
    ReleaseMutex(m);
    CloseHandle(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenWaitReleaseClose);

// The same while another handle keeps the mutex in existence.
void BM_OpenWaitReleaseCloseHeld(benchmark::State& state) {
  useOwnNamespace();
  HANDLE keep = CreateMutexW(nullptr, FALSE, u"QAV_ACCESS_MUTEX_HELD");
  for (auto _ : state) {
    HANDLE m = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, u"QAV_ACCESS_MUTEX_HELD");
    if (WaitForSingleObject(m, 1000) != WAIT_OBJECT_0) state.SkipWithError("wait failed");
    ReleaseMutex(m);
    CloseHandle(m);
  }
  CloseHandle(keep);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenWaitReleaseCloseHeld);

void BM_EventSetWait(benchmark::State& state) {
  useOwnNamespace();
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, u"bench-event");
  for (auto _ : state) {
    SetEvent(e);
    if (WaitForSingleObject(e, 0) != WAIT_OBJECT_0) state.SkipWithError("wait failed");
  }
  CloseHandle(e);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventSetWait);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  cleanNamespace();
  return 0;
}
