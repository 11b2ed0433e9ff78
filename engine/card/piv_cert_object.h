// A PIV certificate object: the certificate of tag 0x70, gzip-compressed
// when its CertInfo (tag 0x71) says so.
#pragma once

#include <iosfwd>

#include "engine/bytes/bytes.h"
#include "engine/crypto/certificate.h"

namespace qv {

// One CertInfo byte whose two low bits are 01: gzip-compressed X.509.
bool certInfoMarksCompressed(const ByteVector& certInfo);

class PivCertificateObject : public Certificate {
 public:
  PivCertificateObject(const ByteVector& certificate, const ByteVector& certInfo, std::ostream& out);

  // Decompresses when CertInfo asks for it and builds the certificate.
  bool load(ByteVector certificate, const ByteVector& certInfo, std::ostream& out);
  void print(std::ostream& out);

  bool built = false;
};

}  // namespace qv
