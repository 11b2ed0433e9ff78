// Signed messages: CryptSignMessage builds SignedData with the provider's
// key; the verifiers check signatures with OpenSSL on the signer
// certificate's public key.
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "msg_internal.h"

namespace qv::msg {
namespace {

using cert::fail;

// Builds signed messages and checks their signatures. CryptSignMessage gathers the content, builds
// the signed attributes if the caller gave any, signs through signWithCertKey and then writes the
// SignedData around the result. Both verify functions parse the blob and go through
// verifyAndReport, which picks the signer, obtains its certificate and calls verifySigner; they
// differ in where the content comes from, the message itself or the caller's blocks. Certificate
// contexts are counted handles, so each path either frees the signer's context or passes it to the
// caller.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// False covers both an OpenSSL failure and a digest of unexpected length. Empty input is passed as
// a pointer to an empty string, so that a null pointer never reaches OpenSSL.
bool digest(const EVP_MD* md, const BYTE* p, size_t n, Bytes& out) {
  out.resize(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned len = 0;
  return EVP_Digest(n ? p : reinterpret_cast<const BYTE*>(""), n, out.data(), &len, md, nullptr) == 1 &&
         len == out.size();
}

// Relies on validBlocks having passed: blocks of length zero may have null pointers and are
// skipped.
Bytes concat(DWORD count, const BYTE* blocks[], DWORD lengths[]) {
  Bytes out;
  for (DWORD i = 0; i < count; ++i)
    if (lengths[i]) out.insert(out.end(), blocks[i], blocks[i] + lengths[i]);
  return out;
}

bool validBlocks(DWORD count, const BYTE* blocks[], DWORD lengths[]) {
  if (count && (!blocks || !lengths)) return false;
  for (DWORD i = 0; i < count; ++i)
    if (lengths[i] && !blocks[i]) return false;
  return true;
}

// Attribute SEQUENCE { OID, SET { values } } with the values already encoded.
[[nodiscard]] bool attribute(DerWriter& w, const char* oid, DerWriter::Span values) {
  auto seq = w.open(0x30);
  if (!qv::cert::writeOid(w, oid)) return false;
  w.element(0x31, values);
  return seq.close();
}

// The values of a caller's attribute, one after another.
Bytes attributeValues(const CRYPT_ATTRIBUTE& a) {
  Bytes values;
  DerWriter w(values);
  // CryptoAPI attribute values are already encoded, so they are joined as they are, with no
  // further tag.
  for (DWORD v = 0; v < a.cValue; ++v) w.raw(cert::span(a.rgValue[v]));
  return values;
}

// RSA PKCS #1 v1.5 over `data` with the container key of the certificate;
// the provider gives the signature little-endian, the message wants it
// big-endian.
DWORD signWithCertKey(PCCERT_CONTEXT cert, ALG_ID alg, const Bytes& data, Bytes& signature) {
  HCRYPTPROV prov = 0;
  DWORD spec = 0;
  BOOL callerFrees = FALSE;
  // callerFrees tells who owns the provider handle. When it stays FALSE the handle must not be
  // released here.
  if (!CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &spec, &callerFrees)) {
    DWORD e = GetLastError();
    // Zero would read as success to the caller, so a failure that set no last error is given a
    // code.
    return e ? e : static_cast<DWORD>(CRYPT_E_NO_KEY_PROPERTY);
  }
  HCRYPTHASH h = 0;
  DWORD e = 0;
  DWORD len = 0;
  // The last call in this chain has no buffer and only asks for the signature's length; the second
  // CryptSignHashA makes the signature.
  if (!CryptCreateHash(prov, alg, 0, 0, &h) ||
      !CryptHashData(h, data.empty() ? nullptr : data.data(), static_cast<DWORD>(data.size()), 0) ||
      !CryptSignHashA(h, spec, nullptr, 0, nullptr, &len)) {
    e = GetLastError();
  } else {
    signature.assign(len, 0);
    if (!CryptSignHashA(h, spec, nullptr, 0, signature.data(), &len)) e = GetLastError();
    // The first length may be an upper bound; the vector is cut to what was written, because the
    // reversal below must not take in trailing zeros.
    signature.resize(len);
  }
  // The error code has been read by now, as these clean-up calls could change the last error. The
  // hash goes before the provider it was created in.
  if (h) CryptDestroyHash(h);
  if (callerFrees) CryptReleaseContext(prov, 0);
  if (e == 0 && signature.empty()) e = NTE_BAD_SIGNATURE;
  if (e) {
    signature.clear();
    return e;
  }
  // Swaps from both ends towards the middle: 01 02 03 becomes 03 02 01, and with an odd length the
  // middle byte stays where it is.
  for (size_t i = 0; i < signature.size() / 2; ++i) std::swap(signature[i], signature[signature.size() - 1 - i]);
  return 0;
}

}  // namespace

bool sameIssuerSerial(PCCERT_CONTEXT cert, const Bytes& issuer, const Bytes& serial) {
  if (!cert || !cert->pCertInfo) return false;
  const CERT_NAME_BLOB& name = cert->pCertInfo->Issuer;
  // Names are compared byte for byte in their encoded form, so the same name written with other
  // string types does not match.
  if (name.cbData != issuer.size() || (name.cbData && std::memcmp(name.pbData, issuer.data(), name.cbData) != 0))
    return false;
  const CRYPT_INTEGER_BLOB& sn = cert->pCertInfo->SerialNumber;
  // CryptoAPI holds the serial little-endian and the message holds it big-endian. Both are put
  // through the same INTEGER writer and the encodings are compared, so the message's 00 00 05 has
  // to be reversed to 05 00 00 first.
  Bytes a, b;
  DerWriter(a).integerFromLittleEndian(cert::span(sn));
  // The message's INTEGER, reduced the same way (some writers pad it).
  const Bytes le(serial.rbegin(), serial.rend());
  DerWriter(b).integerFromLittleEndian(le);
  return a == b;
}

bool hasKeyId(PCCERT_CONTEXT cert, const Bytes& keyId) {
  const CERT_INFO& info = *cert->pCertInfo;
  for (DWORD i = 0; i < info.cExtension; ++i) {
    const CERT_EXTENSION& e = info.rgExtension[i];
    Tlv v;
    // The extension's value is itself an encoded OCTET STRING, so its tag and length are removed
    // before comparing. The first one that reads decides the answer, and an empty identifier
    // matches nothing.
    if (e.pszObjId && std::strcmp(e.pszObjId, szOID_SUBJECT_KEY_IDENTIFIER) == 0 &&
        cert::readOne(e.Value.pbData, e.Value.cbData, 0x04, v))
      return v.len == keyId.size() && v.len && std::memcmp(v.body, keyId.data(), v.len) == 0;
  }
  return false;
}

// The returned context belongs to the caller, who must free it. Null means that no certificate in
// the message fits the signer.
PCCERT_CONTEXT findSignerCert(const Message& m, const Signer& s) {
  for (const Bytes& der : m.certs) {
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                    static_cast<DWORD>(der.size()));
    // A certificate that does not parse is passed over, so one bad entry does not hide the
    // signer's own.
    if (!c) continue;
    if (s.keyId.empty() ? sameIssuerSerial(c, s.issuer, s.serial) : hasKeyId(c, s.keyId)) return c;
    CertFreeCertificateContext(c);
  }
  return nullptr;
}

