/*
 * Builds an object from arbitrary bytes and prints it, with no check on the text written.
 */
#include <sstream>
#include <vector>

#include "engine/card/cbeff.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::vector<unsigned char> bytes(data, data + size);
  std::ostringstream out;
  qv::CbeffObject cbeff(bytes, out);
  cbeff.print(out, true);
  return 0;
}
