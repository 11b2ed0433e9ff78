// Reads a file of the shared sample data; empty when it is not there.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qv::test {

inline std::vector<unsigned char> fixtureBytes(const std::string& relative) {
  std::ifstream in(std::string(QV_FIXTURES_DIR) + "/" + relative, std::ios::binary);
  if (!in) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<unsigned char> fromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace qv::test
