#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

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

}  // namespace

extern "C" ULONG WINAPI MAPISendMail(LHANDLE, ULONG_PTR, lpMapiMessage lpMessage, FLAGS flFlags, ULONG) {
  if (!lpMessage) return MAPI_E_INVALID_MESSAGE;
  // Without the dialog the mail would have to go out unseen, which the
  // desktop composer cannot do.
  if (!(flFlags & MAPI_DIALOG)) return MAPI_E_NOT_SUPPORTED;

  const char* note = lpMessage->lpszNoteText ? lpMessage->lpszNoteText : "";
  // The note is one argument: longer ones could never reach the composer.
  if (std::strlen(note) > kArgumentLimit) return MAPI_E_TEXT_TOO_LARGE;

  std::vector<std::string> words = splitWords(qv::setting("mail.composer", "xdg-email --body"));
  if (words.empty()) return MAPI_E_FAILURE;
  words.emplace_back(note);

  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return rc == E2BIG ? MAPI_E_TEXT_TOO_LARGE : MAPI_E_FAILURE;

  // The composer's own status tells whether it took the message.
  int status = 0;
  pid_t w;
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w != pid) return MAPI_E_FAILURE;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return SUCCESS_SUCCESS;
  return MAPI_E_FAILURE;
}
