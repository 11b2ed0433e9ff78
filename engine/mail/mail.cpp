#include "engine/mail/mail.h"

#include "win32/kernel32.h"
#include "win32/mapi.h"

namespace qv {

bool sendMail(const std::string& text) {
  HMODULE library = LoadLibraryA("mapi32");
  if (library == nullptr) return false;
  FARPROC entry = GetProcAddress(library, "MAPISendMail");
  auto send = reinterpret_cast<LPMAPISENDMAIL>(reinterpret_cast<void*>(entry));
  if (send == nullptr) {
    FreeLibrary(library);
    return false;
  }
  std::string note = text;  // the record wants a writable text
  MapiMessage message{};
  message.lpszNoteText = note.data();
  ULONG result = send(0, 0, &message, MAPI_DIALOG, 0);
  FreeLibrary(library);
  return result == SUCCESS_SUCCESS;
}

}  // namespace qv
