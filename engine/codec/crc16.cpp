#include "engine/codec/crc16.h"

namespace qv {

std::uint16_t computeCrc16(const std::vector<unsigned char>& bytes, std::uint16_t polynomial, std::uint16_t initial,
                           bool invert) {
  std::uint32_t c = initial;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int i = 0; i < 8; ++i) c = (c & 1u) ? (c >> 1) ^ polynomial : c >> 1;
  }
  if (invert) c = ~c;
  return static_cast<std::uint16_t>(c & 0xFFFFu);
}

}  // namespace qv
