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

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

bool digest(const EVP_MD* md, const BYTE* p, size_t n, Bytes& out) {
  out.resize(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned len = 0;
  return EVP_Digest(n ? p : reinterpret_cast<const BYTE*>(""), n, out.data(), &len, md, nullptr) == 1 &&
         len == out.size();
}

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

Bytes oidTlv(const char* text) {
  Bytes body;
  cert::textToOid(text, body);
  return cert::wrap(0x06, body);
}

Bytes algorithmId(const char* oid, const CRYPT_OBJID_BLOB* params) {
  Bytes body = oidTlv(oid);
  if (params && params->cbData)
    body.insert(body.end(), params->pbData, params->pbData + params->cbData);
  else
    body.insert(body.end(), {0x05, 0x00});
  return cert::wrap(0x30, body);
}

Bytes attribute(const char* oid, const Bytes& valuesDer) {
  Bytes body = oidTlv(oid);
  cert::putTlv(body, 0x31, valuesDer);
  return cert::wrap(0x30, body);
}

// RSA PKCS #1 v1.5 over `data` with the container key of the certificate;
// the provider gives the signature little-endian, the message wants it
// big-endian.
DWORD signWithCertKey(PCCERT_CONTEXT cert, ALG_ID alg, const Bytes& data, Bytes& signature) {
  HCRYPTPROV prov = 0;
  DWORD spec = 0;
  BOOL callerFrees = FALSE;
  if (!CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &spec, &callerFrees)) {
    DWORD e = GetLastError();
    return e ? e : static_cast<DWORD>(CRYPT_E_NO_KEY_PROPERTY);
  }
  HCRYPTHASH h = 0;
  DWORD e = 0;
  DWORD len = 0;
  if (!CryptCreateHash(prov, alg, 0, 0, &h) ||
      !CryptHashData(h, data.empty() ? nullptr : data.data(), static_cast<DWORD>(data.size()), 0) ||
      !CryptSignHashA(h, spec, nullptr, 0, nullptr, &len)) {
    e = GetLastError();
  } else {
    signature.assign(len, 0);
    if (!CryptSignHashA(h, spec, nullptr, 0, signature.data(), &len)) e = GetLastError();
    signature.resize(len);
  }
  if (h) CryptDestroyHash(h);
  if (callerFrees) CryptReleaseContext(prov, 0);
  if (e == 0 && signature.empty()) e = NTE_BAD_SIGNATURE;
  if (e) {
    signature.clear();
    return e;
  }
  for (size_t i = 0; i < signature.size() / 2; ++i) std::swap(signature[i], signature[signature.size() - 1 - i]);
  return 0;
}

}  // namespace

bool sameIssuerSerial(PCCERT_CONTEXT cert, const Bytes& issuer, const Bytes& serial) {
  if (!cert || !cert->pCertInfo) return false;
  const CERT_NAME_BLOB& name = cert->pCertInfo->Issuer;
  if (name.cbData != issuer.size() || (name.cbData && std::memcmp(name.pbData, issuer.data(), name.cbData) != 0))
    return false;
  const CRYPT_INTEGER_BLOB& sn = cert->pCertInfo->SerialNumber;
  Bytes a = cert::integerFromLe(sn.pbData, sn.cbData);
  // The message's INTEGER, reduced the same way (some writers pad it).
  Bytes le(serial.rbegin(), serial.rend());
  Bytes b = cert::integerFromLe(le.data(), le.size());
  return a == b;
}

bool hasKeyId(PCCERT_CONTEXT cert, const Bytes& keyId) {
  const CERT_INFO& info = *cert->pCertInfo;
  for (DWORD i = 0; i < info.cExtension; ++i) {
    const CERT_EXTENSION& e = info.rgExtension[i];
    Tlv v;
    if (e.pszObjId && std::strcmp(e.pszObjId, szOID_SUBJECT_KEY_IDENTIFIER) == 0 &&
        cert::readOne(e.Value.pbData, e.Value.cbData, 0x04, v))
      return v.len == keyId.size() && v.len && std::memcmp(v.body, keyId.data(), v.len) == 0;
  }
  return false;
}

PCCERT_CONTEXT findSignerCert(const Message& m, const Signer& s) {
  for (const Bytes& der : m.certs) {
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                    static_cast<DWORD>(der.size()));
    if (!c) continue;
    if (s.keyId.empty() ? sameIssuerSerial(c, s.issuer, s.serial) : hasKeyId(c, s.keyId)) return c;
    CertFreeCertificateContext(c);
  }
  return nullptr;
}

