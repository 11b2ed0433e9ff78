// The user's language, as the national-language services report it.
#pragma once

#include "win32/types.h"

typedef WORD LANGID;

extern "C" {

// The setting `user.language_id` (a number) when given, else the language
// of LC_ALL, LC_MESSAGES or LANG; U.S. English when none names one we know.
LANGID WINAPI GetUserDefaultLangID(void);

}  // extern "C"
