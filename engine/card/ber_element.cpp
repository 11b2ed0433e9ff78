/*
 * Reads BER-TLV elements in sequence from a bounded byte reader. One read takes identifier, length
 * and value from a copy of the reader, and only a complete element moves the caller's reader on.
 * The child functions open the first element of the data and walk its value until a read fails,
 * which is also how the end is noticed.
 */
#include "ber_element.h"

namespace qv {
namespace {

// Longest multi-byte tag number and length field taken.
constexpr int kMaxTagBytes = 4;
constexpr int kMaxLengthBytes = 4;

bool readIdentifier(ByteReader& r, unsigned char& first, int& tag) {
  if (!r.u8(first) || first == 0x00) return false;
  if ((first & 0x1F) != 0x1F) {
    tag = first;
    return true;
  }
  unsigned value = 0;
  // Each byte gives seven bits, high bits first, and a clear top bit ends the number: 81 02 reads
  // as 1 * 128 + 2 = 130. Four bytes give at most 28 bits, so the int stays non-negative.
  for (int i = 0; i < kMaxTagBytes; ++i) {
    unsigned char b = 0;
    if (!r.u8(b)) return false;
    value = (value << 7) | (b & 0x7Fu);
    if ((b & 0x80) == 0) {
      tag = static_cast<int>(value);
      return true;
    }
  }
  return false;
}

bool readLengthField(ByteReader& r, std::size_t& length) {
  unsigned char first = 0;
  if (!r.u8(first)) return false;
  if ((first & 0x80) == 0) {
    length = first;
    return true;
  }
  const std::size_t count = first & 0x7Fu;
  if (count == 0) {
    length = 0;
    return true;
  }
  if (count > kMaxLengthBytes) return false;
  std::uint64_t value = 0;
  if (!r.uintBe(count, value)) return false;
  length = static_cast<std::size_t>(value);
  return true;
}

}  // namespace

bool readBerElement(ByteReader& reader, BerElement& out) {
  ByteReader r = reader;
  const ByteReader::Span start = r.rest();
  BerElement element;
  std::size_t length = 0;
  if (!readIdentifier(r, element.identifier, element.tag) || !readLengthField(r, length) ||
      !r.bytes(length, element.value))
    return false;
  // 30 02 AA BB gives an encoding of four bytes and a value of two.
  element.encoding = start.first(r.position() - reader.position());
  out = element;
  reader = r;
  return true;
}

std::vector<BerElement> childElements(const std::vector<unsigned char>& data) {
  std::vector<BerElement> children;
  ByteReader outer(data);
  BerElement container;
  if (!readBerElement(outer, container)) return children;
  ByteReader inner(container.value);
  BerElement child;
  while (readBerElement(inner, child)) children.push_back(child);
  return children;
}

bool childValueLength(const std::vector<unsigned char>& data, unsigned char identifier, std::size_t& length) {
  for (const BerElement& e : childElements(data)) {
    if (e.identifier != identifier) continue;
    length = e.value.size();
    return true;
  }
  return false;
}

}  // namespace qv
