// A provider context of its own (default container, a named container or a
// certificate's private key), keys on it, and certificate generation for a
// container's key pairs.
#pragma once

#include <iosfwd>
#include <string>

#include "engine/bytes/bytes.h"
#include "engine/crypto/cert_extensions.h"
#include "engine/crypto/certificate.h"
#include "win32/crypt32.h"
#include "win32/wincrypt.h"

namespace qv {

class CryptProvider {
 public:
  CryptProvider();
  explicit CryptProvider(const char* containerName);
  // The provider of the certificate's private key (CryptAcquireCertificatePrivateKey,
  // cached with the certificate); the key spec comes back in `keySpec`.
  CryptProvider(PCCERT_CONTEXT cert, DWORD& keySpec);
  ~CryptProvider();
  CryptProvider(const CryptProvider&) = delete;
  CryptProvider& operator=(const CryptProvider&) = delete;

  bool acquireAny(const char* containerName);
  bool tryAcquire(const char* providerName, DWORD flags, const char* containerName, DWORD providerType);

  std::string providerName() const;
  DWORD providerType() const;

  bool getUserKey(DWORD keySpec, HCRYPTKEY& key) const;
  bool generateKey(ALG_ID alg, DWORD flags, HCRYPTKEY& key) const;
  bool generateKeyPair(ALG_ID alg, HCRYPTKEY& key, DWORD bits) const;
  bool exportKey(HCRYPTKEY key, HCRYPTKEY exportKey, DWORD blobType, DWORD flags, BYTE* buffer, DWORD& length) const;
  bool importKey(const BYTE* data, DWORD length, HCRYPTKEY importKey, DWORD flags, HCRYPTKEY& key) const;
  bool importKeyBlob(ByteVector blob, HCRYPTKEY importKey, DWORD flags, HCRYPTKEY& key) const;

  bool hashData(const BYTE* data, DWORD length, BYTE* output, DWORD& outputLength, ALG_ID alg) const;
  ByteVector hashToVector(ByteVector data, ALG_ID alg) const;
  bool signHash(DWORD keySpec, DWORD flags, const BYTE* data, DWORD length, BYTE* signature, DWORD& signatureLength,
                ALG_ID alg) const;
  ByteVector signToVector(DWORD keySpec, DWORD flags, ByteVector data, ALG_ID alg) const;

  static BYTE* putUint32(DWORD value, BYTE* position, bool littleEndian);
  static BYTE* putIntegerBlob(DWORD value, BYTE* position, CRYPT_INTEGER_BLOB& blob, bool littleEndian);
  static BYTE* putBitBlob(DWORD value, BYTE* position, CRYPT_BIT_BLOB& blob, bool littleEndian);

  bool encodeCertificate(PCCERT_CONTEXT& out, const BYTE* publicKeyBlob, DWORD blobLength, DWORD serialNumber,
                         int validityYears, const std::string& issuer, DWORD issuerUniqueId, const std::string& subject,
                         DWORD subjectUniqueId, CertExtensionList& extensions, DWORD signingKeySpec) const;
  bool encodeUserKeyCertificate(PCCERT_CONTEXT& out, DWORD serialNumber, int validityYears, const std::string& issuer,
                                DWORD issuerUniqueId, const std::string& subject, DWORD subjectUniqueId,
                                CertExtensionList& extensions, DWORD subjectKeySpec, DWORD signingKeySpec) const;
  // Builds the certificate, ties it to this container's key of
  // `subjectKeySpec` and adds it to the named store; writes the outcome to `log`.
  bool createCertificate(Certificate& target, const std::string& storeName, const std::string& containerName,
                         std::ostream& log, DWORD serialNumber, int validityYears, const std::string& issuer,
                         DWORD issuerUniqueId, const std::string& subject, DWORD subjectUniqueId,
                         CertExtensionList& extensions, DWORD subjectKeySpec, DWORD signingKeySpec) const;

  HCRYPTPROV handle = 0;
  bool valid = false;
  bool ownsHandle = false;
};

class ProviderKey {
 public:
  ProviderKey(const CryptProvider& provider, DWORD keySpec);
  ProviderKey(const CryptProvider& provider, ALG_ID alg, DWORD bits, DWORD flags);
  ~ProviderKey();
  ProviderKey(const ProviderKey&) = delete;
  ProviderKey& operator=(const ProviderKey&) = delete;

  bool generate(const CryptProvider& provider, ALG_ID alg, DWORD flags);
  ByteVector exportPublicKeyBlob() const;

  HCRYPTKEY key = 0;
  bool valid = false;
};

// "SIGN", "KEYX" or "Unknown".
std::string keySpecName(ALG_ID alg);

}  // namespace qv
