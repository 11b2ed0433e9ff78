#include "engine/bytes/bytes.h"

#include <sys/mman.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string_view>

#include "engine/bytes/reader.h"

namespace qv {

namespace {

// Two lower-case digits per byte value, so formatting is one copy a byte.
struct HexPairs {
  char pair[256][2];
  HexPairs() {
    for (int i = 0; i < 256; ++i) {
      pair[i][0] = kHexDigits[i >> 4];
      pair[i][1] = kHexDigits[i & 15];
    }
  }
};
const HexPairs kPairs;

// Each byte value as the four characters that follow it in a box text:
// its digits and a blank, or its digits ending a line (CR LF).
struct HexWords {
  char spaced[256][4];
  char lineEnd[256][4];
  HexWords() {
    for (int i = 0; i < 256; ++i) {
      const char* pair = kPairs.pair[i];
      const char s[4] = {pair[0], pair[1], ' ', ' '}, e[4] = {pair[0], pair[1], '\r', '\n'};
      std::memcpy(spaced[i], s, 4);
      std::memcpy(lineEnd[i], e, 4);
    }
  }
};
const HexWords kWords;

// Digit value of a hex character, or 0xFF.
struct HexValues {
  unsigned char value[256];
  HexValues() {
    std::memset(value, 0xFF, sizeof value);
    for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<unsigned char>(i);
    for (int i = 0; i < 6; ++i) {
      value['a' + i] = static_cast<unsigned char>(10 + i);
      value['A' + i] = static_cast<unsigned char>(10 + i);
    }
  }
};
const HexValues kValues;

bool isStreamSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// 1 for a white-space character, so that the usual text takes no branch.
struct Spaces {
  unsigned char is[256] = {};
  Spaces() {
    for (int c = 0; c < 256; ++c) is[c] = isStreamSpace(static_cast<unsigned char>(c)) ? 1 : 0;
  }
};
const Spaces kSpaces;

// Reads the next hex int the way a formatted stream in hex mode reads one:
// white space, optional sign, optional 0x after the sign, digits, and the
// value within the signed 32-bit range. False when no number can be read.
bool nextHexInt(const char*& p, const char* end, unsigned char& low) {
  while (p < end && isStreamSpace(static_cast<unsigned char>(*p))) ++p;
  const char* q = p;
  bool negative = false;
  if (q < end && (*q == '+' || *q == '-')) {
    negative = *q == '-';
    ++q;
  }
  // A single leading zero may be followed by the x of the prefix.
  bool sawDigit = false;
  if (q < end && *q == '0') {
    ++q;
    sawDigit = true;
    if (q < end && (*q == 'x' || *q == 'X')) {
      ++q;
      sawDigit = false;
    }
  }
  std::uint64_t value = 0;
  bool overflow = false;
  while (q < end) {
    unsigned char d = kValues.value[static_cast<unsigned char>(*q)];
    if (d == 0xFF) break;
    if (value > (UINT64_C(1) << 32))
      overflow = true;  // far out of range; stop growing
    else
      value = (value << 4) | d;
    sawDigit = true;
    ++q;
  }
  if (!sawDigit) return false;
  const std::uint64_t limit = negative ? (UINT64_C(1) << 31) : (UINT64_C(1) << 31) - 1;
  if (overflow || value > limit) return false;
  std::uint32_t bits = static_cast<std::uint32_t>(value);
  if (negative) bits = 0u - bits;
  low = static_cast<unsigned char>(bits & 0xFF);
  p = q;
  return true;
}

}  // namespace

ByteBuffer::ByteBuffer(int n)
    : size(std::max(n, 0)),
      data(new unsigned char[static_cast<std::size_t>(std::max(n, 0))]()),
      capacity(std::max(n, 0)) {}

ByteBuffer::ByteBuffer(const ByteVector& v)
    : size(0), data(new unsigned char[v.size()]()), capacity(static_cast<int>(v.size())) {
  assign(v);
}

ByteBuffer::~ByteBuffer() { delete[] data; }

ByteVector ByteBuffer::toVector() const {
  int n = std::clamp(size, 0, capacity);
  return ByteVector(data, data + n);
}

void ByteBuffer::assign(const ByteVector& v) {
  if (v.size() > static_cast<std::size_t>(capacity)) return;
  size = static_cast<int>(v.size());
  if (!v.empty()) std::memcpy(data, v.data(), v.size());
}

void ByteBuffer::copyIn(const ByteVector& v) {
  int n = static_cast<int>(std::min(v.size(), static_cast<std::size_t>(capacity)));
  copyVectorBytes(data, v, 0, n);
}

void copyVectorBytes(unsigned char* destination, const ByteVector& v, int start, int count) {
  if (destination == nullptr || start < 0 || count <= 0) return;
  if (static_cast<std::size_t>(start) >= v.size()) return;
  std::size_t n = std::min(static_cast<std::size_t>(count), v.size() - static_cast<std::size_t>(start));
  std::memcpy(destination, v.data() + start, n);
}

void formatHex(const unsigned char* bytes, int length, std::string& out) {
  out.clear();
  if (bytes == nullptr || length <= 0) return;
  appendHex(bytes, static_cast<std::size_t>(length), out);
}

// Fresh memory is written page by page; large pages make that several
// times faster.
void preferLargePages(void* start, std::size_t length) {
  constexpr std::uintptr_t kLarge = 2u << 20;
  const auto from = (reinterpret_cast<std::uintptr_t>(start) + kLarge - 1) & ~(kLarge - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(start) + length) & ~(kLarge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

void appendHex(const unsigned char* bytes, std::size_t n, std::string& out) {
  if (bytes == nullptr || n == 0) return;
  const std::size_t at = out.size(), need = at + 3 * n + n / 16;
  if (need > out.capacity()) out.reserve(need);
  preferLargePages(out.data() + at, need - at);
  out.resize(need);
  char* w = out.data() + at;
  std::size_t i = 0;
  // Whole lines of sixteen, four characters a store: a blank's store
  // reaches one past it, into what the next store writes.
  for (; i + 16 <= n; i += 16) {
    for (std::size_t k = 0; k < 15; ++k, w += 3) std::memcpy(w, kWords.spaced[bytes[i + k]], 4);
    std::memcpy(w, kWords.lineEnd[bytes[i + 15]], 4);
    w += 4;
  }
  for (; i < n; ++i, w += 3) std::memcpy(w, kWords.spaced[bytes[i]], 3);
}

std::string bytesToHex(const unsigned char* bytes, int length) {
  std::string text;
  formatHex(bytes, length, text);
  return text;
}

std::string vectorToHex(const ByteVector& v) {
  ByteBuffer copy(v);
  return bytesToHex(copy.data, copy.size);
}

namespace {

#if defined(__SSE2__)
// Sixteen numbers "hh " at `p` (48 characters: two digits and a white
// space each) into `out`; false, reading nothing, when they are not there.
bool readSixteenNumbers(const char* p, unsigned char* out) {
  std::uint64_t digits = 0, spaces = 0;
  alignas(16) unsigned char values[48];
  for (int part = 0; part < 3; ++part) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
    const __m128i decimal = _mm_sub_epi8(c, _mm_set1_epi8('0'));
    const __m128i letter = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i isDecimal = _mm_cmpeq_epi8(_mm_min_epu8(decimal, _mm_set1_epi8(9)), decimal);
    const __m128i isLetter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter);
    const __m128i control = _mm_sub_epi8(c, _mm_set1_epi8('\t'));
    const __m128i isSpace = _mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8(' ')),
                                         _mm_cmpeq_epi8(_mm_min_epu8(control, _mm_set1_epi8(4)), control));
    const __m128i value = _mm_or_si128(_mm_and_si128(isDecimal, decimal),
                                       _mm_andnot_si128(isDecimal, _mm_add_epi8(letter, _mm_set1_epi8(10))));
    _mm_store_si128(reinterpret_cast<__m128i*>(values + 16 * part), value);
    digits |= static_cast<std::uint64_t>(_mm_movemask_epi8(_mm_or_si128(isDecimal, isLetter))) << (16 * part);
    spaces |= static_cast<std::uint64_t>(_mm_movemask_epi8(isSpace)) << (16 * part);
  }
  constexpr std::uint64_t kSeparators = 0x924924924924;  // every third bit from bit 2
  constexpr std::uint64_t kDigits = 0xFFFFFFFFFFFF & ~kSeparators;
  if ((digits & kDigits) != kDigits || (spaces & kSeparators) != kSeparators) return false;
  for (int k = 0; k < 16; ++k) out[k] = static_cast<unsigned char>(values[3 * k] << 4 | values[3 * k + 1]);
  return true;
}
#endif

