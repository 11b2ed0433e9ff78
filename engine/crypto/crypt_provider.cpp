/*
 * Opens a CryptoAPI context and uses it for keys, hashes, signatures and certificates. Certificate
 * creation runs down through three layers: the container's public key is exported, the certificate
 * is encoded and signed with a key of the same container, and the result is tied to its key and
 * added to a store. The methods share the context handle, which is released at the end only if
 * this object owns it. Failures come back as false or an empty result, with the cause mostly in
 * the thread's last error, so cleanup calls are kept from overwriting it.
 */
#include "engine/crypto/crypt_provider.h"

#include <cstring>
#include <memory>
#include <ostream>

#include "cert_fields.h"
#include "engine/crypto/shared_provider.h"

namespace qv {

namespace {

struct Attempt {
  const char* provider;
  DWORD type;
};

// Order matters, as the first entry that opens is used. The AES provider is tried under its two
// names before the enhanced provider, which has no AES.
constexpr Attempt kAttempts[] = {
    {MS_ENH_RSA_AES_PROV_XP_A, PROV_RSA_AES},
    {MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES},
    {MS_ENHANCED_PROV_A, PROV_RSA_FULL},
};

// One buffer of this size holds all encoded parts of a certificate and then the signed certificate
// itself.
constexpr size_t kWorkArea = 9999;

std::string textParam(HCRYPTPROV h, DWORD param) {
  char buf[999];
  DWORD len = sizeof buf;
  if (!CryptGetProvParam(h, param, reinterpret_cast<BYTE*>(buf), &len, 0)) return "";
  // The reported length counts the terminating zero; strnlen drops it and never reads past what
  // the provider wrote.
  return std::string(buf, strnlen(buf, len));
}

// A PUBLICKEYBLOB of an RSA key that holds the modulus its header announces.
bool isRsaPublicBlob(const BYTE* blob, DWORD length) {
  // The fixed part takes 20 bytes: an 8-byte blob header, then magic, bit length and exponent of 4
  // bytes each. The modulus follows.
  if (!blob || length < 20 || blob[0] != PUBLICKEYBLOB) return false;
  const DWORD bits = blob[12] | (blob[13] << 8) | (blob[14] << 16) | (static_cast<DWORD>(blob[15]) << 24);
  // A 2048-bit key needs at least 20 + 256 = 276 bytes. The upper limit on `bits` keeps the
  // modulus to 2048 bytes.
  return bits && bits % 8 == 0 && bits <= 16384 && length >= 20 + bits / 8;
}

}  // namespace

// ---------------------------------------------------------------- acquisition
CryptProvider::CryptProvider() { acquireAny(nullptr); }

// Constructors cannot report failure, so `valid` must be checked before the object is used.
CryptProvider::CryptProvider(const char* containerName) { acquireAny(containerName); }

CryptProvider::CryptProvider(PCCERT_CONTEXT cert, DWORD& keySpec) {
  BOOL callerFrees = FALSE;
  // With the cache flag the context normally belongs to the certificate, and callerFrees comes
  // back FALSE. The handle then lives only as long as the certificate context, so this object must
  // not be used after that is gone.
  valid = CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_CACHE_FLAG, nullptr, &handle, &keySpec, &callerFrees) !=
          FALSE;
  ownsHandle = valid && callerFrees;
}

CryptProvider::~CryptProvider() {
  if (valid && ownsHandle) CryptReleaseContext(handle, 0);
}

// A null name means the user's default container. As tryAcquire also creates a missing container,
// a later provider is reached only when an earlier one can neither open nor create it.
bool CryptProvider::acquireAny(const char* containerName) {
  for (const Attempt& a : kAttempts)
    if (tryAcquire(a.provider, 0, containerName, a.type)) return true;
  return false;
}

bool CryptProvider::tryAcquire(const char* providerName, DWORD flags, const char* containerName, DWORD providerType) {
  valid = CryptAcquireContextA(&handle, containerName, providerName, providerType, flags) != FALSE;
  if (!valid) {
    const DWORD e = GetLastError();
    // These codes can mean that the container does not exist yet, so a second call tries to create
    // it. A new container holds no keys until some are generated, and getUserKey fails on it until
    // then.
    if (e == NTE_BAD_KEYSET || e == NTE_KEYSET_NOT_DEF)
      valid =
          CryptAcquireContextA(&handle, containerName, providerName, providerType, flags | CRYPT_NEWKEYSET) != FALSE;
  }
  ownsHandle = valid;
  return valid;
}

