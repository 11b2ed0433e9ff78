// Bitwise reflected CRC-16 with a caller-given polynomial and start value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv {

// 0x8408/0xFFFF/inverted is X.25; 0x8408/0x6363/plain is ISO 14443-3 type A.
std::uint16_t computeCrc16(const std::vector<unsigned char>& bytes, std::uint16_t polynomial, std::uint16_t initial,
                           bool invert);

}  // namespace qv