// Stores numbers until the rule stops or `capacity` bytes are stored. The
// usual box text "hh " takes a short path that reads exactly what the full
// rule would read there.
int readHexNumbers(const char*& p, const char* end, unsigned char* out, std::size_t capacity) {
  std::size_t stored = 0;
  while (stored < capacity) {
    while (p < end && kSpaces.is[static_cast<unsigned char>(*p)]) ++p;
#if defined(__SSE2__)
    // A line of the usual numbers at a time.
    while (capacity - stored >= 16 && end - p >= 48 && readSixteenNumbers(p, out + stored)) {
      stored += 16;
      p += 48;
      while (p < end && kSpaces.is[static_cast<unsigned char>(*p)]) ++p;
    }
#endif
    // A run of the usual numbers, each two digits and a white space.
    while (stored < capacity && end - p >= 3) {
      const unsigned char hi = kValues.value[static_cast<unsigned char>(p[0])];
      const unsigned char lo = kValues.value[static_cast<unsigned char>(p[1])];
      if ((hi | lo) >= 16 || !kSpaces.is[static_cast<unsigned char>(p[2])]) break;
      out[stored++] = static_cast<unsigned char>(hi << 4 | lo);
      p += 3;
      // More white space (a line end) is skipped here as the rule skips it.
      while (p < end && kSpaces.is[static_cast<unsigned char>(*p)]) ++p;
    }
    if (stored >= capacity) break;
    while (p < end && kSpaces.is[static_cast<unsigned char>(*p)]) ++p;
    unsigned char b;
    if (!nextHexInt(p, end, b)) break;
    out[stored++] = b;
  }
  return static_cast<int>(stored);
}

}  // namespace

