// CHUID: the card holder unique identifier container (tag 0x53) with its
// FASC-N, GUID, expiration and the issuer's CMS signature over the
// container's other elements.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include "engine/bytes/bytes.h"
#include "engine/card/fascn.h"

namespace qv {

class Certificate;

// One optional element of a BER-TLV container.
class TaggedField {
 public:
  // The first child of the container's first TLV with this tag byte.
  bool read(int tagByte, const ByteVector& container);
  // Label, value (quoted text when all letters or digits) and a line end;
  // nothing when absent.
  void print(std::ostream& out, const std::string& label) const;
  void append(ByteVector& v) const;
  void appendIfPresent(ByteVector& v) const;

  int tag = 0;
  ByteVector value;
  bool present = false;
};

class ChuidRecord {
 public:
  // Longest element value taken from the container.
  static constexpr std::size_t kValueCapacity = 9999;

  ChuidRecord(const ByteVector& container, std::ostream& out, bool& ok);

  void setDefaults();
  // Fills the fields from the container; FASC-N complaints go to out.
  bool parse(const ByteVector& container, std::ostream& out);
  std::ostream& print(std::ostream& out, bool verbose) const;
  ByteVector issuerSignature() const { return issuerSig; }
  // What the issuer signed: the container's own elements in their order and
  // encoding, all but the signature (0x3E).
  ByteVector signedContent() const { return signedElements; }
  // Checks the issuer signature over signedContent; the signer's certificate
  // lands in `signer`. `flag` tells whether a signer certificate was had.
  bool verifyIssuerSignature(std::ostream& out, Certificate& signer, bool& flag) const;

  FascnFields fascn;
  TaggedField agencyCode;
  TaggedField organizationId;
  TaggedField duns;
  ByteVector guid;
  ByteVector expiration;
  ByteVector issuerSig;
  TaggedField keyMap;
  bool edcPresent = true;
  ByteVector signedElements;
  // The length of a signature too long to be taken; 0 when none is.
  std::size_t signatureOverLimit = 0;
};

}  // namespace qv