// Returns 0 when the signature holds. This covers the digest, the attributes and the signature
// itself; the certificate's chain and validity dates are not looked at.
DWORD verifySigner(const Signer& s, Span content, PCCERT_CONTEXT cert) {
  const EVP_MD* md = digestByOid(s.digestOid);
  if (!md || !knownSignatureOid(s.sigOid)) return CRYPT_E_UNKNOWN_ALGO;
  Bytes contentDigest, toVerify;
  if (!digest(md, content.data, content.size, contentDigest)) return NTE_FAIL;
  if (s.hasSignedAttrs) {
    // Signed attributes must name the content type and carry the digest.
    const Attribute* found = nullptr;
    bool contentType = false;
    for (const Attribute& a : s.authAttrs) {
      if (a.oid == szOID_RSA_messageDigest) found = &a;
      if (a.oid == szOID_RSA_contentType) contentType = true;
    }
    // Exactly one digest value is required, which also makes values[0] below valid.
    if (!contentType || !found || found->values.size() != 1) return CRYPT_E_AUTH_ATTR_MISSING;
    Tlv v;
    const Bytes& value = found->values[0];
    // The lengths are compared before memcmp, so a shorter attribute value is not read past its
    // end.
    if (!cert::readOne(value.data(), value.size(), 0x04, v) || v.len != contentDigest.size() ||
        std::memcmp(v.body, contentDigest.data(), v.len) != 0)
      return CRYPT_E_HASH_VALUE;
    // The attributes are signed with a SET tag in place of the [0].
    Bytes set;
    // signedAttrs was stored without its header, so the contents get a fresh 0x31 tag and length
    // here. Hashing them with the 0xA0 tag found in the message would give a different digest.
    DerWriter(set).element(0x31, s.signedAttrs);
    if (!digest(md, set.data(), set.size(), toVerify)) return NTE_FAIL;
  } else {
    // Without signed attributes the signature covers the content's digest directly.
    toVerify = contentDigest;
  }
  // d2i_X509 moves the pointer it is given, so it gets a local copy.
  const unsigned char* p = cert->pbCertEncoded;
  std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, cert->cbCertEncoded));
  if (!x) return CRYPT_E_ASN1_BADTAG;
  // A certificate whose key does not read (an EC point off its curve, say).
  EVP_PKEY* key = X509_get0_pubkey(x.get());
  if (!key) return NTE_BAD_PUBLIC_KEY;
  // The key is borrowed from x, which therefore has to live until this call returns.
  return verifyDigestSignature(key, s.sigOid, s.sigParams, md, toVerify, s.signature);
}

