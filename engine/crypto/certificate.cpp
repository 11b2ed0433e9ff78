/*
 * Creates, prints, saves and signs or verifies with X.509 certificates through CryptoAPI, and
 * reads certificate stores. Each way of making a certificate ends in createFromEncoded, which
 * replaces the held context, so a failed attempt leaves the object empty. Message checks run
 * through verifyWithGiven, which tries each signer with this certificate and explains a failure in
 * a SignerReport. Many failures are passed on as the thread's last error, so the code saves or
 * reads it before other calls can change it. Contexts are reference counted: whoever duplicates
 * one has to free it.
 */
#include "engine/crypto/certificate.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <vector>

#include "cert_fields.h"
#include "engine/crypto/cms_builder.h"
#include "engine/crypto/message_shape.h"
#include "qv/filetime.h"
#include "qv/utf8.h"

namespace qv {

namespace {

constexpr DWORD kCertEncoding = X509_ASN_ENCODING;
constexpr DWORD kMsgEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Exclusive: createFromBytes takes at most 7999 bytes.
constexpr DWORD kMaxFromBytes = 8000;
constexpr size_t kFileLimit = 9999;
constexpr size_t kWorkArea = 9999;

// "7/4/2009": the time in the local time zone, month/day/year.
std::string localDate(const FILETIME& ft) {
  // tm_mon counts from 0 and tm_year from 1900, hence the + 1 and + 1900 below: tm_mon 6, tm_mday
  // 4 and tm_year 109 give "7/4/2009", without padding zeros.
  const time_t secs = std::chrono::floor<std::chrono::seconds>(fromFiletime(ft)).time_since_epoch().count();
  struct tm tm {};
  localtime_r(&secs, &tm);
  return std::to_string(tm.tm_mon + 1) + "/" + std::to_string(tm.tm_mday) + "/" + std::to_string(tm.tm_year + 1900);
}

// The whole name: the room is asked for first, so no name is ever cut.
std::string nameString(PCCERT_CONTEXT cert, DWORD type, DWORD flags, void* para) {
  // The length counts the closing NUL, so 1 means that there is no such name. For "Bob" need and
  // got are 4, and the resize to 3 drops the NUL from the string.
  const DWORD need = CertGetNameStringA(cert, type, flags, para, nullptr, 0);
  if (need <= 1) return {};
  std::string buf(need, '\0');
  const DWORD got = CertGetNameStringA(cert, type, flags, para, buf.data(), need);
  // Shown text: every byte of the name is in it, each by the rules of its
  // string type, and it is listed as it is.
  buf.resize(got > 0 && got <= need ? got - 1 : 0);
  return buf;
}

std::string utf8(const char16_t* w) { return w ? utf16ToUtf8(w) : std::string(); }

// An absent file and an empty one both give an empty vector; loadFromFile opens the path again to
// tell them apart. Of a longer file only the first `limit` bytes are returned, with no sign that
// more followed.
ByteVector readUpTo(const std::string& path, size_t limit) {
  ByteVector bytes;
  std::ifstream f(path, std::ios::binary);
  if (!f) return bytes;
  bytes.resize(limit);
  f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(limit));
  bytes.resize(static_cast<size_t>(f.gcount()));
  return bytes;
}

// The named curve of an EC key as dotted text; empty when it names none.
std::string curveOid(const CERT_PUBLIC_KEY_INFO& key) {
  const CRYPT_OBJID_BLOB& p = key.Algorithm.Parameters;
  DWORD n = 0;
  if (!p.pbData || !CryptDecodeObject(kCertEncoding, X509_OBJECT_IDENTIFIER, p.pbData, p.cbData, 0, nullptr, &n))
    return {};
  // The decoder writes a pointer followed by the text it points to, both in this buffer. Elements
  // of pointer type give the alignment that needs, and the + 1 rounds up: with 8-byte pointers, n
  // = 20 gives 3 elements, 24 bytes. The text dies with `mem`, so it is returned as a string of
  // its own.
  std::vector<void*> mem(n / sizeof(void*) + 1);
  if (!CryptDecodeObject(kCertEncoding, X509_OBJECT_IDENTIFIER, p.pbData, p.cbData, 0, mem.data(), &n)) return {};
  const char* text = *reinterpret_cast<const LPSTR*>(mem.data());
  return text ? text : "";
}

}  // namespace

// ---------------------------------------------------------------- creation
Certificate::~Certificate() { release(); }

// Frees the context and resets both fields together, so `valid` is never true without a context.
// Calling it again does nothing more.
void Certificate::release() {
  if (context) CertFreeCertificateContext(context);
  context = nullptr;
  valid = false;
}