std::string CryptProvider::providerName() const { return textParam(handle, PP_NAME); }

// Returns 0 on failure, which is not the number of any provider type.
DWORD CryptProvider::providerType() const {
  DWORD type = 0, len = sizeof type;
  if (!CryptGetProvParam(handle, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &len, 0)) return 0;
  return type;
}

// ---------------------------------------------------------------- keys
bool CryptProvider::getUserKey(DWORD keySpec, HCRYPTKEY& key) const {
  return CryptGetUserKey(handle, keySpec, &key) != FALSE;
}

bool CryptProvider::generateKey(ALG_ID alg, DWORD flags, HCRYPTKEY& key) const {
  return CryptGenKey(handle, alg, flags, &key) != FALSE;
}

bool CryptProvider::generateKeyPair(ALG_ID alg, HCRYPTKEY& key, DWORD bits) const {
  // CryptGenKey takes the key length in the upper 16 bits of its flags: 2048 * 65536 +
  // CRYPT_EXPORTABLE is 0x08000001. `bits` must therefore stay below 65536.
  return CryptGenKey(handle, alg, bits * 65536 + CRYPT_EXPORTABLE, &key) != FALSE;
}

// `length` carries the buffer's capacity in and the blob's size out. `exportKey` is the key that
// wraps the blob, or 0 for none, as with public key blobs.
bool CryptProvider::exportKey(HCRYPTKEY key, HCRYPTKEY exportKey, DWORD blobType, DWORD flags, BYTE* buffer,
                              DWORD& length) const {
  return CryptExportKey(key, exportKey, blobType, flags, buffer, &length) != FALSE;
}

bool CryptProvider::importKey(const BYTE* data, DWORD length, HCRYPTKEY importKey, DWORD flags, HCRYPTKEY& key) const {
  return CryptImportKey(handle, data, length, importKey, flags, &key) != FALSE;
}

bool CryptProvider::importKeyBlob(ByteVector blob, HCRYPTKEY importKey, DWORD flags, HCRYPTKEY& key) const {
  // The parameter importKey hides the method of the same name, so the call needs `this->`.
  return this->importKey(blob.data(), static_cast<DWORD>(blob.size()), importKey, flags, key);
}

// Expects an algorithm id such as CALG_RSA_SIGN; the key specs AT_SIGNATURE and AT_KEYEXCHANGE
// give "Unknown".
std::string keySpecName(ALG_ID alg) {
  if (alg == CALG_RSA_SIGN) return "SIGN";
  if (alg == CALG_RSA_KEYX) return "KEYX";
  return "Unknown";
}

// ---------------------------------------------------------------- hashing and signing
bool CryptProvider::hashData(const BYTE* data, DWORD length, BYTE* output, DWORD& outputLength, ALG_ID alg) const {
  HCRYPTHASH h = 0;
  if (!CryptCreateHash(handle, alg, 0, 0, &h)) return false;
  const bool ok = CryptHashData(h, data, length, 0) && CryptGetHashParam(h, HP_HASHVAL, output, &outputLength, 0);
  // Read before CryptDestroyHash, which may replace the code that explains a failure.
  const DWORD e = GetLastError();
  CryptDestroyHash(h);
  if (!ok) SetLastError(e);
  return ok;
}

ByteVector CryptProvider::hashToVector(ByteVector data, ALG_ID alg) const {
  // Room for the longest common digest, the 64 bytes of SHA-512; the vector is then cut to the
  // real size, 20 for SHA-1.
  ByteVector out(99);
  DWORD n = static_cast<DWORD>(out.size());
  if (!hashData(data.data(), static_cast<DWORD>(data.size()), out.data(), n, alg)) return {};
  out.resize(n);
  return out;
}

// Hashes `data` itself and signs the digest with the container's key of `keySpec`, so callers pass
// the message and not a digest. CryptoAPI returns an RSA signature with its lowest byte first, the
// reverse of the order most other libraries use.
bool CryptProvider::signHash(DWORD keySpec, DWORD flags, const BYTE* data, DWORD length, BYTE* signature,
                             DWORD& signatureLength, ALG_ID alg) const {
  HCRYPTHASH h = 0;
  if (!CryptCreateHash(handle, alg, 0, 0, &h)) return false;
  const bool ok =
      CryptHashData(h, data, length, 0) && CryptSignHashA(h, keySpec, nullptr, flags, signature, &signatureLength);
  const DWORD e = GetLastError();
  CryptDestroyHash(h);
  if (!ok) SetLastError(e);
  return ok;
}

