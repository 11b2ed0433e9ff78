/*
 * Reads, searches, lists and writes TLVs held in byte vectors. The searches share locateTlv, which
 * steps from one TLV to its next sibling with readTlv and never looks inside a value; copyOut then
 * moves a match into a caller's fixed buffer. readTlv is built from readTag and readTlvLength, and
 * the overloads that take an index wrap the same two for callers that keep an offset. The writers
 * leave length encoding to DerWriter.
 */
#include "engine/asn1/tlv.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <sstream>
#include <vector>

#include "qv/der_writer.h"

namespace qv {

namespace {

// Finds the n-th TLV with the tag among those that start in [start, end);
// a value may run past end but never past the data.
bool locateTlv(const ByteVector& data, std::size_t start, std::size_t end, int tag, int n, ByteReader::Span& value) {
  ByteReader in(data);
  if (!in.seek(start)) return false;
  int count = 0;
  while (in.position() < end && !in.empty()) {
    int found = 0;
    ByteReader::Span at;
    // An unreadable TLV ends the search, because the start of the next one is then unknown.
    if (!readTlv(in, found, at)) return false;
    if (found == tag) {
      // n counts matching tags from zero, so n = 1 returns the second match. Other tags are passed
      // over without being counted.
      if (count == n) {
        value = at;
        return true;
      }
      ++count;
    }
  }
  return false;
}

bool copyOut(ByteReader::Span value, unsigned char* out, std::size_t capacity, int& outLength) {
  // A value that does not fit is refused whole, with outLength unchanged. An empty value succeeds
  // even with a null buffer and sets the length to 0.
  if (value.size() > capacity || (!value.empty() && out == nullptr)) return false;
  if (!value.empty()) std::memcpy(out, value.data(), value.size());
  outLength = static_cast<int>(value.size());
  return true;
}

bool isAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

int readTag(ByteReader& in) {
  unsigned char first = 0;
  if (!in.u8(first)) return 0;
  // A one-byte identifier is returned whole, class and constructed bits included, so a SEQUENCE is
  // 0x30. A longer one returns only its number: 7F 49 gives 0x49, and 5F 81 01 gives (1 << 7) | 1
  // = 129. A search must pass the tag in that same form. Zero means no tag, so a 00 byte reads
  // that way too.
  if ((first & 0x1F) != 0x1F) return first;
  std::uint32_t value = 0;
  for (;;) {
    // An identifier cut off by the end reads as "no more TLVs".
    unsigned char b = 0;
    if (!in.u8(b)) return 0;
    value = (value << 7) | (b & 0x7Fu);
    if ((b & 0x80) == 0) break;
  }
  return static_cast<int>(value);
}

bool readTlvLength(ByteReader& in, std::uint64_t& length) {
  // Works on a copy, so a failure leaves the caller's reader where it was.
  ByteReader at = in;
  unsigned char first = 0;
  if (!at.u8(first)) return false;
  std::uint64_t value = first;
  if ((first & 0x80) != 0) {
    const unsigned count = first & 0x7F;
    // At most four length octets are accepted, and ones cut off by the end are refused. 81 C8
    // gives 200 and 82 01 2C gives 300.
    if (count > 4 || !at.uintBe(count, value)) {
      if (count != 0) return false;
      value = 0;  // indefinite form
    }
  }
  length = value;
  in = at;
  return true;
}

bool readTlv(ByteReader& in, int& tag, ByteReader::Span& value) {
  ByteReader at = in;
  const int found = readTag(at);
  std::uint64_t length = 0;
  // Because the value must lie wholly inside the data, a match from locateTlv can be copied
  // without another bounds check on the source.
  if (found == 0 || !readTlvLength(at, length) || !at.bytes(length, value)) return false;
  tag = found;
  in = at;
  return true;
}

int readTag(const ByteVector& data, std::uint32_t& index) {
  ByteReader in(data);
  if (!in.seek(index)) return 0;
  const int tag = readTag(in);
  // The index moves past the bytes consumed even when the identifier was cut off and the result is
  // 0. Only a failed seek leaves it alone.
  index = static_cast<std::uint32_t>(in.position());
  return tag;
}

int readLength(const ByteVector& data, std::uint32_t& index) {
  ByteReader in(data);
  std::uint64_t length = 0;
  if (!in.seek(index) || in.empty()) return kBadTlvLength;
  if (!readTlvLength(in, length)) {
    index += 1;  // just past the first length byte
    return kBadTlvLength;
  }
  // The index is already past the length octets when a value above INT32_MAX is refused below,
  // unlike the one-byte step taken for an unreadable length.
  index = static_cast<std::uint32_t>(in.position());
  // A negative length would send callers backwards.
  if (length > static_cast<std::uint64_t>(INT32_MAX)) return kBadTlvLength;
  return static_cast<int>(length);
}

bool findTlvInRange(const ByteVector& data, std::uint32_t start, std::uint32_t end, unsigned char* out,
                    std::size_t capacity, int& outLength, int tag, int n) {
  ByteReader::Span value;
  return locateTlv(data, start, end, tag, n, value) && copyOut(value, out, capacity, outLength);
}

// The index points at the parent's identifier, and only direct children are searched. In 30 06 02
// 01 05 02 01 07 with index 0, tag 2 and n = 1, the range is 2 to 8 and the result is 07.
bool findChildTlv(const ByteVector& data, std::uint32_t index, unsigned char* out, std::size_t capacity, int& outLength,
                  int tag, int n) {
  ByteReader in(data);
  if (!in.seek(index) || in.empty()) return false;
  readTag(in);
  std::uint64_t length = 0;
  // Checking against the remaining bytes keeps start + length within the data in the search below.
  if (!readTlvLength(in, length) || length > in.remaining()) return false;
  const std::size_t start = in.position();
  ByteReader::Span value;
  return locateTlv(data, start, start + static_cast<std::size_t>(length), tag, n, value) &&
         copyOut(value, out, capacity, outLength);
}

// Looks at top-level TLVs only and takes the first match. Without one, out keeps its old contents.
bool findTlvValue(const ByteVector& data, ByteVector& out, int tag) {
  ByteReader::Span value;
  if (!locateTlv(data, 0, data.size(), tag, 0, value)) return false;
  out.assign(value.begin(), value.end());
  return true;
}

std::ostream& hexDumpRange(std::ostream& out, const ByteVector& data, int from, int to, int perLine, bool quoted) {
  const long long size = static_cast<long long>(data.size());
  long long first = from, last = to;
  // An end before the start means "to the end of the data": from 2, to 0 on ten bytes covers bytes
  // 2 to 9. The clamps then keep both ends inside the data.
  if (last < first) last = size;
  first = std::clamp(first, 0LL, size);
  last = std::clamp(last, first, size);
  auto begin = data.begin() + first, stop = data.begin() + last;
  // all_of is true for an empty range, so with quoted set an empty value is shown as a pair of
  // quotes.
  if (quoted && std::all_of(begin, stop, isAsciiAlnum)) {
    out << '"';
    out.write(reinterpret_cast<const char*>(data.data() + first), static_cast<std::streamsize>(last - first));
    out << "\" ";
    return out;
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(last - first) * 3 + 8);
  int inLine = 0;
  for (auto it = begin; it != stop; ++it) {
    text.push_back(kHexDigits[*it >> 4]);
    text.push_back(kHexDigits[*it & 15]);
    text.push_back(' ');
    // A perLine of zero or less never breaks the line.
    if (perLine > 0 && ++inLine == perLine) {
      text.push_back('\n');
      inLine = 0;
    }
  }
  // Leaves the stream in decimal, which is why formatBerListing sets hex again before printing a
  // length. The quoted branch returns earlier and does not change the base.
  out << text << std::dec;
  return out;
}

void reverseVector(ByteVector& v) {
  // Swaps from both ends towards the middle, so an odd middle byte stays put and an empty vector
  // is left alone.
  for (std::size_t i = 0; i < v.size() / 2; ++i) std::swap(v[i], v[v.size() - 1 - i]);
}

std::string formatBerListing(const ByteVector& data) {
  std::ostringstream out;
  out << std::hex;
  ByteReader in(data);
  while (!in.empty()) {
    const std::size_t start = in.position();
    readTag(in);
    std::uint64_t length = 0;
    const bool haveLength = readTlvLength(in, length);
    // A length that cannot be read is shown as its first byte alone.
    if (!haveLength) in.skip(1);
    const std::size_t at = in.position();
    hexDumpRange(out, data, static_cast<int>(start), static_cast<int>(at), 16, true) << '\n';
    // When the value runs past the end there is no next TLV to find, so the listing reports the
    // length and stops. Otherwise the skip lands on the next sibling; contents are printed but not
    // decoded.
    if (!haveLength || !in.skip(length)) {
      std::uint64_t shown = haveLength ? length : kBadTlvLength;
      out << std::hex << " Length of " << shown << " is too large. " << '\n';
      break;
    }
    hexDumpRange(out, data, static_cast<int>(at), static_cast<int>(in.position()), 16, true) << "\n\n";
  }
  return out.str();
}

void appendDerLength(ByteVector& v, std::size_t length) { DerWriter::length(v, length); }

void appendTlv(ByteVector& v, unsigned char tag, const ByteVector& value) { DerWriter(v).element(tag, value); }

void wrapInTag(ByteVector& v, unsigned char tag) {
  // The header is built separately because its length must be taken before anything is inserted.
  // With tag 30, the bytes 05 00 become 30 02 05 00.
  ByteVector header{tag};
  DerWriter::length(header, v.size());
  v.insert(v.begin(), header.begin(), header.end());
}

ByteVector encodeOid(const std::string& dotted) {
  ByteVector content;
  // Anything written before the refusal is dropped, so callers can take an empty result as
  // failure.
  if (!oid::contentsOfDotted(dotted, content)) return {};
  return content;
}

}  // namespace qv
