/*
 * Parses arbitrary bytes and dumps the result. A thrown std::string counts as a normal refusal;
 * other exceptions escape.
 */
#include <sstream>
#include <string>
#include <vector>

#include "engine/bio/incits378.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::ostringstream out;
  try {
    qv::dump378(qv::parse378(std::vector<unsigned char>(data, data + size)), out, true);
  } catch (const std::string& text) {
    out << text;
  }
  return 0;
}
