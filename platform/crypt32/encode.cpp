// CryptEncodeObject / CryptDecodeObject for the X.509 structures the
// program uses, and certificate signing.
#include <algorithm>

#include "cert_internal.h"
#include "qv/hash_algorithms.h"

namespace qv::cert {

namespace {

constexpr DWORD kBadArg = static_cast<DWORD>(E_INVALIDARG);

// ---------------------------------------------------------------- helpers
DWORD readOid(Der& d, Arena& a, LPSTR& out) {
  Tlv t;
  std::string text;
  if (!d.take(0x06, t) || !oidToText(t.body, t.len, text)) return CRYPT_E_ASN1_CORRUPT;
  out = a.str(text);
  return 0;
}

DWORD putOid(LPCSTR text, Bytes& out) {
  Bytes oid;
  if (!textToOid(text, oid)) return CRYPT_E_OID_FORMAT;
  putTlv(out, 0x06, oid);
  return 0;
}

// Counts the elements of a SEQUENCE / SET body so that records sit in one array.
bool countElements(const Tlv& t, size_t& n) {
  n = 0;
  for (Der d(t); !d.atEnd(); ++n) {
    Tlv x;
    if (!d.next(x)) return false;
  }
  return true;
}

std::u16string asciiWide(const Tlv& t) {
  std::u16string w(t.len, u'\0');
  for (size_t i = 0; i < t.len; ++i) w[i] = t.body[i];
  return w;
}

DWORD wideAscii(LPCWSTR s, Bytes& out) {
  if (!s) return kBadArg;
  for (; *s; ++s) {
    if (*s >= 0x80) return CRYPT_E_INVALID_IA5_STRING;
    out.push_back(static_cast<BYTE>(*s));
  }
  return 0;
}

// ---------------------------------------------------------------- general names
DWORD decodeAltEntry(const Tlv& t, Arena& a, CERT_ALT_NAME_ENTRY& e) {
  switch (t.tag) {
    case 0xA0: {
      e.dwAltNameChoice = CERT_ALT_NAME_OTHER_NAME;
      e.pOtherName = a.make<CERT_OTHER_NAME>();
      Der d(t);
      Tlv wrapped, inner;
      if (DWORD r = readOid(d, a, e.pOtherName->pszObjId)) return r;
      if (!d.take(0xA0, wrapped) || !d.atEnd() || wrapped.len == 0 ||
          !readOne(wrapped.body, wrapped.len, wrapped.body[0], inner))
        return CRYPT_E_ASN1_CORRUPT;
      e.pOtherName->Value = {static_cast<DWORD>(inner.wholeLen), a.copy(inner.whole, inner.wholeLen)};
      return 0;
    }
    case 0x81:
      e.dwAltNameChoice = CERT_ALT_NAME_RFC822_NAME;
      e.pwszRfc822Name = a.wstr(asciiWide(t));
      return 0;
    case 0x82:
      e.dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
      e.pwszDNSName = a.wstr(asciiWide(t));
      return 0;
    case 0x86:
      e.dwAltNameChoice = CERT_ALT_NAME_URL;
      e.pwszURL = a.wstr(asciiWide(t));
      return 0;
    case 0xA4: {
      Tlv name;
      if (!readOne(t.body, t.len, 0x30, name)) return CRYPT_E_ASN1_CORRUPT;
      e.dwAltNameChoice = CERT_ALT_NAME_DIRECTORY_NAME;
      e.DirectoryName = {static_cast<DWORD>(name.wholeLen), a.copy(name.whole, name.wholeLen)};
      return 0;
    }
    case 0x87:
      e.dwAltNameChoice = CERT_ALT_NAME_IP_ADDRESS;
      e.IPAddress = {static_cast<DWORD>(t.len), a.copy(t.body, t.len)};
      return 0;
    case 0x88: {
      std::string text;
      if (!oidToText(t.body, t.len, text)) return CRYPT_E_ASN1_CORRUPT;
      e.dwAltNameChoice = CERT_ALT_NAME_REGISTERED_ID;
      e.pszRegisteredID = a.str(text);
      return 0;
    }
    default:
      return CRYPT_E_ASN1_BADTAG;
  }
}

DWORD encodeAltEntry(const CERT_ALT_NAME_ENTRY& e, Bytes& out) {
  Bytes body;
  switch (e.dwAltNameChoice) {
    case CERT_ALT_NAME_OTHER_NAME: {
      if (!e.pOtherName) return kBadArg;
      if (DWORD r = putOid(e.pOtherName->pszObjId, body)) return r;
      const CRYPT_OBJID_BLOB& v = e.pOtherName->Value;
      Tlv check;
      if (!v.cbData || !v.pbData || !readOne(v.pbData, v.cbData, v.pbData[0], check)) return CRYPT_E_ASN1_CORRUPT;
      putTlv(body, 0xA0, v.pbData, v.cbData);
      putTlv(out, 0xA0, body);
      return 0;
    }
    case CERT_ALT_NAME_RFC822_NAME:
    case CERT_ALT_NAME_DNS_NAME:
    case CERT_ALT_NAME_URL: {
      if (DWORD r = wideAscii(e.pwszURL, body)) return r;  // the three share the union slot
      const unsigned tag = e.dwAltNameChoice == CERT_ALT_NAME_RFC822_NAME ? 0x81
                           : e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME  ? 0x82
                                                                          : 0x86;
      putTlv(out, tag, body);
      return 0;
    }
    case CERT_ALT_NAME_DIRECTORY_NAME: {
      Tlv check;
      if (!e.DirectoryName.pbData || !readOne(e.DirectoryName.pbData, e.DirectoryName.cbData, 0x30, check))
        return CRYPT_E_ASN1_CORRUPT;
      putTlv(out, 0xA4, e.DirectoryName.pbData, e.DirectoryName.cbData);
      return 0;
    }
    case CERT_ALT_NAME_IP_ADDRESS:
      if (e.IPAddress.cbData && !e.IPAddress.pbData) return kBadArg;
      putTlv(out, 0x87, e.IPAddress.pbData, e.IPAddress.cbData);
      return 0;
    case CERT_ALT_NAME_REGISTERED_ID: {
      Bytes oid;
      if (!textToOid(e.pszRegisteredID, oid)) return CRYPT_E_OID_FORMAT;
      putTlv(out, 0x88, oid);
      return 0;
    }
    default:
      return kBadArg;
  }
}

DWORD decodeAltNames(const Tlv& seq, Arena& a, CERT_ALT_NAME_INFO& info) {
  size_t n;
  if (!countElements(seq, n)) return CRYPT_E_ASN1_CORRUPT;
  info.cAltEntry = static_cast<DWORD>(n);
  info.rgAltEntry = n ? a.make<CERT_ALT_NAME_ENTRY>(n) : nullptr;
  Der d(seq);
  for (size_t i = 0; i < n; ++i) {
    Tlv t;
    d.next(t);
    if (DWORD r = decodeAltEntry(t, a, info.rgAltEntry[i])) return r;
  }
  return 0;
}

DWORD encodeAltNamesBody(const CERT_ALT_NAME_INFO& info, Bytes& body) {
  if (info.cAltEntry && !info.rgAltEntry) return kBadArg;
  for (DWORD i = 0; i < info.cAltEntry; ++i)
    if (DWORD r = encodeAltEntry(info.rgAltEntry[i], body)) return r;
  return 0;
}

// ---------------------------------------------------------------- codecs
using Decoder = DWORD (*)(const BYTE*, size_t, DWORD, Arena&);
using Encoder = DWORD (*)(const void*, Bytes&);

DWORD decAltName(const BYTE* p, size_t n, DWORD, Arena& a) {
  CERT_ALT_NAME_INFO* info = a.make<CERT_ALT_NAME_INFO>();
  Tlv seq;
  if (!readOne(p, n, 0x30, seq)) return CRYPT_E_ASN1_BADTAG;
  return decodeAltNames(seq, a, *info);
}

DWORD encAltName(const void* v, Bytes& out) {
  Bytes body;
  if (DWORD r = encodeAltNamesBody(*static_cast<const CERT_ALT_NAME_INFO*>(v), body)) return r;
  putTlv(out, 0x30, body);
  return 0;
}

DWORD decAia(const BYTE* p, size_t n, DWORD, Arena& a) {
  CERT_AUTHORITY_INFO_ACCESS* info = a.make<CERT_AUTHORITY_INFO_ACCESS>();
  Tlv seq;
  size_t count;
  if (!readOne(p, n, 0x30, seq) || !countElements(seq, count)) return CRYPT_E_ASN1_BADTAG;
  info->cAccDescr = static_cast<DWORD>(count);
  info->rgAccDescr = count ? a.make<CERT_ACCESS_DESCRIPTION>(count) : nullptr;
  Der d(seq);
  for (size_t i = 0; i < count; ++i) {
    Tlv one, loc;
    if (!d.take(0x30, one)) return CRYPT_E_ASN1_CORRUPT;
    Der x(one);
    if (DWORD r = readOid(x, a, info->rgAccDescr[i].pszAccessMethod)) return r;
    if (!x.next(loc) || !x.atEnd()) return CRYPT_E_ASN1_CORRUPT;
    if (DWORD r = decodeAltEntry(loc, a, info->rgAccDescr[i].AccessLocation)) return r;
  }
  return 0;
}

DWORD encAia(const void* v, Bytes& out) {
  const auto& info = *static_cast<const CERT_AUTHORITY_INFO_ACCESS*>(v);
  if (info.cAccDescr && !info.rgAccDescr) return kBadArg;
  Bytes body;
  for (DWORD i = 0; i < info.cAccDescr; ++i) {
    Bytes one;
    if (DWORD r = putOid(info.rgAccDescr[i].pszAccessMethod, one)) return r;
    if (DWORD r = encodeAltEntry(info.rgAccDescr[i].AccessLocation, one)) return r;
    putTlv(body, 0x30, one);
  }
  putTlv(out, 0x30, body);
  return 0;
}

DWORD decPolicies(const BYTE* p, size_t n, DWORD, Arena& a) {
  CERT_POLICIES_INFO* info = a.make<CERT_POLICIES_INFO>();
  Tlv seq;
  size_t count;
  if (!readOne(p, n, 0x30, seq) || !countElements(seq, count)) return CRYPT_E_ASN1_BADTAG;
  info->cPolicyInfo = static_cast<DWORD>(count);
  info->rgPolicyInfo = count ? a.make<CERT_POLICY_INFO>(count) : nullptr;
  Der d(seq);
  for (size_t i = 0; i < count; ++i) {
    CERT_POLICY_INFO& pi = info->rgPolicyInfo[i];
    Tlv one, quals;
    if (!d.take(0x30, one)) return CRYPT_E_ASN1_CORRUPT;
    Der x(one);
    if (DWORD r = readOid(x, a, pi.pszPolicyIdentifier)) return r;
    if (x.take(0x30, quals)) {
      size_t q;
      if (!countElements(quals, q)) return CRYPT_E_ASN1_CORRUPT;
      pi.cPolicyQualifier = static_cast<DWORD>(q);
      pi.rgPolicyQualifier = q ? a.make<CERT_POLICY_QUALIFIER_INFO>(q) : nullptr;
      Der y(quals);
      for (size_t j = 0; j < q; ++j) {
        Tlv qual, value;
        if (!y.take(0x30, qual)) return CRYPT_E_ASN1_CORRUPT;
        Der z(qual);
        if (DWORD r = readOid(z, a, pi.rgPolicyQualifier[j].pszPolicyQualifierId)) return r;
        if (z.next(value))
          pi.rgPolicyQualifier[j].Qualifier = {static_cast<DWORD>(value.wholeLen), a.copy(value.whole, value.wholeLen)};
        if (!z.atEnd()) return CRYPT_E_ASN1_CORRUPT;
      }
    }
    if (!x.atEnd()) return CRYPT_E_ASN1_CORRUPT;
  }
  return 0;
}

DWORD encPolicies(const void* v, Bytes& out) {
  const auto& info = *static_cast<const CERT_POLICIES_INFO*>(v);
  if (info.cPolicyInfo && !info.rgPolicyInfo) return kBadArg;
  Bytes body;
  for (DWORD i = 0; i < info.cPolicyInfo; ++i) {
    const CERT_POLICY_INFO& pi = info.rgPolicyInfo[i];
    Bytes one;
    if (DWORD r = putOid(pi.pszPolicyIdentifier, one)) return r;
    if (pi.cPolicyQualifier) {
      if (!pi.rgPolicyQualifier) return kBadArg;
      Bytes quals;
      for (DWORD j = 0; j < pi.cPolicyQualifier; ++j) {
        Bytes q;
        if (DWORD r = putOid(pi.rgPolicyQualifier[j].pszPolicyQualifierId, q)) return r;
        const CRYPT_OBJID_BLOB& b = pi.rgPolicyQualifier[j].Qualifier;
        if (b.cbData) {
          Tlv check;
          if (!b.pbData || !readOne(b.pbData, b.cbData, b.pbData[0], check)) return CRYPT_E_ASN1_CORRUPT;
          q.insert(q.end(), b.pbData, b.pbData + b.cbData);
        }
        putTlv(quals, 0x30, q);
      }
      putTlv(one, 0x30, quals);
    }
    putTlv(body, 0x30, one);
  }
  putTlv(out, 0x30, body);
  return 0;
}

DWORD decEku(const BYTE* p, size_t n, DWORD, Arena& a) {
  CERT_ENHKEY_USAGE* info = a.make<CERT_ENHKEY_USAGE>();
  Tlv seq;
  size_t count;
  if (!readOne(p, n, 0x30, seq) || !countElements(seq, count)) return CRYPT_E_ASN1_BADTAG;
  info->cUsageIdentifier = static_cast<DWORD>(count);
  info->rgpszUsageIdentifier = count ? a.make<LPSTR>(count) : nullptr;
  Der d(seq);
  for (size_t i = 0; i < count; ++i)
    if (DWORD r = readOid(d, a, info->rgpszUsageIdentifier[i])) return r;
  return 0;
}

DWORD encEku(const void* v, Bytes& out) {
  const auto& info = *static_cast<const CERT_ENHKEY_USAGE*>(v);
  if (info.cUsageIdentifier && !info.rgpszUsageIdentifier) return kBadArg;
  Bytes body;
  for (DWORD i = 0; i < info.cUsageIdentifier; ++i)
    if (DWORD r = putOid(info.rgpszUsageIdentifier[i], body)) return r;
  putTlv(out, 0x30, body);
  return 0;
}

DWORD decKeyAttributes(const BYTE* p, size_t n, DWORD, Arena& a) {
  CERT_KEY_ATTRIBUTES_INFO* info = a.make<CERT_KEY_ATTRIBUTES_INFO>();
  Tlv seq, t;
  if (!readOne(p, n, 0x30, seq)) return CRYPT_E_ASN1_BADTAG;
  Der d(seq);
  if (d.take(0x04, t)) info->KeyId = {static_cast<DWORD>(t.len), a.copy(t.body, t.len)};
  if (d.take(0x03, t))
    if (DWORD r = decodeBitString(t, a, info->IntendedKeyUsage)) return r;
  if (d.take(0x30, t)) {
    info->pPrivateKeyUsagePeriod = a.make<CERT_PRIVATE_KEY_VALIDITY>();
    Der v(t);
    Tlv time;
    if (v.take(0x80, time)) {
      time.tag = 0x18;
      if (!timeToFiletime(time, info->pPrivateKeyUsagePeriod->NotBefore)) return CRYPT_E_ASN1_CORRUPT;
    }
    if (v.take(0x81, time)) {
      time.tag = 0x18;
      if (!timeToFiletime(time, info->pPrivateKeyUsagePeriod->NotAfter)) return CRYPT_E_ASN1_CORRUPT;
    }
    if (!v.atEnd()) return CRYPT_E_ASN1_CORRUPT;
  }
  return d.atEnd() ? 0 : CRYPT_E_ASN1_CORRUPT;
}

DWORD encKeyAttributes(const void* v, Bytes& out) {
  const auto& info = *static_cast<const CERT_KEY_ATTRIBUTES_INFO*>(v);
  Bytes body;
  if (info.KeyId.cbData) {
    if (!info.KeyId.pbData) return kBadArg;
    putTlv(body, 0x04, info.KeyId.pbData, info.KeyId.cbData);
  }
  if (info.IntendedKeyUsage.cbData)
    if (DWORD r = encodeBitString(info.IntendedKeyUsage, 0x03, body)) return r;
  if (info.pPrivateKeyUsagePeriod) {
    Bytes period;
    for (int i = 0; i < 2; ++i) {
      const FILETIME& ft = i ? info.pPrivateKeyUsagePeriod->NotAfter : info.pPrivateKeyUsagePeriod->NotBefore;
      if (!ft.dwHighDateTime && !ft.dwLowDateTime) continue;
      Bytes t;
      if (!filetimeToDer(ft, t)) return kBadArg;
      Tlv tl;
      readOne(t.data(), t.size(), t[0], tl);
      if (tl.tag == 0x17) {  // always GeneralizedTime here
        std::string g = std::string(tl.body[0] < '5' ? "20" : "19") + std::string(tl.body, tl.body + tl.len);
        putTlv(period, 0x80 + i, reinterpret_cast<const BYTE*>(g.data()), g.size());
      } else {
        putTlv(period, 0x80 + i, tl.body, tl.len);
      }
    }
    putTlv(body, 0x30, period);
  }
  putTlv(out, 0x30, body);
  return 0;
}

DWORD decBits(const BYTE* p, size_t n, DWORD, Arena& a) {
  CRYPT_BIT_BLOB* b = a.make<CRYPT_BIT_BLOB>();
  Tlv t;
  if (!readOne(p, n, 0x03, t)) return CRYPT_E_ASN1_BADTAG;
  return decodeBitString(t, a, *b);
}

DWORD encBits(const void* v, Bytes& out) { return encodeBitString(*static_cast<const CRYPT_BIT_BLOB*>(v), 0x03, out); }

// A named bit list: trailing zero bits are not encoded.
DWORD encKeyUsage(const void* v, Bytes& out) {
  const auto& in = *static_cast<const CRYPT_BIT_BLOB*>(v);
  if (in.cbData && !in.pbData) return kBadArg;
  Bytes bits(in.pbData, in.pbData + in.cbData);
  if (!bits.empty() && in.cUnusedBits < 8) bits.back() &= static_cast<BYTE>(0xFF << in.cUnusedBits);
  while (!bits.empty() && bits.back() == 0) bits.pop_back();
  DWORD unused = 0;
  if (!bits.empty())
    while (!(bits.back() & (1u << unused))) ++unused;
  CRYPT_BIT_BLOB trimmed{static_cast<DWORD>(bits.size()), bits.empty() ? nullptr : bits.data(), unused};
  return encodeBitString(trimmed, 0x03, out);
}

DWORD decOctets(const BYTE* p, size_t n, DWORD, Arena& a) {
  CRYPT_DATA_BLOB* b = a.make<CRYPT_DATA_BLOB>();
  Tlv t;
  if (!readOne(p, n, 0x04, t)) return CRYPT_E_ASN1_BADTAG;
  *b = {static_cast<DWORD>(t.len), a.copy(t.body, t.len)};
  return 0;
}

DWORD encOctets(const void* v, Bytes& out) {
  const auto& b = *static_cast<const CRYPT_DATA_BLOB*>(v);
  if (b.cbData && !b.pbData) return kBadArg;
  putTlv(out, 0x04, b.pbData, b.cbData);
  return 0;
}

DWORD decInt(const BYTE* p, size_t n, DWORD, Arena& a) {
  int* v = a.make<int>();
  Tlv t;
  if (!readOne(p, n, 0x02, t) || t.len == 0) return CRYPT_E_ASN1_BADTAG;
  if (t.len > 4) return CRYPT_E_ASN1_LARGE;
  long long x = (t.body[0] & 0x80) ? -1 : 0;
  for (size_t i = 0; i < t.len; ++i) x = x * 256 + t.body[i];
  *v = static_cast<int>(x);
  return 0;
}

DWORD encInt(const void* v, Bytes& out) {
  const int x = *static_cast<const int*>(v);
  BYTE le[4];
  for (int i = 0; i < 4; ++i) le[i] = static_cast<BYTE>(static_cast<unsigned>(x) >> (8 * i));
  putTlv(out, 0x02, integerFromLe(le, 4));
  return 0;
}

DWORD decMultiInt(const BYTE* p, size_t n, DWORD, Arena& a) {
  CRYPT_INTEGER_BLOB* b = a.make<CRYPT_INTEGER_BLOB>();
  Tlv t;
  if (!readOne(p, n, 0x02, t) || t.len == 0) return CRYPT_E_ASN1_BADTAG;
  BYTE* le = a.make<BYTE>(t.len);
  for (size_t i = 0; i < t.len; ++i) le[i] = t.body[t.len - 1 - i];
  *b = {static_cast<DWORD>(t.len), le};
  return 0;
}

DWORD encMultiInt(const void* v, Bytes& out) {
  const auto& b = *static_cast<const CRYPT_INTEGER_BLOB*>(v);
  if (!b.cbData || !b.pbData) return kBadArg;
  putTlv(out, 0x02, integerFromLe(b.pbData, b.cbData));
  return 0;
}

DWORD decBasic2(const BYTE* p, size_t n, DWORD, Arena& a) {
  CERT_BASIC_CONSTRAINTS2_INFO* info = a.make<CERT_BASIC_CONSTRAINTS2_INFO>();
  Tlv seq, t;
  if (!readOne(p, n, 0x30, seq)) return CRYPT_E_ASN1_BADTAG;
  Der d(seq);
  if (d.take(0x01, t)) {
    if (t.len != 1) return CRYPT_E_ASN1_CORRUPT;
    info->fCA = t.body[0] != 0;
  }
  if (d.take(0x02, t)) {
    if (t.len == 0 || t.len > 4 || (t.body[0] & 0x80)) return CRYPT_E_ASN1_CORRUPT;
    DWORD x = 0;
    for (size_t i = 0; i < t.len; ++i) x = (x << 8) | t.body[i];
    info->fPathLenConstraint = TRUE;
    info->dwPathLenConstraint = x;
  }
  return d.atEnd() ? 0 : CRYPT_E_ASN1_CORRUPT;
}

DWORD encBasic2(const void* v, Bytes& out) {
  const auto& info = *static_cast<const CERT_BASIC_CONSTRAINTS2_INFO*>(v);
  Bytes body;
  if (info.fCA) body.insert(body.end(), {0x01, 0x01, 0xFF});
  if (info.fPathLenConstraint) {
    BYTE le[4];
    for (int i = 0; i < 4; ++i) le[i] = static_cast<BYTE>(info.dwPathLenConstraint >> (8 * i));
    Bytes be = integerFromLe(le, 4);
    if (info.dwPathLenConstraint & 0x80000000u || (be[0] & 0x80)) be.insert(be.begin(), 0);
    putTlv(body, 0x02, be);
  }
  putTlv(out, 0x30, body);
  return 0;
}

DWORD decAki2(const BYTE* p, size_t n, DWORD, Arena& a) {
  CERT_AUTHORITY_KEY_ID2_INFO* info = a.make<CERT_AUTHORITY_KEY_ID2_INFO>();
  Tlv seq, t;
  if (!readOne(p, n, 0x30, seq)) return CRYPT_E_ASN1_BADTAG;
  Der d(seq);
  if (d.take(0x80, t)) info->KeyId = {static_cast<DWORD>(t.len), a.copy(t.body, t.len)};
  if (d.take(0xA1, t))
    if (DWORD r = decodeAltNames(t, a, info->AuthorityCertIssuer)) return r;
  if (d.take(0x82, t)) {
    if (t.len == 0) return CRYPT_E_ASN1_CORRUPT;
    BYTE* le = a.make<BYTE>(t.len);
    for (size_t i = 0; i < t.len; ++i) le[i] = t.body[t.len - 1 - i];
    info->AuthorityCertSerialNumber = {static_cast<DWORD>(t.len), le};
  }
  return d.atEnd() ? 0 : CRYPT_E_ASN1_CORRUPT;
}

DWORD encAki2(const void* v, Bytes& out) {
  const auto& info = *static_cast<const CERT_AUTHORITY_KEY_ID2_INFO*>(v);
  Bytes body;
  if (info.KeyId.cbData) {
    if (!info.KeyId.pbData) return kBadArg;
    putTlv(body, 0x80, info.KeyId.pbData, info.KeyId.cbData);
  }
  if (info.AuthorityCertIssuer.cAltEntry) {
    Bytes names;
    if (DWORD r = encodeAltNamesBody(info.AuthorityCertIssuer, names)) return r;
    putTlv(body, 0xA1, names);
  }
  if (info.AuthorityCertSerialNumber.cbData) {
    if (!info.AuthorityCertSerialNumber.pbData) return kBadArg;
    putTlv(body, 0x82, integerFromLe(info.AuthorityCertSerialNumber.pbData, info.AuthorityCertSerialNumber.cbData));
  }
  putTlv(out, 0x30, body);
  return 0;
}

DWORD decCrlDist(const BYTE* p, size_t n, DWORD, Arena& a) {
  CRL_DIST_POINTS_INFO* info = a.make<CRL_DIST_POINTS_INFO>();
  Tlv seq;
  size_t count;
  if (!readOne(p, n, 0x30, seq) || !countElements(seq, count)) return CRYPT_E_ASN1_BADTAG;
  info->cDistPoint = static_cast<DWORD>(count);
  info->rgDistPoint = count ? a.make<CRL_DIST_POINT>(count) : nullptr;
  Der d(seq);
  for (size_t i = 0; i < count; ++i) {
    CRL_DIST_POINT& dp = info->rgDistPoint[i];
    Tlv one, t;
    if (!d.take(0x30, one)) return CRYPT_E_ASN1_CORRUPT;
    Der x(one);
    if (x.take(0xA0, t)) {
      Der name(t);
      Tlv full;
      if (name.take(0xA0, full)) {
        dp.DistPointName.dwDistPointNameChoice = CRL_DIST_POINT_FULL_NAME;
        if (DWORD r = decodeAltNames(full, a, dp.DistPointName.FullName)) return r;
      } else if (name.take(0xA1, full)) {
        dp.DistPointName.dwDistPointNameChoice = CRL_DIST_POINT_ISSUER_RDN_NAME;
      } else {
        return CRYPT_E_ASN1_CORRUPT;
      }
      if (!name.atEnd()) return CRYPT_E_ASN1_CORRUPT;
    }
    if (x.take(0x81, t))
      if (DWORD r = decodeBitString(t, a, dp.ReasonFlags)) return r;
    if (x.take(0xA2, t))
      if (DWORD r = decodeAltNames(t, a, dp.CRLIssuer)) return r;
    if (!x.atEnd()) return CRYPT_E_ASN1_CORRUPT;
  }
  return 0;
}

DWORD encCrlDist(const void* v, Bytes& out) {
  const auto& info = *static_cast<const CRL_DIST_POINTS_INFO*>(v);
  if (info.cDistPoint && !info.rgDistPoint) return kBadArg;
  Bytes body;
  for (DWORD i = 0; i < info.cDistPoint; ++i) {
    const CRL_DIST_POINT& dp = info.rgDistPoint[i];
    Bytes one;
    if (dp.DistPointName.dwDistPointNameChoice == CRL_DIST_POINT_FULL_NAME) {
      Bytes names;
      if (DWORD r = encodeAltNamesBody(dp.DistPointName.FullName, names)) return r;
      putTlv(one, 0xA0, wrap(0xA0, names));
    } else if (dp.DistPointName.dwDistPointNameChoice != CRL_DIST_POINT_NO_NAME) {
      return kBadArg;
    }
    if (dp.ReasonFlags.cbData)
      if (DWORD r = encodeBitString(dp.ReasonFlags, 0x81, one)) return r;
    if (dp.CRLIssuer.cAltEntry) {
      Bytes names;
      if (DWORD r = encodeAltNamesBody(dp.CRLIssuer, names)) return r;
      putTlv(one, 0xA2, names);
    }
    putTlv(body, 0x30, one);
  }
  putTlv(out, 0x30, body);
  return 0;
}

DWORD decPolicyMappings(const BYTE* p, size_t n, DWORD, Arena& a) {
  CERT_POLICY_MAPPINGS_INFO* info = a.make<CERT_POLICY_MAPPINGS_INFO>();
  Tlv seq;
  size_t count;
  if (!readOne(p, n, 0x30, seq) || !countElements(seq, count)) return CRYPT_E_ASN1_BADTAG;
  info->cPolicyMapping = static_cast<DWORD>(count);
  info->rgPolicyMapping = count ? a.make<CERT_POLICY_MAPPING>(count) : nullptr;
  Der d(seq);
  for (size_t i = 0; i < count; ++i) {
    Tlv one;
    if (!d.take(0x30, one)) return CRYPT_E_ASN1_CORRUPT;
    Der x(one);
    if (DWORD r = readOid(x, a, info->rgPolicyMapping[i].pszIssuerDomainPolicy)) return r;
    if (DWORD r = readOid(x, a, info->rgPolicyMapping[i].pszSubjectDomainPolicy)) return r;
    if (!x.atEnd()) return CRYPT_E_ASN1_CORRUPT;
  }
  return 0;
}

DWORD encPolicyMappings(const void* v, Bytes& out) {
  const auto& info = *static_cast<const CERT_POLICY_MAPPINGS_INFO*>(v);
  if (info.cPolicyMapping && !info.rgPolicyMapping) return kBadArg;
  Bytes body;
  for (DWORD i = 0; i < info.cPolicyMapping; ++i) {
    Bytes one;
    if (DWORD r = putOid(info.rgPolicyMapping[i].pszIssuerDomainPolicy, one)) return r;
    if (DWORD r = putOid(info.rgPolicyMapping[i].pszSubjectDomainPolicy, one)) return r;
    putTlv(body, 0x30, one);
  }
  putTlv(out, 0x30, body);
  return 0;
}

bool smallUnsigned(const Tlv& t, DWORD& v) {
  if (t.len == 0 || t.len > 4 || (t.body[0] & 0x80)) return false;
  v = 0;
  for (size_t i = 0; i < t.len; ++i) v = (v << 8) | t.body[i];
  return true;
}

void putSmallUnsigned(Bytes& out, unsigned tag, DWORD v) {
  BYTE le[4];
  for (int i = 0; i < 4; ++i) le[i] = static_cast<BYTE>(v >> (8 * i));
  Bytes be = integerFromLe(le, 4);
  if (be[0] & 0x80) be.insert(be.begin(), 0);
  putTlv(out, tag, be);
}

DWORD decPolicyConstraints(const BYTE* p, size_t n, DWORD, Arena& a) {
  CERT_POLICY_CONSTRAINTS_INFO* info = a.make<CERT_POLICY_CONSTRAINTS_INFO>();
  Tlv seq, t;
  if (!readOne(p, n, 0x30, seq)) return CRYPT_E_ASN1_BADTAG;
  Der d(seq);
  if (d.take(0x80, t)) {
    if (!smallUnsigned(t, info->dwRequireExplicitPolicySkipCerts)) return CRYPT_E_ASN1_CORRUPT;
    info->fRequireExplicitPolicy = TRUE;
  }
  if (d.take(0x81, t)) {
    if (!smallUnsigned(t, info->dwInhibitPolicyMappingSkipCerts)) return CRYPT_E_ASN1_CORRUPT;
    info->fInhibitPolicyMapping = TRUE;
  }
  return d.atEnd() ? 0 : CRYPT_E_ASN1_CORRUPT;
}

DWORD encPolicyConstraints(const void* v, Bytes& out) {
  const auto& info = *static_cast<const CERT_POLICY_CONSTRAINTS_INFO*>(v);
  Bytes body;
  if (info.fRequireExplicitPolicy) putSmallUnsigned(body, 0x80, info.dwRequireExplicitPolicySkipCerts);
  if (info.fInhibitPolicyMapping) putSmallUnsigned(body, 0x81, info.dwInhibitPolicyMappingSkipCerts);
  putTlv(out, 0x30, body);
  return 0;
}

// Any string type as a name value; BMP, UTF-8 and universal strings as UTF-16.
DWORD decNameValue(const BYTE* p, size_t n, DWORD, Arena& a) {
  CERT_NAME_VALUE* v = a.make<CERT_NAME_VALUE>();
  Tlv t;
  if (!readOne(p, n, p && n ? p[0] : 0, t)) return CRYPT_E_ASN1_BADTAG;
  switch (t.tag) {
    case 0x0C: {
      const std::u16string w = utf8ToUtf16(std::string(reinterpret_cast<const char*>(t.body), t.len));
      v->dwValueType = CERT_RDN_UTF8_STRING;
      v->Value = {static_cast<DWORD>(w.size() * 2), reinterpret_cast<BYTE*>(a.wstr(w))};
      return 0;
    }
    case 0x1E: {
      if (t.len % 2) return CRYPT_E_ASN1_CORRUPT;
      std::u16string w(t.len / 2, u'\0');
      for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<char16_t>((t.body[2 * i] << 8) | t.body[2 * i + 1]);
      v->dwValueType = CERT_RDN_BMP_STRING;
      v->Value = {static_cast<DWORD>(w.size() * 2), reinterpret_cast<BYTE*>(a.wstr(w))};
      return 0;
    }
    case 0x12:
      v->dwValueType = CERT_RDN_NUMERIC_STRING;
      break;
    case 0x13:
      v->dwValueType = CERT_RDN_PRINTABLE_STRING;
      break;
    case 0x14:
      v->dwValueType = CERT_RDN_TELETEX_STRING;
      break;
    case 0x16:
      v->dwValueType = CERT_RDN_IA5_STRING;
      break;
    case 0x1A:
      v->dwValueType = CERT_RDN_VISIBLE_STRING;
      break;
    case 0x04:
      v->dwValueType = CERT_RDN_OCTET_STRING;
      break;
    default:
      return CRYPT_E_NOT_CHAR_STRING;
  }
  BYTE* text = a.make<BYTE>(t.len + 1);  // terminated, as CryptoAPI's strings are
  if (t.len) std::memcpy(text, t.body, t.len);
  v->Value = {static_cast<DWORD>(t.len), text};
  return 0;
}

DWORD encNameValue(const void* in, Bytes& out) {
  const auto& v = *static_cast<const CERT_NAME_VALUE*>(in);
  if (v.Value.cbData && !v.Value.pbData) return kBadArg;
  static const std::pair<DWORD, unsigned> kTags[] = {{CERT_RDN_NUMERIC_STRING, 0x12}, {CERT_RDN_PRINTABLE_STRING, 0x13},
                                                     {CERT_RDN_TELETEX_STRING, 0x14}, {CERT_RDN_IA5_STRING, 0x16},
                                                     {CERT_RDN_VISIBLE_STRING, 0x1A}, {CERT_RDN_OCTET_STRING, 0x04}};
  if (v.dwValueType == CERT_RDN_BMP_STRING || v.dwValueType == CERT_RDN_UTF8_STRING) {
    Bytes body;
    for (DWORD i = 0; i + 1 < v.Value.cbData; i += 2) {
      char16_t c;
      std::memcpy(&c, v.Value.pbData + i, 2);
      if (v.dwValueType == CERT_RDN_BMP_STRING) {
        body.push_back(static_cast<BYTE>(c >> 8));
        body.push_back(static_cast<BYTE>(c));
      } else {
        const std::string u = utf16ToUtf8(&c, 1);
        body.insert(body.end(), u.begin(), u.end());
      }
    }
    putTlv(out, v.dwValueType == CERT_RDN_BMP_STRING ? 0x1E : 0x0C, body);
    return 0;
  }
  for (const auto& [type, tag] : kTags)
    if (type == v.dwValueType) {
      putTlv(out, tag, v.Value.pbData, v.Value.cbData);
      return 0;
    }
  return CRYPT_E_NOT_CHAR_STRING;
}

DWORD decTemplate(const BYTE* p, size_t n, DWORD, Arena& a) {
  CERT_TEMPLATE_EXT* t = a.make<CERT_TEMPLATE_EXT>();
  Tlv seq, v;
  if (!readOne(p, n, 0x30, seq)) return CRYPT_E_ASN1_BADTAG;
  Der d(seq);
  if (DWORD r = readOid(d, a, t->pszObjId)) return r;
  if (!d.take(0x02, v) || !smallUnsigned(v, t->dwMajorVersion)) return CRYPT_E_ASN1_CORRUPT;
  if (d.take(0x02, v)) {
    if (!smallUnsigned(v, t->dwMinorVersion)) return CRYPT_E_ASN1_CORRUPT;
    t->fMinorVersion = TRUE;
  }
  return d.atEnd() ? 0 : CRYPT_E_ASN1_CORRUPT;
}

DWORD encTemplate(const void* in, Bytes& out) {
  const auto& t = *static_cast<const CERT_TEMPLATE_EXT*>(in);
  Bytes body;
  if (DWORD r = putOid(t.pszObjId, body)) return r;
  putSmallUnsigned(body, 0x02, t.dwMajorVersion);
  if (t.fMinorVersion) putSmallUnsigned(body, 0x02, t.dwMinorVersion);
  putTlv(out, 0x30, body);
  return 0;
}

DWORD decSmimeCaps(const BYTE* p, size_t n, DWORD, Arena& a) {
  CRYPT_SMIME_CAPABILITIES* caps = a.make<CRYPT_SMIME_CAPABILITIES>();
  Tlv seq;
  size_t count;
  if (!readOne(p, n, 0x30, seq) || !countElements(seq, count)) return CRYPT_E_ASN1_BADTAG;
  caps->cCapability = static_cast<DWORD>(count);
  caps->rgCapability = count ? a.make<CRYPT_SMIME_CAPABILITY>(count) : nullptr;
  Der d(seq);
  for (size_t i = 0; i < count; ++i) {
    Tlv one, params;
    if (!d.take(0x30, one)) return CRYPT_E_ASN1_CORRUPT;
    Der x(one);
    if (DWORD r = readOid(x, a, caps->rgCapability[i].pszObjId)) return r;
    if (x.next(params))
      caps->rgCapability[i].Parameters = {static_cast<DWORD>(params.wholeLen), a.copy(params.whole, params.wholeLen)};
    if (!x.atEnd()) return CRYPT_E_ASN1_CORRUPT;
  }
  return 0;
}

DWORD encSmimeCaps(const void* in, Bytes& out) {
  const auto& caps = *static_cast<const CRYPT_SMIME_CAPABILITIES*>(in);
  if (caps.cCapability && !caps.rgCapability) return kBadArg;
  Bytes body;
  for (DWORD i = 0; i < caps.cCapability; ++i) {
    Bytes one;
    if (DWORD r = putOid(caps.rgCapability[i].pszObjId, one)) return r;
    const CRYPT_OBJID_BLOB& b = caps.rgCapability[i].Parameters;
    if (b.cbData) {
      Tlv check;
      if (!b.pbData || !readOne(b.pbData, b.cbData, b.pbData[0], check)) return CRYPT_E_ASN1_CORRUPT;
      one.insert(one.end(), b.pbData, b.pbData + b.cbData);
    }
    putTlv(body, 0x30, one);
  }
  putTlv(out, 0x30, body);
  return 0;
}

DWORD decPublicKeyInfo(const BYTE* p, size_t n, DWORD, Arena& a) {
  CERT_PUBLIC_KEY_INFO* info = a.make<CERT_PUBLIC_KEY_INFO>();
  Tlv seq, alg, key;
  if (!readOne(p, n, 0x30, seq)) return CRYPT_E_ASN1_BADTAG;
  Der d(seq);
  if (!d.next(alg) || !d.take(0x03, key) || !d.atEnd()) return CRYPT_E_ASN1_CORRUPT;
  if (DWORD r = decodeAlgorithm(alg, a, info->Algorithm)) return r;
  return decodeBitString(key, a, info->PublicKey);
}

DWORD encPublicKeyInfo(const void* v, Bytes& out) {
  const auto& info = *static_cast<const CERT_PUBLIC_KEY_INFO*>(v);
  Bytes body;
  if (DWORD r = encodeAlgorithm(info.Algorithm, body)) return r;
  if (DWORD r = encodeBitString(info.PublicKey, 0x03, body)) return r;
  putTlv(out, 0x30, body);
  return 0;
}

// RSAPublicKey <-> PUBLICKEYBLOB (little-endian modulus).
DWORD decRsaBlob(const BYTE* p, size_t n, DWORD, Arena& a) {
  Tlv seq, mod, exp;
  if (!readOne(p, n, 0x30, seq)) return CRYPT_E_ASN1_BADTAG;
  Der d(seq);
  if (!d.take(0x02, mod) || !d.take(0x02, exp) || !d.atEnd() || mod.len == 0 || exp.len == 0 || (mod.body[0] & 0x80) ||
      (exp.body[0] & 0x80))
    return CRYPT_E_ASN1_CORRUPT;
  const BYTE* m = mod.body;
  size_t mlen = mod.len;
  while (mlen > 1 && *m == 0) ++m, --mlen;
  const BYTE* e = exp.body;
  size_t elen = exp.len;
  while (elen > 1 && *e == 0) ++e, --elen;
  if (elen > 4 || mlen > 0xFFFF) return CRYPT_E_ASN1_LARGE;
  DWORD pub = 0;
  for (size_t i = 0; i < elen; ++i) pub = (pub << 8) | e[i];
  BYTE* blob = a.make<BYTE>(sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) + mlen);
  BLOBHEADER h{PUBLICKEYBLOB, CUR_BLOB_VERSION, 0, CALG_RSA_KEYX};
  RSAPUBKEY r{0x31415352, static_cast<DWORD>(mlen * 8), pub};
  std::memcpy(blob, &h, sizeof h);
  std::memcpy(blob + sizeof h, &r, sizeof r);
  for (size_t i = 0; i < mlen; ++i) blob[sizeof h + sizeof r + i] = m[mlen - 1 - i];
  return 0;
}

// The encoder is told only the blob's start: its length comes from the
// header, which the caller vouches for as CryptoAPI's callers do.
DWORD encRsaBlob(const void* v, Bytes& out) {
  const BYTE* blob = static_cast<const BYTE*>(v);
  BLOBHEADER h;
  RSAPUBKEY r;
  std::memcpy(&h, blob, sizeof h);
  std::memcpy(&r, blob + sizeof h, sizeof r);
  if ((h.bType != PUBLICKEYBLOB && h.bType != PRIVATEKEYBLOB) ||
      (h.aiKeyAlg != CALG_RSA_KEYX && h.aiKeyAlg != CALG_RSA_SIGN) ||
      (r.magic != 0x31415352 && r.magic != 0x32415352) || r.bitlen == 0 || r.bitlen % 8 || r.bitlen > 16384)
    return static_cast<DWORD>(NTE_BAD_DATA);
  const size_t k = r.bitlen / 8;
  const BYTE* m = blob + sizeof h + sizeof r;
  Bytes be(m, m + k);
  std::reverse(be.begin(), be.end());
  be.erase(be.begin(), std::find_if(be.begin(), be.end() - 1, [](BYTE b) { return b != 0; }));
  if (be[0] & 0x80) be.insert(be.begin(), 0);
  BYTE le[4];
  for (int i = 0; i < 4; ++i) le[i] = static_cast<BYTE>(r.pubexp >> (8 * i));
  Bytes e = integerFromLe(le, 4);
  if (e[0] & 0x80) e.insert(e.begin(), 0);
  Bytes body;
  putTlv(body, 0x02, be);
  putTlv(body, 0x02, e);
  putTlv(out, 0x30, body);
  return 0;
}

DWORD decAttribute(const BYTE* p, size_t n, DWORD, Arena& a) {
  CRYPT_ATTRIBUTE* info = a.make<CRYPT_ATTRIBUTE>();
  Tlv seq, set;
  if (!readOne(p, n, 0x30, seq)) return CRYPT_E_ASN1_BADTAG;
  Der d(seq);
  if (DWORD r = readOid(d, a, info->pszObjId)) return r;
  size_t count;
  if (!d.take(0x31, set) || !d.atEnd() || !countElements(set, count)) return CRYPT_E_ASN1_CORRUPT;
  info->cValue = static_cast<DWORD>(count);
  info->rgValue = count ? a.make<CRYPT_ATTR_BLOB>(count) : nullptr;
  Der v(set);
  for (size_t i = 0; i < count; ++i) {
    Tlv t;
    v.next(t);
    info->rgValue[i] = {static_cast<DWORD>(t.wholeLen), a.copy(t.whole, t.wholeLen)};
  }
  return 0;
}

DWORD encAttribute(const void* v, Bytes& out) {
  const auto& info = *static_cast<const CRYPT_ATTRIBUTE*>(v);
  Bytes body;
  if (DWORD r = putOid(info.pszObjId, body)) return r;
  if (info.cValue && !info.rgValue) return kBadArg;
  std::vector<Bytes> values;
  for (DWORD i = 0; i < info.cValue; ++i) {
    const CRYPT_ATTR_BLOB& b = info.rgValue[i];
    Tlv check;
    if (!b.cbData || !b.pbData || !readOne(b.pbData, b.cbData, b.pbData[0], check)) return CRYPT_E_ASN1_CORRUPT;
    values.emplace_back(b.pbData, b.pbData + b.cbData);
  }
  std::sort(values.begin(), values.end());  // DER orders a SET OF
  Bytes set;
  for (const Bytes& b : values) set.insert(set.end(), b.begin(), b.end());
  putTlv(body, 0x31, set);
  putTlv(out, 0x30, body);
  return 0;
}

DWORD decSequenceOfAny(const BYTE* p, size_t n, DWORD, Arena& a) {
  CRYPT_SEQUENCE_OF_ANY* info = a.make<CRYPT_SEQUENCE_OF_ANY>();
  Tlv seq;
  size_t count;
  if (!readOne(p, n, 0x30, seq) || !countElements(seq, count)) return CRYPT_E_ASN1_BADTAG;
  info->cValue = static_cast<DWORD>(count);
  info->rgValue = count ? a.make<CRYPT_DER_BLOB>(count) : nullptr;
  Der d(seq);
  for (size_t i = 0; i < count; ++i) {
    Tlv t;
    d.next(t);
    info->rgValue[i] = {static_cast<DWORD>(t.wholeLen), a.copy(t.whole, t.wholeLen)};
  }
  return 0;
}

DWORD encSequenceOfAny(const void* v, Bytes& out) {
  const auto& info = *static_cast<const CRYPT_SEQUENCE_OF_ANY*>(v);
  if (info.cValue && !info.rgValue) return kBadArg;
  Bytes body;
  for (DWORD i = 0; i < info.cValue; ++i) {
    const CRYPT_DER_BLOB& b = info.rgValue[i];
    Tlv check;
    if (!b.cbData || !b.pbData || !readOne(b.pbData, b.cbData, b.pbData[0], check)) return CRYPT_E_ASN1_CORRUPT;
    body.insert(body.end(), b.pbData, b.pbData + b.cbData);
  }
  putTlv(out, 0x30, body);
  return 0;
}

DWORD decObjectId(const BYTE* p, size_t n, DWORD, Arena& a) {
  LPSTR* out = a.make<LPSTR>();
  Der d(p, n);
  if (DWORD r = readOid(d, a, *out)) return r;
  return d.atEnd() ? 0 : CRYPT_E_ASN1_CORRUPT;
}

DWORD encObjectId(const void* v, Bytes& out) { return putOid(*static_cast<const LPCSTR*>(v), out); }

DWORD decName(const BYTE* p, size_t n, DWORD, Arena& a) { return decodeName(p, n, a, a.make<CERT_NAME_INFO>()); }

DWORD encName(const void* v, Bytes& out) { return encodeName(*static_cast<const CERT_NAME_INFO*>(v), out); }

DWORD decExtensions(const BYTE* p, size_t n, DWORD, Arena& a) {
  CERT_EXTENSIONS* info = a.make<CERT_EXTENSIONS>();
  Tlv seq;
  size_t count;
  if (!readOne(p, n, 0x30, seq) || !countElements(seq, count)) return CRYPT_E_ASN1_BADTAG;
  info->cExtension = static_cast<DWORD>(count);
  info->rgExtension = count ? a.make<CERT_EXTENSION>(count) : nullptr;
  Der d(seq);
  for (size_t i = 0; i < count; ++i) {
    Tlv one, crit, value;
    if (!d.take(0x30, one)) return CRYPT_E_ASN1_CORRUPT;
    Der x(one);
    if (DWORD r = readOid(x, a, info->rgExtension[i].pszObjId)) return r;
    if (x.take(0x01, crit)) {
      if (crit.len != 1) return CRYPT_E_ASN1_CORRUPT;
      info->rgExtension[i].fCritical = crit.body[0] != 0;
    }
    if (!x.take(0x04, value) || !x.atEnd()) return CRYPT_E_ASN1_CORRUPT;
    info->rgExtension[i].Value = {static_cast<DWORD>(value.len), a.copy(value.body, value.len)};
  }
  return 0;
}

DWORD encExtensions(const void* v, Bytes& out) {
  const auto& info = *static_cast<const CERT_EXTENSIONS*>(v);
  if (info.cExtension && !info.rgExtension) return kBadArg;
  Bytes body;
  for (DWORD i = 0; i < info.cExtension; ++i) {
    const CERT_EXTENSION& x = info.rgExtension[i];
    Bytes one;
    if (DWORD r = putOid(x.pszObjId, one)) return r;
    if (x.Value.cbData && !x.Value.pbData) return kBadArg;
    if (x.fCritical) one.insert(one.end(), {0x01, 0x01, 0xFF});
    putTlv(one, 0x04, x.Value.pbData, x.Value.cbData);
    putTlv(body, 0x30, one);
  }
  putTlv(out, 0x30, body);
  return 0;
}

DWORD decCertInfo(const BYTE* p, size_t n, DWORD flags, Arena& a) {
  CERT_INFO* info = a.make<CERT_INFO>();
  if (flags & CRYPT_DECODE_TO_BE_SIGNED_FLAG) return decodeCertInfo(p, n, a, info);
  SignedParts parts;
  Tlv whole;
  if (!readOne(p, n, 0x30, whole) || !splitSigned(p, n, parts)) return CRYPT_E_ASN1_BADTAG;
  return decodeCertInfo(parts.tbs.whole, parts.tbs.wholeLen, a, info);
}

DWORD encCertInfo(const void* v, Bytes& out) { return encodeCertInfo(*static_cast<const CERT_INFO*>(v), out); }

DWORD decSignedCert(const BYTE* p, size_t n, DWORD, Arena& a) {
  CERT_SIGNED_CONTENT_INFO* info = a.make<CERT_SIGNED_CONTENT_INFO>();
  SignedParts parts;
  Tlv whole;
  if (!readOne(p, n, 0x30, whole) || !splitSigned(p, n, parts)) return CRYPT_E_ASN1_BADTAG;
  info->ToBeSigned = {static_cast<DWORD>(parts.tbs.wholeLen), a.copy(parts.tbs.whole, parts.tbs.wholeLen)};
  if (DWORD r = decodeAlgorithm(parts.alg, a, info->SignatureAlgorithm)) return r;
  if (DWORD r = decodeBitString(parts.sig, a, info->Signature)) return r;
  std::reverse(info->Signature.pbData, info->Signature.pbData + info->Signature.cbData);
  return 0;
}

DWORD encSignedCert(const void* v, Bytes& out) {
  const auto& info = *static_cast<const CERT_SIGNED_CONTENT_INFO*>(v);
  Tlv check;
  if (!info.ToBeSigned.pbData || !readOne(info.ToBeSigned.pbData, info.ToBeSigned.cbData, 0x30, check))
    return CRYPT_E_ASN1_CORRUPT;
  if (info.Signature.cbData && !info.Signature.pbData) return kBadArg;
  Bytes body(info.ToBeSigned.pbData, info.ToBeSigned.pbData + info.ToBeSigned.cbData);
  if (DWORD r = encodeAlgorithm(info.SignatureAlgorithm, body)) return r;
  Bytes sig(info.Signature.pbData, info.Signature.pbData + info.Signature.cbData);
  std::reverse(sig.begin(), sig.end());
  CRYPT_BIT_BLOB bits{static_cast<DWORD>(sig.size()), sig.data(), info.Signature.cUnusedBits};
  if (DWORD r = encodeBitString(bits, 0x03, body)) return r;
  putTlv(out, 0x30, body);
  return 0;
}

struct Codec {
  uintptr_t id;
  const char* oid;
  Encoder enc;
  Decoder dec;
};

const Codec kCodecs[] = {
    {1, nullptr, encSignedCert, decSignedCert},
    {2, nullptr, encCertInfo, decCertInfo},
    {5, nullptr, encExtensions, decExtensions},
    {7, nullptr, encName, decName},
    {8, nullptr, encPublicKeyInfo, decPublicKeyInfo},
    {10, szOID_KEY_ATTRIBUTES, encKeyAttributes, decKeyAttributes},
    {12, szOID_SUBJECT_ALT_NAME2, encAltName, decAltName},
    {12, szOID_ISSUER_ALT_NAME2, encAltName, decAltName},
    {14, szOID_KEY_USAGE, encKeyUsage, decBits},
    {15, szOID_BASIC_CONSTRAINTS2, encBasic2, decBasic2},
    {16, szOID_CERT_POLICIES, encPolicies, decPolicies},
    {19, nullptr, encRsaBlob, decRsaBlob},
    {22, nullptr, encAttribute, decAttribute},
    {25, szOID_SUBJECT_KEY_IDENTIFIER, encOctets, decOctets},
    {26, "2.16.840.1.113730.1.1", encBits, decBits},
    {27, nullptr, encInt, decInt},
    {0, "1.3.6.1.4.1.311.21.1", encInt, decInt},  // the CA version of a certificate server
    {28, nullptr, encMultiInt, decMultiInt},
    {31, szOID_AUTHORITY_KEY_IDENTIFIER2, encAki2, decAki2},
    {32, szOID_AUTHORITY_INFO_ACCESS, encAia, decAia},
    {0, szOID_SUBJECT_INFO_ACCESS, encAia, decAia},
    {0, szOID_ENROLL_CERTTYPE_EXTENSION, encNameValue, decNameValue},
    {0, szOID_CERTIFICATE_TEMPLATE, encTemplate, decTemplate},
    {0, szOID_RSA_SMIMECapabilities, encSmimeCaps, decSmimeCaps},
    {0, szOID_POLICY_MAPPINGS, encPolicyMappings, decPolicyMappings},
    {0, szOID_POLICY_CONSTRAINTS, encPolicyConstraints, decPolicyConstraints},
    {34, nullptr, encSequenceOfAny, decSequenceOfAny},
    {35, szOID_CRL_DIST_POINTS, encCrlDist, decCrlDist},
    {36, szOID_ENHANCED_KEY_USAGE, encEku, decEku},
    {73, nullptr, encObjectId, decObjectId},
};

const Codec* findCodec(LPCSTR type) {
  const uintptr_t id = reinterpret_cast<uintptr_t>(type);
  if (id == 0) return nullptr;
  for (const Codec& c : kCodecs) {
    if (id <= 0xFFFF ? (c.id && c.id == id) : (c.oid && std::strcmp(c.oid, type) == 0)) return &c;
  }
  return nullptr;
}

const char* hashOfSignature(const char* oid, ALG_ID& alg) {
  if (!oid) return nullptr;
  for (const HashAlgorithm& h : hashAlgorithms())
    for (const char* known : {h.rsaOid, h.oldRsaOid})
      if (known && std::strcmp(oid, known) == 0) {
        alg = h.id;
        return known;
      }
  return nullptr;
}

}  // namespace

}  // namespace qv::cert

