// Reads a file of the shared sample data; empty when it is not there.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/hex.h"

namespace qv::test {

inline std::vector<unsigned char> fixtureBytes(const std::string& relative) {
  std::ifstream in(std::string(QV_FIXTURES_DIR) + "/" + relative, std::ios::binary);
  if (!in) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace qv::test
