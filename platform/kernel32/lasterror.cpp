#include "win32/kernel32.h"

namespace {
// One per thread; this library is shared so every library in the process
// sees the same slot.
thread_local DWORD tlsLastError = ERROR_SUCCESS;
}  // namespace

extern "C" {

DWORD WINAPI GetLastError(void) { return tlsLastError; }

void WINAPI SetLastError(DWORD dwErrCode) { tlsLastError = dwErrCode; }

}  // extern "C"
