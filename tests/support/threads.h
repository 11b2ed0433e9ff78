// Forking a test process safely: a child forked while another thread of its
// parent holds a lock (an allocator's, a stream's) waits on it for ever. The
// tests fork only while the forking thread is the process's only one, and
// every fork of theirs goes through here.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>

namespace qvtest {

// Threads of this process besides the caller's; 0 where that can't be read.
inline int otherThreads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n > 1 ? n - 1 : 0;
}

// Whether a child forked now may run on rather than exec at once. The
// thread sanitizer runs a thread of its own and takes its locks around a
// fork; the other builds check for it.
inline bool mayForkToRun() {
#if defined(__SANITIZE_THREAD__)
  return true;
#else
  return otherThreads() == 0;
#endif
}

// Children forked by this process and not yet known to have ended.
inline std::set<pid_t>& unjoinedChildren() {
  static std::set<pid_t> pids;
  return pids;
}

inline void forgetChild(pid_t pid) { unjoinedChildren().erase(pid); }

// Kills and reaps the children still running, and tells how many there
// were: a test that gave up on them leaves none holding its output open.
inline int killUnjoinedChildren() {
  int killed = 0;
  for (const pid_t pid : unjoinedChildren()) {
    int status = 0;
    // Reaped already by whoever forked it: not ours any more.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r != 0) continue;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ++killed;
  }
  unjoinedChildren().clear();
  return killed;
}

// fork() for a child that runs code of the test: -1 without forking while
// another thread runs (the caller reports it). The child starts with no
// children of its own to answer for.
inline pid_t forkToRun() {
  if (!mayForkToRun()) return -1;
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid > 0) unjoinedChildren().insert(pid);
  if (pid == 0) unjoinedChildren().clear();
  return pid;
}

// fork() for a child that only calls async-signal-safe functions (dup2,
// setrlimit, setuid, ...) before it execs: safe whatever threads run.
inline pid_t forkToExec() {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid > 0) unjoinedChildren().insert(pid);
  return pid;
}

}  // namespace qvtest
