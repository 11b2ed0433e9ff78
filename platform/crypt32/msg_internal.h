// Shared pieces of the message layer: the parsed form of a message, the
// algorithm tables and the signature check.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "cert_internal.h"
#include "win32/cryptmsg.h"

namespace qv::msg {

using cert::Bytes;
using cert::Der;
using cert::Tlv;

constexpr char kOidData[] = "1.2.840.113549.1.7.1";
constexpr char kOidSignedData[] = "1.2.840.113549.1.7.2";
constexpr char kOidEnvelopedData[] = "1.2.840.113549.1.7.3";
constexpr char kOidContentType[] = "1.2.840.113549.1.9.3";
constexpr char kOidMessageDigest[] = "1.2.840.113549.1.9.4";
constexpr char kOidRsa[] = "1.2.840.113549.1.1.1";

struct Attribute {
  std::string oid;
  std::vector<Bytes> values;  // each value's whole DER
};

struct Signer {
  DWORD version = 0;
  Bytes issuer;  // the Name's whole DER; empty for a key-identifier signer
  Bytes serial;  // INTEGER contents, big-endian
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
  std::string keyAlgOid;
  Bytes keyAlgParams;
  Bytes encryptedKey;  // big-endian
};

struct Message {
  DWORD type = 0;  // CMSG_*
  DWORD version = 0;
  Bytes encoded;  // the whole message, as DER
  Bytes bare;     // the content of the ContentInfo's [0]
  std::string innerType;
  bool hasContent = false;
  Bytes content;
  std::vector<Bytes> certs, crls;
  std::vector<Signer> signers;
  std::vector<Recipient> recipients;
  std::string contentAlgOid;
  Bytes contentAlgParams, encryptedContent;
};

// Parses a ContentInfo (data, signed or enveloped); BER with indefinite
// lengths or constructed strings is turned into DER first. 0 or the error.
DWORD parseMessage(const BYTE* p, size_t n, Message& out);

// Digest of a hash OID or of an RSA signature OID; null when unknown.
const EVP_MD* digestByOid(const std::string& oid);
ALG_ID algIdByOid(const std::string& oid);

// The signer certificate among the message's certificates (a new context)
// or null.
PCCERT_CONTEXT findSignerCert(const Message& m, const Signer& s);
bool sameIssuerSerial(PCCERT_CONTEXT cert, const Bytes& issuer, const Bytes& serial);

// Checks signer `s` over `content` with the certificate's public key;
// 0 or the error (CRYPT_E_HASH_VALUE, NTE_BAD_SIGNATURE, ...).
DWORD verifySigner(const Signer& s, const Bytes& content, PCCERT_CONTEXT cert);

// Finds the signer certificate (callback first), checks the signature and
// hands the certificate out; FALSE with the last error on failure.
BOOL verifyAndReport(PCRYPT_VERIFY_MESSAGE_PARA para, DWORD index, const Message& m, const Bytes& content,
                     PCCERT_CONTEXT* signerOut);

}  // namespace qv::msg
