// Certificate contexts: creation, references, properties, signature checks
// between certificates and the way to a certificate's private key.
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <unordered_set>

#include "cert_internal.h"
#include "qv/byte_reader.h"

namespace qv::cert {

namespace {
// Addresses of the contexts that exist now. Callers hold certLock() while they use the set.
std::unordered_set<const CERT_CONTEXT*>& live() {
  static std::unordered_set<const CERT_CONTEXT*> s;
  return s;
}
}  // namespace

// The pointer leads into `props`, so a later setProp can make it dangle. Copy the value before
// giving up certLock().
const Bytes* CertObject::findProp(DWORD id) const {
  for (const auto& [k, v] : props)
    if (k == id) return &v;
  return nullptr;
}

// A null value removes the property, while an empty Bytes is stored and still counts as present.
// Replacing in place keeps each id unique.
void CertObject::setProp(DWORD id, const Bytes* value) {
  for (auto it = props.begin(); it != props.end(); ++it) {
    if (it->first != id) continue;
    if (value)
      it->second = *value;
    else
      props.erase(it);
    // Leaving at once matters after the erase, which makes the loop's iterator invalid.
    return;
  }
  if (value) props.emplace_back(id, *value);
}

// Decodes twice: a measuring pass finds the size and any error, then a second pass fills a block
// of exactly that size. On failure it returns null with the reason in `error`; on success `error`
// is left alone.
CertObject* newCert(const BYTE* p, size_t n, DWORD* error) {
  SignedParts parts;
  if (!p || !splitSigned(p, n, parts)) {
    *error = CRYPT_E_ASN1_BADTAG;
    return nullptr;
  }
  // The certificate ends where its signature ends, so trailing input bytes are not kept. With the
  // signature body at offset 500 and 256 bytes long, encLen is 756.
  const size_t encLen = static_cast<size_t>(parts.sig.body + parts.sig.len - p);
  Arena measure;
  if (DWORD e = decodeCertInfo(parts.tbs.whole, parts.tbs.wholeLen, measure, measure.make<CERT_INFO>())) {
    *error = e;
    return nullptr;
  }
  // One block: the CERT_INFO and what it points to, then the encoded bytes.
  const size_t infoBytes = measure.used();
  std::unique_ptr<CertObject> c(new CertObject());
  c->block.reset(new BYTE[infoBytes + encLen]);
  Arena real(c->block.get());
  CERT_INFO* info = real.make<CERT_INFO>();
  // The result needs no check, since the same bytes decoded without error in the measuring pass.
  // CERT_INFO is made first in both passes, which keeps the offsets equal.
  decodeCertInfo(parts.tbs.whole, parts.tbs.wholeLen, real, info);
  BYTE* enc = c->block.get() + infoBytes;
  std::memcpy(enc, p, encLen);
  c->dwCertEncodingType = X509_ASN_ENCODING;
  c->pbCertEncoded = enc;
  c->cbCertEncoded = static_cast<DWORD>(encLen);
  c->pCertInfo = info;
  c->hCertStore = nullptr;
  std::lock_guard<std::recursive_mutex> g(certLock());
  // Registered while the unique_ptr still owns the object, so a throwing insert frees it.
  live().insert(c.get());
  return c.release();
}

// Looks up the address alone and reads nothing through it, so a stale or foreign pointer gives
// null. The lock ends on return, so the caller's own reference must keep the object alive.
CertObject* liveCert(PCCERT_CONTEXT c) {
  if (!c) return nullptr;
  std::lock_guard<std::recursive_mutex> g(certLock());
  if (!live().count(c)) return nullptr;
  return static_cast<CertObject*>(const_cast<CERT_CONTEXT*>(c));
}

// Drops one reference. The last one takes the object out of the live set first, so liveCert stops
// finding it, and then frees it.
void releaseCert(CertObject* c) {
  HCRYPTPROV prov = 0;
  {
    std::lock_guard<std::recursive_mutex> g(certLock());
    if (--c->refs > 0) return;
    live().erase(c);
    prov = c->cachedProv;
  }
  // Called after the lock is given up, so the provider's work does not hold up other certificate
  // calls.
  if (prov) CryptReleaseContext(prov, 0);
  delete c;
}

// Replaces the whole property list of `to`. The cached provider handle is not a property and stays
// with its own certificate.
void copyProps(const CertObject& from, CertObject& to) {
  std::lock_guard<std::recursive_mutex> g(certLock());
  to.props = from.props;
}

namespace {

// Key-provider information as it is kept: the fields in order, names as
// UTF-16 with their length, then the provider parameters.
void putDword(Bytes& b, DWORD v) {
  // Low byte first, to match u32le: 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
}

// The length counts UTF-16 units, not bytes, and no terminator is stored: "ab" becomes 02 00 00 00
// 61 00 62 00. A null name is stored like an empty one.
void putWide(Bytes& b, LPCWSTR s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  putDword(b, static_cast<DWORD>(n));
  for (size_t i = 0; i < n; ++i) {
    b.push_back(static_cast<BYTE>(s[i]));
    b.push_back(static_cast<BYTE>(s[i] >> 8));
  }
}

bool readWide(ByteReader& r, std::u16string& s) {
  // Reads through a copy, so `r` moves only when both the length and the text were read.
  ByteReader at = r;
  std::uint32_t n;
  if (!at.u32le(n) || !at.utf16le(n, s)) return false;
  r = at;
  return true;
}

// Flattens the structure so that no pointer of the caller's is kept. unpackProvInfo and the
// key-spec case of CertGetCertificateContextProperty read these fields in the same order, so a
// change here must be made there too.
Bytes packProvInfo(const CRYPT_KEY_PROV_INFO& info) {
  Bytes b;
  putWide(b, info.pwszContainerName);
  putWide(b, info.pwszProvName);
  putDword(b, info.dwProvType);
  putDword(b, info.dwFlags);
  putDword(b, info.dwKeySpec);
  // A null array counts as no parameters, whatever cProvParam says, so the loop never indexes it.
  const DWORD params = info.rgProvParam ? info.cProvParam : 0;
  putDword(b, params);
  for (DWORD i = 0; i < params; ++i) {
    const CRYPT_KEY_PROV_PARAM& p = info.rgProvParam[i];
    putDword(b, p.dwParam);
    putDword(b, p.dwFlags);
    const DWORD n = p.pbData ? p.cbData : 0;
    putDword(b, n);
    if (n) b.insert(b.end(), p.pbData, p.pbData + n);
  }
  return b;
}

// Rebuilds the structure in the arena from packProvInfo's bytes. The structure is made first so
// that it lies at the start, where callers expect it.
DWORD unpackProvInfo(const Bytes& b, Arena& a) {
  ByteReader r(b);
  CRYPT_KEY_PROV_INFO* info = a.make<CRYPT_KEY_PROV_INFO>();
  std::u16string container, prov;
  std::uint32_t params = 0;
  // Each parameter takes at least 12 bytes, so a count above the blob's size must be bad. The test
  // comes before the array is allocated from that count.
  if (!readWide(r, container) || !readWide(r, prov) || !r.u32le(info->dwProvType) || !r.u32le(info->dwFlags) ||
      !r.u32le(info->dwKeySpec) || !r.u32le(params) || params > b.size())
    return NTE_BAD_DATA;
  // Names come back as terminated strings, so a name that was null when packed is now an empty
  // string.
  info->pwszContainerName = a.wstr(container);
  info->pwszProvName = a.wstr(prov);
  info->cProvParam = params;
  info->rgProvParam = params ? a.make<CRYPT_KEY_PROV_PARAM>(params) : nullptr;
  for (DWORD i = 0; i < params; ++i) {
    CRYPT_KEY_PROV_PARAM& p = info->rgProvParam[i];
    std::uint32_t n;
    ByteReader::Span data;
    if (!r.u32le(p.dwParam) || !r.u32le(p.dwFlags) || !r.u32le(n) || !r.bytes(n, data)) return NTE_BAD_DATA;
    p.cbData = n;
    // The span refers to the packed bytes, so the data is copied into the arena. With n 0 the copy
    // is null.
    p.pbData = a.copy(data.data(), n);
  }
  return 0;
}

// Returns an empty result when the algorithm cannot be fetched or the hash fails. The buffer
// starts at the largest digest size and is cut to the real length.
Bytes digest(const char* name, const BYTE* p, size_t n) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md || !EVP_Digest(p, n, out.data(), &len, md, nullptr)) len = 0;
  EVP_MD_free(md);
  out.resize(len);
  return out;
}

