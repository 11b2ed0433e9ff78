// Why the calling thread's last MAPISendMail failed, in words: the mail
// library's own entry beside the numbered results (which say only "failure").
// The library is loaded by name, so callers look the entry up by name too,
// and ask before they release the library.
#pragma once

#include "win32/types.h"

#define QV_MAIL_ERROR_TEXT_ENTRY "QvMailErrorText"

extern "C" {

// Copies the text, cut to fit and NUL-terminated, into `buffer` (none when
// `size` is 0) and returns its whole length; 0 after a send that succeeded.
typedef ULONG(WINAPI* LPQVMAILERRORTEXT)(LPSTR buffer, ULONG size);
ULONG WINAPI QvMailErrorText(LPSTR buffer, ULONG size);

}  // extern "C"
