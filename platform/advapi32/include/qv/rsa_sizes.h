// The RSA key sizes the provider makes and reads: from kRsaMinBits to
// kRsaMaxBits bits, a whole number of bytes.
#pragma once

#include "win32/wincrypt.h"

namespace qv {

inline constexpr DWORD kRsaMinBits = 384;
inline constexpr DWORD kRsaMaxBits = 16384;
inline constexpr DWORD kRsaBitStep = 8;

}  // namespace qv
