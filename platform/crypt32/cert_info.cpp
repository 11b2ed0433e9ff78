// The to-be-signed certificate (CERT_INFO) and its parts, both ways.
#include "cert_internal.h"

namespace qv::cert {

namespace {
// Converts certificates between DER bytes and CryptoAPI's CERT_INFO record. Decoding walks a Der
// cursor through the to-be-signed SEQUENCE in field order and copies what the record points to
// into the caller's Arena. Encoding appends to one byte vector: the helpers for algorithm, bit
// string and key info write between the open and close of the enclosing sequence, so their calls
// must follow DER order. An error returned midway may leave partial output that the caller has to
// discard. splitSigned takes the outer certificate apart; its tbs part is the input decodeCertInfo
// expects.
BYTE* copyBlob(Arena& a, const Tlv& t) { return a.copy(t.body, t.len); }
}  // namespace

DWORD decodeAlgorithm(const Tlv& t, Arena& a, CRYPT_ALGORITHM_IDENTIFIER& alg) {
  if (t.tag != 0x30) return CRYPT_E_ASN1_BADTAG;
  Der d(t);
  Tlv oid, params;
  std::string text;
  if (!d.take(0x06, oid) || !oidToText(oid.body, oid.len, text)) return CRYPT_E_ASN1_CORRUPT;
  alg.pszObjId = a.str(text);
  // Parameters are optional and of any type, so the whole element is kept with its tag and length,
  // and encodeAlgorithm writes it back as it stands.
  if (d.next(params)) {
    alg.Parameters.cbData = static_cast<DWORD>(params.wholeLen);
    alg.Parameters.pbData = a.copy(params.whole, params.wholeLen);
  }
  // A third element, or a malformed second one that next() left unconsumed, is refused here.
  if (!d.atEnd()) return CRYPT_E_ASN1_CORRUPT;
  return 0;
}

DWORD encodeAlgorithm(const CRYPT_ALGORITHM_IDENTIFIER& alg, Bytes& out) {
  DerWriter w(out);
  auto seq = w.open(0x30);
  // A null OID fails here, which keeps the string comparisons below from reading a null pointer.
  if (!writeOid(w, alg.pszObjId)) return CRYPT_E_OID_FORMAT;
  if (alg.Parameters.cbData) {
    if (!alg.Parameters.pbData) return static_cast<DWORD>(E_INVALIDARG);
    Tlv check;
    // The blob's own first byte serves as the expected tag, so any type passes, but exactly one
    // element must fill the blob.
    if (!readOne(alg.Parameters.pbData, alg.Parameters.cbData, alg.Parameters.pbData[0], check))
      return CRYPT_E_ASN1_CORRUPT;
    w.raw(span(alg.Parameters));
  } else if (std::strncmp(alg.pszObjId, "1.2.840.113549.1.1.", 19) == 0 &&
             std::strcmp(alg.pszObjId, szOID_RSA_SSA_PSS) && std::strcmp(alg.pszObjId, szOID_RSAES_OAEP)) {
    // The PKCS #1 algorithms carry an explicit NULL; OAEP and PSS keys
    // without parameters leave them out, as a NULL is none of theirs.
    w.null();
  }
  if (!seq.close()) return CRYPT_E_ASN1_ERROR;
  return 0;
}

DWORD decodeBitString(const Tlv& t, Arena& a, CRYPT_BIT_BLOB& bits) {
  // The first content byte counts the unused bits of the last byte and must be 0 when no data
  // follows. Contents 03 A8 give cUnusedBits 3 and the single data byte A8.
  if (t.len < 1 || t.body[0] > 7 || (t.len == 1 && t.body[0] != 0)) return CRYPT_E_ASN1_CORRUPT;
  bits.cUnusedBits = t.body[0];
  bits.cbData = static_cast<DWORD>(t.len - 1);
  bits.pbData = a.copy(t.body + 1, t.len - 1);
  return 0;
}

// The tag is a parameter because the unique ids use 0x81 and 0x82 in place of 0x03.
DWORD encodeBitString(const CRYPT_BIT_BLOB& bits, unsigned tag, Bytes& out) {
  if (bits.cUnusedBits > 7 || (bits.cbData == 0 && bits.cUnusedBits) || (bits.cbData && !bits.pbData))
    return static_cast<DWORD>(E_INVALIDARG);
  DerWriter w(out);
  w.bitString(span(bits), bits.cUnusedBits, static_cast<unsigned char>(tag));
  // The last byte written is the last data byte. With 3 unused bits the mask is F8, so AF becomes
  // A8.
  if (bits.cbData && bits.cUnusedBits)
    out.back() &= static_cast<BYTE>(0xFF << bits.cUnusedBits);  // DER: unused bits are 0
  return 0;
}

DWORD encodePublicKeyInfo(const CERT_PUBLIC_KEY_INFO& info, Bytes& out) {
  DerWriter w(out);
  auto seq = w.open(0x30);
  if (DWORD e = encodeAlgorithm(info.Algorithm, out)) return e;
  if (DWORD e = encodeBitString(info.PublicKey, 0x03, out)) return e;
  if (!seq.close()) return CRYPT_E_ASN1_ERROR;
  return 0;
}

bool splitSigned(const BYTE* p, size_t n, SignedParts& out) {
  Tlv cert;
  if (!readOne(p, n, 0x30, cert)) {
    // A certificate followed by other bytes is taken as the certificate alone.
    Der d(p, n);
    if (!d.next(cert) || cert.tag != 0x30) return false;
  }
  // The trailing bytes forgiven above lie outside the outer SEQUENCE; inside it nothing may follow
  // the signature.
  Der d(cert);
  return d.take(0x30, out.tbs) && d.take(0x30, out.alg) && d.take(0x03, out.sig) && d.atEnd();
}

DWORD decodeCertInfo(const BYTE* p, size_t n, Arena& a, CERT_INFO* info) {
  Tlv tbs;
  if (!readOne(p, n, 0x30, tbs)) return CRYPT_E_ASN1_BADTAG;
  Der d(tbs);
  Tlv t;
  // Version 1 is the default and normally absent, so this value stands unless the [0] element
  // appears.
  info->dwVersion = CERT_V1;
  if (d.take(0xA0, t)) {
    Tlv v;
    // The stored number is one less than the version: 0, 1 and 2 mean v1, v2 and v3.
    if (!readOne(t.body, t.len, 0x02, v) || v.len != 1 || v.body[0] > 2) return CRYPT_E_ASN1_CORRUPT;
    info->dwVersion = v.body[0];
  }
  if (!d.take(0x02, t) || t.len == 0) return CRYPT_E_ASN1_CORRUPT;
  BYTE* serial = a.make<BYTE>(t.len);
  // DER integers are big-endian, CryptoAPI's blobs little-endian: 01 02 03 becomes 03 02 01. A
  // leading 00 sign byte is kept and ends up last.
  for (size_t i = 0; i < t.len; ++i) serial[i] = t.body[t.len - 1 - i];
  info->SerialNumber = {static_cast<DWORD>(t.len), serial};
  if (!d.next(t)) return CRYPT_E_ASN1_CORRUPT;
  if (DWORD e = decodeAlgorithm(t, a, info->SignatureAlgorithm)) return e;
  if (!d.take(0x30, t)) return CRYPT_E_ASN1_CORRUPT;
  // The name keeps its SEQUENCE header, which encodeCertInfo demands when it writes the name back.
  info->Issuer = {static_cast<DWORD>(t.wholeLen), a.copy(t.whole, t.wholeLen)};
  Tlv validity, from, to;
  if (!d.take(0x30, validity)) return CRYPT_E_ASN1_CORRUPT;
  Der v(validity);
  if (!v.next(from) || !v.next(to) || !v.atEnd() || !timeToFiletime(from, info->NotBefore) ||
      !timeToFiletime(to, info->NotAfter))
    return CRYPT_E_ASN1_CORRUPT;
  if (!d.take(0x30, t)) return CRYPT_E_ASN1_CORRUPT;
  info->Subject = {static_cast<DWORD>(t.wholeLen), a.copy(t.whole, t.wholeLen)};
  Tlv spki, alg, key;
  if (!d.take(0x30, spki)) return CRYPT_E_ASN1_CORRUPT;
  Der s(spki);
  if (!s.next(alg) || !s.take(0x03, key) || !s.atEnd()) return CRYPT_E_ASN1_CORRUPT;
  if (DWORD e = decodeAlgorithm(alg, a, info->SubjectPublicKeyInfo.Algorithm)) return e;
  if (DWORD e = decodeBitString(key, a, info->SubjectPublicKeyInfo.PublicKey)) return e;
  // The context tag replaces the BIT STRING tag, so the contents are decoded directly, without a
  // nested element.
  if (d.take(0x81, t))
    if (DWORD e = decodeBitString(t, a, info->IssuerUniqueId)) return e;
  if (d.take(0x82, t))
    if (DWORD e = decodeBitString(t, a, info->SubjectUniqueId)) return e;
  if (d.take(0xA3, t)) {
    Tlv seq;
    if (!readOne(t.body, t.len, 0x30, seq)) return CRYPT_E_ASN1_CORRUPT;
    // Count first so that the records sit in one array.
    size_t count = 0;
    for (Der c(seq); !c.atEnd(); ++count)
      if (!c.next(t)) return CRYPT_E_ASN1_CORRUPT;
    CERT_EXTENSION* ext = a.make<CERT_EXTENSION>(count);
    Der e(seq);
    for (size_t i = 0; i < count; ++i) {
      Tlv one, oid, crit, value;
      std::string text;
      if (!e.take(0x30, one)) return CRYPT_E_ASN1_CORRUPT;
      Der x(one);
      if (!x.take(0x06, oid) || !oidToText(oid.body, oid.len, text)) return CRYPT_E_ASN1_CORRUPT;
      // Criticality may be left out, as false is its default; any non-zero byte counts as true.
      if (x.take(0x01, crit)) {
        if (crit.len != 1) return CRYPT_E_ASN1_CORRUPT;
        ext[i].fCritical = crit.body[0] != 0;
      }
      if (!x.take(0x04, value) || !x.atEnd()) return CRYPT_E_ASN1_CORRUPT;
      ext[i].pszObjId = a.str(text);
      ext[i].Value = {static_cast<DWORD>(value.len), copyBlob(a, value)};
    }
    info->cExtension = static_cast<DWORD>(count);
    // An empty list gives a null array, so readers must go by the count.
    info->rgExtension = count ? ext : nullptr;
  }
  if (!d.atEnd()) return CRYPT_E_ASN1_CORRUPT;
  return 0;
}

namespace {
// Proves that a caller's blob is one complete element before it is pasted in raw; a wrong length
// inside it would otherwise shift the fields that follow.
DWORD checkedBlob(const CRYPT_DER_BLOB& b, unsigned tag) {
  if (!b.cbData || !b.pbData) return static_cast<DWORD>(E_INVALIDARG);
  Tlv t;
  if (!readOne(b.pbData, b.cbData, tag, t)) return CRYPT_E_ASN1_CORRUPT;
  return 0;
}
}  // namespace

DWORD encodeCertInfo(const CERT_INFO& info, Bytes& out) {
  if (info.dwVersion > CERT_V3) return static_cast<DWORD>(E_INVALIDARG);
  DerWriter w(out);
  auto tbs = w.open(0x30);
  // DER leaves default values out, so version 1 writes nothing, while version 3 writes the number
  // 2 inside [0].
  if (info.dwVersion != CERT_V1) {
    auto version = w.open(0xA0);
    w.unsignedInteger(info.dwVersion);
    if (!version.close()) return CRYPT_E_ASN1_ERROR;
  }
  if (!info.SerialNumber.cbData || !info.SerialNumber.pbData) return static_cast<DWORD>(E_INVALIDARG);
  w.integerFromLittleEndian(span(info.SerialNumber));
  if (DWORD e = encodeAlgorithm(info.SignatureAlgorithm, out)) return e;
  if (DWORD e = checkedBlob(info.Issuer, 0x30)) return e;
  w.raw(span(info.Issuer));
  {
    auto validity = w.open(0x30);
    if (!filetimeToDer(info.NotBefore, w) || !filetimeToDer(info.NotAfter, w)) return static_cast<DWORD>(E_INVALIDARG);
    if (!validity.close()) return CRYPT_E_ASN1_ERROR;
  }
  if (DWORD e = checkedBlob(info.Subject, 0x30)) return e;
  w.raw(span(info.Subject));
  if (DWORD e = encodePublicKeyInfo(info.SubjectPublicKeyInfo, out)) return e;
  // Unique ids belong to version 2 and 3 certificates; version 3 for extensions.
  if (info.IssuerUniqueId.cbData) {
    if (info.dwVersion == CERT_V1) return static_cast<DWORD>(E_INVALIDARG);
    if (DWORD e = encodeBitString(info.IssuerUniqueId, 0x81, out)) return e;
  }
  if (info.SubjectUniqueId.cbData) {
    if (info.dwVersion == CERT_V1) return static_cast<DWORD>(E_INVALIDARG);
    if (DWORD e = encodeBitString(info.SubjectUniqueId, 0x82, out)) return e;
  }
  if (info.cExtension) {
    if (info.dwVersion != CERT_V3 || !info.rgExtension) return static_cast<DWORD>(E_INVALIDARG);
    auto tagged = w.open(0xA3);
    auto list = w.open(0x30);
    for (DWORD i = 0; i < info.cExtension; ++i) {
      const CERT_EXTENSION& x = info.rgExtension[i];
      auto one = w.open(0x30);
      if (!writeOid(w, x.pszObjId)) return CRYPT_E_OID_FORMAT;
      if (x.Value.cbData && !x.Value.pbData) return static_cast<DWORD>(E_INVALIDARG);
      if (x.fCritical) w.boolean(true);
      w.octetString(span(x.Value));
      if (!one.close()) return CRYPT_E_ASN1_ERROR;
    }
    // The inner sequence closes before the tag around it, because the outer length covers the
    // inner header.
    if (!list.close()) return CRYPT_E_ASN1_ERROR;
    if (!tagged.close()) return CRYPT_E_ASN1_ERROR;
  }
  if (!tbs.close()) return CRYPT_E_ASN1_ERROR;
  return 0;
}

}  // namespace qv::cert
