/*
 * Tests computeCrc16 against published check values and against a slow reference that handles one
 * bit at a time. The reference shares no code with the tested function, so the two can be compared
 * over many combinations of polynomial, start value and final inversion.
 */
#include "engine/codec/crc16.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Crc16, KnownCheckValues) {
  const std::vector<unsigned char> text = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(computeCrc16(text, 0x8408, 0xFFFF, true), 0x906E);   // X.25
  EXPECT_EQ(computeCrc16(text, 0x8408, 0x6363, false), 0xBF05);  // ISO 14443-3 A
  // With no input the start value comes back unchanged, or inverted: 0xFFFF becomes 0.
  EXPECT_EQ(computeCrc16({}, 0x8408, 0x6363, false), 0x6363);
  EXPECT_EQ(computeCrc16({}, 0x8408, 0xFFFF, true), 0x0000);
}

// The bit-by-bit definition, for the polynomials and start values the
// Transform menu lists.
std::uint16_t bitwise(const std::vector<unsigned char>& bytes, std::uint16_t polynomial, std::uint16_t initial,
                      bool invert) {
  std::uint32_t c = initial;
  for (unsigned char b : bytes) {
    c ^= b;
    // The lowest bit goes first: the bit shifted out decides whether the polynomial is applied.
    // Polynomials are therefore used as given, without reversing their bits.
    for (int i = 0; i < 8; ++i) c = (c & 1u) ? (c >> 1) ^ polynomial : c >> 1;
  }
  return static_cast<std::uint16_t>((invert ? ~c : c) & 0xFFFFu);
}

TEST(Crc16, EveryPolynomialAgreesWithTheBitwiseDefinition) {
  std::vector<unsigned char> bytes(4099);
  unsigned x = 3;
  // The unsigned product wraps by definition, so the bytes are the same on every run. The shift
  // takes higher bits, because the low ones of such a generator repeat quickly.
  for (auto& b : bytes) b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 16);
  for (std::uint16_t polynomial : {0x1021, 0x8408, 0x0811, 0x8005, 0xA001, 0x4003, 0xFFFF})
    for (std::uint16_t initial : {0x0000, 0xFFFF, 0x6363})
      for (bool invert : {false, true})
        EXPECT_EQ(computeCrc16(bytes, polynomial, initial, invert), bitwise(bytes, polynomial, initial, invert))
            << std::hex << polynomial << " " << initial << " " << invert;
}

}  // namespace
}  // namespace qv
