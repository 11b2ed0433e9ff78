// Bytes from hex text written as digit pairs ("0a1B..."), for test tables.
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

}  // namespace qv::test
