/*
 * Packs groups of decimal digits into bit fields of a fixed width and unpacks them, highest bit
 * first. The values are aligned to the end of the byte string: bits that don't fill a byte stay
 * zero in front of the first value, and both directions work out that gap in the same way, so a
 * change to one needs the same change in the other. The free functions below do the bit access and
 * the number parsing for the codec.
 */
#include "engine/codec/base8192.h"

#include <cctype>
#include <limits>

namespace qv {

BinFieldCodec::BinFieldCodec(std::int32_t digitsPerGroup, std::int32_t bitsPerValue)
    : digitsPerGroup_(digitsPerGroup), bitsPerValue_(bitsPerValue) {}

std::vector<unsigned char> BinFieldCodec::digitsToBinField(std::string_view digits) const {
  // Keeps the division by d away from zero and the width within the 32 bits writeBitField can
  // take.
  if (digitsPerGroup_ < 1 || bitsPerValue_ < 1 || bitsPerValue_ > 32) return {};
  const std::size_t d = static_cast<std::size_t>(digitsPerGroup_);
  const std::size_t w = static_cast<std::size_t>(bitsPerValue_);
  const std::size_t groups = digits.size() / d;
  const std::size_t totalBits = groups * w;
  const std::size_t bytes = (totalBits + 7) / 8;
  // With 4 digits and 13 bits, 8 digits make 2 groups or 26 bits, so 4 bytes with 6 unused bits;
  // the values start at bits 6 and 19.
  const std::size_t unused = bytes * 8 - totalBits;
  std::vector<unsigned char> field(bytes, 0);
  for (std::size_t i = 0; i < groups; ++i) {
    long long value = parseDecimal(digits.substr(i * d, d));
    writeBitField(field, i * w + unused, static_cast<std::uint32_t>(value), static_cast<unsigned>(w));
  }
  return field;
}

std::string BinFieldCodec::binFieldToDigits(const std::vector<unsigned char>& field) const {
  const std::size_t totalBits = field.size() * 8;
  // A width out of range becomes 0, which skips the division and ends in the "0 groups" message.
  const std::size_t w = bitsPerValue_ >= 1 && bitsPerValue_ <= 32 ? static_cast<std::size_t>(bitsPerValue_) : 0;
  const std::size_t groups = w == 0 ? 0 : totalBits / w;
  if (groups == 0) {
    return "A binField of length " + std::to_string(field.size()) + " and bits per value of " +
           std::to_string(bitsPerValue_) + " give 0 groups.";
  }
  const std::size_t unused = totalBits - groups * w;
  // Packing leaves at most 7 unused bits, so a larger gap means the length doesn't fit the width:
  // 3 bytes at 13 bits hold one group and 11 unused bits, where packing one group gives 2 bytes.
  if (unused >= 8) {
    return "A binField of length " + std::to_string(field.size()) + " and bits per value of " +
           std::to_string(bitsPerValue_) + " gives " + std::to_string(unused) + " unused bits.";
  }
  const std::size_t d = digitsPerGroup_ > 0 ? static_cast<std::size_t>(digitsPerGroup_) : 0;
  std::string out;
  // A 32-bit value has at most 10 digits.
  out.reserve(groups * (d > 10 ? d : 10));
  for (std::size_t i = 0; i < groups; ++i) {
    std::string digits = std::to_string(readBitField(field, i * w + unused, static_cast<unsigned>(w)));
    // Puts back the leading zeros the number lost: 42 becomes "0042" for groups of 4. A longer
    // number is kept whole.
    if (digits.size() < d) out.append(d - digits.size(), '0');
    out += digits;
  }
  return out;
}

void writeBitField(std::vector<unsigned char>& field, std::size_t bitOffset, std::uint32_t value, unsigned bitCount) {
  if (bitCount > 32) bitCount = 32;
  for (unsigned k = 0; k < bitCount; ++k) {
    const std::size_t bit = bitOffset + k;
    const std::size_t byte = bit / 8;
    // Positions only rise, so nothing after the first one past the end could fit either.
    if (byte >= field.size()) break;
    // Zero bits are not written, so the target range must be zero beforehand, as in the fresh
    // vector of digitsToBinField.
    if ((value >> (bitCount - 1 - k)) & 1u) field[byte] |= static_cast<unsigned char>(0x80u >> (bit % 8));
  }
}

std::uint32_t readBitField(const std::vector<unsigned char>& field, std::size_t bitOffset, unsigned bitCount) {
  if (bitCount > 32) bitCount = 32;
  std::uint32_t value = 0;
  for (unsigned k = 0; k < bitCount; ++k) {
    const std::size_t bit = bitOffset + k;
    const std::size_t byte = bit / 8;
    // A missing bit still shifts the value, so the bits that are there keep their weight.
    unsigned b = byte < field.size() ? (field[byte] >> (7 - bit % 8)) & 1u : 0u;
    value = (value << 1) | b;
  }
  return value;
}

unsigned lowBitMask(unsigned n) { return n >= 8 ? 0xFFu : (1u << n) - 1u; }

long long parseDecimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  unsigned long long value = 0;
  const unsigned long long limit = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  bool saturated = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    // Tests before multiplying, so value * 10 + digit never passes the limit. Once saturated, the
    // remaining digits are only skipped.
    if (saturated || value > (limit - digit) / 10)
      saturated = true;
    else
      value = value * 10 + digit;
  }
  // The lowest 64-bit number also saturates, since its magnitude is one above the limit, but the
  // result is that same number.
  if (saturated) return negative ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
  return negative ? -static_cast<long long>(value) : static_cast<long long>(value);
}

std::vector<unsigned char> base8192Compress(std::string_view digits) {
  return BinFieldCodec(4, 13).digitsToBinField(digits);
}

std::string base8192Uncompress(const std::vector<unsigned char>& field) {
  return BinFieldCodec(4, 13).binFieldToDigits(field);
}

}  // namespace qv
