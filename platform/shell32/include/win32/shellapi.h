// Shell execution: only opening web addresses, handed to the desktop's
// opener (setting `shell.open`, "xdg-open" by default) as one argument,
// without a shell in between.
#pragma once

#include <win32/kernel32.h>

#ifndef SW_SHOWNORMAL
#define SW_SHOWNORMAL 1
#endif

// Results at or below 32 are errors.
#define SE_ERR_FNF 2
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_NOASSOC 31
#ifndef ERROR_NO_ASSOCIATION
#define ERROR_NO_ASSOCIATION 1155L
#endif

extern "C" {

// Verb "open" (or none) and an http or https address; anything else gives
// SE_ERR_NOASSOC. SE_ERR_FNF when the opener cannot be started.
HINSTANCE WINAPI ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                               LPCWSTR lpDirectory, INT nShowCmd);
HINSTANCE WINAPI ShellExecuteA(HWND hwnd, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters, LPCSTR lpDirectory,
                               INT nShowCmd);

}  // extern "C"

#ifdef UNICODE
#define ShellExecute ShellExecuteW
#else
#define ShellExecute ShellExecuteA
#endif

namespace qv::shell {
// True for an address the shell hands to the opener: http:// or https://
// (any case) followed by a host, no control characters or blanks.
bool isWebAddress(const char* text);
}  // namespace qv::shell
