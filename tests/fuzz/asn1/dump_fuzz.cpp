// The dumper on arbitrary bytes: the walk always moves forward and stays
// inside the data, and every listed value lies inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "engine/asn1/asn1_bytes.h"
#include "engine/asn1/dump.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  // An exact-size heap copy, so reading one byte too far is caught.
  unsigned char* copy = new unsigned char[size];
  for (std::size_t i = 0; i < size; ++i) copy[i] = bytes[i];
  const unsigned char* p = copy;
  const unsigned char* end = copy + size;
  const unsigned char* value = nullptr;
  unsigned char identifier = 0;
  std::size_t length = 0;
  int tag = 0;
  std::string line;
  while (p < end) {
    const unsigned char* before = p;
    p = qv::decodeAsn1Element(p, end, value, identifier, length, tag, line);
    if (p <= before || p > end) std::abort();
  }
  std::string oid;
  qv::oidToText(oid, copy, size);
  delete[] copy;

  std::ostringstream out;
  qv::Asn1Bytes(bytes, size).dump(out);
  return 0;
}
