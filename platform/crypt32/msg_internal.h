// Shared pieces of the message layer: the parsed form of a message, the
// algorithm tables and the signature check.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cert_internal.h"
#include "win32/cryptmsg.h"

namespace qv::msg {

using cert::Bytes;
using cert::Der;
using cert::Tlv;

// ContentInfo { type, [0] EXPLICIT SEQUENCE { version, ... } } being
// written: opening it writes up to the version, the caller writes the rest
// of the content and closes all three.
class ContentInfoWriter {
 public:
  ContentInfoWriter(DerWriter& w, const char* type, std::uint64_t version)
      : info_(w.open(0x30)), explicit_(typeThenOpen(w, type, typed_)), content_(w.open(0x30)) {
    w.unsignedInteger(version);
  }
  // False when the type was no object identifier or an element inside was
  // left open.
  [[nodiscard]] bool close() { return content_.close() && explicit_.close() && info_.close() && typed_; }

 private:
  static DerWriter::Child typeThenOpen(DerWriter& w, const char* type, bool& typed) {
    typed = cert::writeOid(w, type);
    return w.open(0xA0);
  }

  bool typed_ = false;  // set before explicit_ is opened
  DerWriter::Child info_, explicit_, content_;
};

// IssuerAndSerialNumber of a certificate.
[[nodiscard]] inline bool writeIssuerAndSerial(DerWriter& w, const CERT_INFO& info) {
  auto seq = w.open(0x30);
  w.raw(cert::span(info.Issuer));
  w.integerFromLittleEndian(cert::span(info.SerialNumber));
  return seq.close();
}

// AlgorithmIdentifier with the caller's parameters, or NULL.
[[nodiscard]] inline bool writeAlgorithmId(DerWriter& w, const char* oid, const CRYPT_OBJID_BLOB* params) {
  auto seq = w.open(0x30);
  if (!cert::writeOid(w, oid)) return false;
  if (params && params->cbData)
    w.raw(cert::span(*params));
  else
    w.null();
  return seq.close();
}

// Bytes of a message held elsewhere: in the caller's buffer, or in the
// message's own DER copy when it came as BER. Large contents are never copied
// just to be read.
struct Span {
  const BYTE* data = nullptr;
  size_t size = 0;
};

struct Attribute {
  std::string oid;
  std::vector<Bytes> values;  // each value's whole DER
};

struct Signer {
  DWORD version = 0;
  Bytes issuer;  // the Name's whole DER; empty for a key-identifier signer
  Bytes serial;  // INTEGER contents, big-endian
  Bytes keyId;   // the subject key identifier of a signer named that way
  std::string digestOid, sigOid;
  Bytes digestParams, sigParams;
  Bytes signature;  // as in the message
  bool hasSignedAttrs = false;
  Bytes signedAttrs;  // contents of the [0], signed as a SET
  std::vector<Attribute> authAttrs, unauthAttrs;
  Bytes encoded;
};

struct Recipient {
  DWORD version = 0;
  Bytes issuer, serial;
  Bytes keyId;  // when the recipient is named by subject key identifier
  std::string keyAlgOid;
  Bytes keyAlgParams;
  Bytes encryptedKey;  // big-endian
};

struct Message {
  Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  Message(Message&&) = default;
  Message& operator=(Message&&) = default;

  DWORD type = 0;  // CMSG_*
  DWORD version = 0;
  Bytes rewritten;  // the DER form of a BER message
  Span encoded;     // the whole message, as DER
  std::string innerType;
  bool hasContent = false;
  Span content;
  std::vector<Bytes> certs, crls;
  std::vector<Signer> signers;
  std::vector<Recipient> recipients;
  std::string contentAlgOid;
  Bytes contentAlgParams;
  Span encryptedContent;
};

// Parses a ContentInfo (data, signed or enveloped); BER with indefinite
// lengths or constructed strings is turned into DER first. The spans point
// into `p` (or the message's own copy), which must outlive the message.
// 0 or the error.
DWORD parseMessage(const BYTE* p, size_t n, Message& out);

// Digest of a hash OID or of an RSA signature OID; null when unknown.
const EVP_MD* digestByOid(const std::string& oid);
ALG_ID algIdByOid(const std::string& oid);

// The signer certificate among the message's certificates (a new context)
// or null.
PCCERT_CONTEXT findSignerCert(const Message& m, const Signer& s);
bool sameIssuerSerial(PCCERT_CONTEXT cert, const Bytes& issuer, const Bytes& serial);
// The certificate's subject key identifier extension holds `keyId`.
bool hasKeyId(PCCERT_CONTEXT cert, const Bytes& keyId);

// Parameters of RSASSA-PSS and RSAES-OAEP (the defaults fill what the
// encoding leaves out); 0 or the error for malformed or unsupported ones.
struct PssParams {
  const EVP_MD* md = nullptr;
  const EVP_MD* mgfMd = nullptr;
  int saltLength = 20;
};
DWORD parsePssParams(const Bytes& params, PssParams& out);
struct OaepParams {
  const EVP_MD* md = nullptr;
  const EVP_MD* mgfMd = nullptr;
  Bytes label;
};
DWORD parseOaepParams(const Bytes& params, OaepParams& out);

constexpr char kOidRsaPss[] = "1.2.840.113549.1.1.10";
constexpr char kOidRsaOaep[] = "1.2.840.113549.1.1.7";

bool knownSignatureOid(const std::string& oid);
// Checks a signature made with `sigOid`/`sigParams` over the digest `hash`
// (made with `md`) by `key`: RSA PKCS #1 v1.5, RSA-PSS and ECDSA. 0,
// NTE_BAD_SIGNATURE, or the error for an algorithm the key can't make.
DWORD verifyDigestSignature(EVP_PKEY* key, const std::string& sigOid, const Bytes& sigParams, const EVP_MD* md,
                            const Bytes& hash, const Bytes& signature);

// Checks signer `s` over `content` with the certificate's public key;
// 0 or the error (CRYPT_E_HASH_VALUE, NTE_BAD_SIGNATURE, ...).
DWORD verifySigner(const Signer& s, Span content, PCCERT_CONTEXT cert);

// Finds the signer certificate (callback first), checks the signature and
// hands the certificate out; FALSE with the last error on failure.
BOOL verifyAndReport(PCRYPT_VERIFY_MESSAGE_PARA para, DWORD index, const Message& m, Span content,
                     PCCERT_CONTEXT* signerOut);

// Copies out the CryptoAPI way (size query, ERROR_MORE_DATA).
BOOL copySpan(Span s, BYTE* out, DWORD* len);

}  // namespace qv::msg
