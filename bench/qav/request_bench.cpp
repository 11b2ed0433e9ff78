// Round trip of one request: a client posts it and waits while a server
// process answers it.
#include <benchmark/benchmark.h>
#include <qav/printer_side.h>
#include <qav/qav.h>
#include <qv/spool.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "qav/bench_env.h"
#include "qav/echo.h"

namespace {

constexpr char16_t kPrinter[] = u"Bench Printer";
pid_t gServer = 0;

// Serves the printer's language-monitor requests until killed.
[[noreturn]] void serve(int readyFd) {
  qv::spool::addPrinter(kPrinter);
  HKEY requests = OpenQAVKeyW(kPrinter, qav::side::kLMonRequests);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The byte tells startServer how setup went: 1 when both the key and the event exist, 0 just
  // before the child exits.
  const char ok = requests && event ? 1 : 0;
  [[maybe_unused]] auto n = ::write(readyFd, &ok, 1);
  if (!ok) ::_exit(1);
  for (;;) {
    // The order matters: reset, register, then process. A signal raised while requests are being
    // processed stays set, so the wait returns at once. A reset after processing could wipe out
    // the signal of a request that had just arrived. The one-second timeout makes the loop look
    // again even without a signal.
    ResetEvent(event);
    qav_notifyW(requests, TRUE, event);
    qav_processAllRequestsW(requests, qavbench::echo, nullptr);
    WaitForSingleObject(event, 1000);
  }
}

bool startServer() {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  gServer = ::fork();
  if (gServer == 0) serve(fds[1]);
  char ok = 0;
  pollfd p{fds[0], POLLIN, 0};
  // A failed fork gives -1 and skips the poll. Otherwise the parent waits up to 30 seconds for the
  // child's byte, and only a 1 counts as ready.
  const bool ready = gServer > 0 && ::poll(&p, 1, 30000) == 1 && ::read(fds[0], &ok, 1) == 1 && ok == 1;
  ::close(fds[0]);
  ::close(fds[1]);
  return ready;
}

void BM_RequestRoundTrip(benchmark::State& state) {
  HKEY requests = OpenQAVKeyW(kPrinter, qav::side::kLMonRequests);
  if (!requests) {
    state.SkipWithError("no requests key");
    return;
  }
  DWORD sent = 0;
  for (auto _ : state) {
    // A new number for each request means an answer left over from the previous one would fail the
    // comparison below.
    ++sent;
    DWORD answer = 0;
    DWORD length = sizeof answer;
    if (qav_applicationRequestW(requests, u"Echo", &sent, sizeof sent, &answer, &length) != ERROR_SUCCESS ||
        answer != sent) {
      state.SkipWithError("request failed");
      break;
    }
  }
  CloseQAVKeyW(requests);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // This must come before startServer, because the forked child inherits the environment variables
  // and has to use the same store and namespace as the client.
  qavbench::PrivateEnvironment env;
  if (!startServer()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::kill(gServer, SIGKILL);
  ::waitpid(gServer, nullptr, 0);
  return 0;
}
