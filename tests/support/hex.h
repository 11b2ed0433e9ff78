// Bytes to and from hex text written as digit pairs ("0a1B..."), for test
// tables and settings.
#pragma once

#include <string>
#include <vector>

namespace qv::test {

inline std::vector<unsigned char> fromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Lower-case digit pairs.
inline std::string toHex(const std::vector<unsigned char>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) s += digits[c >> 4], s += digits[c & 15];
  return s;
}

}  // namespace qv::test