DWORD verifySigner(const Signer& s, Span content, PCCERT_CONTEXT cert) {
  const EVP_MD* md = digestByOid(s.digestOid);
  if (!md || !knownSignatureOid(s.sigOid)) return CRYPT_E_UNKNOWN_ALGO;
  Bytes contentDigest, toVerify;
  if (!digest(md, content.data, content.size, contentDigest)) return NTE_FAIL;
  if (s.hasSignedAttrs) {
    const Attribute* found = nullptr;
    for (const Attribute& a : s.authAttrs)
      if (a.oid == kOidMessageDigest) found = &a;
    if (!found || found->values.size() != 1) return CRYPT_E_AUTH_ATTR_MISSING;
    Tlv v;
    const Bytes& value = found->values[0];
    if (!cert::readOne(value.data(), value.size(), 0x04, v) || v.len != contentDigest.size() ||
        std::memcmp(v.body, contentDigest.data(), v.len) != 0)
      return CRYPT_E_HASH_VALUE;
    // The attributes are signed with a SET tag in place of the [0].
    Bytes set = cert::wrap(0x31, s.signedAttrs);
    if (!digest(md, set.data(), set.size(), toVerify)) return NTE_FAIL;
  } else {
    toVerify = contentDigest;
  }
  const unsigned char* p = cert->pbCertEncoded;
  std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, cert->cbCertEncoded));
  if (!x) return CRYPT_E_ASN1_BADTAG;
  // A certificate whose key does not read (an EC point off its curve, say).
  EVP_PKEY* key = X509_get0_pubkey(x.get());
  if (!key) return NTE_BAD_PUBLIC_KEY;
  return verifyDigestSignature(key, s.sigOid, s.sigParams, md, toVerify, s.signature);
}