// The old context goes first, so `bytes` must not point into it; createFromContext copies for that
// reason. The new context holds its own copy of the encoding, and the caller may drop `bytes`
// afterwards.
bool Certificate::createFromEncoded(const BYTE* bytes, DWORD length) {
  release();
  context = CertCreateCertificateContext(kCertEncoding, bytes, length);
  valid = context != nullptr;
  return valid;
}

bool Certificate::createFromBytes(ByteVector bytes) {
  if (bytes.size() >= kMaxFromBytes) {
    release();
    return false;
  }
  return createFromEncoded(bytes.data(), static_cast<DWORD>(bytes.size()));
}

// Only the encoded certificate is carried over. Properties attached to `other`, such as the key
// provider information that setKeyProvInfo sets, are not part of the encoding and have to be set
// again on this object.
bool Certificate::createFromContext(PCCERT_CONTEXT other) {
  if (!other) {
    release();
    return false;
  }
  // Copy the bytes first: `other` may be this object's own context.
  const ByteVector bytes(other->pbCertEncoded, other->pbCertEncoded + other->cbCertEncoded);
  return createFromEncoded(bytes.data(), static_cast<DWORD>(bytes.size()));
}

bool Certificate::loadFromFile(std::ostream& log, const std::string& path) {
  const ByteVector bytes = readUpTo(path, kFileLimit);
  if (bytes.empty()) {
    // The caller reports the last error: this one, not an earlier one.
    const bool opened = std::ifstream(path, std::ios::binary).good();
    // A file that opens but yields nothing is invalid data. Otherwise errno from the open that
    // just failed decides between access denied and not found, so nothing that changes errno may
    // come between the two lines.
    SetLastError(opened ? ERROR_INVALID_DATA : errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    log << "Could not fetch any data from " << path << "\n";
    release();
    return false;
  }
  if (!createFromEncoded(bytes.data(), static_cast<DWORD>(bytes.size())))
    log << "Could not build a valid certificate from " << path << "\n";
  return valid;
}

// Writes the value with its high byte first, so 0x01020304 becomes 01 02 03 04, as a bit string
// with no unused bits. The blob points at `position` and does not own it; four bytes must be free
// there. Returns the byte after them.
BYTE* Certificate::putUint32BitBlob(DWORD value, BYTE* position, CRYPT_BIT_BLOB& blob) {
  position[0] = static_cast<BYTE>(value >> 24);
  position[1] = static_cast<BYTE>(value >> 16);
  position[2] = static_cast<BYTE>(value >> 8);
  position[3] = static_cast<BYTE>(value);
  blob = {4, position, 0};
  return position + 4;
}

// Builds the CERT_INFO piece by piece, has it signed and encoded, then loads the result as this
// object's certificate. The blobs in `info` point into the work area, so the area has to live
// until signing is done. A failure at any step returns false with the object already emptied by
// release().
bool Certificate::createSelfSigned(CryptKey& key, DWORD serialNumber, int validityYears, const std::string& issuer,
                                   DWORD issuerUniqueId, const std::string& subject, DWORD subjectUniqueId,
                                   CertExtensionList& extensions, DWORD keySpec) {
  release();
  buildNotes = extensions.notes();
  // Every encoded part goes into one work area, one after another.
  std::unique_ptr<BYTE[]> area(new BYTE[kWorkArea]);
  BYTE* at = area.get();
  // Evaluated anew at each call from the current `at`: after 300 used bytes it gives 9699. Each
  // encoder takes this as its limit and returns the bytes it used in the same variable, by which
  // `at` then moves on.
  auto room = [&] { return static_cast<DWORD>(kWorkArea - static_cast<size_t>(at - area.get())); };
  CERT_INFO info{};

  // A null result has to be caught at once, since room() computes with `at`.
  at = putNamesAndValidity(info, at, room(), issuer, subject, validityYears, extensions);
  if (!at) return false;

  DWORD n = room();
  if (!key.exportPublicKeyBlob(at, n)) return false;
  BYTE* blob = at;
  at += n;
  n = room();
  // Turns the provider's key blob into the encoded RSAPublicKey that a certificate carries. Input
  // and output must not overlap, so `at` was moved past the blob first.
  if (!CryptEncodeObject(kCertEncoding, RSA_CSP_PUBLICKEYBLOB, blob, at, &n)) return false;
  // pszObjId is a pointer to non-const char, so the OID needs a writable array and not a string
  // literal.
  static char rsaOid[] = szOID_RSA_RSA;
  info.SubjectPublicKeyInfo.Algorithm.pszObjId = rsaOid;
  info.SubjectPublicKeyInfo.PublicKey = {n, at, 0};
  at += n;

  at = putUint32BitBlob(issuerUniqueId, at, info.IssuerUniqueId);
  at = putUint32BitBlob(subjectUniqueId, at, info.SubjectUniqueId);

  info.dwVersion = CERT_V3;
  // CryptoAPI keeps integers with the low byte first, unlike the unique ids above: serial
  // 0x01020304 is stored as 04 03 02 01. print() walks it from the end and shows 01 02 03 04.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(serialNumber >> (8 * i));
  info.SerialNumber = {4, at};
  at += 4;
  static char sha1Rsa[] = szOID_RSA_SHA1RSA;
  info.SignatureAlgorithm.pszObjId = sha1Rsa;

  n = room();
  if (!signAndEncodeCertificate(keySpec, &info, at, n)) return false;
  // The new context copies the encoding, so the work area can be freed on return.
  return createFromEncoded(at, n);
}

// ---------------------------------------------------------------- output
void Certificate::print(std::ostream& out) {
  if (!context) return;
  const CERT_INFO* info = context->pCertInfo;
  out << " NotBefore " << localDate(info->NotBefore) << ", NotAfter " << localDate(info->NotAfter) << ", \n";
  out << " Cert ver ";
  // The stored version counts from 0, so CERT_V3, which is 2, shows as 3. For a value above 2 the
  // number is left out.
  if (info->dwVersion <= 2) out << info->dwVersion + 1;
  out << ", serial= ";
  static const char hexDigits[] = "0123456789abcdef";
  for (DWORD i = info->SerialNumber.cbData; i-- > 0;) {
    const BYTE b = info->SerialNumber.pbData[i];
    out << hexDigits[b >> 4] << hexDigits[b & 15] << ' ';
  }
  out << "\n";
  const DWORD bits = publicKeyLength();
  // The reason is asked for only when the length is 0. If that gives no text either, the line
  // falls back to "0 bit key length".
  if (const std::string why = bits ? std::string() : unreadableKeyReason(); !why.empty())
    out << " The key can't be read: " << why << ".";
  else
    out << " " << std::dec << bits << " bit key length.";
  if (const std::string other = otherKeyAlgorithm(); !other.empty()) out << " Key algorithm " << other << ".";
  out << "\n";
  printCertExtensions(context, out);
  out << buildNotes;
}

void Certificate::printAll(std::ostream& out) {
  printCertNames(context, out);
  print(out);
}

// Failures here are reported through errno and not through the last error.
bool Certificate::saveToFile(const std::string& path) const {
  if (!context) {
    errno = EINVAL;
    return false;
  }
  return writeFileReplacing(path, ByteVector(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded));
}

// `length` is the buffer's size on entry and the certificate's size on return. With no
// certificate, or a buffer that is too small, both buffer and length stay as they were.
void Certificate::copyEncoded(BYTE* buffer, DWORD& length) const {
  if (!context || length < context->cbCertEncoded) return;
  std::memcpy(buffer, context->pbCertEncoded, context->cbCertEncoded);
  length = context->cbCertEncoded;
}

// Gives the RSA key in the provider's PUBLICKEYBLOB form, the reverse of the encoding step in
// createSelfSigned. The result is empty without a certificate or when the key does not decode as
// RSA, which includes elliptic curve keys.
ByteVector Certificate::publicKeyBlob() const {
  if (!context) return {};
  const CRYPT_BIT_BLOB& bits = context->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  // Sized by asking: keys of up to 16384 bits and more fit.
  DWORD n = 0;
  if (!CryptDecodeObject(kCertEncoding, RSA_CSP_PUBLICKEYBLOB, bits.pbData, bits.cbData, 0, nullptr, &n)) return {};
  ByteVector out(n);
  if (!CryptDecodeObject(kCertEncoding, RSA_CSP_PUBLICKEYBLOB, bits.pbData, bits.cbData, 0, out.data(), &n)) return {};
  out.resize(n);
  return out;
}

DWORD Certificate::publicKeyLength() const {
  if (!context) return 0;
  // The key's own size: an RSA modulus's exact bit length (a provider's key
  // length is in whole bytes), a curve's size; 0 for a key that does not
  // read, whatever a provider makes of it.
  return CertGetPublicKeyLength(kCertEncoding, &context->pCertInfo->SubjectPublicKeyInfo);
}

// Names the algorithm for the listing; empty means plain RSA, for which print() adds nothing. An
// algorithm that is neither in the table nor elliptic curve comes back as its dotted OID, so the
// listing still identifies it.
std::string Certificate::otherKeyAlgorithm() const {
  if (!context) return {};
  const CERT_PUBLIC_KEY_INFO& key = context->pCertInfo->SubjectPublicKeyInfo;
  const std::string oid = key.Algorithm.pszObjId ? key.Algorithm.pszObjId : "";
  if (oid == szOID_RSA_RSA) return {};
  if (oid == szOID_RSA_SSA_PSS) return "RSASSA-PSS";
  static const struct {
    const char* oid;
    const char* name;
  } kOthers[] = {
      {"1.3.101.110", "X25519"}, {"1.3.101.111", "X448"}, {"1.3.101.112", "Ed25519"}, {"1.3.101.113", "Ed448"}};
  for (const auto& other : kOthers)
    if (oid == other.oid) return other.name;
  if (oid != szOID_ECC_PUBLIC_KEY) return oid;
  // The named curve, as its encoded OBJECT IDENTIFIER.
  static const struct {
    ByteVector oid;
    const char* name;
  } kCurves[] = {{{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, "P-256"},
                 {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, "P-384"},
                 {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, "P-521"}};
  // The whole encoded parameter, tag and length included, has to match a table entry. Parameters
  // that spell out a curve, or are absent, match none and go on to the lookup below.
  const ByteVector params(key.Algorithm.Parameters.pbData,
                          key.Algorithm.Parameters.pbData + key.Algorithm.Parameters.cbData);
  for (const auto& curve : kCurves)
    if (params == curve.oid) return std::string("ECC ") + curve.name;
  // Any other curve the platform knows, by its name there.
  const std::string curve = curveOid(key);
  // An empty curve skips the lookup. The result is then plain "ECC", as it is for a curve the
  // platform has no name for.
  if (PCCRYPT_OID_INFO info = curve.empty() ? nullptr
                                            : CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char*>(curve.c_str()),
                                                               CRYPT_PUBKEY_ALG_OID_GROUP_ID);
      info && info->pwszName)
    return "ECC " + utf8(info->pwszName);
  return "ECC";
}

// Measures the key again just to get a fresh last error, then puts that error into words. An empty
// result means there is no certificate or the key reads well.
std::string Certificate::unreadableKeyReason() const {
  if (!context) return {};
  CERT_PUBLIC_KEY_INFO& key = context->pCertInfo->SubjectPublicKeyInfo;
  if (CertGetPublicKeyLength(kCertEncoding, &key) != 0) return {};
  // Has to be taken before curveOid, whose decoding calls may set another error.
  const DWORD error = GetLastError();
  const std::string oid = key.Algorithm.pszObjId ? key.Algorithm.pszObjId : "";
  // The same code means different things by key type: NTE_BAD_ALGID is a curve problem for an
  // elliptic curve key, but an unknown algorithm for the rest.
  if (oid == szOID_ECC_PUBLIC_KEY) {
    switch (error) {
      case NTE_BAD_ALGID: {
        const std::string curve = curveOid(key);
        return curve.empty() ? "its curve is not named" : "unknown curve " + curve;
      }
      case NTE_BAD_KEYSET_PARAM:
        return "its parameters are not a valid curve";
      case NTE_BAD_KEY:
        return "the point is at infinity";
      case NTE_BAD_PUBLIC_KEY:
        return "point not on curve";
      default:
        return "point not readable";
    }
  }
  if (error == NTE_BAD_ALGID) return "its algorithm is not known";
  if (oid == szOID_RSA_RSA)
    return error == NTE_BAD_DATA ? "its RSAPublicKey is cut short or malformed" : "its modulus or exponent is no key";
  return "its key does not decode";
}

// ---------------------------------------------------------------- key provider
bool Certificate::setKeyProvInfo(DWORD keySpec, const std::string& providerName, const std::string& containerName,
                                 DWORD providerType) {
  if (!context) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return false;
  }
  std::u16string container = utf8ToUtf16(containerName), provider = utf8ToUtf16(providerName);
  CRYPT_KEY_PROV_INFO info{container.data(), provider.data(), providerType, 0, 0, nullptr, keySpec};
  return CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, CERT_STORE_NO_CRYPT_RELEASE_FLAG,
                                           &info) != FALSE;
}

