// Packing of decimal digit groups into bit fields ("Base8192": 4 digits, 13 bits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class BinFieldCodec {
 public:
  // Bits per value outside 1-32 or digits per group below 1 make a codec
  // that packs nothing and explains why when asked to unpack.
  BinFieldCodec(std::int32_t digitsPerGroup, std::int32_t bitsPerValue);

  // Every whole group of digits becomes one value; trailing digits are dropped.
  std::vector<unsigned char> digitsToBinField(std::string_view digits) const;
  // The digits back, or a diagnostic text when the bytes hold no whole group.
  std::string binFieldToDigits(const std::vector<unsigned char>& field) const;

 private:
  std::int32_t digitsPerGroup_;
  std::int32_t bitsPerValue_;
};

// ORs the low `bitCount` bits of value into the bit string (bit 7 of byte 0
// first) from `bitOffset` on; bits that fall outside the vector are dropped.
void writeBitField(std::vector<unsigned char>& field, std::size_t bitOffset, std::uint32_t value, unsigned bitCount);
// The `bitCount` bits from `bitOffset` (at most 32); bits outside read as 0.
std::uint32_t readBitField(const std::vector<unsigned char>& field, std::size_t bitOffset, unsigned bitCount);
// Mask of the n low bits, n from 0 to 8.
unsigned lowBitMask(unsigned n);
// The optionally signed decimal number at the start of the text after white
// space; 0 when there is none, saturated at the 64-bit range.
long long parseDecimal(std::string_view text);

std::vector<unsigned char> base8192Compress(std::string_view digits);
std::string base8192Uncompress(const std::vector<unsigned char>& field);

}  // namespace qv