// The subject key identifier extension's value, or the SHA-1 of the
// encoded SubjectPublicKeyInfo.
Bytes keyIdentifier(const CertObject& c) {
  const CERT_INFO* info = c.pCertInfo;
  for (DWORD i = 0; i < info->cExtension; ++i) {
    const CERT_EXTENSION& x = info->rgExtension[i];
    Tlv t;
    // The extension value wraps the identifier in an OCTET STRING: 04 14 and 20 bytes yield just
    // the 20 bytes. One that does not read is passed over, and the hash below is used instead.
    if (std::strcmp(x.pszObjId, szOID_SUBJECT_KEY_IDENTIFIER) == 0 && readOne(x.Value.pbData, x.Value.cbData, 0x04, t))
      return Bytes(t.body, t.body + t.len);
  }
  Bytes spki;
  // An empty result tells the property getter that there is no identifier.
  if (encodePublicKeyInfo(info->SubjectPublicKeyInfo, spki)) return {};
  return digest("SHA1", spki.data(), spki.size());
}

// The caller frees the key. X509_get_pubkey returns a reference of its own, so the certificate can
// be freed here.
EVP_PKEY* publicKeyOf(const CertObject& c) {
  const BYTE* p = c.pbCertEncoded;
  X509* x = d2i_X509(nullptr, &p, c.cbCertEncoded);
  if (!x) return nullptr;
  EVP_PKEY* k = X509_get_pubkey(x);
  X509_free(x);
  return k;
}

