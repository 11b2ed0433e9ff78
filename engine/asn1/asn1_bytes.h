// Bytes being built or read as DER. Every wrap takes everything held so far
// as the contents of one new TLV, so structures are built inside out: each
// inner piece in a fresh holder that is filled, wrapped and appended.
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
  // False once an object identifier text was refused (that member wrote
  // nothing) or a failed holder was appended or prepended: the bytes are
  // then not the structure asked for.
  [[nodiscard]] bool ok() const { return ok_; }

  // 02, the length and the number's lowest 1 to 4 bytes; a non-negative
  // number whose top content bit is set gets a 00 in front, so that it reads
  // back as itself.
  void appendInteger(std::int32_t number);
  // 02 with the bytes as they are (already two's complement).
  void appendIntegerBytes(const ByteVector& content);
  // 02 with the bytes in reverse order (CryptoAPI's little-endian integers),
  // none dropped.
  void appendIntegerBytesReversed(const unsigned char* bytes, std::size_t count);
  void appendOctetString(const ByteVector& content);
  void appendOctetStringReversed(const ByteVector& content);
  void appendNull();
  void appendOid(const std::string& dotted);
  void prependOid(const std::string& dotted);
  // SEQUENCE { OID, NULL } enclosing everything held.
  void appendAlgorithmId(const std::string& dotted);
  // The same, then wrapped in a SET.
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
  // False, nothing written, for a refused text.
  bool algorithmId(const std::string& dotted);

  ByteVector bytes_;
  bool ok_ = true;
};

}  // namespace qv
