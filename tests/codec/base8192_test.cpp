/*
 * Tests the packing of decimal digits, four at a time, into 13-bit values and back, together with
 * the bit field and number helpers it can be built from. Bits are counted from the top bit of the
 * first byte. Unpacking reports a field of unsuitable length through the same string that
 * otherwise holds the digits.
 */
#include "engine/codec/base8192.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using Bytes = std::vector<unsigned char>;

TEST(Base8192, CompressKnownValues) {
  // The groups sit at the low end of the field, with the spare bits in front. 1234 and 5678 take
  // 26 of 32 bits: 1234 * 8192 + 5678 is 0x009A562E. 9999 exceeds 13 bits and keeps 9999 - 8192 =
  // 1807, or 0x070F.
  const struct {
    const char* digits;
    Bytes bytes;
  } cases[] = {
      {"1234", {0x04, 0xD2}},
      {"12345678", {0x00, 0x9A, 0x56, 0x2E}},
      {"0001", {0x00, 0x01}},
      {"8191", {0x1F, 0xFF}},
      {"9999", {0x07, 0x0F}},    // modulo 8192
      {"123456", {0x04, 0xD2}},  // trailing part group dropped
      {"", {}},
      {"abcd", {0x00, 0x00}},  // a group without a number packs as 0
  };
  for (const auto& c : cases) EXPECT_EQ(base8192Compress(c.digits), c.bytes) << c.digits;
}

TEST(Base8192, UncompressKnownValuesAndDiagnostics) {
  EXPECT_EQ(base8192Uncompress({0x04, 0xD2}), "1234");
  EXPECT_EQ(base8192Uncompress({0x00, 0x9A, 0x56, 0x2E}), "12345678");
  EXPECT_EQ(base8192Uncompress({0x00, 0x01}), "0001");
  EXPECT_EQ(base8192Uncompress({}), "A binField of length 0 and bits per value of 13 give 0 groups.");
  EXPECT_EQ(base8192Uncompress({0x12}), "A binField of length 1 and bits per value of 13 give 0 groups.");
  // One group takes 13 of the 24 bits and leaves 11, more than a whole byte, so the field is
  // refused.
  EXPECT_EQ(base8192Uncompress({1, 2, 3}), "A binField of length 3 and bits per value of 13 gives 11 unused bits.");
}

TEST(Base8192, RoundTripOfManyGroups) {
  std::string digits;
  for (int i = 0; i < 997; ++i) {
    std::string g = std::to_string((i * 7919) % 8192);
    // Leading zeros keep each group four digits wide; without them the later groups would shift.
    // 997 groups need 12,961 bits, or 1,621 bytes with 7 bits spare.
    digits += std::string(4 - g.size(), '0') + g;
  }
  EXPECT_EQ(base8192Uncompress(base8192Compress(digits)), digits);
}

TEST(BitField, WriteAndReadAcrossBytes) {
  Bytes field(4, 0);
  writeBitField(field, 5, 0x1FFF, 13);  // touches three bytes
  // Bits 5 to 17 are set: three in the first byte, eight in the second, two in the third.
  EXPECT_EQ(field, (Bytes{0x07, 0xFF, 0xC0, 0x00}));
  EXPECT_EQ(readBitField(field, 5, 13), 0x1FFFu);
  EXPECT_EQ(readBitField(field, 4, 13), 0x0FFFu);
  writeBitField(field, 26, 0xFFFFFFFF, 13);  // runs off the end: only what fits
  EXPECT_EQ(field[3], 0x3F);
  // Only bits 30 and 31 exist, both set; the six past the end read as zero, giving 11000000.
  EXPECT_EQ(readBitField(field, 30, 8), 0xC0u);
}

TEST(BitField, LowBitMask) {
  const unsigned expected[] = {0, 1, 3, 7, 15, 31, 63, 127, 255};
  for (unsigned n = 0; n <= 8; ++n) EXPECT_EQ(lowBitMask(n), expected[n]);
}

TEST(BitField, ParseDecimal) {
  EXPECT_EQ(parseDecimal("  42x"), 42);
  EXPECT_EQ(parseDecimal("-17"), -17);
  EXPECT_EQ(parseDecimal("+5"), 5);
  EXPECT_EQ(parseDecimal("x1"), 0);
  // A number too large stops at the maximum instead of wrapping round.
  EXPECT_EQ(parseDecimal("99999999999999999999999"), std::numeric_limits<long long>::max());
}

TEST(Base8192, OddCodecShapesDoNotMisbehave) {
  EXPECT_TRUE(BinFieldCodec(0, 13).digitsToBinField("1234").empty());
  EXPECT_TRUE(BinFieldCodec(4, 40).digitsToBinField("1234").empty());
  EXPECT_EQ(BinFieldCodec(4, 0).binFieldToDigits({1, 2}),
            "A binField of length 2 and bits per value of 0 give 0 groups.");
  // The digit count is a minimum width: 7 becomes "07", but 255 keeps all three digits.
  EXPECT_EQ(BinFieldCodec(2, 8).binFieldToDigits({0x07, 0xFF}), "07255");
}

}  // namespace
}  // namespace qv