ByteVector CryptProvider::signToVector(DWORD keySpec, DWORD flags, ByteVector data, ALG_ID alg) const {
  // An RSA signature is as long as the modulus, 512 bytes for 4096 bits. One that needs more than
  // 999 bytes fails and gives an empty vector.
  ByteVector out(999);
  DWORD n = static_cast<DWORD>(out.size());
  if (!signHash(keySpec, flags, data.data(), static_cast<DWORD>(data.size()), out.data(), n, alg)) return {};
  out.resize(n);
  return out;
}

// ---------------------------------------------------------------- certificates
BYTE* CryptProvider::putUint32(DWORD value, BYTE* position, bool littleEndian) {
  // 0x01020304 is stored as 04 03 02 01 in little-endian order and as 01 02 03 04 otherwise. The
  // returned position lets calls follow one another through a buffer.
  for (int i = 0; i < 4; ++i) position[i] = static_cast<BYTE>(value >> (littleEndian ? 8 * i : 8 * (3 - i)));
  return position + 4;
}

BYTE* CryptProvider::putIntegerBlob(DWORD value, BYTE* position, CRYPT_INTEGER_BLOB& blob, bool littleEndian) {
  // The blob only points at the bytes written next, so the buffer must outlive every use of the
  // blob.
  blob = {4, position};
  return putUint32(value, position, littleEndian);
}

BYTE* CryptProvider::putBitBlob(DWORD value, BYTE* position, CRYPT_BIT_BLOB& blob, bool littleEndian) {
  // The third field says that no bits of the last byte are unused. A bit string keeps its byte
  // order when encoded, so 1 in little-endian form appears as 01 00 00 00.
  blob = {4, position, 0};
  return putUint32(value, position, littleEndian);
}

// Fills a CERT_INFO whose pointers lead into one work area, with `at` marking the first free byte,
// and then signs it. On success the caller owns `out` and must free it.
bool CryptProvider::encodeCertificate(PCCERT_CONTEXT& out, const BYTE* publicKeyBlob, DWORD blobLength,
                                      DWORD serialNumber, int validityYears, const std::string& issuer,
                                      DWORD issuerUniqueId, const std::string& subject, DWORD subjectUniqueId,
                                      CertExtensionList& extensions, DWORD signingKeySpec) const {
  // CryptEncodeObject is given no length for the key blob and trusts its header, so the announced
  // size has to be checked against blobLength first.
  if (!isRsaPublicBlob(publicKeyBlob, blobLength)) {
    SetLastError(NTE_BAD_DATA);
    return false;
  }
  std::unique_ptr<BYTE[]> area(new BYTE[kWorkArea]);
  BYTE* at = area.get();
  auto room = [&] { return static_cast<DWORD>(kWorkArea - static_cast<size_t>(at - area.get())); };
  CERT_INFO info{};
  info.dwVersion = CERT_V3;
  // CryptoAPI keeps integer blobs with the lowest byte first, hence little-endian; the encoder
  // turns the number round for the certificate.
  at = putIntegerBlob(serialNumber, at, info.SerialNumber, true);
  // pszObjId is a pointer to non-const char, which a string literal cannot supply, so the id is
  // held in an array.
  static char sha1Rsa[] = szOID_RSA_SHA1RSA;
  info.SignatureAlgorithm.pszObjId = sha1Rsa;

  at = putNamesAndValidity(info, at, room(), issuer, subject, validityYears, extensions);
  // A null position reports failure and must be caught before room() computes with it.
  if (!at) return false;

  DWORD n = room();
  if (!CryptEncodeObject(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, publicKeyBlob, at, &n)) return false;
  static char rsaOid[] = szOID_RSA_RSA;
  info.SubjectPublicKeyInfo.Algorithm.pszObjId = rsaOid;
  info.SubjectPublicKeyInfo.PublicKey = {n, at, 0};
  at += n;

  at = putBitBlob(issuerUniqueId, at, info.IssuerUniqueId, true);
  at = putBitBlob(subjectUniqueId, at, info.SubjectUniqueId, true);

  // The key encoding left its own size in n, so the remaining space is worked out afresh.
  n = room();
  // The same algorithm entry serves the certificate body and the signature, because the two must
  // agree.
  if (!CryptSignAndEncodeCertificate(handle, signingKeySpec, X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, &info,
                                     &info.SignatureAlgorithm, nullptr, at, &n))
    return false;
  // The new context holds its own copy of the encoded bytes, so the work area may go when this
  // function returns.
  out = CertCreateCertificateContext(X509_ASN_ENCODING, at, n);
  return out != nullptr;
}