bool Certificate::setKeyProvInfoFrom(DWORD keySpec, const SharedCryptProvider& provider) {
  return setKeyProvInfo(keySpec, provider.providerName(), provider.containerName(), provider.providerType());
}

// ---------------------------------------------------------------- messages
PCCERT_CONTEXT WINAPI getSignerCertificateFromArg(void* arg, DWORD, PCERT_INFO, HCERTSTORE) {
  return CertDuplicateCertificateContext(static_cast<PCCERT_CONTEXT>(arg));
}

bool Certificate::signData(const BYTE* data, DWORD length, SignedAttributeList& attributes, BYTE* output,
                           DWORD& outputLength, bool includeSignerCertificate, bool includeContent,
                           ALG_ID hashAlgorithm) const {
  const BYTE* parts[] = {data};
  DWORD lengths[] = {length};
  return signBuffers(parts, lengths, 1, attributes, output, outputLength, includeSignerCertificate, includeContent,
                     hashAlgorithm);
}

bool Certificate::signBuffers(const BYTE* data[], DWORD lengths[], DWORD count, SignedAttributeList& attributes,
                              BYTE* output, DWORD& outputLength, bool includeSignerCertificate, bool includeContent,
                              ALG_ID hashAlgorithm) const {
  if (!context) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return false;
  }
  return signMessage(context, data, lengths, count, attributes, output, outputLength, includeSignerCertificate,
                     includeContent, hashAlgorithm);
}

