// The certificate object command's engine part: 70 (certificate) and 71
// (CertInfo) picked out, the certificate built and listed. Compression is
// left out: it runs the external gzip program on files in the current
// directory.
#include <sstream>
#include <vector>

#include "engine/asn1/tlv.h"
#include "engine/card/piv_cert_object.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::vector<unsigned char> bytes(data, data + size);
  std::vector<unsigned char> certificate, certInfo{0x00};
  if (!qv::findTlvValue(bytes, certificate, 0x70)) certificate = bytes;
  qv::findTlvValue(bytes, certInfo, 0x71);
  if (qv::certInfoMarksCompressed(certInfo)) certInfo = {0x00};
  std::ostringstream out;
  qv::PivCertificateObject object(certificate, certInfo, out);
  object.print(out);
  return 0;
}
