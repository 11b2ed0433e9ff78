#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "qv/mail_error.h"
#include "qv/settings.h"
#include "win32/kernel32.h"
#include "win32/mapi.h"

extern char** environ;

namespace {

// Words of the composer setting: blanks separate, single or double quotes
// keep a word with blanks together.
std::vector<std::string> splitWords(const std::string& s) {
  std::vector<std::string> words;
  std::string cur;
  bool inWord = false;
  char quote = 0;
  for (char c : s) {
    if (quote) {
      if (c == quote)
        quote = 0;
      else
        cur += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      inWord = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (inWord) words.push_back(cur);
      cur.clear();
      inWord = false;
    } else {
      cur += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(cur);
  return words;
}

// Linux takes one argument of at most 32 pages, its closing NUL included.
constexpr std::size_t kArgumentLimit = 131072 - 1;

// Why this thread's last send failed; empty after a success.
thread_local std::string lastError;

ULONG fail(ULONG result, std::string why) {
  lastError = std::move(why);
  return result;
}

// What the composer wrote last on its error output: the line that says why
// it gave up, as long as a status line can show it. Composers echo the whole
// mail address they were given, which holds the note.
std::string lastErrorLine(int fd) {
  constexpr off_t kTail = 4096;
  constexpr std::size_t kShown = 200;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) return {};
  const off_t from = std::max<off_t>(0, st.st_size - kTail);
  std::string tail(static_cast<std::size_t>(st.st_size - from), '\0');
  const ssize_t got = ::pread(fd, tail.data(), tail.size(), from);
  if (got <= 0) return {};
  tail.resize(static_cast<std::size_t>(got));
  std::replace(tail.begin(), tail.end(), '\r', '\n');
  const std::size_t end = tail.find_last_not_of(" \t\n");
  if (end == std::string::npos) return {};
  const std::size_t lineEnd = tail.rfind('\n', end);
  const std::size_t start = lineEnd == std::string::npos ? 0 : lineEnd + 1;
  std::string line = tail.substr(start, end + 1 - start);
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  if (line.size() > kShown) line = line.substr(0, kShown) + "...";
  return line;
}

}  // namespace

extern "C" ULONG WINAPI MAPISendMail(LHANDLE, ULONG_PTR, lpMapiMessage lpMessage, FLAGS flFlags, ULONG) {
  if (!lpMessage) return fail(MAPI_E_INVALID_MESSAGE, "there was no message to hand over");
  // Without the dialog the mail would have to go out unseen, which the
  // desktop composer cannot do.
  if (!(flFlags & MAPI_DIALOG))
    return fail(MAPI_E_NOT_SUPPORTED, "mail is only handed to the composer's window, never sent unseen");

  const char* note = lpMessage->lpszNoteText ? lpMessage->lpszNoteText : "";
  // The note is one argument: longer ones could never reach the composer.
  if (std::strlen(note) > kArgumentLimit)
    return fail(MAPI_E_TEXT_TOO_LARGE,
                "the text is longer than the " + std::to_string(kArgumentLimit) + " bytes a composer can be given");

  std::vector<std::string> words = splitWords(qv::setting("mail.composer", "xdg-email --body"));
  if (words.empty()) return fail(MAPI_E_FAILURE, "no mail composer is set (setting mail.composer)");
  const std::string program = words.front();
  words.emplace_back(note);

  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // The composer's error output is kept aside: its last line says why it
  // failed.
  const int errors = ::memfd_create("mail-composer-errors", MFD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (errors >= 0) posix_spawn_file_actions_adddup2(&actions, errors, STDERR_FILENO);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (errors >= 0) ::close(errors);
    return fail(rc == E2BIG ? MAPI_E_TEXT_TOO_LARGE : MAPI_E_FAILURE,
                "the mail composer " + program + " could not be started: " + std::strerror(rc));
  }

  // The composer's own status tells whether it took the message.
  int status = 0;
  pid_t w;
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  const std::string said = lastErrorLine(errors);
  if (errors >= 0) ::close(errors);
  if (w != pid) return fail(MAPI_E_FAILURE, "the mail composer " + program + " could not be waited for");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return fail(SUCCESS_SUCCESS, "");
  std::string why = "the mail composer " + program;
  if (WIFSIGNALED(status))
    why += " was ended by signal " + std::to_string(WTERMSIG(status));
  else
    why += " ended with status " + std::to_string(WEXITSTATUS(status));
  if (!said.empty()) why += ": " + said;
  return fail(MAPI_E_FAILURE, why);
}

extern "C" ULONG WINAPI QvMailErrorText(LPSTR buffer, ULONG size) {
  if (buffer && size > 0) {
    const std::size_t n = std::min<std::size_t>(lastError.size(), size - 1);
    std::memcpy(buffer, lastError.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<ULONG>(lastError.size());
}
