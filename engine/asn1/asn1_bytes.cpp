/*
 * Builds DER in one growing byte vector. The append members encode their value through DerWriter
 * at the end, the prepend members insert at the front, and the wraps put a new header before all
 * of it, so the order of calls decides the nesting. A refused object identifier clears ok_, append
 * and prepend carry that into the enclosing holder, and no member sets it back to true.
 */
#include "engine/asn1/asn1_bytes.h"

#include "engine/asn1/dump.h"
#include "engine/asn1/tlv.h"
#include "qv/der_writer.h"

namespace qv {

Asn1Bytes::Asn1Bytes(const ByteVector& bytes) : bytes_(bytes) {}

Asn1Bytes::Asn1Bytes(const unsigned char* bytes, std::size_t count) {
  // A null pointer leaves the holder empty, whatever the count says.
  if (bytes != nullptr) bytes_.assign(bytes, bytes + count);
}

void Asn1Bytes::appendInteger(std::int32_t number) {
  const std::uint32_t value = static_cast<std::uint32_t>(number);
  std::uint32_t mask = 0xFF000000u;
  int n = 4;
  // Drops leading zero bytes but keeps at least one, so 0 is still written as a single 00. For 300
  // (0x0000012C) the loop stops at n = 2 and the content is 01 2C. For 200 it stops at n = 1, and
  // the sign rule below turns C8 into 00 C8.
  while (n > 1 && (value & mask) == 0) {
    mask >>= 8;
    --n;
  }
  ByteVector content;
  // Without the 00, 0x80 would read back as -128.
  if (number >= 0 && ((value >> (8 * (n - 1))) & 0x80) != 0) content.push_back(0x00);
  for (int i = n - 1; i >= 0; --i) content.push_back(static_cast<unsigned char>(value >> (8 * i)));
  DerWriter(bytes_).integer(content);
}

void Asn1Bytes::appendIntegerBytes(const ByteVector& content) { DerWriter(bytes_).integer(content); }

void Asn1Bytes::appendIntegerBytesReversed(const unsigned char* bytes, std::size_t count) {
  ByteVector content;
  if (bytes != nullptr) content.assign(bytes, bytes + count);
  reverseVector(content);
  DerWriter(bytes_).integer(content);
}

void Asn1Bytes::appendOctetString(const ByteVector& content) { DerWriter(bytes_).octetString(content); }

void Asn1Bytes::appendOctetStringReversed(const ByteVector& content) {
  const ByteVector reversed(content.rbegin(), content.rend());
  DerWriter(bytes_).octetString(reversed);
}

void Asn1Bytes::appendNull() { DerWriter(bytes_).null(); }

void Asn1Bytes::appendOid(const std::string& dotted) {
  const ByteVector content = encodeOid(dotted);
  // encodeOid reports a refused text by returning no bytes.
  if (content.empty()) {
    ok_ = false;
    return;
  }
  DerWriter(bytes_).oid(content);
}

void Asn1Bytes::prependOid(const std::string& dotted) {
  // The identifier is encoded in a holder of its own so that it can go in front. If it is refused,
  // prepend inserts nothing but still passes the failure on to this holder.
  Asn1Bytes oid;
  oid.appendOid(dotted);
  prepend(oid);
}

bool Asn1Bytes::algorithmId(const std::string& dotted) {
  const ByteVector content = encodeOid(dotted);
  if (content.empty()) {
    ok_ = false;
    return false;
  }
  DerWriter(bytes_).oid(content);
  appendNull();
  wrapSequence();
  return true;
}

void Asn1Bytes::appendAlgorithmId(const std::string& dotted) { algorithmId(dotted); }

void Asn1Bytes::appendAlgorithmIdSet(const std::string& dotted) {
  // After a refusal the SET is skipped too, so bytes already held are not wrapped by mistake.
  if (algorithmId(dotted)) wrapSet();
}

void Asn1Bytes::wrapSet() { wrap(0x31); }
void Asn1Bytes::wrapSequence() { wrap(0x30); }
void Asn1Bytes::wrapContext0() { wrap(0xA0); }
void Asn1Bytes::wrap(unsigned char tag) { wrapInTag(bytes_, tag); }

void Asn1Bytes::append(const Asn1Bytes& other) {
  const ByteVector copy = other.bytes_;  // other may be this holder
  bytes_.insert(bytes_.end(), copy.begin(), copy.end());
  ok_ = ok_ && other.ok_;
}

void Asn1Bytes::prepend(const Asn1Bytes& other) {
  // The copy keeps this valid when a holder is prepended to itself, since a vector must not insert
  // a range of its own elements.
  const ByteVector copy = other.bytes_;
  bytes_.insert(bytes_.begin(), copy.begin(), copy.end());
  ok_ = ok_ && other.ok_;
}

void Asn1Bytes::dump(std::ostream& out) const { dumpAsn1(bytes_, out); }

}  // namespace qv
