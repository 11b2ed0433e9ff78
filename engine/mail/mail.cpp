/*
 * Sends a text through MAPI's send dialog, loading mapi32 at run time. The two-argument call does
 * the work and the one-argument call drops the reason. Once loaded, the library is released on
 * each path, and a failure's text is fetched before that because the function giving it lives in
 * the library.
 */
#include "engine/mail/mail.h"

#include <vector>

#include "qv/mail_error.h"
#include "win32/kernel32.h"
#include "win32/mapi.h"

namespace qv {
namespace {

// The library's words for the send that just failed, asked before the
// library is released; its number when it has none.
std::string failureText(HMODULE library, ULONG result) {
  FARPROC entry = GetProcAddress(library, QV_MAIL_ERROR_TEXT_ENTRY);
  auto text = reinterpret_cast<LPQVMAILERRORTEXT>(reinterpret_cast<void*>(entry));
  if (text != nullptr) {
    // The first call, without a buffer, is taken as the text's length. The extra byte keeps
    // buffer[0] valid at length 0, where the zero-filled buffer leads to the numbered text.
    std::vector<char> buffer(static_cast<std::size_t>(text(nullptr, 0)) + 1);
    text(buffer.data(), static_cast<ULONG>(buffer.size()));
    if (buffer[0] != '\0') return buffer.data();
  }
  return "the mail library reported failure " + std::to_string(result);
}

}  // namespace

bool sendMail(const std::string& text, std::string& why) {
  why.clear();
  HMODULE library = LoadLibraryA("mapi32");
  if (library == nullptr) {
    why = "the mail library mapi32 could not be loaded";
    return false;
  }
  FARPROC entry = GetProcAddress(library, "MAPISendMail");
  auto send = reinterpret_cast<LPMAPISENDMAIL>(reinterpret_cast<void*>(entry));
  if (send == nullptr) {
    FreeLibrary(library);
    why = "the mail library has no MAPISendMail";
    return false;
  }
  std::string note = text;  // the record wants a writable text
  MapiMessage message{};
  message.lpszNoteText = note.data();
  ULONG result = send(0, 0, &message, MAPI_DIALOG, 0);
  if (result != SUCCESS_SUCCESS) why = failureText(library, result);
  FreeLibrary(library);
  return result == SUCCESS_SUCCESS;
}

bool sendMail(const std::string& text) {
  std::string why;
  return sendMail(text, why);
}

}  // namespace qv
