/*
 * Keeps one CryptoAPI context in static members and runs hashing, key, signature and certificate
 * calls on it. The constructor joins a ready context, or opens one from kAttempts and loads the
 * exchange key from the setting or a freshly made pair; the destructor of the last counted use
 * gives both back. Several operations save the last error around their clean-up, so that the
 * caller reads the cause of the failure. hashFile, signHashSha1 and openSystemStore use
 * sharedContext without counting a use, so a SharedCryptProvider must be alive while they run.
 */
#include "engine/crypto/shared_provider.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <vector>

#include "engine/bytes/reader.h"
#include "qv/settings.h"

namespace qv {

namespace {

struct Attempt {
  const char* provider;
  const char* container;
  DWORD type;
};

// Tried in this order. Every attempt opens the container reserved for the
// program: the exchange key import replaces that container's key-exchange
// pair, and a user's own containers must keep theirs.
constexpr Attempt kAttempts[] = {
    {MS_ENH_RSA_AES_PROV_XP_A, SharedCryptProvider::kProgramContainer, PROV_RSA_AES},
    {MS_ENH_RSA_AES_PROV_A, SharedCryptProvider::kProgramContainer, PROV_RSA_AES},
    {MS_ENHANCED_PROV_A, SharedCryptProvider::kProgramContainer, PROV_RSA_FULL},
};

// The exchange key blob: a PRIVATEKEYBLOB of a 512-bit RSA exchange key with
// public exponent 1, 308 bytes, nothing else.
bool isExponentOneBlob(const ByteVector& b) {
  ByteReader in(b);
  unsigned char type = 0, version = 0;
  std::uint16_t reserved = 0;
  std::uint32_t alg = 0, magic = 0, bits = 0, exponent = 0;
  // The size test comes first, so the 20 bytes of fixed fields are there to read: 1 + 1 + 2 + 4
  // for the header and 4 + 4 + 4 for RSAPUBKEY.
  return b.size() == 308 && in.u8(type) && in.u8(version) && in.u16le(reserved) && in.u32le(alg) && in.u32le(magic) &&
         in.u32le(bits) && in.u32le(exponent) && type == PRIVATEKEYBLOB && version == CUR_BLOB_VERSION &&
         reserved == 0 && alg == CALG_RSA_KEYX && magic == 0x32415352 && bits == 512 && exponent == 1;
}

constexpr DWORD kHashCapacity = 99;

constexpr const char* kExchangeKeySetting = "crypto.exchange_key";
// Stands for "not set at all": no hex text looks like it.
constexpr const char* kUnset = "(unset)";
// The exchange key's PRIVATEKEYBLOB: 8-byte header, 12-byte RSAPUBKEY,
// modulus and private exponent of 64 bytes, five CRT values of 32.
constexpr DWORD kExchangeBlobSize = 308;
// 512 bits are 64 bytes, so a prime or another CRT value takes 32. The blob adds up to 20 + 64 + 5
// * 32 + 64 = 308.
constexpr std::size_t kHalfModulus = 32;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// Hex digits, blanks between them allowed; anything else gives nothing.
bool parseHex(const std::string& text, ByteVector& out) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  // Blanks are gone by now, so "0 a" counts as the pair 0a, while "0a 1" has three digits and is
  // refused. Empty text passes with an empty result, which importExponentOneKey tells apart from
  // bad hex. A refusal leaves `out` as it was.
  if (digits.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < digits.size(); i += 2)
    out.push_back(static_cast<BYTE>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return true;
}
constexpr size_t kFileBlock = 4096;

}  // namespace

// `ready` is set by a successful key load, not by an open context. An object whose load failed
// still counts as a use, and the next constructor finds `ready` false and starts again from
// kAttempts.
SharedCryptProvider::SharedCryptProvider() {
  if (ready) {
    ++useCount;
    holdsUse = true;
    return;
  }
  // A context whose key import failed is let go before a fresh attempt, so
  // that retries do not pile up open contexts.
  if (sharedContext) {
    CryptReleaseContext(sharedContext, 0);
    sharedContext = 0;
  }
  ++attempts;
  keyProblem.clear();
  for (const Attempt& a : kAttempts) {
    HCRYPTPROV h = 0;
    if (acquire(a.provider, 0, a.container, a.type, h)) {
      sharedContext = h;
      // Counted before the key is loaded, so that the destructor releases the context even when
      // the load fails.
      ++useCount;
      holdsUse = true;
      ready = importExponentOneKey();
      return;
    }
  }
  ready = false;
}

SharedCryptProvider::~SharedCryptProvider() {
  if (!holdsUse) return;
  if (useCount == 1) {
    ready = false;
    if (exchangeKey) CryptDestroyKey(exchangeKey);
    exchangeKey = 0;
    CryptReleaseContext(sharedContext, 0);
    sharedContext = 0;
  }
  --useCount;
}

bool SharedCryptProvider::acquire(const char* provider, DWORD flags, const char* container, DWORD type,
                                  HCRYPTPROV& out) {
  if (CryptAcquireContextA(&out, container, provider, type, flags)) return true;
  DWORD e = GetLastError();
  if (e != NTE_BAD_KEYSET && e != NTE_KEYSET_NOT_DEF) return false;
  return CryptAcquireContextA(&out, container, provider, type, flags | CRYPT_NEWKEYSET) != FALSE;
}

bool SharedCryptProvider::importExponentOneKey() {
  // The key is not part of the program: an installation supplies it, or the
  // first use makes one and keeps it in the user's settings file.
  keyProblem.clear();
  ByteVector blob;
  const std::string text = qv::setting(kExchangeKeySetting, kUnset);
  // kUnset as the fallback keeps an absent setting apart from one set to nothing: the first makes
  // a key, the second ends below with NTE_NO_KEY.
  if (text == kUnset) return makeExchangeKey(blob) && importBlob(blob);
  if (!parseHex(text, blob)) {
    keyProblem = "The setting crypto.exchange_key is not hex text: the plain-key exchange key is not loaded.";
    SetLastError(NTE_BAD_DATA);
    return false;
  }
  if (blob.empty()) {
    // Set to nothing on purpose: no key.
    keyProblem = "The setting crypto.exchange_key is empty: there is no plain-key exchange key.";
    SetLastError(NTE_NO_KEY);
    return false;
  }
  if (!isExponentOneBlob(blob)) {
    keyProblem =
        "The setting crypto.exchange_key is not the 308-byte private-key blob of a 512-bit exchange key with public "
        "exponent 1: the plain-key exchange key is not loaded.";
    SetLastError(NTE_BAD_DATA);
    return false;
  }
  return importBlob(blob);
}

bool SharedCryptProvider::importBlob(const ByteVector& blob) {
  HCRYPTKEY k = 0;
  if (!CryptImportKey(sharedContext, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k)) {
    // Taken before the message is built, as those calls may change the last error, and put back
    // for the caller. exchangeKey changes on success only.
    const DWORD e = GetLastError();
    keyProblem = "The key of the setting crypto.exchange_key could not be imported: " + trimmed(systemErrorText(e));
    SetLastError(e);
    return false;
  }
  exchangeKey = k;
  return true;
}

// A 512-bit exchange key pair of the provider, made exponent-one: public
// exponent, private exponent and both CRT exponents 1. The primes and their
// coefficient stay as they are, so the blob is a valid key of its own.
bool SharedCryptProvider::makeExchangeKey(ByteVector& blob) {
  HCRYPTKEY made = 0;
  DWORD length = kExchangeBlobSize;
  blob.assign(kExchangeBlobSize, 0);
  // The upper 16 bits of the flags carry the key length, here 512 bits; without CRYPT_EXPORTABLE
  // the private blob could not be read out.
  bool ok = CryptGenKey(sharedContext, AT_KEYEXCHANGE, (512u << 16) | CRYPT_EXPORTABLE, &made) &&
            CryptExportKey(made, 0, PRIVATEKEYBLOB, 0, blob.data(), &length) && length == kExchangeBlobSize;
  const DWORD e = ok ? 0 : GetLastError();
  // This closes the handle only; the pair stays in the container until importBlob replaces it with
  // the shaped one.
  if (made) CryptDestroyKey(made);
  if (!ok) {
    keyProblem = "The setting crypto.exchange_key is not set, and no plain-key exchange key could be made: " +
                 trimmed(systemErrorText(e));
    blob.clear();
    // A blob of unexpected length is a failure with no error of its own, so a last error of 0
    // becomes NTE_FAIL.
    SetLastError(e ? e : NTE_FAIL);
    return false;
  }
  // Header and RSAPUBKEY magic and bit length; modulus and primes; the
  // coefficient: kept. Exponents: 1.
  ByteVector shaped;
  ByteReader in(blob);
  ByteWriter out(shaped);
  ByteVector head, modulus, primes, coefficient;
  std::uint32_t exponent = 0;
  const ByteVector one = [] {
    ByteVector v(kHalfModulus, 0);
    v[0] = 1;
    return v;
  }();
  // Walks the whole blob: 16 + 4 + 64 + 64 + 64 + 32 + 64 = 308. The skipped parts are the two CRT
  // exponents and the private exponent; in.empty() confirms that nothing is left over.
  ok = in.bytes(16, head) && in.u32le(exponent) && in.bytes(2 * kHalfModulus, modulus) &&
       in.bytes(2 * kHalfModulus, primes) && in.skip(2 * kHalfModulus) && in.bytes(kHalfModulus, coefficient) &&
       in.skip(2 * kHalfModulus) && in.empty();
  if (!ok) {
    keyProblem = "The setting crypto.exchange_key is not set, and the provider's new key had an unknown form.";
    blob.clear();
    SetLastError(NTE_BAD_DATA);
    return false;
  }
  // Written in the order it was read. A number raised to the power 1 stays the same, so RSA with
  // this key leaves the padded block unchanged, and a session key exported under it can be read
  // from its blob. The last two writes form the 64-byte little-endian private exponent: 1, then
  // zeros.
  out.bytes(head);
  out.u32le(1);
  out.bytes(modulus);
  out.bytes(primes);
  out.bytes(one);
  out.bytes(one);
  out.bytes(coefficient);
  out.bytes(one);
  out.bytes(ByteVector(kHalfModulus, 0));
  blob = std::move(shaped);
  std::string hex;
  static const char* digits = "0123456789abcdef";
  // High half first, as parseHex reads it: byte 0xa7 gives "a7", and the 308 bytes give 616
  // digits.
  for (BYTE b : blob) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  std::string error;
  // A failed store does not fail the load: the key serves this run, and a later run that finds the
  // setting still absent makes another.
  if (qv::storeSetting(kExchangeKeySetting, hex, error))
    keyNotice = "A new plain-key exchange key was made and stored in " + qv::settingsFilePath() +
                " (setting crypto.exchange_key).";
  else
    keyNotice = "A new plain-key exchange key was made for this run only; the setting crypto.exchange_key " +
                std::string("could not be stored: ") + error + ".";
  return true;
}

std::string SharedCryptProvider::takeExchangeKeyNotice() {
  std::string notice;
  notice.swap(keyNotice);
  return notice;
}

namespace {
std::string textParam(HCRYPTPROV h, DWORD param) {
  char buf[999];
  DWORD len = sizeof buf;
  if (!CryptGetProvParam(h, param, reinterpret_cast<BYTE*>(buf), &len, 0)) return "";
  return std::string(buf, strnlen(buf, len));
}
}  // namespace

std::string SharedCryptProvider::providerName() const { return textParam(sharedContext, PP_NAME); }

std::string SharedCryptProvider::containerName() const { return textParam(sharedContext, PP_CONTAINER); }

DWORD SharedCryptProvider::providerType() const {
  DWORD type = 0, len = sizeof type;
  if (!CryptGetProvParam(sharedContext, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &len, 0)) return 0;
  return type;
}

bool SharedCryptProvider::listAlgorithms(ALG_ID alg, DWORD bits, std::ostream& out) const {
  bool first = true, match = false;
  for (;;) {
    PROV_ENUMALGS rec{};
    DWORD len = sizeof rec;
    // The provider keeps the position in the listing: CRYPT_FIRST starts it, 0 asks for the next
    // record, and the call fails after the last one.
    if (!CryptGetProvParam(sharedContext, PP_ENUMALGS, reinterpret_cast<BYTE*>(&rec), &len, first ? CRYPT_FIRST : 0))
      break;
    out << "  " << std::string(rec.szName, strnlen(rec.szName, sizeof rec.szName)) << " of bitlen " << std::dec
        << rec.dwBitLen << "\n";
    if (rec.aiAlgid == alg && rec.dwBitLen == bits) match = true;
    first = false;
  }
  // The loop ends by a failed call either way; `first` still set means that not even one record
  // came, which is a true error and not the end of the list.
  if (first) {
    printLastError(out);
    return false;
  }
  return match;
}

bool SharedCryptProvider::exportKey(HCRYPTKEY key, HCRYPTKEY exportKey, DWORD blobType, DWORD flags, BYTE* buffer,
                                    DWORD& length) const {
  return CryptExportKey(key, exportKey, blobType, flags, buffer, &length) != FALSE;
}

bool SharedCryptProvider::importKey(const BYTE* data, DWORD length, HCRYPTKEY importKey, DWORD flags,
                                    HCRYPTKEY& target) const {
  return CryptImportKey(sharedContext, data, length, importKey, flags, &target) != FALSE;
}

// AT_KEYEXCHANGE as `alg` would put a new key-exchange pair into the shared container, in place of
// the imported exchange key. The caller destroys the returned handle.
bool SharedCryptProvider::generateKey(ALG_ID alg, DWORD flags, HCRYPTKEY& target) const {
  return CryptGenKey(sharedContext, alg, flags, &target) != FALSE;
}

bool SharedCryptProvider::getUserKey(DWORD keySpec, HCRYPTKEY& target) const {
  return CryptGetUserKey(sharedContext, keySpec, &target) != FALSE;
}

bool SharedCryptProvider::exportPublicKeyInfo(DWORD keySpec, CERT_PUBLIC_KEY_INFO* buffer, DWORD& length) const {
  return CryptExportPublicKeyInfo(sharedContext, keySpec, X509_ASN_ENCODING, buffer, &length) != FALSE;
}

// Works in place, and TRUE marks the data as the last block: with a padded block cipher `length`
// shrinks to the plain text, for example from 16 to 11.
bool SharedCryptProvider::decryptFinal(HCRYPTKEY key, BYTE* data, DWORD& length, DWORD flags) const {
  return CryptDecrypt(key, 0, TRUE, flags, data, &length) != FALSE;
}

// Padding makes the data grow, so `capacity` must leave room: with a 16-byte block, 16 bytes of
// plain text become 32.
bool SharedCryptProvider::encryptFinal(HCRYPTKEY key, BYTE* data, DWORD& length, DWORD capacity, DWORD flags) const {
  return CryptEncrypt(key, 0, TRUE, flags, data, &length, capacity) != FALSE;
}

bool SharedCryptProvider::hashData(const BYTE* data, DWORD length, BYTE* output, DWORD& outputLength, ALG_ID alg,
                                   DWORD capacity) const {
  HCRYPTHASH h = 0;
  if (!CryptCreateHash(sharedContext, alg, 0, 0, &h)) return false;
  outputLength = capacity;
  bool ok = CryptHashData(h, data, length, 0) && CryptGetHashParam(h, HP_HASHVAL, output, &outputLength, 0);
  DWORD e = GetLastError();
  CryptDestroyHash(h);
  if (!ok) SetLastError(e);
  return ok;
}

bool SharedCryptProvider::verifySignature(HCRYPTKEY publicKey, const BYTE* data, DWORD length, const BYTE* signature,
                                          DWORD signatureLength, DWORD flags, ALG_ID alg) const {
  HCRYPTHASH h = 0;
  if (!CryptCreateHash(sharedContext, alg, 0, 0, &h)) return false;
  // CryptoAPI expects `signature` in little-endian order, so a big-endian one must be reversed
  // before it comes here.
  bool ok = CryptHashData(h, data, length, 0) &&
            CryptVerifySignatureA(h, signature, signatureLength, publicKey, nullptr, flags);
  DWORD e = GetLastError();
  CryptDestroyHash(h);
  if (!ok) SetLastError(e);
  return ok;
}

bool hashFile(const std::string& path, ByteVector& output, ALG_ID alg) {
  if (path.empty()) return false;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  // Reads of one block each would cost a system call per 4096 bytes; the
  // buffer outlives the stream, which is closed before every return.
  std::vector<char> readBuffer(1 << 20);
  std::setvbuf(f, readBuffer.data(), _IOFBF, readBuffer.size());
  HCRYPTHASH h = 0;
  if (!CryptCreateHash(SharedCryptProvider::sharedContext, alg, 0, 0, &h)) {
    std::fclose(f);
    return false;
  }
  BYTE block[kFileBlock];
  for (;;) {
    // A short count means the end of the file or an error, so a 10000-byte file takes three
    // rounds: 4096, 4096 and 1808. An empty file leaves the loop at once and gets the hash of no
    // bytes.
    size_t got = std::fread(block, 1, sizeof block, f);
    if (got == 0) break;
    if (!CryptHashData(h, block, static_cast<DWORD>(got), 0)) {
      DWORD e = GetLastError();
      CryptDestroyHash(h);
      std::fclose(f);
      SetLastError(e);
      return false;
    }
    if (got < sizeof block) break;
  }
  // A read error ends the loop like the end of the file: never report the
  // hash of part of a file as the file's hash.
  const bool readFailed = std::ferror(f) != 0;
  std::fclose(f);
  if (readFailed) {
    CryptDestroyHash(h);
    SetLastError(ERROR_READ_FAULT);
    return false;
  }
  output.assign(kHashCapacity, 0);
  DWORD len = kHashCapacity;
  bool ok = CryptGetHashParam(h, HP_HASHVAL, output.data(), &len, 0);
  DWORD e = GetLastError();
  CryptDestroyHash(h);
  if (!ok) {
    SetLastError(e);
    return false;
  }
  output.resize(len);
  return true;
}

bool signHashSha1(DWORD keySpec, DWORD flags, const BYTE* data, DWORD length, BYTE* signature, DWORD& signatureLength) {
  HCRYPTHASH h = 0;
  if (!CryptCreateHash(SharedCryptProvider::sharedContext, CALG_SHA1, 0, 0, &h)) return false;
  bool ok =
      CryptHashData(h, data, length, 0) && CryptSignHashA(h, keySpec, nullptr, flags, signature, &signatureLength);
  DWORD e = GetLastError();
  CryptDestroyHash(h);
  if (!ok) SetLastError(e);
  return ok;
}

bool SharedCryptProvider::importCertPublicKey(std::ostream& out, PCCERT_CONTEXT cert, HCRYPTKEY& key) const {
  // Written before the call and without a line end, so on failure the line stays open.
  out << "CryptImportPublicKeyInfo( hCertPubKey ) ";
  if (!cert || !cert->pCertInfo) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return false;
  }
  if (!CryptImportPublicKeyInfo(sharedContext, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                &cert->pCertInfo->SubjectPublicKeyInfo, &key))
    return false;
  out << "ok\n";
  return true;
}

bool SharedCryptProvider::signAndEncodeCertificate(DWORD keySpec, CERT_INFO* info, BYTE* output, DWORD& length) const {
  if (!info) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return false;
  }
  return CryptSignAndEncodeCertificate(sharedContext, keySpec, X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, info,
                                       &info->SignatureAlgorithm, nullptr, output, &length) != FALSE;
}

HCERTSTORE openSystemStore(const std::string& name) {
  return CertOpenSystemStoreA(SharedCryptProvider::sharedContext, name.c_str());
}

// Turns little-endian CryptoAPI numbers into big-endian ones and back. 01 02 03 becomes 03 02 01:
// the middle byte of an odd length stays, and a length of 0 or 1 changes nothing.
void reverseBytes(BYTE* buffer, int length) {
  for (int i = 0; i < length / 2; ++i) {
    BYTE t = buffer[i];
    buffer[i] = buffer[length - 1 - i];
    buffer[length - 1 - i] = t;
  }
}

}  // namespace qv