// The curve of an EC key's parameters: a named one OpenSSL knows, or
// explicit ones; null with the reason in `error` when there is none.
EC_GROUP* curveOf(const CERT_PUBLIC_KEY_INFO& key, DWORD& error) {
  const CRYPT_OBJID_BLOB& params = key.Algorithm.Parameters;
  Tlv t;
  // Passing the first byte as the expected tag lets any tag through; the branches below then
  // choose by it.
  if (!params.pbData || !readOne(params.pbData, params.cbData, params.cbData ? params.pbData[0] : 0, t)) {
    error = NTE_BAD_ALGID;  // no named curve
    return nullptr;
  }
  EC_GROUP* group = nullptr;
  if (t.tag == 0x06) {
    std::string oid;
    const int nid = oidToText(t.body, t.len, oid) ? OBJ_txt2nid(oid.c_str()) : NID_undef;
    group = nid == NID_undef ? nullptr : EC_GROUP_new_by_curve_name(nid);
    // Set even when a group was found, so `error` means something only with a null result.
    error = NTE_BAD_ALGID;
  } else if (t.tag == 0x30) {
    const unsigned char* p = params.pbData;
    // Advances `p`, which is why a local copy of the pointer is used.
    group = d2i_ECPKParameters(nullptr, &p, static_cast<long>(params.cbData));
    // Explicit parameters must make a curve: a prime field, a generator on
    // the curve and of the order given.
    if (group && EC_GROUP_check(group, nullptr) != 1) {
      EC_GROUP_free(group);
      group = nullptr;
    }
    error = NTE_BAD_KEYSET_PARAM;
  } else {
    error = NTE_BAD_ALGID;
  }
  // Failed lookups leave entries in OpenSSL's per-thread error queue, and later calls must not
  // find them.
  ERR_clear_error();
  return group;
}