// Encrypts for the holder of this certificate's private key with the algorithm named below. The
// first call asks for the size and the second fills the buffer, which is then cut to the bytes
// written. Empty on failure or without a certificate.
ByteVector Certificate::encryptMessage(ByteVector content) const {
  static char tripleDes[] = szOID_RSA_DES_EDE3_CBC;
  CRYPT_ENCRYPT_MESSAGE_PARA para{};
  para.cbSize = 36;
  para.dwMsgEncodingType = kMsgEncoding;
  para.hCryptProv = 0;
  para.ContentEncryptionAlgorithm.pszObjId = tripleDes;
  PCCERT_CONTEXT recipients[] = {context};
  DWORD n = 0;
  if (!context ||
      !CryptEncryptMessage(&para, 1, recipients, content.data(), static_cast<DWORD>(content.size()), nullptr, &n))
    return {};
  ByteVector out(n);
  if (!CryptEncryptMessage(&para, 1, recipients, content.data(), static_cast<DWORD>(content.size()), out.data(), &n))
    return {};
  out.resize(n);
  return out;
}

DWORD messageSignerCount(HCRYPTMSG message) {
  DWORD count = 0, len = sizeof count;
  // `count` is used only when the call succeeds, so a null handle or a message without signer
  // information gives 0.
  return message && CryptMsgGetParam(message, CMSG_SIGNER_COUNT_PARAM, 0, &count, &len) ? count : 0;
}

