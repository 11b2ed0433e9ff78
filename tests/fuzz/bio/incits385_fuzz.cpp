/*
 * Feeds arbitrary bytes through parser and dump in one expression, so a std::string thrown by
 * either is accepted.
 */
#include <sstream>
#include <string>
#include <vector>

#include "engine/bio/incits385.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::ostringstream out;
  try {
    qv::dump385(qv::parse385(std::vector<unsigned char>(data, data + size)), out);
  } catch (const std::string& text) {
    out << text;
  }
  return 0;
}
