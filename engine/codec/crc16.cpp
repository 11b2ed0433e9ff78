#include "engine/codec/crc16.h"

#include <array>

namespace qv {

std::uint16_t computeCrc16(const std::vector<unsigned char>& bytes, std::uint16_t polynomial, std::uint16_t initial,
                           bool invert) {
  // A byte at a time through a table of the eight shifts: eight times
  // fewer steps than bit by bit, which took most of a second on a full box.
  std::array<std::uint16_t, 256> table;
  for (unsigned i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ polynomial : c >> 1;
    table[i] = static_cast<std::uint16_t>(c);
  }
  std::uint32_t c = initial;
  for (unsigned char b : bytes) c = (c >> 8) ^ table[(c ^ b) & 0xFFu];
  if (invert) c = ~c;
  return static_cast<std::uint16_t>(c & 0xFFFFu);
}

}  // namespace qv