DWORD messageSignerCount(const ByteVector& message) {
  if (message.empty()) return 0;
  // The caller's last error is what it reports; counting leaves it alone.
  const DWORD error = GetLastError();
  // Message type 0 lets the decoder read the type from the message itself. Bytes that do not
  // decode count as 0 signers, just like a message with none; verifyWithGiven tells these apart by
  // the message's shape.
  HCRYPTMSG h = CryptMsgOpenToDecode(kMsgEncoding, 0, 0, 0, nullptr, nullptr);
  DWORD count = 0;
  if (h && CryptMsgUpdate(h, message.data(), static_cast<DWORD>(message.size()), TRUE)) count = messageSignerCount(h);
  if (h) CryptMsgClose(h);
  SetLastError(error);
  return count;
}

// Works from the last error of the failed check, so call it before anything that may change that.
// For any other error the report is left untouched.
void noteMissingAttribute(const ByteVector& message, SignerReport& report) {
  if (GetLastError() != static_cast<DWORD>(CRYPT_E_AUTH_ATTR_MISSING)) return;
  if (const char* name = missingSignedAttribute(message, report.failed)) {
    report.cause = SignerReport::Cause::attributeMissing;
    report.missingAttribute = name;
  }
}

namespace {

// Failures of a signature check that a certificate with another key gives.
bool otherKeyError(DWORD error) {
  return error == static_cast<DWORD>(NTE_BAD_SIGNATURE) || error == static_cast<DWORD>(NTE_BAD_ALGID) ||
         error == static_cast<DWORD>(NTE_BAD_PUBLIC_KEY) || error == static_cast<DWORD>(NTE_BAD_KEY);
}

// With `given`, the callback makes the check use that certificate. Without it, CryptoAPI looks for
// the signer's certificate among those in the message. The context is only borrowed and has to
// outlive the returned structure.
CRYPT_VERIFY_MESSAGE_PARA messagePara(PCCERT_CONTEXT given, HCRYPTPROV provider) {
  CRYPT_VERIFY_MESSAGE_PARA para{};
  para.cbSize = 20;
  para.dwMsgAndCertEncodingType = kMsgEncoding;
  para.hCryptProv = provider;
  if (given) {
    para.pfnGetSignerCertificate = getSignerCertificateFromArg;
    para.pvGetArg = const_cast<CERT_CONTEXT*>(given);
  }
  return para;
}

// Every signer with the given certificate. A message of one signer is
// checked with it alone, whatever signer the message names; in a message
// of more, a signer the given certificate does not verify may verify with
// a certificate the message carries, but the given one must verify one of
// them. `verify(para, i)` checks signer i of `message`; `reportOut`, when
// given, is filled.
template <typename Verify>
bool verifyWithGiven(PCCERT_CONTEXT given, HCRYPTPROV provider, const ByteVector& message, SignerReport* reportOut,
                     Verify verify) {
  SignerReport own;
  // With no report from the caller a local one is filled, so the code below never has to test for
  // null. It is cleared first, since a reused report would otherwise keep an old cause.
  SignerReport& report = reportOut ? *reportOut : own;
  report = {};
  if (!given) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return false;
  }
  report.count = messageSignerCount(message);
  if (report.count == 0) {
    switch (unsignedMessageShape(message)) {
      case MessageShape::endsEarly:
        report.cause = SignerReport::Cause::endsEarly;
        break;
      case MessageShape::certificatesOnly:
        report.cause = SignerReport::Cause::certificatesOnly;
        break;
      case MessageShape::noSigner:
        report.cause = SignerReport::Cause::noSigner;
        break;
      case MessageShape::other:
        break;
    }
  }
  // Two signers show the rule. If signer 0 verifies only with a carried certificate and signer 1
  // with the given one, the message passes. If both need carried certificates, each signature is
  // good but the result is givenSignedNone.
  bool givenSigned = false;
  DWORD givenError = 0;
  const bool ok = verifyEachSigner(
      [&](DWORD i) {
        CRYPT_VERIFY_MESSAGE_PARA withGiven = messagePara(given, provider);
        if (verify(withGiven, i)) {
          givenSigned = true;
          return true;
        }
        // Saved at once, because the checks that follow overwrite the last error. `verify`
        // therefore has to leave its error in place when it fails.
        const DWORD error = GetLastError();
        // Kept for the case where no signer matches the given certificate: the final error is then
        // the one it met at signer 0, which is also the signer the report names.
        if (i == 0) givenError = error;
        if (report.count <= 1) {
          // The only signer names another certificate: that, not its
          // signature, is why it did not verify.
          if (otherKeyError(error) && !signerMayBe(message, i, given)) report.cause = SignerReport::Cause::givenNotIts;
          return false;
        }
        // Second chance, reached only with more than one signer. Success here does not set
        // givenSigned, so the given certificate still has to verify another signer.
        CRYPT_VERIFY_MESSAGE_PARA carried = messagePara(nullptr, provider);
        if (verify(carried, i)) return true;
        if (GetLastError() == CRYPT_E_SIGNER_NOT_FOUND) {
          // The given certificate's failure is the answer when it is the
          // one the signer names; otherwise the signer's is nowhere.
          if (signerMayBe(message, i, given))
            SetLastError(error);
          else
            report.cause = SignerReport::Cause::signerNotFound;
        }
        return false;
      },
      report);
  if (!ok) noteMissingAttribute(message, report);
  // Each signer passed, but only with carried certificates. Anyone can put a certificate into a
  // message, so this is turned into a failure.
  if (ok && !givenSigned) {
    report.failed = 0;
    report.cause = SignerReport::Cause::givenSignedNone;
    SetLastError(givenError);
    return false;
  }
  return ok;
}

}  // namespace

