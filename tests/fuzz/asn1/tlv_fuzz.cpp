// TLV readers and searches on arbitrary bytes: every value they hand out
// lies inside the data and inside the caller's buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "engine/asn1/tlv.h"

namespace {

// Compares contents rather than addresses, since the value is a copy. Negative and oversized
// lengths are refused first, which keeps the casts below in range; an empty value always passes.
bool isInside(const qv::ByteVector& data, const unsigned char* value, int length) {
  if (length < 0 || static_cast<std::size_t>(length) > data.size()) return false;
  if (length == 0) return true;
  // The copied bytes must be some run of the data.
  for (std::size_t i = 0; i + static_cast<std::size_t>(length) <= data.size(); ++i)
    if (std::memcmp(data.data() + i, value, static_cast<std::size_t>(length)) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 4) return 0;
  const int tag = bytes[0];
  const int n = bytes[1] % 4;
  const std::size_t capacity = bytes[2] % 64;
  const qv::ByteVector data(bytes + 3, bytes + size);

  std::uint32_t index = 0;
  // Values are not skipped, so their bytes are read as tags too. readTag must advance or the loop
  // would never end; readLength may leave the index where it was.
  while (index < data.size()) {
    std::uint32_t before = index;
    qv::readTag(data, index);
    if (index <= before || index > data.size()) std::abort();
    before = index;
    int length = qv::readLength(data, index);
    if (length < 0 || index < before || index > data.size()) std::abort();
  }

  unsigned char out[64 + 1];
  out[capacity] = 0x5A;
  int outLength = -1;
  const std::uint32_t end = static_cast<std::uint32_t>(data.size()) - (bytes[3] % 2);
  if (qv::findTlvInRange(data, bytes[3] % 8, end, out, capacity, outLength, tag, n)) {
    // A negative outLength becomes a huge size_t in the cast, so it fails the capacity test too.
    if (static_cast<std::size_t>(outLength) > capacity || !isInside(data, out, outLength)) std::abort();
  }
  if (out[capacity] != 0x5A) std::abort();
  if (qv::findChildTlv(data, 0, out, capacity, outLength, tag, n)) {
    if (static_cast<std::size_t>(outLength) > capacity || !isInside(data, out, outLength)) std::abort();
  }
  if (out[capacity] != 0x5A) std::abort();

  qv::ByteVector value;
  // Tag and length take at least one byte each, hence the 2.
  if (qv::findTlvValue(data, value, tag) && value.size() + 2 > data.size()) std::abort();

  std::ostringstream dump;
  // The fourth argument can go negative: one byte of data and bytes[2] = 7 give -6.
  qv::hexDumpRange(dump, data, bytes[1] % 8, static_cast<int>(data.size()) - bytes[2] % 8, 16, true);
  return 0;
}
