// ASN.1 element headers read through the bounded byte reader. Strict DER is
// for what must be DER (certificates, keys, signed structures): one length
// form only, so that one value has one encoding. The BER form is for input
// that may arrive in BER and is converted before use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qv/byte_reader.h"

namespace qv::der {

// Longest length field taken, in either form: four bytes after the first.
constexpr std::size_t kMaxLengthBytes = 4;
// Largest tag number taken (it fits the identifier's 29 bits).
constexpr std::uint32_t kMaxTagNumber = (1u << 29) - 1;

struct Header {
  unsigned char identifier = 0;  // the first identifier byte: class, constructed, low tag bits
  std::uint32_t number = 0;      // the tag number, from either identifier form
  bool indefinite = false;       // BER only: the contents end at an end-of-contents pair
  std::size_t length = 0;        // the contents' length (0 when indefinite)
  bool constructed() const { return identifier & 0x20; }
};

enum class Rules { der, ber };

// One identifier and length. DER refuses an indefinite length, a long form
// for a length under 128, a long form with a leading zero byte, and a
// multi-byte identifier for a tag number under 31. Both refuse more than
// four length bytes, a multi-byte tag number with a leading zero group or
// one too large, and anything cut off by the end. On failure nothing moves.
inline bool readHeader(ByteReader& in, Header& out, Rules rules) {
  ByteReader at = in;
  Header h;
  if (!at.u8(h.identifier)) return false;
  h.number = h.identifier & 0x1Fu;
  if (h.number == 0x1F) {
    unsigned char b = 0;
    if (!at.peek(b) || b == 0x80) return false;
    std::uint32_t number = 0;
    do {
      if (!at.u8(b) || number > (kMaxTagNumber >> 7)) return false;
      number = (number << 7) | (b & 0x7Fu);
    } while (b & 0x80);
    if (rules == Rules::der && number < 0x1F) return false;
    h.number = number;
  }
  unsigned char first = 0;
  if (!at.u8(first)) return false;
  if (first < 0x80) {
    h.length = first;
  } else if (first == 0x80) {
    if (rules == Rules::der) return false;
    h.indefinite = true;
  } else {
    const std::size_t count = first & 0x7Fu;
    std::uint64_t length = 0;
    if (count > kMaxLengthBytes || !at.uintBe(count, length)) return false;
    if (rules == Rules::der && (length < 0x80 || length >> (8 * (count - 1)) == 0)) return false;
    h.length = static_cast<std::size_t>(length);
  }
  out = h;
  in = at;
  return true;
}

// One whole DER element as views into the reader's data.
struct Element {
  Header header;
  ByteReader::Span whole;     // identifier, length and contents
  ByteReader::Span contents;  // the contents alone
};

// One DER element, its contents inside the data; on failure nothing moves.
inline bool readElement(ByteReader& in, Element& out) {
  ByteReader at = in;
  Element e;
  if (!readHeader(at, e.header, Rules::der) || !at.bytes(e.header.length, e.contents)) return false;
  e.whole = in.rest().first(at.position() - in.position());
  out = e;
  in = at;
  return true;
}

// Exactly one DER element and nothing after it.
inline bool readOnly(ByteReader::Span data, Element& out) {
  ByteReader in(data);
  return readElement(in, out) && in.empty();
}

// The value of INTEGER contents that are not negative and hold 1 to
// maxBytes (at most 8) bytes.
inline bool smallUnsigned(ByteReader::Span contents, std::size_t maxBytes, std::uint64_t& out) {
  if (contents.empty() || contents.size() > maxBytes || (contents[0] & 0x80)) return false;
  return ByteReader(contents).uintBe(contents.size(), out);
}

}  // namespace qv::der
