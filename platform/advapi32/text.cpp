// Name folding and the byte forms of our texts.
#include "internal.h"
#include "qv/byte_reader.h"

namespace qv::adv {

// Folds one unit to one unit by range tests, so a folded name keeps its length. Units that no test
// covers, surrogates included, come back unchanged.
char16_t foldUnit(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? char16_t(c - 0x20) : c;
  if (c < 0x100) {
    // 0xF7 is the division sign and has no capital: 0xE9 gives 0xC9, but 0xF7 stays.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 0x20);
    // Subtracting 0x20 would give 0xDF, a different letter.
    if (c == 0xFF) return 0x178;
    if (c == 0xB5) return 0x39C;
    return c;
  }
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A pairs upper/lower, with the odd stretch 0x139-0x148
    // and 0x179-0x17E pairing the other way.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : char16_t(c - 1);
    // The parity rule below would turn 0x131 into 0x130, its unrelated neighbour.
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    return (c & 1) ? char16_t(c - 1) : c;
  }
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return char16_t(c - 0x20);
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x3AC && c <= 0x3AF) {
    static const char16_t map[] = {0x386, 0x388, 0x389, 0x38A};
    return map[c - 0x3AC];
  }
  if (c >= 0x430 && c <= 0x44F) return char16_t(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return char16_t(c - 0x50);
  if (c >= 0x460 && c <= 0x481) return (c & 1) ? char16_t(c - 1) : c;
  if (c >= 0xFF41 && c <= 0xFF5A) return char16_t(c - 0x20);
  return c;
}

// High byte first, so comparing keys bytewise orders them by folded unit: "ab" gives 00 41 00 42.
Bytes foldKey(std::u16string_view name) {
  Bytes out;
  out.reserve(name.size() * 2);
  for (char16_t c : name) {
    char16_t f = foldUnit(c);
    out.push_back(std::uint8_t(f >> 8));
    out.push_back(std::uint8_t(f & 0xFF));
  }
  return out;
}

// Low byte first and no terminator, unlike foldKey.
Bytes toBytes(std::u16string_view s) {
  Bytes out(s.size() * 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    out[2 * i] = std::uint8_t(s[i] & 0xFF);
    out[2 * i + 1] = std::uint8_t(s[i] >> 8);
  }
  return out;
}

std::u16string fromBytes(const void* p, std::size_t n) {
  std::u16string out;
  // An odd last byte is dropped by n / 2.
  ByteReader(static_cast<const std::uint8_t*>(p), n).utf16le(n / 2, out);
  return out;
}

std::size_t wlen(const WCHAR* s, std::size_t max) {
  std::size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

}  // namespace qv::adv