// `content` is replaced only when the whole check succeeds; after a failure the caller's bytes are
// as before.
bool Certificate::verifySignedMessage(ByteVector signedMessage, ByteVector& content, SignerReport* report) const {
  const DWORD size = static_cast<DWORD>(signedMessage.size());
  // The content is never longer than the message that carries it.
  ByteVector out;
  bool haveContent = false;
  const bool ok =
      verifyWithGiven(context, sharedContext, signedMessage, report, [&](CRYPT_VERIFY_MESSAGE_PARA& para, DWORD i) {
        // The content is the same for each signer, so it is fetched with the first check that
        // succeeds; later signers only have their signatures checked.
        if (haveContent)
          return CryptVerifyMessageSignature(&para, i, signedMessage.data(), size, nullptr, nullptr, nullptr);
        // Run for each attempt until one succeeds: a failed check, such as the one before a
        // carried certificate is tried, may have written into the buffer.
        out.assign(signedMessage.size(), 0);
        DWORD n = size;
        if (!CryptVerifyMessageSignature(&para, i, signedMessage.data(), size, out.data(), &n, nullptr)) return FALSE;
        out.resize(n);
        haveContent = true;
        return TRUE;
      });
  if (ok) content = std::move(out);
  return ok;
}

// The content travels apart from the signature, so it is handed over as a single part to be
// hashed. It has to match byte for byte what was signed.
bool Certificate::verifyDetachedSignature(ByteVector signature, ByteVector content, SignerReport* report) const {
  const BYTE* parts[] = {content.data()};
  DWORD lengths[] = {static_cast<DWORD>(content.size())};
  return verifyWithGiven(context, 0, signature, report, [&](CRYPT_VERIFY_MESSAGE_PARA& para, DWORD i) {
    return CryptVerifyDetachedMessageSignature(&para, i, signature.data(), static_cast<DWORD>(signature.size()), 1,
                                               parts, lengths, nullptr);
  });
}

bool Certificate::verifySubject(const Certificate& subject) const {
  if (!context || !subject.context) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return false;
  }
  // The flags go in as the checks wanted and come back with those that failed still set. The call
  // can succeed although the signature is wrong, so flags == 0 is needed too. Only the signature
  // is asked for, not the validity period.
  DWORD flags = CERT_STORE_SIGNATURE_FLAG;
  return CertVerifySubjectCertificateContext(subject.context, context, &flags) && flags == 0;
}

