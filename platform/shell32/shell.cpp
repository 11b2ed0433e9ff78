// ShellExecute for web addresses only: the opener is started directly with
// the address as its single argument, so no text of the caller ever reaches
// a command interpreter.
#include <qv/settings.h>
#include <win32/shellapi.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qv::shell {

// Opens web addresses by starting a separate program with the address as its one argument.
// ShellExecuteA passes its strings straight to execute, while ShellExecuteW first narrows them
// with toAscii. execute checks the verb, checks the address with isWebAddress, looks the program
// up with findProgram and launches it through startOpener, and it stops at the first step that
// fails. Failures set the last error and return a code of at most 32; success returns 42.
bool isWebAddress(const char* text) {
  if (!text) return false;
  std::size_t prefix = 0;
  if (strncasecmp(text, "http://", 7) == 0)
    prefix = 7;
  else if (strncasecmp(text, "https://", 8) == 0)
    prefix = 8;
  else
    return false;
  const std::size_t length = std::strlen(text);
  if (length == prefix || text[prefix] == '/') return false;
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The unsigned value lets bytes from 0x80 up fail the upper test instead of turning negative.
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

}  // namespace qv::shell

namespace {

HINSTANCE result(INT_PTR code) { return reinterpret_cast<HINSTANCE>(code); }

// The opener's path: as given when it holds a slash, else found on PATH.
std::string findProgram(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // With <=, an empty last entry still gets its turn: for "/bin:" the second pass has start 5,
  // equal to the size.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate;
    // An empty PATH entry stands for the current directory.
    if (end == start)
      candidate.push_back('.');
    else
      candidate.append(dirs, start, end - start);
    candidate.push_back('/');
    candidate.append(name);
    struct stat st {};
    // access alone would also accept a directory that may be searched, hence the test for a
    // regular file.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return {};
}

// Starts the opener detached (double fork, so no child is left to reap);
// true once it was executed.
bool startOpener(const std::string& program, const std::string& address) {
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(address.c_str()), nullptr};
  int report[2];
  // Both ends close on exec, so a successful execv leaves the pipe empty and closed, while a
  // failed one writes its errno.
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  const pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (child == 0) {
    close(report[0]);
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      execv(argv[0], argv.data());
      const int error = errno;
      [[maybe_unused]] auto n = write(report[1], &error, sizeof error);
      // _exit skips exit handlers and stdio buffers, which fork copied from the calling program.
      _exit(127);
    }
    if (grandchild < 0) {
      const int error = errno;
      [[maybe_unused]] auto n = write(report[1], &error, sizeof error);
    }
    _exit(0);
  }
  // The parent's own write end must be closed first, or the read below would never see the end of
  // the pipe.
  close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got;
  while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  // No bytes means that execv succeeded; an errno in the pipe means that the second fork or execv
  // failed.
  return got == 0;
}

HINSTANCE execute(const char* operation, const char* file) {
  if (operation && *operation && std::strcmp(operation, "open") != 0) {
    SetLastError(ERROR_NO_ASSOCIATION);
    return result(SE_ERR_NOASSOC);
  }
  if (!qv::shell::isWebAddress(file)) {
    SetLastError(ERROR_NO_ASSOCIATION);
    return result(SE_ERR_NOASSOC);
  }
  const std::string program = findProgram(qv::setting("shell.open", "xdg-open"));
  if (program.empty() || !startOpener(program, file)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return result(SE_ERR_FNF);
  }
  return result(42);
}

// Web addresses are ASCII; anything else cannot be one.
bool toAscii(LPCWSTR text, std::string& out) {
  out.clear();
  if (!text) return true;
  for (; *text; ++text) {
    if (*text > 0x7E) return false;
    out.push_back(static_cast<char>(*text));
  }
  return true;
}

}  // namespace

extern "C" {

HINSTANCE WINAPI ShellExecuteW(HWND, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR, LPCWSTR, INT) {
  std::string operation, file;
  // A null lpFile needs its own test, because toAscii accepts null as empty text.
  if (!toAscii(lpOperation, operation) || !lpFile || !toAscii(lpFile, file)) {
    SetLastError(ERROR_NO_ASSOCIATION);
    return result(SE_ERR_NOASSOC);
  }
  return execute(lpOperation ? operation.c_str() : nullptr, file.c_str());
}

HINSTANCE WINAPI ShellExecuteA(HWND, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR, LPCSTR, INT) {
  return execute(lpOperation, lpFile);
}

}  // extern "C"
