// Text of the narrow (A) interfaces is Latin-1: each byte is the code unit
// of the same value. The one pair of conversions every layer uses.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Narrow to wide, byte for byte.
std::u16string widen(std::string_view narrowText);

// Wide to narrow; a code unit above 0xFF becomes '?' and sets *lossy.
std::string narrow(std::u16string_view wideText, bool* lossy = nullptr);

}  // namespace qv
