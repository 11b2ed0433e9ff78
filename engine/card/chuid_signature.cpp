// The CHUID issuer signature check: a detached CMS signature over the
// container's stored elements, then whether its signer chains to an anchor.
#include <ostream>

#include "engine/asn1/tlv.h"
#include "engine/card/chuid.h"
#include "engine/card/signer_trust.h"
#include "engine/crypto/certificate.h"
#include "engine/crypto/shared_provider.h"
#include "engine/crypto/signed_message_reader.h"

namespace qv {
namespace {

constexpr int kPerLine = 32;

ByteVector encodedBytes(const Certificate& cert) {
  if (!cert.context) return {};
  return ByteVector(cert.context->pbCertEncoded, cert.context->pbCertEncoded + cert.context->cbCertEncoded);
}

}  // namespace

bool ChuidRecord::verifyIssuerSignature(std::ostream& out, Certificate& signer, bool& flag) const {
  out << "issuer AsymmetricSignature ";
  const ByteVector content = signedContent();
  const ByteVector signature = issuerSignature();
  if (signature.empty()) {
    out << "can't be checked- no signed message in the chuid.\n";
    return false;
  }
  {
    SignedMessageReader reader(signature, out, 0);
    if (reader.verifyDetached(content, signer)) {
      out << "is valid.\n";
      printSignerTrust(out, checkSignerTrust(encodedBytes(signer), messageCertificates(signature)));
      out << "\nIncluded certificate\n";
      signer.printAll(out);
      flag = true;
      return true;
    }
  }
  out << "is invalid. ";
  printLastError(out);
  out << '\n';
  out << "Signature checked against this data:\n";
  hexDumpRange(out, content, 0, -1, kPerLine, false) << '\n';
  SignedMessageReader second(signature, out, 0);
  flag = second.isOpen();
  if (second.isOpen()) flag = second.dumpBrief(signer);
  return false;
}

}  // namespace qv
