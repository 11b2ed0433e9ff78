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
constexpr unsigned char kSignatureTag = 0x3E;

ByteVector encodedBytes(const Certificate& cert) {
  // A certificate without a context gives an empty vector.
  if (!cert.context) return {};
  return ByteVector(cert.context->pbCertEncoded, cert.context->pbCertEncoded + cert.context->cbCertEncoded);
}

}  // namespace

// The result speaks for the signature alone: the trust check is printed but does not change it.
// flag is set only once the signature has been examined, so a caller gives it a value beforehand.
bool ChuidRecord::verifyIssuerSignature(std::ostream& out, Certificate& signer, bool& flag) const {
  out << "issuer AsymmetricSignature ";
  const ByteVector content = signedContent();
  const ByteVector signature = issuerSignature();
  // Tested before the empty case, because an overlong signature is not taken into issuerSig and
  // would otherwise be reported as missing.
  if (signatureOverLimit) {
    out << "can't be checked- its signed message (field " << std::hex << static_cast<int>(kSignatureTag) << std::dec
        << ") holds " << signatureOverLimit << " bytes, more than the " << kValueCapacity << " bytes a field takes.\n";
    return false;
  }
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
  // The first reader has gone with its block, so the message is opened again to list it briefly.
  // flag ends true only when it opens and dumpBrief reports true, while the method still returns
  // false.
  SignedMessageReader second(signature, out, 0);
  flag = second.isOpen();
  if (second.isOpen()) flag = second.dumpBrief(signer);
  return false;
}

}  // namespace qv
