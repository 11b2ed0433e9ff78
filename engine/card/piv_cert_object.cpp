/*
 * Builds a certificate from a card's object, unpacking it first when the CertInfo byte asks for
 * that, and remembers in `built` whether print has anything to show.
 */
#include "engine/card/piv_cert_object.h"

#include <ostream>

#include "engine/codec/gzip_bridge.h"

namespace qv {

bool certInfoMarksCompressed(const ByteVector& certInfo) {
  return certInfo.size() == 1 && (certInfo[0] & 0x03) == 0x01;
}

PivCertificateObject::PivCertificateObject(const ByteVector& certificate, const ByteVector& certInfo,
                                           std::ostream& out) {
  load(certificate, certInfo, out);
}

bool PivCertificateObject::load(ByteVector certificate, const ByteVector& certInfo, std::ostream& out) {
  // Works on the by-value copy. A failed decompression is only reported; the build is still tried
  // and decides the result.
  if (certInfoMarksCompressed(certInfo) && !gunzipBytes(certificate)) out << "Certificate could not be uncompressed.";
  built = createFromBytes(certificate);
  return built;
}

void PivCertificateObject::print(std::ostream& out) {
  if (built)
    printAll(out);
  else
    out << "Certificate could not be built.";
  out << '\n';
}

}  // namespace qv