// On success *signerOut, if given, receives a context the caller must free. On failure signerOut
// is not written, so callers clear their own output first.
BOOL verifyAndReport(PCRYPT_VERIFY_MESSAGE_PARA para, DWORD index, const Message& m, Span content,
                     PCCERT_CONTEXT* signerOut) {
  if (m.type != CMSG_SIGNED) return fail(CRYPT_E_UNEXPECTED_MSG_TYPE);
  if (index >= m.signers.size()) return fail(CRYPT_E_NO_SIGNER);
  const Signer& s = m.signers[index];
  PCCERT_CONTEXT c = nullptr;
  // The caller's function comes first when there is one; the certificates inside the message are
  // then not searched.
  if (para->pfnGetSignerCertificate) {
    CERT_INFO id{};
    Bytes issuer = s.issuer;
    // CERT_INFO holds the serial little-endian, so the message's bytes are reversed. issuer and
    // serialLe are locals that id points into, so the callback can use them only during the call.
    Bytes serialLe(s.serial.rbegin(), s.serial.rend());
    id.Issuer = {static_cast<DWORD>(issuer.size()), issuer.empty() ? nullptr : issuer.data()};
    id.SerialNumber = {static_cast<DWORD>(serialLe.size()), serialLe.empty() ? nullptr : serialLe.data()};
    c = para->pfnGetSignerCertificate(para->pvGetArg, para->dwMsgAndCertEncodingType, &id, nullptr);
  } else {
    c = findSignerCert(m, s);
  }
  if (!c) return fail(CRYPT_E_SIGNER_NOT_FOUND);
  // The context is freed on this path whether it came from the callback or from the message.
  if (DWORD e = verifySigner(s, content, c)) {
    CertFreeCertificateContext(c);
    return fail(e);
  }
  if (signerOut)
    *signerOut = c;
  else
    CertFreeCertificateContext(c);
  return TRUE;
}

}  // namespace qv::msg

using namespace qv::msg;
using qv::DerWriter;
using qv::cert::fail;