// ---------------------------------------------------------------- free functions
void printCertNames(PCCERT_CONTEXT cert, std::ostream& out) {
  DWORD x500 = CERT_X500_NAME_STR;
  std::string issuer = nameString(cert, CERT_NAME_RDN_TYPE, CERT_NAME_ISSUER_FLAG, &x500);
  // A certificate without an X.500 name would give a blank line, so the display name stands in;
  // the subject below gets the same treatment.
  if (issuer.empty()) issuer = nameString(cert, CERT_NAME_FRIENDLY_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr);
  std::string subject = nameString(cert, CERT_NAME_RDN_TYPE, 0, &x500);
  if (subject.empty()) subject = nameString(cert, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr);
  out << " IssuerName= " << issuer << "\n";
  out << " SubjectName= " << subject << "\n";
  out << "  EmailName= " << nameString(cert, CERT_NAME_EMAIL_TYPE, 0, nullptr) << "\n";
}

std::string certDisplayName(PCCERT_CONTEXT cert) {
  return nameString(cert, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr) + ", " +
         nameString(cert, CERT_NAME_FRIENDLY_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr);
}

void printKeyProvInfo(PCCERT_CONTEXT cert, std::ostream& out) {
  // The structure comes first and the strings it points to follow in the same buffer, so the
  // elements are pointers for alignment and the buffer has to live until the last line is printed.
  std::vector<void*> buf(9999 / sizeof(void*) + 1);
  DWORD n = static_cast<DWORD>(buf.size() * sizeof(void*));
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &n)) {
    out << " CertGetCertificateContextProperty(CERT_KEY_PROV_INFO_PROP_ID)\n";
    printLastError(out);
    return;
  }
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
  out << " Prov= " << utf8(info->pwszProvName) << "\n";
  out << " Container= " << utf8(info->pwszContainerName) << "\n";
  out << " Spec= " << (info->dwKeySpec == AT_SIGNATURE ? "AT_SIGNATURE" : "AT_KEYEXCHANGE") << "\n";
  out << " Prov type= " << std::dec << info->dwProvType << "\n";
}

void printCertExtensions(PCCERT_CONTEXT cert, std::ostream& out) {
  if (!cert) return;
  for (DWORD i = 0; i < cert->pCertInfo->cExtension; ++i) out << describeExtension(cert->pCertInfo->rgExtension[i]);
}

void listMyStore(std::string& out) {
  HCERTSTORE store = openSystemStore("MY");
  if (!store) {
    out = "CertOpenSystemStore returned NULL\n";
    return;
  }
  std::ostringstream text;
  text << "Certificates available in MY are \n";
  PCCERT_CONTEXT c = nullptr;
  // Each call frees the context passed in and returns the next, so `c` must not be freed in the
  // loop. The loop ends with null, and nothing is left to free.
  while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
    printCertNames(c, text);
    printKeyProvInfo(c, text);
    text << "\n\n";
  }
  text << "\n";
  CertCloseStore(store, 0);
  out = text.str();
}

// certs[i] and names[i] describe the same certificate. If the store does not open, the list is
// empty and `certs` keeps its old content.
std::vector<std::string> enumerateStore(std::vector<PCCERT_CONTEXT>& certs, const std::string& storeName) {
  std::vector<std::string> names;
  HCERTSTORE store = openSystemStore(storeName);
  if (!store) return names;
  // Drops the pointers without freeing them, so the caller has to free contexts from an earlier
  // call first.
  certs.clear();
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
    // The enumeration frees `c` at its next step, so the list needs a reference of its own. The
    // caller frees each one.
    certs.push_back(CertDuplicateCertificateContext(c));
    names.push_back(certDisplayName(c));
  }
  CertCloseStore(store, 0);
  return names;
}

bool exportCertFilePublicKey(std::ostream& out, const std::string& path, BYTE* buffer, DWORD& length) {
  const ByteVector bytes = readUpTo(path, kFileLimit);
  return exportCertPublicKey(out, bytes.data(), static_cast<DWORD>(bytes.size()), buffer, length);
}

