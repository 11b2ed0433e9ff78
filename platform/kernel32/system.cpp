/*
 * Answers Win32 calls for sleeping, clocks, process and thread ids and the Windows version on top
 * of Linux system calls. Elapsed time comes from the monotonic clock and calendar time from the
 * realtime clock, broken down as UTC or local time. Process checks read /proc and pair a pid with
 * its start time, so a reused pid can be told from the process first seen. The reported Windows
 * version follows a setting looked up on each query.
 */
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal.h"
#include "qv/kobject.h"
#include "qv/settings.h"

namespace {
// Cached per thread; a forked child's only thread gets a new id.
thread_local DWORD tThreadId = 0;
}  // namespace

namespace qv::k32 {

void forgetThreadId() { tThreadId = 0; }

std::uint64_t monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace qv::k32

namespace {

using namespace qv::k32;

// State letter and start time of a process from /proc/<pid>/stat; false
// when there is no such process.
bool readStat(DWORD pid, char& state, std::uint64_t& start) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  std::getline(in, line);
  // The command name may hold blanks and parentheses: fields start after
  // the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 1));
  std::string f;
  fields >> state;
  // After the state (field 3) come fields 4..21, then the start time (22).
  for (int i = 4; i <= 21; ++i)
    if (!(fields >> f)) return false;
  if (!(fields >> start)) return false;
  return true;
}

// `tm` counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1; 987654321 ns
// become 987 ms.
void fillSystemTime(const tm& t, long nsec, LPSYSTEMTIME st) {
  st->wYear = static_cast<WORD>(t.tm_year + 1900);
  st->wMonth = static_cast<WORD>(t.tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(t.tm_wday);
  st->wDay = static_cast<WORD>(t.tm_mday);
  st->wHour = static_cast<WORD>(t.tm_hour);
  st->wMinute = static_cast<WORD>(t.tm_min);
  st->wSecond = static_cast<WORD>(t.tm_sec);
  st->wMilliseconds = static_cast<WORD>(nsec / 1000000);
}

struct Version {
  DWORD major, minor, build, platform;
  const char* csd;
  WORD spMajor;
};

Version currentVersion() {
  std::string v = qv::setting("windows.version", "nt6");
  // Lower-cases ASCII letters only, so "NT5" matches too; a value not known below ends up as 6.1.
  for (char& c : v) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (v == "nt5") return {5, 1, 2600, VER_PLATFORM_WIN32_NT, "Service Pack 3", 3};
  if (v == "win9x") return {4, 10, 2222, VER_PLATFORM_WIN32_WINDOWS, " A ", 0};
  return {6, 1, 7601, VER_PLATFORM_WIN32_NT, "Service Pack 1", 1};
}

template <typename Info, typename Ex>
BOOL getVersion(Info* info) {
  // The caller must set the size field beforehand: it tells which of the two structures the memory
  // holds, and other sizes are refused.
  if (!info || (info->dwOSVersionInfoSize != sizeof(Info) && info->dwOSVersionInfoSize != sizeof(Ex))) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  Version v = currentVersion();
  info->dwMajorVersion = v.major;
  info->dwMinorVersion = v.minor;
  // The 9x platform repeats major and minor in the high bytes: 4, 10 and 2222 give 0x040A08AE.
  info->dwBuildNumber = v.platform == VER_PLATFORM_WIN32_WINDOWS ? ((4u << 24) | (10u << 16) | v.build) : v.build;
  info->dwPlatformId = v.platform;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  // Stops at 127 characters, so the zero fill above leaves a closing NUL; widening each byte
  // serves both the A and W structures.
  for (size_t i = 0; v.csd[i] && i + 1 < 128; ++i) info->szCSDVersion[i] = static_cast<unsigned char>(v.csd[i]);
  if (info->dwOSVersionInfoSize == sizeof(Ex)) {
    Ex* ex = reinterpret_cast<Ex*>(info);
    ex->wServicePackMajor = v.spMajor;
    ex->wServicePackMinor = 0;
    ex->wSuiteMask = 0;
    ex->wProductType = VER_NT_WORKSTATION;
    ex->wReserved = 0;
  }
  return TRUE;
}

}  // namespace

namespace qv::kobj {

// 0 means no start time could be had, which processAlive takes as "any start time will do".
std::uint64_t processStartTime(DWORD pid) {
  char state = 0;
  std::uint64_t start = 0;
  if (pid == 0 || !readStat(pid, state, start)) return 0;
  return start;
}

bool processAlive(DWORD pid, std::uint64_t startTime) {
  char state = 0;
  std::uint64_t start = 0;
  if (pid == 0 || !readStat(pid, state, start)) return false;
  // A zombie keeps its /proc entry until it is reaped, yet has already ended.
  if (state == 'Z' || state == 'X' || state == 'x') return false;
  return startTime == 0 || start == startTime;
}

}  // namespace qv::kobj

extern "C" {

void WINAPI Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == INFINITE) {
    // pause returns after each handled signal, hence the loop.
    for (;;) pause();
  }
  timespec ts{static_cast<time_t>(dwMilliseconds / 1000), static_cast<long>(dwMilliseconds % 1000) * 1000000L};
  // An interrupted nanosleep stores the time left in `ts`, so the next round sleeps only the
  // remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The cast keeps the low 32 bits, so the count wraps to 0 after about 49.7 days.
DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(monotonicMs()); }

ULONGLONG WINAPI GetTickCount64(void) { return monotonicMs(); }

void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime) {
  if (!lpSystemTime) return;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  fillSystemTime(t, ts.tv_nsec, lpSystemTime);
}

void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  if (!lpSystemTime) return;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  fillSystemTime(t, ts.tv_nsec, lpSystemTime);
}

DWORD WINAPI GetCurrentProcessId(void) { return currentProcessId(); }

DWORD WINAPI GetCurrentThreadId(void) {
  // No Linux thread has id 0, so 0 can stand for "not asked yet".
  if (tThreadId == 0) tThreadId = static_cast<DWORD>(::syscall(SYS_gettid));
  return tThreadId;
}

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation) {
  return getVersion<OSVERSIONINFOA, OSVERSIONINFOEXA>(lpVersionInformation);
}

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation) {
  return getVersion<OSVERSIONINFOW, OSVERSIONINFOEXW>(lpVersionInformation);
}

}  // extern "C"
