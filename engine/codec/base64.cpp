/*
 * Converts Base64 text to bytes and back through one 256-entry table that gives each input byte
 * either its 6-bit value or a class of 64 and above. Decoding takes two passes. The first checks
 * the whole text and counts the characters that carry data, so the output size is known before a
 * byte is written; the second decodes without checking again and must run only on a text the first
 * has accepted. Encoding needs one pass, since its exact size follows from the byte count.
 */
#include "engine/codec/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "engine/bytes/reader.h"

namespace qv {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decode classes beyond the 64 values.
constexpr unsigned char kSkip = 0x40;  // CR, LF
constexpr unsigned char kPad = 0x41;   // '='
constexpr unsigned char kBad = 0xFF;

// Each class value is 64 or more, so one comparison with 64 tells data from the rest, even on
// several entries ORed together. A new class has to keep bit 6 set.
constexpr std::array<unsigned char, 256> makeTable() {
  std::array<unsigned char, 256> t{};
  for (auto& v : t) v = kBad;
  for (unsigned i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  t['\r'] = kSkip;
  t['\n'] = kSkip;
  t['='] = kPad;
  return t;
}
constexpr std::array<unsigned char, 256> kTable = makeTable();

// Validates the whole text and counts the alphabet characters before the
// first '='. False on any character outside alphabet, CR, LF and '='.
bool scan(const char* text, std::size_t length, std::size_t& significant) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  // An empty text may come with a null pointer, which memchr must not get even for length 0.
  const void* pad = length ? std::memchr(p, '=', length) : nullptr;
  const std::size_t beforePad = pad ? static_cast<std::size_t>(static_cast<const unsigned char*>(pad) - p) : length;
  // Branch-free counting so that the loop runs at memory speed.
  unsigned bad = 0;
  std::size_t breaks = 0;
  for (std::size_t i = 0; i < beforePad; ++i) {
    const unsigned char v = kTable[p[i]];
    bad |= v == kBad;
    breaks += v == kSkip;
  }
  // From the first '=' on, characters are checked but not counted: "QQ==" gives 2 significant
  // characters, and a '*' behind the padding still refuses the text.
  for (std::size_t i = beforePad; i < length; ++i) bad |= kTable[p[i]] == kBad;
  if (bad) return false;
  significant = beforePad - breaks;
  return true;
}

// Decodes a text that scan() has accepted; out holds the counted bytes.
void decodeValid(const unsigned char* p, std::size_t length, unsigned char* out, std::size_t& outCount) {
  const unsigned char* end = p + length;
  std::size_t w = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  while (p < end) {
    // Whole groups of four alphabet characters go straight to three bytes.
    if (bits == 0) {
      while (end - p >= 4) {
        unsigned a = kTable[p[0]], b = kTable[p[1]], c = kTable[p[2]], d = kTable[p[3]];
        // The OR reaches 64 as soon as one of the four is not data. Such a group is left to the
        // single-character path below, which copes with line breaks and padding.
        if ((a | b | c | d) >= 64) break;
        // "TWFu" gives 19, 22, 5 and 46, together 0x4D616E, the bytes of "Man".
        std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        out[w] = static_cast<unsigned char>(v >> 16);
        out[w + 1] = static_cast<unsigned char>(v >> 8);
        out[w + 2] = static_cast<unsigned char>(v);
        w += 3;
        p += 4;
      }
      // The group loop may have used up the text; reading on would pass its end.
      if (p >= end) break;
    }
    unsigned char v = kTable[*p++];
    if (v == kSkip) continue;
    if (v == kPad) break;
    // Four data characters bring bits through 6, 4, 2 back to 0, so after a line break inside a
    // group the fast loop takes over again at the next group.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[w++] = static_cast<unsigned char>(acc >> bits);
      // Drops the bits just written, so acc holds no more than the 2 or 4 still waiting.
      acc &= (1u << bits) - 1;
    }
  }
  // Fewer than 8 bits left over give no byte, which matches the rounding down of significant * 6 /
  // 8: the two characters of "QQ==" carry 12 bits and give one byte.
  outCount = w;
}

}  // namespace

