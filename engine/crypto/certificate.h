// One X.509 certificate on the shared provider context, the system store
// wrapper, and the listings of names, key-provider property and stores.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "engine/bytes/bytes.h"
#include "engine/crypto/cert_extensions.h"
#include "engine/crypto/crypt_key.h"
#include "engine/crypto/shared_provider.h"
#include "engine/crypto/sign_message.h"
#include "win32/crypt32.h"
#include "win32/cryptmsg.h"

namespace qv {

// How far a check of a message's signers went: every signer must verify.
struct SignerReport {
  DWORD count = 0;   // the signers the message names (0 when it does not read)
  DWORD failed = 0;  // the first that did not verify, when the check failed
  // Why it failed, where the last error alone would not tell it.
  enum class Cause {
    error,             // the last error tells it
    givenSignedNone,   // every signer verified, none with the given certificate
    signerNotFound,    // signer `failed` has no certificate in the message, and the given one is another's
    endsEarly,         // the message is cut off
    certificatesOnly,  // no signer and no content
    noSigner,          // content, but no signer
    givenNotIts,       // the one signer names another certificate than the given one, which did not verify it
    attributeMissing,  // signer `failed` has signed attributes without `missingAttribute`
  } cause = Cause::error;
  const char* missingAttribute = nullptr;  // "content-type" or "message-digest"
};

// After a failed check of `message`: when the last error says a signed
// attribute is missing, which one (the cause attributeMissing).
void noteMissingAttribute(const ByteVector& message, SignerReport& report);

// Checks signers 0 to count - 1 (at least signer 0, so that a message with
// none fails with the platform's error) with `verify`, stopping at the first
// that fails; its error stays the last error.
template <typename Verify>
bool verifyEachSigner(Verify verify, SignerReport& report) {
  const DWORD n = report.count ? report.count : 1;
  for (DWORD i = 0; i < n; ++i) {
    if (!verify(i)) {
      report.failed = i;
      return false;
    }
  }
  return true;
}

// The number of signers of a signed message; 0 when it does not read as one.
DWORD messageSignerCount(HCRYPTMSG message);
DWORD messageSignerCount(const ByteVector& message);

class Certificate : public SharedCryptProvider {
 public:
  Certificate() = default;
  ~Certificate() override;

  // Each creation replaces `context` and returns `valid`. A certificate is
  // valid when its bytes are one, whether or not the exchange key is ready.
  bool createFromEncoded(const BYTE* bytes, DWORD length);
  // Refuses 8000 bytes or more without a call.
  bool createFromBytes(ByteVector bytes);
  bool createFromContext(PCCERT_CONTEXT other);
  // Reads up to 9999 bytes; reports a file that gives nothing or no certificate.
  bool loadFromFile(std::ostream& log, const std::string& path);
  // Builds, signs with the shared container's key of `keySpec` and loads a
  // version 3 certificate for the public key of `key`.
  bool createSelfSigned(CryptKey& key, DWORD serialNumber, int validityYears, const std::string& issuer,
                        DWORD issuerUniqueId, const std::string& subject, DWORD subjectUniqueId,
                        CertExtensionList& extensions, DWORD keySpec);

  void print(std::ostream& out);
  void printAll(std::ostream& out);
  // The encoded certificate in a file of mode 0600; on false errno says why.
  bool saveToFile(const std::string& path) const;
  // Copies when `length` (the capacity) holds the certificate; else nothing changes.
  void copyEncoded(BYTE* buffer, DWORD& length) const;
  ByteVector publicKeyBlob() const;
  DWORD publicKeyLength() const;
  // The key's algorithm when it is not RSA ("ECC P-256", "ECC secp256k1",
  // "RSASSA-PSS", "Ed25519", or the OID); empty for RSA and for an empty
  // certificate.
  std::string otherKeyAlgorithm() const;
  // Why the key cannot be read ("unknown curve 1.2.3", "point not on curve",
  // "its RSAPublicKey is cut short or malformed", ...); empty when it can.
  std::string unreadableKeyReason() const;

  bool setKeyProvInfo(DWORD keySpec, const std::string& providerName, const std::string& containerName,
                      DWORD providerType);
  bool setKeyProvInfoFrom(DWORD keySpec, const SharedCryptProvider& provider);

  // A CMS signed message with this certificate as the signer; its private key
  // is found through the key-provider property. `outputLength` is the
  // capacity in and the length out.
  bool signData(const BYTE* data, DWORD length, SignedAttributeList& attributes, BYTE* output, DWORD& outputLength,
                bool includeSignerCertificate, bool includeContent, ALG_ID hashAlgorithm) const;
  bool signBuffers(const BYTE* data[], DWORD lengths[], DWORD count, SignedAttributeList& attributes, BYTE* output,
                   DWORD& outputLength, bool includeSignerCertificate, bool includeContent, ALG_ID hashAlgorithm) const;
  ByteVector encryptMessage(ByteVector content) const;
  // Every signer must verify. A message of one signer is checked with this
  // certificate, whatever signer it names; in one of more, this certificate
  // must verify one of them, and the others may verify with certificates
  // the message carries. `report` tells which failed and, where the last
  // error would not, why.
  bool verifySignedMessage(ByteVector signedMessage, ByteVector& content, SignerReport* report = nullptr) const;
  bool verifyDetachedSignature(ByteVector signature, ByteVector content, SignerReport* report = nullptr) const;
  bool verifySubject(const Certificate& subject) const;

  // Four big-endian bytes of `value` at `position` as a bit string.
  static BYTE* putUint32BitBlob(DWORD value, BYTE* position, CRYPT_BIT_BLOB& blob);

  PCCERT_CONTEXT context = nullptr;
  bool valid = false;
  // What the extension list left out when this certificate was built.
  std::string buildNotes;

 private:
  void release();
};

// The signer-certificate callback: a new reference of the certificate given
// as its argument, whatever signer the message names.
PCCERT_CONTEXT WINAPI getSignerCertificateFromArg(void* arg, DWORD encodingType, PCERT_INFO signerId,
                                                  HCERTSTORE messageStore);

void printCertNames(PCCERT_CONTEXT cert, std::ostream& out);
std::string certDisplayName(PCCERT_CONTEXT cert);
void printKeyProvInfo(PCCERT_CONTEXT cert, std::ostream& out);
void printCertExtensions(PCCERT_CONTEXT cert, std::ostream& out);
void listMyStore(std::string& out);
// New references of the store's certificates (the caller's) and their names,
// entry i naming certificate i.
std::vector<std::string> enumerateStore(std::vector<PCCERT_CONTEXT>& certs, const std::string& storeName);
bool exportCertFilePublicKey(std::ostream& out, const std::string& path, BYTE* buffer, DWORD& length);
bool exportCertPublicKey(std::ostream& out, const BYTE* cert, DWORD certLength, BYTE* buffer, DWORD& length);

class CertStore {
 public:
  explicit CertStore(std::string name);
  ~CertStore();
  CertStore(const CertStore&) = delete;
  CertStore& operator=(const CertStore&) = delete;

  // The store keeps its own copy; adding twice stores two.
  bool add(PCCERT_CONTEXT cert);
  // `cert` must be one of this store's (enumerated, also through a handle
  // closed since); the call releases it.
  bool remove(PCCERT_CONTEXT cert);
  // The content, or nothing with the failure written to `log`.
  void decryptMessage(ByteVector& out, ByteVector envelopedMessage, std::ostream& log);

  HCERTSTORE store = nullptr;
};

}  // namespace qv