// Why OpenSSL could not read a key. For an EC key: a curve it does not know
// or no named curve (NTE_BAD_ALGID), explicit parameters that make no curve
// (NTE_BAD_KEYSET_PARAM), a point off its curve (NTE_BAD_PUBLIC_KEY) or a
// point it cannot read at all (NTE_BAD_DATA). For an RSA key: an
// RSAPublicKey that does not read (NTE_BAD_DATA) or one whose numbers are no
// key (NTE_BAD_PUBLIC_KEY). For any other: an algorithm it does not know
// (NTE_BAD_ALGID), else NTE_BAD_PUBLIC_KEY.
DWORD unreadableKeyError(const CERT_PUBLIC_KEY_INFO& key) {
  const CRYPT_BIT_BLOB& bits = key.PublicKey;
  if (std::strcmp(key.Algorithm.pszObjId, szOID_RSA_RSA) == 0) {
    Tlv rsa, n, e;
    if (!bits.pbData || !readOne(bits.pbData, bits.cbData, 0x30, rsa)) return NTE_BAD_DATA;
    Der d(rsa);
    // Exactly two INTEGERs with nothing after them are well formed, so the fault must lie in their
    // values.
    return d.take(0x02, n) && d.take(0x02, e) && d.atEnd() ? NTE_BAD_PUBLIC_KEY : NTE_BAD_DATA;
  }
  if (std::strcmp(key.Algorithm.pszObjId, szOID_ECC_PUBLIC_KEY) != 0)
    return OBJ_txt2nid(key.Algorithm.pszObjId) == NID_undef ? NTE_BAD_ALGID : NTE_BAD_PUBLIC_KEY;
  DWORD error = 0;
  EC_GROUP* group = curveOf(key, error);
  if (!group) return error;
  // The key reader says only that it failed; the point reader says why.
  EC_POINT* point = EC_POINT_new(group);
  // Emptied first, so that the loop below sees only errors from reading this point. The loop then
  // drains the queue again.
  ERR_clear_error();
  const bool read = point && bits.pbData && EC_POINT_oct2point(group, point, bits.pbData, bits.cbData, nullptr) == 1;
  bool offCurve = false;
  for (unsigned long e; (e = ERR_get_error()) != 0;)
    offCurve |= ERR_GET_LIB(e) == ERR_LIB_EC &&
                (ERR_GET_REASON(e) == EC_R_POINT_IS_NOT_ON_CURVE || ERR_GET_REASON(e) == EC_R_INVALID_COMPRESSED_POINT);
  EC_POINT_free(point);
  EC_GROUP_free(group);
  // Only a failed read with an off-curve reason blames the point. Any other outcome, even a point
  // that reads, gives NTE_BAD_DATA.
  return !read && offCurve ? NTE_BAD_PUBLIC_KEY : NTE_BAD_DATA;
}

// The point at infinity is one byte 00: no key at all, though it decodes.
bool isPointAtInfinity(const CERT_PUBLIC_KEY_INFO& key) {
  return std::strcmp(key.Algorithm.pszObjId, szOID_ECC_PUBLIC_KEY) == 0 && key.PublicKey.cbData == 1 &&
         key.PublicKey.pbData && key.PublicKey.pbData[0] == 0;
}

}  // namespace

}  // namespace qv::cert

using namespace qv::cert;

extern "C" {

PCCERT_CONTEXT WINAPI CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                                   DWORD cbCertEncoded) {
  // Other encoding bits may be set as well; only the X.509 bit is required.
  if (!(dwCertEncodingType & X509_ASN_ENCODING)) {
    SetLastError(E_INVALIDARG);
    return nullptr;
  }
  DWORD e = 0;
  CertObject* c = newCert(pbCertEncoded, cbCertEncoded, &e);
  if (!c) SetLastError(e);
  return c;
}

// Returns the same pointer with one more reference, so each duplicate needs its own
// CertFreeCertificateContext.
PCCERT_CONTEXT WINAPI CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
  CertObject* c = liveCert(pCertContext);
  if (!c) return nullptr;
  ++c->refs;
  return c;
}

BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
  // Freeing null succeeds, while a pointer that is not live fails with E_INVALIDARG.
  if (!pCertContext) return TRUE;
  CertObject* c = liveCert(pCertContext);
  if (!c) return fail(E_INVALIDARG);
  releaseCert(c);
  return TRUE;
}