BOOL verifyAndReport(PCRYPT_VERIFY_MESSAGE_PARA para, DWORD index, const Message& m, Span content,
                     PCCERT_CONTEXT* signerOut) {
  if (m.type != CMSG_SIGNED) return fail(CRYPT_E_UNEXPECTED_MSG_TYPE);
  if (index >= m.signers.size()) return fail(CRYPT_E_NO_SIGNER);
  const Signer& s = m.signers[index];
  PCCERT_CONTEXT c = nullptr;
  if (para->pfnGetSignerCertificate) {
    CERT_INFO id{};
    Bytes issuer = s.issuer;
    Bytes serialLe(s.serial.rbegin(), s.serial.rend());
    id.Issuer = {static_cast<DWORD>(issuer.size()), issuer.empty() ? nullptr : issuer.data()};
    id.SerialNumber = {static_cast<DWORD>(serialLe.size()), serialLe.empty() ? nullptr : serialLe.data()};
    c = para->pfnGetSignerCertificate(para->pvGetArg, para->dwMsgAndCertEncodingType, &id, nullptr);
  } else {
    c = findSignerCert(m, s);
  }
  if (!c) return fail(CRYPT_E_SIGNER_NOT_FOUND);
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
using qv::cert::fail;

extern "C" {

BOOL WINAPI CryptSignMessage(PCRYPT_SIGN_MESSAGE_PARA pSignPara, BOOL fDetachedSignature, DWORD cToBeSigned,
                             const BYTE* rgpbToBeSigned[], DWORD rgcbToBeSigned[], BYTE* pbSignedBlob,
                             DWORD* pcbSignedBlob) {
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
  if (!md) return fail(CRYPT_E_UNKNOWN_ALGO);
  Bytes hashOidBody;
  if (!qv::cert::textToOid(hashOid, hashOidBody)) return fail(CRYPT_E_OID_FORMAT);

  const Bytes content = concat(cToBeSigned, rgpbToBeSigned, rgcbToBeSigned);
  const CERT_INFO& info = *pSignPara->pSigningCert->pCertInfo;

  Bytes attrs;
  std::string innerType = kOidData;
  if (pSignPara->cAuthAttr) {
    Bytes d(static_cast<size_t>(EVP_MD_get_size(md)));
    unsigned dl = 0;
    if (EVP_Digest(content.empty() ? reinterpret_cast<const BYTE*>("") : content.data(), content.size(), d.data(), &dl,
                   md, nullptr) != 1)
      return fail(NTE_FAIL);
    // Content type and message digest first, then the caller's, in order.
    // A content type of the caller's own takes the place of ours and names
    // the encapsulated content, so that the message has one and agrees.
    Bytes typeAttr = attribute(kOidContentType, oidTlv(kOidData));
    Bytes others;
    for (DWORD i = 0; i < pSignPara->cAuthAttr; ++i) {
      const CRYPT_ATTRIBUTE& a = pSignPara->rgAuthAttr[i];
      Bytes oid, values;
      if (!qv::cert::textToOid(a.pszObjId, oid)) return fail(CRYPT_E_OID_FORMAT);
      if ((a.cValue && !a.rgValue) || std::strcmp(a.pszObjId, kOidMessageDigest) == 0) return fail(E_INVALIDARG);
      for (DWORD v = 0; v < a.cValue; ++v)
        if (a.rgValue[v].cbData)
          values.insert(values.end(), a.rgValue[v].pbData, a.rgValue[v].pbData + a.rgValue[v].cbData);
      if (std::strcmp(a.pszObjId, kOidContentType) == 0) {
        Tlv t;
        if (a.cValue != 1 || !qv::cert::readOne(values.data(), values.size(), 0x06, t) ||
            !qv::cert::oidToText(t.body, t.len, innerType))
          return fail(E_INVALIDARG);
        typeAttr = attribute(kOidContentType, values);
        continue;
      }
      Bytes one = attribute(a.pszObjId, values);
      others.insert(others.end(), one.begin(), one.end());
    }
    attrs = typeAttr;
    Bytes digestAttr = attribute(kOidMessageDigest, qv::cert::wrap(0x04, d));
    attrs.insert(attrs.end(), digestAttr.begin(), digestAttr.end());
    attrs.insert(attrs.end(), others.begin(), others.end());
  }
  Bytes signature;
  const Bytes toSign = pSignPara->cAuthAttr ? qv::cert::wrap(0x31, attrs) : content;
  if (DWORD e = signWithCertKey(pSignPara->pSigningCert, alg, toSign, signature)) return fail(e);

  Bytes sid;
  sid.insert(sid.end(), info.Issuer.pbData, info.Issuer.pbData + info.Issuer.cbData);
  qv::cert::putTlv(sid, 0x02, qv::cert::integerFromLe(info.SerialNumber.pbData, info.SerialNumber.cbData));
  Bytes si;
  si.insert(si.end(), {0x02, 0x01, 0x01});
  qv::cert::putTlv(si, 0x30, sid);
  Bytes digestAlg = algorithmId(hashOid, &pSignPara->HashAlgorithm.Parameters);
  si.insert(si.end(), digestAlg.begin(), digestAlg.end());
  if (pSignPara->cAuthAttr) qv::cert::putTlv(si, 0xA0, attrs);
  Bytes sigAlg = algorithmId(kOidRsa, nullptr);
  si.insert(si.end(), sigAlg.begin(), sigAlg.end());
  qv::cert::putTlv(si, 0x04, signature);
  if (pSignPara->cUnauthAttr) {
    Bytes unauth;
    for (DWORD i = 0; i < pSignPara->cUnauthAttr; ++i) {
      const CRYPT_ATTRIBUTE& a = pSignPara->rgUnauthAttr[i];
      Bytes oid, values;
      if (!qv::cert::textToOid(a.pszObjId, oid) || (a.cValue && !a.rgValue)) return fail(E_INVALIDARG);
      for (DWORD v = 0; v < a.cValue; ++v)
        if (a.rgValue[v].cbData)
          values.insert(values.end(), a.rgValue[v].pbData, a.rgValue[v].pbData + a.rgValue[v].cbData);
      Bytes one = attribute(a.pszObjId, values);
      unauth.insert(unauth.end(), one.begin(), one.end());
    }
    qv::cert::putTlv(si, 0xA1, unauth);
  }

  Bytes sd;
  sd.insert(sd.end(), {0x02, 0x01, 0x01});
  qv::cert::putTlv(sd, 0x31, digestAlg);
  Bytes eci = oidTlv(innerType.c_str());
  if (!fDetachedSignature) qv::cert::putTlv(eci, 0xA0, qv::cert::wrap(0x04, content));
  qv::cert::putTlv(sd, 0x30, eci);
  if (pSignPara->cMsgCert) {
    Bytes certs;
    for (DWORD i = 0; i < pSignPara->cMsgCert; ++i) {
      PCCERT_CONTEXT c = pSignPara->rgpMsgCert[i];
      if (!c || !c->pbCertEncoded) return fail(E_INVALIDARG);
      certs.insert(certs.end(), c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    }
    qv::cert::putTlv(sd, 0xA0, certs);
  }
  qv::cert::putTlv(sd, 0x31, qv::cert::wrap(0x30, si));

  Bytes ci = oidTlv(kOidSignedData);
  qv::cert::putTlv(ci, 0xA0, qv::cert::wrap(0x30, sd));
  return qv::cert::copyOut(qv::cert::wrap(0x30, ci), pbSignedBlob, pcbSignedBlob);
}

BOOL WINAPI CryptVerifyMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                                        const BYTE* pbSignedBlob, DWORD cbSignedBlob, BYTE* pbDecoded,
                                        DWORD* pcbDecoded, PCCERT_CONTEXT* ppSignerCert) {
  if (ppSignerCert) *ppSignerCert = nullptr;
  if (!pVerifyPara || (cbSignedBlob && !pbSignedBlob)) return fail(E_INVALIDARG);
  Message m;
  if (DWORD e = parseMessage(pbSignedBlob, cbSignedBlob, m)) return fail(e);
  PCCERT_CONTEXT signer = nullptr;
  if (!verifyAndReport(pVerifyPara, dwSignerIndex, m, m.content, &signer)) return FALSE;
  if (pcbDecoded && !copySpan(m.content, pbDecoded, pcbDecoded)) {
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
  const Bytes content = concat(cToBeSigned, rgpbToBeSigned, rgcbToBeSigned);
  return verifyAndReport(pVerifyPara, dwSignerIndex, m, Span{content.data(), content.size()}, ppSignerCert);
}

}  // extern "C"