bool CryptProvider::encodeUserKeyCertificate(PCCERT_CONTEXT& out, DWORD serialNumber, int validityYears,
                                             const std::string& issuer, DWORD issuerUniqueId,
                                             const std::string& subject, DWORD subjectUniqueId,
                                             CertExtensionList& extensions, DWORD subjectKeySpec,
                                             DWORD signingKeySpec) const {
  HCRYPTKEY key = 0;
  if (!getUserKey(subjectKeySpec, key)) return false;
  std::unique_ptr<BYTE[]> blob(new BYTE[9999]);
  DWORD n = 9999;
  const bool exported = exportKey(key, 0, PUBLICKEYBLOB, 0, blob.get(), n);
  const DWORD e = GetLastError();
  // The handle was needed only for the export and is destroyed on both paths, after the error code
  // has been saved.
  CryptDestroyKey(key);
  if (!exported) {
    SetLastError(e);
    return false;
  }
  return encodeCertificate(out, blob.get(), n, serialNumber, validityYears, issuer, issuerUniqueId, subject,
                           subjectUniqueId, extensions, signingKeySpec);
}

bool CryptProvider::createCertificate(Certificate& target, const std::string& storeName,
                                      const std::string& containerName, std::ostream& log, DWORD serialNumber,
                                      int validityYears, const std::string& issuer, DWORD issuerUniqueId,
                                      const std::string& subject, DWORD subjectUniqueId, CertExtensionList& extensions,
                                      DWORD subjectKeySpec, DWORD signingKeySpec) const {
  PCCERT_CONTEXT made = nullptr;
  if (!encodeUserKeyCertificate(made, serialNumber, validityYears, issuer, issuerUniqueId, subject, subjectUniqueId,
                                extensions, subjectKeySpec, signingKeySpec)) {
    log << "Failed.\n";
    printLastError(log);
    return false;
  }
  target.createFromContext(made);
  // This drops the reference held by the encoding step; from here on the certificate is reached
  // through `target`.
  CertFreeCertificateContext(made);
  target.buildNotes = extensions.notes();
  // `containerName` must name the container this object has open: the public key came through the
  // handle, but the link to the private key is made by name. A failure here returns before the
  // store is opened.
  if (!target.setKeyProvInfo(subjectKeySpec, providerName(), containerName, providerType())) {
    log << "Set cert key context failed.\n";
    printLastError(log);
    return false;
  }
  CertStore store(storeName);
  // A certificate that did not reach the store is not reported as generated.
  if (!store.add(target.context)) {
    log << "Could not add the certificate to the store " << storeName << "\n";
    printLastError(log);
    return false;
  }
  log << "\nNew Certificate generated\n";
  target.printAll(log);
  printKeyProvInfo(target.context, log);
  return true;
}

// ---------------------------------------------------------------- provider key
ProviderKey::ProviderKey(const CryptProvider& provider, DWORD keySpec) {
  // The key belongs to the provider's context, so this object must be destroyed before the
  // provider is.
  valid = CryptGetUserKey(provider.handle, keySpec, &key) != FALSE;
}

ProviderKey::ProviderKey(const CryptProvider& provider, ALG_ID alg, DWORD bits, DWORD flags) {
  generate(provider, alg, flags | bits * 65536);
}

ProviderKey::~ProviderKey() {
  if (valid) CryptDestroyKey(key);
}

bool ProviderKey::generate(const CryptProvider& provider, ALG_ID alg, DWORD flags) {
  // A key from an earlier call is freed first. The constructor can call this too, since `valid`
  // starts as false.
  if (valid) CryptDestroyKey(key);
  valid = CryptGenKey(provider.handle, alg, flags, &key) != FALSE;
  return valid;
}

ByteVector ProviderKey::exportPublicKeyBlob() const {
  ByteVector out(9999);
  DWORD n = static_cast<DWORD>(out.size());
  // An empty result stands for both a missing key and a failed export.
  if (!valid || !CryptExportKey(key, 0, PUBLICKEYBLOB, 0, out.data(), &n)) return {};
  out.resize(n);
  return out;
}

}  // namespace qv
