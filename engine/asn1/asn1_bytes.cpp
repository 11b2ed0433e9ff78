#include "engine/asn1/asn1_bytes.h"

#include "engine/asn1/tlv.h"

namespace qv {

Asn1Bytes::Asn1Bytes(const ByteVector& bytes) : bytes_(bytes) {}

Asn1Bytes::Asn1Bytes(const unsigned char* bytes, std::size_t count) {
  if (bytes != nullptr) bytes_.assign(bytes, bytes + count);
}

void Asn1Bytes::appendInteger(std::int32_t number) {
  std::uint32_t value = static_cast<std::uint32_t>(number);
  std::uint32_t mask = 0xFF000000u;
  int n = 4;
  while (n > 1 && (value & mask) == 0) {
    mask >>= 8;
    --n;
  }
  bytes_.push_back(0x02);
  bytes_.push_back(static_cast<unsigned char>(n));
  for (int i = n - 1; i >= 0; --i) bytes_.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void Asn1Bytes::appendIntegerBytes(const ByteVector& content) { appendTlv(bytes_, 0x02, content); }

void Asn1Bytes::appendIntegerBytesReversed(const unsigned char* bytes, std::size_t count) {
  ByteVector content;
  if (bytes != nullptr) content.assign(bytes, bytes + count);
  reverseVector(content);
  appendTlv(bytes_, 0x02, content);
}

void Asn1Bytes::appendOctetString(const ByteVector& content) { appendTlv(bytes_, 0x04, content); }

void Asn1Bytes::appendOctetStringReversed(const ByteVector& content) {
  ByteVector reversed(content.rbegin(), content.rend());
  appendTlv(bytes_, 0x04, reversed);
}

void Asn1Bytes::appendNull() {
  bytes_.push_back(0x05);
  bytes_.push_back(0x00);
}

void Asn1Bytes::appendOid(const std::string& dotted) { appendTlv(bytes_, 0x06, encodeOid(dotted)); }

void Asn1Bytes::prependOid(const std::string& dotted) {
  ByteVector tlv;
  appendTlv(tlv, 0x06, encodeOid(dotted));
  bytes_.insert(bytes_.begin(), tlv.begin(), tlv.end());
}

void Asn1Bytes::appendAlgorithmId(const std::string& dotted) {
  appendOid(dotted);
  appendNull();
  wrapSequence();
}

void Asn1Bytes::appendAlgorithmIdSet(const std::string& dotted) {
  appendAlgorithmId(dotted);
  wrapSet();
}

void Asn1Bytes::wrapSet() { wrap(0x31); }
void Asn1Bytes::wrapSequence() { wrap(0x30); }
void Asn1Bytes::wrapContext0() { wrap(0xA0); }
void Asn1Bytes::wrap(unsigned char tag) { wrapInTag(bytes_, tag); }

void Asn1Bytes::append(const Asn1Bytes& other) {
  ByteVector copy = other.bytes_;  // other may be this holder
  bytes_.insert(bytes_.end(), copy.begin(), copy.end());
}

void Asn1Bytes::prepend(const Asn1Bytes& other) {
  ByteVector copy = other.bytes_;
  bytes_.insert(bytes_.begin(), copy.begin(), copy.end());
}

}  // namespace qv
