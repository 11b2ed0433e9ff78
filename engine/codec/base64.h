// Base64 (RFC 4648 alphabet, "=" padding, no line breaks on output).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// 0-63 for an alphabet character, 0 for '=', 0xFF for anything else.
unsigned char base64CharValue(char c);
// The alphabet character of a value 0-63 (only the low 6 bits are used).
char base64Char(unsigned value);

// Bytes that decoding `text` gives, or 0 when it would be refused.
std::size_t base64DecodedSize(const char* text, std::size_t length);
// Characters that encoding `count` bytes gives.
std::size_t base64EncodedSize(std::size_t count);

// Decodes into out[0, capacity). False, with nothing written and outCount
// left as it was, when the text holds a character other than the alphabet,
// CR, LF and '=', or when the result would not fit the capacity.
// CR and LF are skipped; decoding stops at the first '='.
bool base64Decode(const char* text, std::size_t length, unsigned char* out, std::size_t capacity,
                  std::size_t& outCount);
bool base64Decode(std::string_view text, std::vector<unsigned char>& out);

// Encodes into out[0, capacity); false, nothing written, when it would not fit.
bool base64Encode(const unsigned char* bytes, std::size_t count, char* out, std::size_t capacity,
                  std::size_t& outCount);
std::string base64Encode(const unsigned char* bytes, std::size_t count);
std::string base64Encode(const std::vector<unsigned char>& bytes);

}  // namespace qv
