// The fields every certificate the program makes shares: issuer and subject
// from X.500 text, the extensions, and the validity.
#pragma once

#include <string>

#include "engine/crypto/cert_extensions.h"
#include "qv/filetime.h"
#include "win32/crypt32.h"

namespace qv {

struct Validity {
  FILETIME notBefore, notAfter;
};

// From `start` for `validityYears` calendar years, to the same time of day;
// from 29 February to a year that is not a leap year, to the 28th.
Validity validityFrom(FileTimePoint start, int validityYears);

// Encodes the names one after the other at `at` (at most `room` bytes) and
// sets them, the extensions and a validity from now for `validityYears`
// years in `info`. Returns the first byte after the names; nullptr, with the
// last error set, when a name is refused or does not fit.
BYTE* putNamesAndValidity(CERT_INFO& info, BYTE* at, DWORD room, const std::string& issuer, const std::string& subject,
                          int validityYears, CertExtensionList& extensions);

}  // namespace qv