// A stored value wins over a computed one, and computed values are not stored. Size queries and
// short buffers are handled at the end by copyOut, or by layOut for the provider information.
BOOL WINAPI CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                              DWORD* pcbData) {
  CertObject* c = liveCert(pCertContext);
  if (!c || !pcbData) return fail(E_INVALIDARG);
  Bytes value;
  {
    std::lock_guard<std::recursive_mutex> g(certLock());
    if (const Bytes* v = c->findProp(dwPropId)) value = *v;
  }
  // A property may be stored with no bytes, so an empty value alone does not mean it is absent.
  const bool have = !value.empty() || c->findProp(dwPropId);
  switch (dwPropId) {
    case CERT_KEY_PROV_INFO_PROP_ID:
      if (!have) return fail(CRYPT_E_NOT_FOUND);
      return layOut([&](Arena& a) { return unpackProvInfo(value, a); }, 0, pvData, pcbData);
    case CERT_SHA1_HASH_PROP_ID:
      if (!have) value = digest("SHA1", c->pbCertEncoded, c->cbCertEncoded);
      break;
    case CERT_MD5_HASH_PROP_ID:
      if (!have) value = digest("MD5", c->pbCertEncoded, c->cbCertEncoded);
      break;
    case CERT_SHA256_HASH_PROP_ID:
      if (!have) value = digest("SHA256", c->pbCertEncoded, c->cbCertEncoded);
      break;
    case CERT_KEY_IDENTIFIER_PROP_ID:
      if (!have) value = keyIdentifier(*c);
      if (value.empty()) return fail(CRYPT_E_NOT_FOUND);
      break;
    case CERT_KEY_SPEC_PROP_ID:
      if (!have) {
        std::lock_guard<std::recursive_mutex> g(certLock());
        const Bytes* info = c->findProp(CERT_KEY_PROV_INFO_PROP_ID);
        // The reader needs some bytes to refer to even when `info` is null. The null test comes
        // first in the condition below, so they are not read in that case.
        qv::ByteReader r(info ? *info : value);
        std::u16string skip;
        std::uint32_t type, flags, spec;
        // Follows packProvInfo's order: both names, type, flags, then the key spec.
        if (!info || !readWide(r, skip) || !readWide(r, skip) || !r.u32le(type) || !r.u32le(flags) || !r.u32le(spec))
          return fail(CRYPT_E_NOT_FOUND);
        value.assign(reinterpret_cast<BYTE*>(&spec), reinterpret_cast<BYTE*>(&spec) + 4);
      }
      break;
    case CERT_KEY_PROV_HANDLE_PROP_ID: {
      std::lock_guard<std::recursive_mutex> g(certLock());
      // Only a handle cached by CryptAcquireCertificatePrivateKey is reported. The certificate
      // goes on owning it, so the caller must not release it.
      if (!c->cachedProv) return fail(CRYPT_E_NOT_FOUND);
      const HCRYPTPROV h = c->cachedProv;
      value.assign(reinterpret_cast<const BYTE*>(&h), reinterpret_cast<const BYTE*>(&h) + sizeof h);
      break;
    }
    default:
      if (!have) return fail(CRYPT_E_NOT_FOUND);
  }
  return copyOut(value, static_cast<BYTE*>(pvData), pcbData);
}

// The type behind pvData depends on the id: a provider structure, a DWORD or a data blob. Null
// removes the property.
BOOL WINAPI CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                              const void* pvData) {
  CertObject* c = liveCert(pCertContext);
  if (!c || dwPropId == 0) return fail(E_INVALIDARG);
  Bytes value;
  switch (dwPropId) {
    case CERT_KEY_PROV_INFO_PROP_ID:
      if (pvData) value = packProvInfo(*static_cast<const CRYPT_KEY_PROV_INFO*>(pvData));
      break;
    case CERT_KEY_SPEC_PROP_ID:
      if (pvData) value.assign(static_cast<const BYTE*>(pvData), static_cast<const BYTE*>(pvData) + 4);
      break;
    case CERT_KEY_PROV_HANDLE_PROP_ID:
    case CERT_KEY_CONTEXT_PROP_ID:
      return fail(E_INVALIDARG);  // handles are not kept as properties here
    default:
      if (pvData) {
        const CRYPT_DATA_BLOB* b = static_cast<const CRYPT_DATA_BLOB*>(pvData);
        // A length without data is refused, but a blob of length 0 is stored as an empty property.
        if (b->cbData && !b->pbData) return fail(E_INVALIDARG);
        value.assign(b->pbData, b->pbData + b->cbData);
      }
  }
  HCRYPTPROV drop = 0;
  // Holding a shared pointer keeps the store alive for storeChanged after the lock is gone.
  std::shared_ptr<StoreObject> owner;
  {
    std::lock_guard<std::recursive_mutex> g(certLock());
    c->setProp(dwPropId, pvData ? &value : nullptr);
    // A new key location makes the cached handle stale.
    if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) std::swap(drop, c->cachedProv);
    if (!(dwFlags & CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG)) owner = c->owner;
  }
  if (drop) CryptReleaseContext(drop, 0);
  // By now the property is already changed in memory, and a failed save does not undo it.
  if (owner && !storeChanged(*owner)) return fail(CRYPT_E_FILE_ERROR);
  return TRUE;
}

