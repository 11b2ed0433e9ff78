// Starting child processes without a shell or a search path.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "qv/kobject.h"
#include "win32/kernel32.h"

extern char** environ;

namespace {

struct Child {
  std::uint64_t start = 0;
  bool reaped = false;
  DWORD exitCode = STILL_ACTIVE;
};

struct Children {
  std::mutex lock;
  std::map<pid_t, Child> byPid;
};

Children& children() {
  static Children* c = new Children;
  return *c;
}

DWORD codeOf(int status) {
  if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
  // Killed by a signal: the shells' convention.
  if (WIFSIGNALED(status)) return 128u + static_cast<DWORD>(WTERMSIG(status));
  return 1;
}

// Collects the status of one child if it has ended; caller holds the lock.
void reapLocked(pid_t pid, Child& c) {
  if (c.reaped) return;
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) {
    c.reaped = true;
    c.exitCode = codeOf(status);
  } else if (r < 0 && errno == ECHILD) {
    // Someone else collected it; the status is lost.
    c.reaped = true;
    c.exitCode = 0;
  }
}

// Ended children would otherwise stay zombies when nobody asks for their code.
void reapAllLocked(Children& cs) {
  for (auto& [pid, c] : cs.byPid) reapLocked(pid, c);
}

DWORD errorOf(int err) {
  switch (err) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// An environment block: "name=value" strings, each NUL-ended, then a NUL.
std::vector<std::string> environmentBlock(const char* block) {
  std::vector<std::string> out;
  while (*block) {
    std::string entry(block);
    block += entry.size() + 1;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

std::vector<std::string> qv::k32::splitCommandLine(const char* commandLine) {
  std::vector<std::string> args;
  if (!commandLine) return args;
  const char* p = commandLine;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (blank(*p)) ++p;
  if (!*p) return args;

  // The program name: up to the closing quote or the first blank, no escapes.
  std::string first;
  if (*p == '"') {
    ++p;
    while (*p && *p != '"') first += *p++;
    if (*p == '"') ++p;
  } else {
    while (*p && !blank(*p)) first += *p++;
  }
  args.push_back(std::move(first));

  for (;;) {
    while (blank(*p)) ++p;
    if (!*p) break;
    std::string arg;
    bool quoted = false;
    while (*p && (quoted || !blank(*p))) {
      if (*p == '\\') {
        size_t n = 0;
        while (*p == '\\') {
          ++n;
          ++p;
        }
        if (*p == '"') {
          arg.append(n / 2, '\\');
          if (n % 2) {
            arg += '"';
            ++p;
          }
        } else {
          arg.append(n, '\\');
        }
      } else if (*p == '"') {
        ++p;
        if (quoted && *p == '"') {
          arg += '"';
          ++p;
        } else {
          quoted = !quoted;
        }
      } else {
        arg += *p++;
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

bool qv::k32::childExitCode(DWORD pid, std::uint64_t start, DWORD* code) {
  Children& cs = children();
  std::lock_guard<std::mutex> g(cs.lock);
  auto it = cs.byPid.find(static_cast<pid_t>(pid));
  if (it == cs.byPid.end() || it->second.start != start) return false;
  reapLocked(it->first, it->second);
  *code = it->second.reaped ? it->second.exitCode : STILL_ACTIVE;
  return true;
}

extern "C" {

BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                           BOOL, DWORD, LPVOID lpEnvironment, LPCSTR lpCurrentDirectory, LPSTARTUPINFOA lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation) {
  if (!lpStartupInfo || !lpProcessInformation || !lpApplicationName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only absolute programs: a relative name would be found through the
  // current directory, which anyone may have filled.
  if (lpApplicationName[0] != '/') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  struct stat st {};
  if (::stat(lpApplicationName, &st) != 0) {
    SetLastError(errorOf(errno));
    return FALSE;
  }
  if (!S_ISREG(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }

  std::vector<std::string> args = qv::k32::splitCommandLine(lpCommandLine);
  if (args.empty()) args.emplace_back(lpApplicationName);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStrings;
  std::vector<char*> envp;
  char** env = environ;
  if (lpEnvironment) {
    envStrings = environmentBlock(static_cast<const char*>(lpEnvironment));
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // Standard handles: files the caller opened (STARTF_USESTDHANDLES), else
  // /dev/null for input and output, and this process's error output.
  const bool stdHandles = (lpStartupInfo->dwFlags & STARTF_USESTDHANDLES) != 0;
  auto given = [&](HANDLE h) { return stdHandles ? qv::kobj::fileDescriptor(h) : -1; };
  const int fds[3] = {given(lpStartupInfo->hStdInput), given(lpStartupInfo->hStdOutput),
                      given(lpStartupInfo->hStdError)};
  int rc = 0;
  for (int target = 0; rc == 0 && target < 3; ++target) {
    if (fds[target] >= 0)
      rc = posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    else if (target < 2 || stdHandles)
      rc = posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Our handles are not descriptors; no other descriptor is the child's business.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0 && lpCurrentDirectory && *lpCurrentDirectory)
    rc = posix_spawn_file_actions_addchdir_np(&actions, lpCurrentDirectory);

  Children& cs = children();
  pid_t pid = 0;
  HANDLE process = nullptr;
  HANDLE thread = nullptr;
  if (rc == 0) {
    std::lock_guard<std::mutex> g(cs.lock);
    reapAllLocked(cs);
    rc = posix_spawn(&pid, lpApplicationName, &actions, nullptr, argv.data(), env);
    if (rc == 0) {
      // Read before anyone can reap it, so a reused id is never mistaken for it.
      Child c;
      c.start = qv::kobj::processStartTime(static_cast<DWORD>(pid));
      cs.byPid[pid] = c;
      // Under the lock, so that no other start reaps it before it is opened.
      process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(pid));
      thread = process ? OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(pid)) : nullptr;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    SetLastError(errorOf(rc));
    return FALSE;
  }
  if (!process || !thread) {
    if (process) CloseHandle(process);
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }

  lpProcessInformation->hProcess = process;
  lpProcessInformation->hThread = thread;
  lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
  lpProcessInformation->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

}  // extern "C"
