// Bytes being built or read as DER. Every wrap takes everything held so far
// as the content of one new TLV, so structures are built inside out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "engine/bytes/bytes.h"

namespace qv {

class Asn1Bytes {
 public:
  Asn1Bytes() = default;
  explicit Asn1Bytes(const ByteVector& bytes);
  Asn1Bytes(const unsigned char* bytes, std::size_t count);

  ByteVector toVector() const { return bytes_; }
  const ByteVector& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

  // 02, one length byte and the number's lowest 1 to 4 bytes; no sign byte.
  void appendInteger(std::int32_t number);
  void appendIntegerBytes(const ByteVector& content);
  void appendIntegerBytesReversed(const unsigned char* bytes, std::size_t count);
  void appendOctetString(const ByteVector& content);
  void appendOctetStringReversed(const ByteVector& content);
  void appendNull();
  void appendOid(const std::string& dotted);
  void prependOid(const std::string& dotted);
  void appendAlgorithmId(const std::string& dotted);
  void appendAlgorithmIdSet(const std::string& dotted);

  void wrapSet();
  void wrapSequence();
  void wrapContext0();
  void wrap(unsigned char tag);

  void append(const Asn1Bytes& other);
  void prepend(const Asn1Bytes& other);

  // One line per element, each ended by CR LF.
  void dump(std::ostream& out) const;

 private:
  ByteVector bytes_;
};

}  // namespace qv