void hexToBytes(const std::string& text, unsigned char* buffer, int capacity, int* count) {
  int stored = 0;
  const char* p = text.data();
  if (buffer != nullptr && capacity > 0)
    stored = readHexNumbers(p, text.data() + text.size(), buffer, static_cast<std::size_t>(capacity));
  if (count != nullptr) *count = stored;
}

ByteVector hexToVector(std::string_view text) {
  // Every number takes at least one character and one separator. The room
  // is only reserved and filled a piece at a time, so that the part of it
  // the numbers don't need is never touched.
  ByteVector bytes;
  bytes.reserve(text.size() / 2 + 1);
  const char* p = text.data();
  const char* end = p + text.size();
  unsigned char piece[16384];
  for (;;) {
    const auto stored = static_cast<std::size_t>(readHexNumbers(p, end, piece, sizeof piece));
    bytes.insert(bytes.end(), piece, piece + stored);
    if (stored < sizeof piece) break;
  }
  return bytes;
}

std::size_t hexTextEnd(const std::string& text) {
  const char* p = text.data();
  const char* end = p + text.size();
  unsigned char b;
  while (nextHexInt(p, end, b)) {
  }
  while (p < end && isStreamSpace(static_cast<unsigned char>(*p))) ++p;
  return static_cast<std::size_t>(p - text.data());
}

void printReversedHex(std::ostream& out, const ByteVector& v) {
  std::string text;
  text.reserve(v.size() * 3);
  for (std::size_t i = v.size(); i-- > 0;) {
    text.append(kPairs.pair[v[i]], 2);
    text.push_back(' ');
  }
  out << text << std::dec;
}

void printBytes(std::ostream& out, const ByteVector& v, int start, int end, int perLine, bool withBlanks) {
  std::size_t from = static_cast<std::size_t>(std::clamp<long long>(start, 0, static_cast<long long>(v.size())));
  std::size_t to = static_cast<std::size_t>(std::clamp<long long>(end, 0, static_cast<long long>(v.size())));
  if (to < from) to = from;
  bool printable =
      std::all_of(v.begin() + from, v.begin() + to, [](unsigned char c) { return c >= 0x20 && c <= 0x7E; });
  if (printable) {
    out << '"';
    out.write(reinterpret_cast<const char*>(v.data() + from), static_cast<std::streamsize>(to - from));
    out << "\" ";
  } else {
    std::string line;
    int inLine = 0;
    for (std::size_t i = from; i < to; ++i) {
      line.append(kPairs.pair[v[i]], 2);
      if (withBlanks) line.push_back(' ');
      if (perLine > 0 && ++inLine == perLine) {
        out << line << std::endl;
        line.clear();
        inLine = 0;
      }
    }
    out << line;
  }
  out << std::dec;
}

void dumpBytes(std::ostream& out, const unsigned char* bytes, int length) {
  ByteVector copy;
  if (bytes != nullptr && length > 0) copy.assign(bytes, bytes + length);
  printBytes(out, copy, 0, static_cast<int>(copy.size()), 24, true);
}

int readUInt(const ByteVector& v, int offset, int n, bool bigEndian) {
  ByteReader in(v);
  ByteReader::Span field;
  if (offset < 0 || n <= 0 || !in.skip(static_cast<std::size_t>(offset)) ||
      !in.bytes(static_cast<std::size_t>(n), field))
    return 0;
  // 32-bit arithmetic: of a wider field only the last four bytes read count.
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < field.size(); ++i) value = (value << 8) | field[bigEndian ? i : field.size() - 1 - i];
  return static_cast<int>(value);
}

int readBigEndian(const ByteVector& v, int offset, int n) { return readUInt(v, offset, n, true); }

int readUInt16(const ByteVector& v, int offset, bool bigEndian) { return readUInt(v, offset, 2, bigEndian); }

}  // namespace qv
