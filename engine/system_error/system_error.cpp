/*
 * Turns system error codes into text with FormatMessageA and prints the thread's last one.
 */
#include "engine/system_error/system_error.h"

#include <ostream>

#include "win32/kernel32.h"

namespace qv {

std::string systemErrorText(std::uint32_t code) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string result;
  // The system allocated this text, so it is copied and then freed with LocalFree; on failure the
  // pointer is still null.
  if (text != nullptr) {
    result.assign(text, n);
    LocalFree(text);
  }
  return result;
}

void printLastError(std::ostream& out) {
  // Read first, since formatting or writing could change the last error.
  const DWORD code = GetLastError();
  out << systemErrorText(code) << "(" << std::hex << code << ")\n" << std::dec;
  out.flush();
}

}  // namespace qv
