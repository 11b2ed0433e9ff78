// Hex readers against a formatted stream in hex mode, which defines the rule,
// and the writer's round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "engine/bytes/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  qv::ByteVector expected;
  std::istringstream in(text);
  in >> std::hex;
  // Reading stops at the first token the stream rejects, and larger numbers keep their low byte:
  // "1FF 2" gives FF 02.
  int value = 0;
  while (in >> value) expected.push_back(static_cast<unsigned char>(value & 0xFF));

  qv::ByteVector got = qv::hexToVector(text);
  if (got != expected) std::abort();

  // A full caller buffer stops the reading, never overruns it.
  const int capacity = size > 0 ? data[0] % 8 : 0;
  // Capacity is at most 7, so the guard byte just past it always lies within these 9 bytes.
  unsigned char buffer[8 + 1];
  buffer[capacity] = 0xA5;
  int count = -1;
  qv::hexToBytes(text, buffer, capacity, &count);
  // The reader must report what it stored, not what the text holds: five values with capacity 3
  // give a count of 3.
  const std::size_t want = std::min<std::size_t>(expected.size(), static_cast<std::size_t>(capacity));
  if (count != static_cast<int>(want) || buffer[capacity] != 0xA5) std::abort();
  for (int i = 0; i < count; ++i)
    if (buffer[i] != expected[static_cast<std::size_t>(i)]) std::abort();

  qv::ByteVector raw(data, data + size);
  if (qv::hexToVector(qv::vectorToHex(raw)) != raw) std::abort();

  std::ostringstream listing;
  qv::printBytes(listing, raw, size > 1 ? data[1] % 16 : 0, static_cast<int>(size), 24, true);
  qv::printReversedHex(listing, raw);
  // Widths 0 to 5 are tried from both ends. The second offset goes negative on short input: size 3
  // with n = 5 gives -2.
  for (int n = 0; n <= 5; ++n) {
    qv::readUInt(raw, size > 2 ? data[2] % 16 : 0, n, true);
    qv::readUInt(raw, static_cast<int>(size) - n, n, false);
  }
  return 0;
}
