// A CMS (PKCS #7) message opened with the CryptoAPI message functions:
// attached and detached signature checks and a text listing of the message.
#pragma once

#include <iosfwd>

#include "engine/bytes/bytes.h"
#include "engine/crypto/certificate.h"
#include "engine/crypto/shared_provider.h"
#include "win32/cryptmsg.h"

namespace qv {

class SignedMessageReader : public SharedCryptProvider {
 public:
  // Opens the message for decoding and feeds all of it; the log receives
  // the failure texts and the listing. Callers pass 0 as the flags.
  SignedMessageReader(const ByteVector& message, std::ostream& log, DWORD openFlags = 0);
  // The same, keeping `message` itself instead of a copy.
  SignedMessageReader(ByteVector&& message, std::ostream& log, DWORD openFlags = 0);
  ~SignedMessageReader() override;

  bool isOpen() const { return open; }
  // One parameter at index 0; false when it cannot be read or is empty.
  bool getParam(DWORD param, ByteVector& out);

  // Every signer is checked with a certificate the message carries, or with
  // `knownSigner` when one is given (the signers of card objects are kept
  // apart from them); true only when each verifies. Signer 0's certificate
  // is handed out on success; `signers` tells which one failed.
  bool verifyAttached(ByteVector& content, Certificate& signer, PCCERT_CONTEXT knownSigner = nullptr);
  bool verifyDetached(const ByteVector& content, Certificate& signer, PCCERT_CONTEXT knownSigner = nullptr);

  // Writes the listing to the log; true when a first included certificate
  // could be read.
  bool dump(DWORD& type, Certificate& firstCertificate, ByteVector& content, ByteVector& computedHash);
  bool dumpBrief(Certificate& firstCertificate);

  bool open = false;
  HCRYPTMSG message = nullptr;
  ByteVector bytes;
  std::ostream* log = nullptr;
  SignerReport signers;
};

void printSignedAttributes(std::ostream& out, const CRYPT_ATTRIBUTES& attributes);
void printSignedAttribute(std::ostream& out, const CRYPT_ATTRIBUTE& attribute);
void printX509Name(std::ostream& out, const CERT_NAME_INFO& name);

}  // namespace qv