unsigned char base64CharValue(char c) {
  unsigned char v = kTable[static_cast<unsigned char>(c)];
  if (v < 64) return v;
  // CR and LF, though skipped in decoding, are 0xFF here like any other character without a value.
  return v == kPad ? 0 : 0xFF;
}

char base64Char(unsigned value) { return kAlphabet[value & 0x3F]; }

std::size_t base64DecodedSize(const char* text, std::size_t length) {
  std::size_t significant = 0;
  if (!scan(text, length, significant)) return 0;
  return significant * 6 / 8;
}

std::size_t base64EncodedSize(std::size_t count) { return (count + 2) / 3 * 4; }

bool base64Decode(const char* text, std::size_t length, unsigned char* out, std::size_t capacity,
                  std::size_t& outCount) {
  std::size_t significant = 0;
  if (!scan(text, length, significant)) return false;
  // Tested before decoding, because decodeValid itself knows no capacity.
  if (significant * 6 / 8 > capacity) return false;
  decodeValid(reinterpret_cast<const unsigned char*>(text), length, out, outCount);
  return true;
}

bool base64Decode(std::string_view text, std::vector<unsigned char>& out) {
  std::size_t significant = 0;
  if (!scan(text.data(), text.size(), significant)) return false;
  // A separate vector lets text point into out's own storage: out is replaced only after the last
  // character is read.
  std::vector<unsigned char> result(significant * 6 / 8);
  std::size_t n = 0;
  decodeValid(reinterpret_cast<const unsigned char*>(text.data()), text.size(), result.data(), n);
  result.resize(n);
  out = std::move(result);
  return true;
}

bool base64Encode(const unsigned char* bytes, std::size_t count, char* out, std::size_t capacity,
                  std::size_t& outCount) {
  const std::size_t total = base64EncodedSize(count);
  if (total > capacity) return false;
  std::size_t w = 0;
  ByteReader in(bytes, count);
  // Ends when fewer than three bytes are left; the tail code below takes those from the same
  // reader.
  for (ByteReader::Span group; in.bytes(3, group);) {
    const std::uint32_t v = std::uint32_t{group[0]} << 16 | std::uint32_t{group[1]} << 8 | group[2];
    out[w] = kAlphabet[v >> 18];
    out[w + 1] = kAlphabet[(v >> 12) & 0x3F];
    out[w + 2] = kAlphabet[(v >> 6) & 0x3F];
    out[w + 3] = kAlphabet[v & 0x3F];
    w += 4;
  }
  // One or two bytes left: as many characters as they fill, then padding.
  std::uint64_t tail = 0;
  const std::size_t rest = in.remaining();
  if (in.uintBe(rest, tail)) {
    // Moves the tail to the top of the 24 bits, with zeros behind it: the single byte 0x4D becomes
    // 0x4D0000, giving 19 and 16, hence "TQ==".
    const std::uint32_t v = static_cast<std::uint32_t>(tail << (8 * (3 - rest)));
    out[w++] = kAlphabet[v >> 18];
    out[w++] = kAlphabet[(v >> 12) & 0x3F];
    if (rest == 2) out[w++] = kAlphabet[(v >> 6) & 0x3F];
  }
  while (w % 4 != 0) out[w++] = '=';
  outCount = w;
  return true;
}

std::string base64Encode(const unsigned char* bytes, std::size_t count) {
  std::string text(base64EncodedSize(count), '\0');
  std::size_t n = 0;
  // The buffer has exactly the size the encoder asks for, so the capacity test can't fail and the
  // result needs no check.
  base64Encode(bytes, count, text.data(), text.size(), n);
  text.resize(n);
  return text;
}

std::string base64Encode(const std::vector<unsigned char>& bytes) { return base64Encode(bytes.data(), bytes.size()); }

}  // namespace qv
