// One request to the object server and its answer, beside the floor that a
// bare socket ping-pong between two processes sets on this machine.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "win32/kernel32.h"

namespace {

void BM_SocketPingPong(benchmark::State& state) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  const pid_t echo = ::fork();
  if (echo == 0) {
    ::close(sv[0]);
    char c;
    while (::read(sv[1], &c, 1) == 1 && ::write(sv[1], &c, 1) == 1) {
    }
    ::_exit(0);
  }
  ::close(sv[1]);
  char c = 1;
  for (auto _ : state) {
    if (::write(sv[0], &c, 1) != 1 || ::read(sv[0], &c, 1) != 1) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  ::close(sv[0]);
  ::waitpid(echo, nullptr, 0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SocketPingPong)->UseRealTime();

// A wait on a set event: one request, one answer.
void BM_ServerRoundTrip(benchmark::State& state) {
  HANDLE ev = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  for (auto _ : state) {
    if (WaitForSingleObject(ev, 0) != WAIT_OBJECT_0) {
      state.SkipWithError("wait failed");
      break;
    }
  }
  CloseHandle(ev);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServerRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const std::string ns = "objserver-bench-" + std::to_string(::getpid());
  ::setenv("QV_SETTING_KERNEL_NAMESPACE", ns.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