// Writes the certificate's public key as a PUBLICKEYBLOB to `buffer`, logging each step to `out`.
// `length` is the buffer's size on entry and the blob's size on success.
bool exportCertPublicKey(std::ostream& out, const BYTE* cert, DWORD certLength, BYTE* buffer, DWORD& length) {
  PCCERT_CONTEXT c = CertCreateCertificateContext(kCertEncoding, cert, certLength);
  if (!c) {
    out << "CertCreateCertificateContext() failed ";
    printLastError(out);
    return false;
  }
  out << "CertCreateCertificateContext() ok\n\n";
  DWORD simple = CERT_SIMPLE_NAME_STR;
  out << "Using the public key of " << nameString(c, CERT_NAME_RDN_TYPE, 0, &simple) << "\n";
  BYTE keyId[64];
  DWORD keyIdLen = sizeof keyId;
  // An identifier longer than 64 bytes, or none, only leaves this line out; the export goes on.
  if (CertGetCertificateContextProperty(c, CERT_KEY_IDENTIFIER_PROP_ID, keyId, &keyIdLen)) {
    out << "with Subject Key id = ";
    dumpBytes(out, keyId, static_cast<int>(keyIdLen));
    out << "\n";
  }
  // Only the public key is imported: a verification context serves, and no
  // key container is opened or needed.
  out << "CryptAcquireContext( MS_DEF_PROV ) ";
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, nullptr, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    printLastError(out);
    CertFreeCertificateContext(c);
    return false;
  }
  out << "ok\n";
  bool ok = false;
  HCRYPTKEY key = 0;
  out << "CryptImportPublicKeyInfo() ";
  if (CryptImportPublicKeyInfo(prov, kCertEncoding, &c->pCertInfo->SubjectPublicKeyInfo, &key)) {
    out << "ok\n";
    out << "CryptExportKey(hPubKey,0,PUBLICKEYBLOB,0,pbKeyBlob) ";
    ok = CryptExportKey(key, 0, PUBLICKEYBLOB, 0, buffer, &length) != FALSE;
    if (ok)
      out << "ok\n";
    else
      printLastError(out);
    // The key belongs to the provider handle, so it is destroyed before that handle is released.
    // Errors are printed before the cleanup, which could replace them.
    CryptDestroyKey(key);
  } else {
    printLastError(out);
  }
  CryptReleaseContext(prov, 0);
  CertFreeCertificateContext(c);
  if (ok) out << "\n";
  return ok;
}

// ---------------------------------------------------------------- store
CertStore::CertStore(std::string name) : store(openSystemStore(name)) {}

CertStore::~CertStore() {
  if (store) CertCloseStore(store, 0);
}

bool CertStore::add(PCCERT_CONTEXT cert) {
  // Adds without looking for an equal certificate, so the store may hold several copies. It keeps
  // its own, and the caller still owns `cert`.
  return CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_ALWAYS, nullptr) != FALSE;
}

// Takes over the caller's reference whether or not the delete works, so `cert` must not be used or
// freed afterwards.
bool CertStore::remove(PCCERT_CONTEXT cert) {
  // Kept for a second look: the delete releases the caller's reference.
  PCCERT_CONTEXT same = cert ? CertDuplicateCertificateContext(cert) : nullptr;
  if (CertDeleteCertificateFromStore(cert)) {
    if (same) CertFreeCertificateContext(same);
    return true;
  }
  if (!same || !store || GetLastError() != CRYPT_E_NOT_FOUND) {
    // Freeing may change the last error, so the delete's error is put back after it.
    const DWORD error = GetLastError();
    if (same) CertFreeCertificateContext(same);
    SetLastError(error);
    return false;
  }
  // Enumerated through a handle closed since, the certificate no longer
  // reaches the store: this store's own copy of it goes instead (copies of
  // one certificate are alike, so the first one).
  PCCERT_CONTEXT own = nullptr;
  // The enumeration frees each context it passes. Leaving by `break` keeps the reference to the
  // match, which the delete at the end then releases.
  while ((own = CertEnumCertificatesInStore(store, own)) != nullptr)
    if (own->cbCertEncoded == same->cbCertEncoded &&
        std::memcmp(own->pbCertEncoded, same->pbCertEncoded, same->cbCertEncoded) == 0)
      break;
  CertFreeCertificateContext(same);
  if (!own) {
    SetLastError(CRYPT_E_NOT_FOUND);
    return false;
  }
  return CertDeleteCertificateFromStore(own) != FALSE;
}

// The store serves to find a recipient certificate whose private key can be reached. On failure
// `out` is empty and the reason goes to `log`, so an empty result alone does not tell failure from
// empty content.
void CertStore::decryptMessage(ByteVector& out, ByteVector envelopedMessage, std::ostream& log) {
  HCERTSTORE stores[] = {store};
  CRYPT_DECRYPT_MESSAGE_PARA para{16, kMsgEncoding, 1, stores};
  // The content is never longer than the message that carries it.
  out.assign(envelopedMessage.size(), 0);
  DWORD n = static_cast<DWORD>(out.size());
  if (!CryptDecryptMessage(&para, envelopedMessage.data(), static_cast<DWORD>(envelopedMessage.size()), out.data(), &n,
                           nullptr)) {
    log << "CryptDecryptMessage failed \n";
    printLastError(log);
    out.clear();
    return;
  }
  out.resize(n);
}

}  // namespace qv