// Returns the key size in bits, or 0 with the reason in the last error. A P-256 key gives 256.
DWORD WINAPI CertGetPublicKeyLength(DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pPublicKey) {
  if (!(dwCertEncodingType & X509_ASN_ENCODING) || !pPublicKey || !pPublicKey->Algorithm.pszObjId) {
    SetLastError(E_INVALIDARG);
    return 0;
  }
  Bytes spki;
  if (DWORD e = encodePublicKeyInfo(*pPublicKey, spki)) {
    SetLastError(e);
    return 0;
  }
  // Tested apart because OpenSSL may decode this point, and a size would then be returned for it.
  if (isPointAtInfinity(*pPublicKey)) {
    SetLastError(NTE_BAD_KEY);
    return 0;
  }
  const BYTE* p = spki.data();
  ERR_clear_error();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  const int bits = key ? EVP_PKEY_get_bits(key) : 0;
  EVP_PKEY_free(key);
  if (bits <= 0) {
    ERR_clear_error();
    // d2i_PUBKEY does not say clearly what was wrong, so the key is examined again to choose the
    // error.
    SetLastError(unreadableKeyError(*pPublicKey));
    return 0;
  }
  return static_cast<DWORD>(bits);
}

// On entry the flags name the checks wanted; each one that passes has its bit cleared. TRUE
// therefore means only that the checks ran, and a bit still set means that one did not pass.
BOOL WINAPI CertVerifySubjectCertificateContext(PCCERT_CONTEXT pSubject, PCCERT_CONTEXT pIssuer, DWORD* pdwFlags) {
  CertObject* subject = liveCert(pSubject);
  if (!subject || !pdwFlags) return fail(E_INVALIDARG);
  const DWORD known = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG;
  if (*pdwFlags & ~(known | CERT_STORE_REVOCATION_FLAG)) return fail(E_INVALIDARG);
  if (*pdwFlags & CERT_STORE_SIGNATURE_FLAG) {
    CertObject* issuer = liveCert(pIssuer);
    // The issuer is needed for the signature check alone, so a time check works with a null
    // issuer.
    if (!issuer) return fail(E_INVALIDARG);
    EVP_PKEY* key = publicKeyOf(*issuer);
    const BYTE* p = subject->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &p, subject->cbCertEncoded);
    // Checks the signature only, not names or validity. A key or certificate that cannot be read
    // leaves the bit set.
    const bool ok = key && x && X509_verify(x, key) == 1;
    X509_free(x);
    EVP_PKEY_free(key);
    if (ok) *pdwFlags &= ~static_cast<DWORD>(CERT_STORE_SIGNATURE_FLAG);
  }
  if (*pdwFlags & CERT_STORE_TIME_VALIDITY_FLAG) {
    FILETIME now{};
    SYSTEMTIME st;
    GetSystemTime(&st);
    // Compare in FILETIME ticks.
    auto ticks = [](const FILETIME& f) {
      // Joins the halves into one number, so a high part of 1 and a low part of 0 gives
      // 4294967296.
      return (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
    };
    char buf[64];
    // The remainders hold each field to its width, so the text is always 14 digits and a Z, the 15
    // bytes given as the length below.
    std::snprintf(buf, sizeof buf, "%04u%02u%02u%02u%02u%02uZ", unsigned{st.wYear} % 10000, st.wMonth % 100u,
                  st.wDay % 100u, st.wHour % 100u, st.wMinute % 100u, st.wSecond % 100u);
    Tlv t;
    // 0x18 is GeneralizedTime, the form with a four-digit year. The current time thus goes through
    // timeToFiletime like any encoded time.
    t.tag = 0x18;
    t.body = reinterpret_cast<const BYTE*>(buf);
    t.len = 15;
    // Both ends count as valid.
    if (timeToFiletime(t, now) && ticks(now) >= ticks(subject->pCertInfo->NotBefore) &&
        ticks(now) <= ticks(subject->pCertInfo->NotAfter))
      *pdwFlags &= ~static_cast<DWORD>(CERT_STORE_TIME_VALIDITY_FLAG);
  }
  return TRUE;
}