using namespace qv::cert;

extern "C" {

BOOL WINAPI CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                              BYTE* pbEncoded, DWORD* pcbEncoded) {
  if (!pcbEncoded || !pvStructInfo) return fail(E_INVALIDARG);
  if (!(dwCertEncodingType & (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING))) return fail(E_INVALIDARG);
  const Codec* c = findCodec(lpszStructType);
  if (!c) return fail(ERROR_FILE_NOT_FOUND);
  Bytes out;
  if (DWORD e = c->enc(pvStructInfo, out)) return fail(e);
  return copyOut(out, pbEncoded, pcbEncoded);
}

BOOL WINAPI CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded,
                              DWORD dwFlags, void* pvStructInfo, DWORD* pcbStructInfo) {
  if (!(dwCertEncodingType & (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING))) return fail(E_INVALIDARG);
  const Codec* c = findCodec(lpszStructType);
  if (!c) return fail(ERROR_FILE_NOT_FOUND);
  if (!pbEncoded || cbEncoded == 0) return fail(CRYPT_E_ASN1_EOD);
  return layOut([&](Arena& a) { return c->dec(pbEncoded, cbEncoded, dwFlags, a); }, dwFlags, pvStructInfo,
                pcbStructInfo);
}

BOOL WINAPI CryptSignAndEncodeCertificate(HCRYPTPROV hCryptProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                                          LPCSTR lpszStructType, const void* pvStructInfo,
                                          PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm, const void* pvHashAuxInfo,
                                          BYTE* pbEncoded, DWORD* pcbEncoded) {
  (void)pvHashAuxInfo;
  if (!pvStructInfo || !pSignatureAlgorithm || !pcbEncoded || !(dwCertEncodingType & X509_ASN_ENCODING))
    return fail(E_INVALIDARG);
  if (reinterpret_cast<uintptr_t>(lpszStructType) != 2) return fail(ERROR_FILE_NOT_FOUND);
  ALG_ID alg = 0;
  if (!hashOfSignature(pSignatureAlgorithm->pszObjId, alg)) return fail(CRYPT_E_UNKNOWN_ALGO);
  Bytes tbs;
  if (DWORD e = encodeCertInfo(*static_cast<const CERT_INFO*>(pvStructInfo), tbs)) return fail(e);
  HCRYPTHASH h = 0;
  if (!CryptCreateHash(hCryptProv, alg, 0, 0, &h)) return FALSE;
  DWORD sigLen = 0;
  Bytes sig;
  bool ok = CryptHashData(h, tbs.data(), static_cast<DWORD>(tbs.size()), 0) &&
            CryptSignHashA(h, dwKeySpec, nullptr, 0, nullptr, &sigLen);
  if (ok) {
    sig.resize(sigLen);
    ok = CryptSignHashA(h, dwKeySpec, nullptr, 0, sig.data(), &sigLen);
    sig.resize(sigLen);
  }
  const DWORD e = GetLastError();
  CryptDestroyHash(h);
  if (!ok) return fail(e);
  std::reverse(sig.begin(), sig.end());  // CryptoAPI signs little-endian; DER holds big-endian
  Bytes body = tbs;
  if (DWORD r = encodeAlgorithm(*pSignatureAlgorithm, body)) return fail(r);
  CRYPT_BIT_BLOB bits{static_cast<DWORD>(sig.size()), sig.data(), 0};
  encodeBitString(bits, 0x03, body);
  return copyOut(wrap(0x30, body), pbEncoded, pcbEncoded);
}

}  // extern "C"