extern "C" {

BOOL WINAPI CryptSignMessage(PCRYPT_SIGN_MESSAGE_PARA pSignPara, BOOL fDetachedSignature, DWORD cToBeSigned,
                             const BYTE* rgpbToBeSigned[], DWORD rgcbToBeSigned[], BYTE* pbSignedBlob,
                             DWORD* pcbSignedBlob) {
  // CRLs are refused outright rather than dropped without notice. Counts need their arrays, but a
  // zero count with a null array is fine.
  if (!pSignPara || !pcbSignedBlob || !pSignPara->pSigningCert || !pSignPara->pSigningCert->pCertInfo ||
      !pSignPara->HashAlgorithm.pszObjId || !validBlocks(cToBeSigned, rgpbToBeSigned, rgcbToBeSigned) ||
      (pSignPara->cMsgCert && !pSignPara->rgpMsgCert) || (pSignPara->cAuthAttr && !pSignPara->rgAuthAttr) ||
      (pSignPara->cUnauthAttr && !pSignPara->rgUnauthAttr) || pSignPara->cMsgCrl)
    return fail(E_INVALIDARG);
  if (pSignPara->dwInnerContentType != 0 && pSignPara->dwInnerContentType != CMSG_DATA)
    return fail(CRYPT_E_INVALID_MSG_TYPE);
  const char* hashOid = pSignPara->HashAlgorithm.pszObjId;
  const ALG_ID alg = algIdByOid(hashOid);
  const EVP_MD* md = digestByOid(hashOid);
  // The hash must be one OpenSSL can compute, because the message digest attribute is made here
  // and not by the provider.
  if (!md) return fail(CRYPT_E_UNKNOWN_ALGO);
  if (!qv::cert::validOid(hashOid)) return fail(CRYPT_E_OID_FORMAT);

  const Bytes content = concat(cToBeSigned, rgpbToBeSigned, rgcbToBeSigned);
  const CERT_INFO& info = *pSignPara->pSigningCert->pCertInfo;

  // The signed attributes are signed as a SET and held in the message as [0].
  Bytes attrs;
  std::string innerType = szOID_RSA_data;
  // With no attributes from the caller none are written at all, not even content type and digest,
  // and the signature is made over the content itself.
  if (pSignPara->cAuthAttr) {
    Bytes d(static_cast<size_t>(EVP_MD_get_size(md)));
    unsigned dl = 0;
    if (EVP_Digest(content.empty() ? reinterpret_cast<const BYTE*>("") : content.data(), content.size(), d.data(), &dl,
                   md, nullptr) != 1)
      return fail(NTE_FAIL);
    // Content type and message digest first, then the caller's, in order.
    // A content type of the caller's own takes the place of ours and names
    // the encapsulated content, so that the message has one and agrees.
    Bytes typeValue;
    if (!DerWriter(typeValue).oid(szOID_RSA_data)) return fail(CRYPT_E_ASN1_ERROR);
    for (DWORD i = 0; i < pSignPara->cAuthAttr; ++i) {
      const CRYPT_ATTRIBUTE& a = pSignPara->rgAuthAttr[i];
      if (!qv::cert::validOid(a.pszObjId)) return fail(CRYPT_E_OID_FORMAT);
      // The digest attribute is computed here, so one from the caller is refused; a second could
      // contradict it.
      if ((a.cValue && !a.rgValue) || std::strcmp(a.pszObjId, szOID_RSA_messageDigest) == 0) return fail(E_INVALIDARG);
      if (std::strcmp(a.pszObjId, szOID_RSA_contentType) == 0) {
        const Bytes values = attributeValues(a);
        Tlv t;
        // A content type needs exactly one value, an OID. It is stored twice: as encoded bytes for
        // the attribute and as text in innerType for the encapsulated content.
        if (a.cValue != 1 || !qv::cert::readOne(values.data(), values.size(), 0x06, t) ||
            !qv::cert::oidToText(t.body, t.len, innerType))
          return fail(E_INVALIDARG);
        typeValue = values;
      }
    }
    DerWriter w(attrs);
    Bytes digestValue;
    DerWriter(digestValue).octetString(d);
    if (!attribute(w, szOID_RSA_contentType, typeValue) || !attribute(w, szOID_RSA_messageDigest, digestValue))
      return fail(CRYPT_E_ASN1_ERROR);
    for (DWORD i = 0; i < pSignPara->cAuthAttr; ++i) {
      const CRYPT_ATTRIBUTE& a = pSignPara->rgAuthAttr[i];
      // The content type was already written above from typeValue, so the caller's copy is left
      // out to avoid a duplicate.
      if (std::strcmp(a.pszObjId, szOID_RSA_contentType) != 0 && !attribute(w, a.pszObjId, attributeValues(a)))
        return fail(CRYPT_E_OID_FORMAT);
    }
  }
  Bytes signature;
  Bytes toSign;
  // attrs holds the bare attributes. They get tag 0x31 here for signing and 0xA0 when written into
  // the message, which matches what verifySigner rebuilds.
  if (pSignPara->cAuthAttr) DerWriter(toSign).element(0x31, attrs);
  if (DWORD e = signWithCertKey(pSignPara->pSigningCert, alg, pSignPara->cAuthAttr ? toSign : content, signature))
    return fail(e);
  for (DWORD i = 0; i < pSignPara->cUnauthAttr; ++i) {
    const CRYPT_ATTRIBUTE& a = pSignPara->rgUnauthAttr[i];
    // Checked before any writing starts, so that a later attribute() failure is not the caller's
    // bad OID.
    if (!qv::cert::validOid(a.pszObjId) || (a.cValue && !a.rgValue)) return fail(E_INVALIDARG);
  }

  Bytes message;
  DerWriter w(message);
  ContentInfoWriter signedData(w, szOID_RSA_signedData, 1);
  // Every OID was checked above: a failure to write is ours, not the caller's.
  bool written = true;
  {
    auto digestAlgs = w.open(0x31);
    written = writeAlgorithmId(w, hashOid, &pSignPara->HashAlgorithm.Parameters) && digestAlgs.close();
  }
  {
    auto eci = w.open(0x30);
    written = w.oid(innerType) && written;
    // A detached message still names the inner type but leaves out the [0] content, which the
    // parser reports as hasContent being false.
    if (!fDetachedSignature) {
      auto explicitData = w.open(0xA0);
      w.octetString(content);
      written = explicitData.close() && written;
    }
    written = eci.close() && written;
  }
  if (pSignPara->cMsgCert) {
    // Certificates go in exactly as the caller listed them. The signing certificate is not added,
    // so it must be in the list if verifiers are to find it in the message.
    auto certs = w.open(0xA0);
    for (DWORD i = 0; i < pSignPara->cMsgCert; ++i) {
      PCCERT_CONTEXT c = pSignPara->rgpMsgCert[i];
      if (!c || !c->pbCertEncoded) return fail(E_INVALIDARG);
      w.raw(qv::cert::span(c->pbCertEncoded, c->cbCertEncoded));
    }
    written = certs.close() && written;
  }
  // One signer of version 1, named by issuer and serial. The containers close from the inside out,
  // signer first, then the set, then the outer message.
  auto signerInfos = w.open(0x31);
  auto si = w.open(0x30);
  w.unsignedInteger(std::uint64_t{1});
  written =
      writeIssuerAndSerial(w, info) && writeAlgorithmId(w, hashOid, &pSignPara->HashAlgorithm.Parameters) && written;
  if (pSignPara->cAuthAttr) w.element(0xA0, attrs);
  written = writeAlgorithmId(w, szOID_RSA_RSA, nullptr) && written;
  w.octetString(signature);
  if (pSignPara->cUnauthAttr) {
    auto unauth = w.open(0xA1);
    for (DWORD i = 0; i < pSignPara->cUnauthAttr; ++i)
      written =
          attribute(w, pSignPara->rgUnauthAttr[i].pszObjId, attributeValues(pSignPara->rgUnauthAttr[i])) && written;
    written = unauth.close() && written;
  }
  written = si.close() && written;
  written = signerInfos.close() && written;
  if (!signedData.close() || !written) return fail(CRYPT_E_ASN1_ERROR);
  // The message is complete, signature included, before the output buffer is looked at, so a call
  // that only asks for the size uses the private key too.
  return qv::cert::copyOut(message, pbSignedBlob, pcbSignedBlob);
}

BOOL WINAPI CryptVerifyMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                                        const BYTE* pbSignedBlob, DWORD cbSignedBlob, BYTE* pbDecoded,
                                        DWORD* pcbDecoded, PCCERT_CONTEXT* ppSignerCert) {
  // Cleared before any check, so the caller finds null after every failure.
  if (ppSignerCert) *ppSignerCert = nullptr;
  if (!pVerifyPara || (cbSignedBlob && !pbSignedBlob)) return fail(E_INVALIDARG);
  Message m;
  if (DWORD e = parseMessage(pbSignedBlob, cbSignedBlob, m)) return fail(e);
  // A detached signature carries no content to hand back, not even an
  // empty one; its check needs the content it signed.
  if (m.type == CMSG_SIGNED && !m.hasContent) return fail(CRYPT_E_MSG_ERROR);
  PCCERT_CONTEXT signer = nullptr;
  // The signature is checked before any content is copied out, so a failed check leaves pbDecoded
  // untouched.
  if (!verifyAndReport(pVerifyPara, dwSignerIndex, m, m.content, &signer)) return FALSE;
  if (pcbDecoded && !copySpan(m.content, pbDecoded, pcbDecoded)) {
    // Read before the context is freed, which could change the last error.
    DWORD e = GetLastError();
    CertFreeCertificateContext(signer);
    return fail(e);
  }
  if (ppSignerCert)
    *ppSignerCert = signer;
  else
    CertFreeCertificateContext(signer);
  return TRUE;
}

BOOL WINAPI CryptVerifyDetachedMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                                                const BYTE* pbDetachedSignBlob, DWORD cbDetachedSignBlob,
                                                DWORD cToBeSigned, const BYTE* rgpbToBeSigned[], DWORD rgcbToBeSigned[],
                                                PCCERT_CONTEXT* ppSignerCert) {
  if (ppSignerCert) *ppSignerCert = nullptr;
  if (!pVerifyPara || (cbDetachedSignBlob && !pbDetachedSignBlob) ||
      !validBlocks(cToBeSigned, rgpbToBeSigned, rgcbToBeSigned))
    return fail(E_INVALIDARG);
  Message m;
  if (DWORD e = parseMessage(pbDetachedSignBlob, cbDetachedSignBlob, m)) return fail(e);
  // The blocks are hashed as one run of bytes, so how the caller divides the data makes no
  // difference: "ab" and "c" verify like "abc".
  const Bytes content = concat(cToBeSigned, rgpbToBeSigned, rgcbToBeSigned);
  return verifyAndReport(pVerifyPara, dwSignerIndex, m, Span{content.data(), content.size()}, ppSignerCert);
}

}  // extern "C"
