// Forked children for benchmarks, which do not link GoogleTest: the child
// runs a body and exits 0 when it returned true. None is forked (-1) while
// another thread runs (support/threads.h).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include "support/threads.h"

namespace qvtest {

template <class Body>
pid_t forkRunning(Body body) {
  const pid_t pid = forkToRun();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  return pid;
}

// Waits for the child; true when it exited with 0.
inline bool exitedCleanly(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qvtest
