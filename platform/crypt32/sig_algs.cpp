// Signature and key-transport algorithms beyond PKCS #1 v1.5: RSA-PSS and
// ECDSA signatures, RSAES-OAEP parameters. OpenSSL does the arithmetic; the
// parameters are read here so that a bad one is an error of its own.
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>

#include "msg_internal.h"
#include "qv/hash_algorithms.h"

namespace qv::msg {
namespace {

constexpr char kOidMgf1[] = "1.2.840.113549.1.1.8";
constexpr char kOidPSpecified[] = "1.2.840.113549.1.1.9";
constexpr char kOidEcPublicKey[] = "1.2.840.10045.2.1";

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

enum class SigKind { none, pkcs1, pss, ecdsa };

SigKind kindOf(const std::string& oid) {
  // A bare hash OID in place of the signature algorithm has always meant
  // PKCS #1 v1.5 with that hash.
  static const char* const kEcdsa[] = {kOidEcPublicKey,       "1.2.840.10045.4.1",   "1.2.840.10045.4.3.1",
                                       "1.2.840.10045.4.3.2", "1.2.840.10045.4.3.3", "1.2.840.10045.4.3.4"};
  // SHA-224 with RSA has no algorithm id, so no row of the hash table.
  if (oid == szOID_RSA_RSA || oid == "1.2.840.113549.1.1.14" || hashAlgorithmByOid(oid)) return SigKind::pkcs1;
  for (const char* o : kEcdsa)
    if (oid == o) return SigKind::ecdsa;
  if (oid == kOidRsaPss) return SigKind::pss;
  return SigKind::none;
}

// A hash AlgorithmIdentifier (whole TLV); its parameters must be absent or NULL.
const EVP_MD* hashOf(const Tlv& alg) {
  if (alg.tag != 0x30) return nullptr;
  Der d(alg);
  Tlv o, p;
  std::string oid;
  if (!d.next(o) || o.tag != 0x06 || !cert::oidToText(o.body, o.len, oid)) return nullptr;
  if (d.next(p) && (p.tag != 0x05 || p.len != 0)) return nullptr;
  if (!d.atEnd()) return nullptr;
  return digestByOid(oid);
}

// MGF1 with its hash; other mask generators are not known.
const EVP_MD* mgfOf(const Tlv& alg) {
  if (alg.tag != 0x30) return nullptr;
  Der d(alg);
  Tlv o, p;
  std::string oid;
  if (!d.next(o) || o.tag != 0x06 || !cert::oidToText(o.body, o.len, oid) || oid != kOidMgf1) return nullptr;
  if (!d.next(p) || !d.atEnd()) return nullptr;
  return hashOf(p);
}

// The one element inside an explicit [n] tag.
bool inner(const Tlv& tagged, Tlv& out) {
  Der d(tagged);
  return d.next(out) && d.atEnd();
}

// The parameters' SEQUENCE; absent parameters or NULL mean all defaults.
bool paramsSequence(const Bytes& params, Der& out, bool& defaults) {
  defaults = params.empty() || (params.size() == 2 && params[0] == 0x05 && params[1] == 0);
  if (defaults) return true;
  Tlv seq;
  if (!cert::readOne(params.data(), params.size(), 0x30, seq)) return false;
  out = Der(seq);
  return true;
}

bool smallInteger(const Tlv& t, int& out) {
  DWORD v = 0;
  if (t.tag != 0x02 || !smallUnsigned(t, 3, v)) return false;
  out = static_cast<int>(v);
  return true;
}

// The [0] hash and [1] mask generation fields that PSS and OAEP parameters
// both begin with; an absent field keeps its default.
bool takeHashAndMgf(Der& d, const EVP_MD*& md, const EVP_MD*& mgfMd) {
  Tlv t, v;
  if (d.take(0xA0, t) && (!inner(t, v) || !(md = hashOf(v)))) return false;
  if (d.take(0xA1, t) && (!inner(t, v) || !(mgfMd = mgfOf(v)))) return false;
  return true;
}

}  // namespace

DWORD parsePssParams(const Bytes& params, PssParams& out) {
  out = PssParams{EVP_sha1(), EVP_sha1(), 20};
  Der d;
  bool defaults = false;
  if (!paramsSequence(params, d, defaults)) return CRYPT_E_ASN1_BADTAG;
  if (defaults) return 0;
  if (!takeHashAndMgf(d, out.md, out.mgfMd)) return CRYPT_E_UNKNOWN_ALGO;
  Tlv t, v;
  if (d.take(0xA2, t)) {
    if (!inner(t, v) || !smallInteger(v, out.saltLength)) return CRYPT_E_ASN1_BADTAG;
  }
  if (d.take(0xA3, t)) {
    int trailer = 0;
    if (!inner(t, v) || !smallInteger(v, trailer) || trailer != 1) return CRYPT_E_ASN1_BADTAG;
  }
  return d.atEnd() ? 0 : CRYPT_E_ASN1_BADTAG;
}

DWORD parseOaepParams(const Bytes& params, OaepParams& out) {
  out = OaepParams{EVP_sha1(), EVP_sha1(), {}};
  Der d;
  bool defaults = false;
  if (!paramsSequence(params, d, defaults)) return CRYPT_E_ASN1_BADTAG;
  if (defaults) return 0;
  if (!takeHashAndMgf(d, out.md, out.mgfMd)) return CRYPT_E_UNKNOWN_ALGO;
  Tlv t, v;
  if (d.take(0xA2, t)) {
    Tlv o, label;
    std::string oid;
    if (!inner(t, v) || v.tag != 0x30) return CRYPT_E_ASN1_BADTAG;
    Der p(v);
    if (!p.next(o) || o.tag != 0x06 || !cert::oidToText(o.body, o.len, oid) || oid != kOidPSpecified)
      return CRYPT_E_UNKNOWN_ALGO;
    if (!p.next(label) || label.tag != 0x04 || !p.atEnd()) return CRYPT_E_ASN1_BADTAG;
    out.label.assign(label.body, label.body + label.len);
  }
  return d.atEnd() ? 0 : CRYPT_E_ASN1_BADTAG;
}

bool knownSignatureOid(const std::string& oid) { return kindOf(oid) != SigKind::none; }

DWORD verifyDigestSignature(EVP_PKEY* key, const std::string& sigOid, const Bytes& sigParams, const EVP_MD* md,
                            const Bytes& hash, const Bytes& signature) {
  const SigKind kind = kindOf(sigOid);
  if (kind == SigKind::none) return CRYPT_E_UNKNOWN_ALGO;
  const int type = EVP_PKEY_get_base_id(key);
  const bool rsaKey = type == EVP_PKEY_RSA || (kind == SigKind::pss && type == EVP_PKEY_RSA_PSS);
  if ((kind == SigKind::ecdsa) != (type == EVP_PKEY_EC) || (kind != SigKind::ecdsa && !rsaKey)) return NTE_BAD_ALGID;
  PssParams pss;
  if (kind == SigKind::pss) {
    if (DWORD e = parsePssParams(sigParams, pss)) return e;
    // The content digest and the one PSS encodes must be the same hash.
    if (EVP_MD_get_type(pss.md) != EVP_MD_get_type(md)) return NTE_BAD_ALGID;
  }
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return NTE_FAIL;
  bool set = EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1;
  if (kind == SigKind::pkcs1) set = set && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1;
  if (kind == SigKind::pss)
    set = set && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) == 1 &&
          EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), pss.mgfMd) == 1 &&
          EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), pss.saltLength) == 1;
  if (!set) return NTE_BAD_ALGID;
  if (signature.empty() ||
      EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), hash.data(), hash.size()) != 1)
    return NTE_BAD_SIGNATURE;
  return 0;
}

}  // namespace qv::msg