// Finds the container through the provider-information property, opens it and proves that it holds
// the named key. The result is either cached on the certificate, which then owns the handle, or
// handed to the caller.
BOOL WINAPI CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void* pvParameters,
                                              HCRYPTPROV* phCryptProv, DWORD* pdwKeySpec, BOOL* pfCallerFreeProv) {
  (void)pvParameters;
  CertObject* c = liveCert(pCert);
  if (!c || !phCryptProv) return fail(E_INVALIDARG);
  if (dwFlags & CRYPT_ACQUIRE_CACHE_FLAG) {
    std::lock_guard<std::recursive_mutex> g(certLock());
    if (c->cachedProv) {
      *phCryptProv = c->cachedProv;
      if (pdwKeySpec) *pdwKeySpec = c->cachedSpec;
      if (pfCallerFreeProv) *pfCallerFreeProv = FALSE;
      return TRUE;
    }
  }
  DWORD need = 0;
  if (!CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &need))
    return fail(CRYPT_E_NO_KEY_PROPERTY);
  // Pointer-sized slots give the structure its alignment. With 8-byte pointers, a need of 20 gives
  // (20 + 7) / 8 = 3 slots, or 24 bytes.
  std::vector<void*> mem((need + sizeof(void*) - 1) / sizeof(void*));
  auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(mem.data());
  if (!CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, info, &need))
    return fail(CRYPT_E_NO_KEY_PROPERTY);
  HCRYPTPROV h = 0;
  // Only these two bits are passed on, so a stored flag such as CRYPT_NEWKEYSET cannot create a
  // container here.
  const DWORD acquireFlags = info->dwFlags & (CRYPT_MACHINE_KEYSET | CRYPT_SILENT);
  if (!CryptAcquireContextW(&h, info->pwszContainerName, info->pwszProvName, info->dwProvType, acquireFlags))
    return FALSE;
  // The container must hold the key the certificate names.
  HCRYPTKEY key = 0;
  if (!CryptGetUserKey(h, info->dwKeySpec, &key)) {
    // Saved first, because releasing the context may change the last error.
    const DWORD e = GetLastError();
    CryptReleaseContext(h, 0);
    return fail(e);
  }
  if (dwFlags & CRYPT_ACQUIRE_COMPARE_KEY_FLAG) {
    BYTE buf[4096];
    DWORD len = sizeof buf;
    auto* spki = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf);
    const CRYPT_BIT_BLOB& mine = c->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    // Lengths are compared before contents, so memcmp stays within both keys. A failed export also
    // counts as a mismatch.
    const bool same = CryptExportPublicKeyInfo(h, info->dwKeySpec, X509_ASN_ENCODING, spki, &len) &&
                      spki->PublicKey.cbData == mine.cbData &&
                      std::memcmp(spki->PublicKey.pbData, mine.pbData, mine.cbData) == 0;
    if (!same) {
      CryptDestroyKey(key);
      CryptReleaseContext(h, 0);
      return fail(NTE_BAD_PUBLIC_KEY);
    }
  }
  // The key handle only served as proof; the caller works with the context and the key spec.
  CryptDestroyKey(key);
  if (pdwKeySpec) *pdwKeySpec = info->dwKeySpec;
  if (dwFlags & CRYPT_ACQUIRE_CACHE_FLAG) {
    std::lock_guard<std::recursive_mutex> g(certLock());
    if (c->cachedProv) {  // another caller cached one meanwhile
      // The first cached handle wins because other callers may already be using it, so the one
      // opened here is given back.
      CryptReleaseContext(h, 0);
      h = c->cachedProv;
    } else {
      // Ownership passes to the certificate: releaseCert, or a new provider-information property,
      // releases the handle later.
      c->cachedProv = h;
      c->cachedSpec = info->dwKeySpec;
    }
    *phCryptProv = h;
    if (pfCallerFreeProv) *pfCallerFreeProv = FALSE;
    return TRUE;
  }
  *phCryptProv = h;
  // An uncached handle belongs to the caller, who must release it even if no flag pointer was
  // passed.
  if (pfCallerFreeProv) *pfCallerFreeProv = TRUE;
  return TRUE;
}

}  // extern "C"
