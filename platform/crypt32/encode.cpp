// CryptEncodeObject / CryptDecodeObject for the X.509 structures the
// program uses, and certificate signing.
#include <algorithm>

#include "cert_internal.h"
#include "qv/hash_algorithms.h"

namespace qv::cert {

namespace {

// Translates between DER and the CryptoAPI records named by a structure number or an OID, and
// signs certificates. findCodec looks the type up in kCodecs, whose entries pair an encoder with a
// decoder; the element, sequence and list templates build most of those pairs from small field
// readers and writers. CryptEncodeObject collects the bytes in a vector and copies them out.
// CryptDecodeObject hands its decoder to layOut, which runs it once to measure and once to fill
// the caller's buffer. Decoders must therefore act alike on both runs and allocate their top
// record first, because callers look for it at the buffer's start.
constexpr DWORD kBadArg = static_cast<DWORD>(E_INVALIDARG);

// ---------------------------------------------------------------- helpers
DWORD readOidElement(const Tlv& t, Arena& a, LPSTR& out) {
  std::string text;
  // The tag is tested here because the element may come from readArray, which passes on whatever
  // tag it meets.
  if (t.tag != 0x06 || !oidToText(t.body, t.len, text)) return CRYPT_E_ASN1_CORRUPT;
  out = a.str(text);
  return 0;
}

// For a mandatory OID at the cursor: another tag, a malformed OID and the end of the input all
// give the same error.
DWORD readOid(Der& d, Arena& a, LPSTR& out) {
  Tlv t;
  if (!d.take(0x06, t)) return CRYPT_E_ASN1_CORRUPT;
  return readOidElement(t, a, out);
}

// A null text counts as a malformed OID, because writeOid tests the pointer first.
DWORD putOid(LPCSTR text, Bytes& out) {
  DerWriter w(out);
  return writeOid(w, text) ? 0 : CRYPT_E_OID_FORMAT;
}

// Gives putOid the const reference signature that RecordTrait matches, so that the record type
// comes out as LPSTR, the item type of the usage array.
DWORD writeOidElement(const LPSTR& text, Bytes& out) { return putOid(text, out); }

// An element's contents as the caller's blob.
DWORD readContents(const Tlv& t, Arena& a, CRYPT_DATA_BLOB& out) {
  out = {static_cast<DWORD>(t.len), a.copy(t.body, t.len)};
  return 0;
}

// A whole element, tag and length too, as the caller's blob.
DWORD readElement(const Tlv& t, Arena& a, CRYPT_DER_BLOB& out) {
  out = {static_cast<DWORD>(t.wholeLen), a.copy(t.whole, t.wholeLen)};
  return 0;
}

// The caller's blob appended as it stands once it proves one DER element.
DWORD putElement(const CRYPT_DER_BLOB& b, Bytes& out) {
  Tlv check;
  // The first byte serves as its own expected tag, so any type passes. The size and pointer tests
  // must come first, as they guard that read.
  if (!b.cbData || !b.pbData || !readOne(b.pbData, b.cbData, b.pbData[0], check)) return CRYPT_E_ASN1_CORRUPT;
  DerWriter(out).raw(span(b));
  return 0;
}

// A little-endian integer blob of INTEGER contents.
void readLeInteger(const Tlv& t, Arena& a, CRYPT_INTEGER_BLOB& out) {
  // Reverses the contents: 00 8F 21 becomes 21 8F 00. The sign byte is kept, so cbData equals the
  // encoded length.
  BYTE* le = a.make<BYTE>(t.len);
  for (size_t i = 0; i < t.len; ++i) le[i] = t.body[t.len - 1 - i];
  out = {static_cast<DWORD>(t.len), le};
}

bool smallUnsigned(const Tlv& t, DWORD& v) { return cert::smallUnsigned(t, 5, v); }

// The tag stands in for 0x02 where a field is implicitly tagged, as 0x80 and 0x81 are in the
// policy constraints.
void putSmallUnsigned(Bytes& out, unsigned char tag, DWORD v) { DerWriter(out).unsignedInteger(std::uint64_t{v}, tag); }

// Counts the elements of a SEQUENCE / SET body so that records sit in one array.
bool countElements(const Tlv& t, size_t& n) {
  n = 0;
  // The loop ends because next() either moves past at least a tag and a length byte or fails.
  for (Der d(t); !d.atEnd(); ++n) {
    Tlv x;
    if (!d.next(x)) return false;
  }
  return true;
}

std::u16string asciiWide(const Tlv& t) {
  std::u16string w(t.len, u'\0');
  // Widens byte by byte, so the length in units equals the length in bytes: 61 62 becomes u"ab".
  for (size_t i = 0; i < t.len; ++i) w[i] = t.body[i];
  return w;
}

// Appends up to the terminator and stops at the first unit of 0x80 or above. Earlier characters
// are in out by then, so the caller has to give up the whole encoding on an error.
DWORD wideAscii(LPCWSTR s, Bytes& out) {
  if (!s) return kBadArg;
  for (; *s; ++s) {
    if (*s >= 0x80) return CRYPT_E_INVALID_IA5_STRING;
    out.push_back(static_cast<BYTE>(*s));
  }
  return 0;
}

// ---------------------------------------------------------------- shapes
// The record type a field reader or writer fills or reads.
template <typename F>
struct RecordTrait;
// Three pointer shapes are told apart: a field reader takes a cursor, an element reader takes a
// Tlv, and a writer takes a const reference. Each yields the record type, so that kCodecs need not
// name it again.
template <typename T>
struct RecordTrait<DWORD (*)(Der&, Arena&, T&)> {
  using type = T;
};
template <typename T>
struct RecordTrait<DWORD (*)(const Tlv&, Arena&, T&)> {
  using type = T;
};
template <typename T>
struct RecordTrait<DWORD (*)(const T&, Bytes&)> {
  using type = T;
};
// F is the function itself as a template argument. A signature that fits none of the three shapes
// has no trait and fails to compile.
template <auto F>
using RecordOf = typename RecordTrait<decltype(F)>::type;

// The elements of a SEQUENCE or SET into a counted array of the arena.
template <typename Item, typename ReadItem>
DWORD readArray(const Tlv& list, Arena& a, DWORD& count, Item*& items, ReadItem readItem) {
  size_t n;
  // Counting walks the entire list, so a malformed element fails before the array is allocated,
  // and the result of next() in the loop below needs no test.
  if (!countElements(list, n)) return CRYPT_E_ASN1_CORRUPT;
  count = static_cast<DWORD>(n);
  items = n ? a.make<Item>(n) : nullptr;
  Der d(list);
  for (size_t i = 0; i < n; ++i) {
    Tlv t;
    d.next(t);
    // Judging the tag is left to the item reader, since a list of general names mixes several.
    if (DWORD r = readItem(t, a, items[i])) return r;
  }
  return 0;
}

// The items of a counted array, one after another.
template <typename Item, typename WriteItem>
DWORD writeArray(DWORD count, const Item* items, Bytes& out, WriteItem writeItem) {
  // A null array is accepted with a zero count, which is what readArray produces for an empty
  // list.
  if (count && !items) return kBadArg;
  for (DWORD i = 0; i < count; ++i)
    if (DWORD r = writeItem(items[i], out)) return r;
  return 0;
}

// A record held as a SEQUENCE of fields, read to its end.
template <auto Fields>
DWORD readSequence(const Tlv& t, Arena& a, RecordOf<Fields>& record) {
  // Needed for list items, which arrive with any tag; for a top-level record element<0x30> has
  // already checked it.
  if (t.tag != 0x30) return CRYPT_E_ASN1_CORRUPT;
  Der d(t);
  if (DWORD r = Fields(d, a, record)) return r;
  // Field readers pass over an optional field whose tag is not next, so an unknown, repeated or
  // misplaced field stays unread and is caught here.
  return d.atEnd() ? 0 : CRYPT_E_ASN1_CORRUPT;
}

template <auto Fields>
DWORD writeSequence(const RecordOf<Fields>& record, Bytes& out) {
  DerWriter w(out);
  auto seq = w.open(0x30);
  // Fields append to the same vector that w writes to, which places them inside the open sequence.
  if (DWORD r = Fields(record, out)) return r;
  if (!seq.close()) return CRYPT_E_ASN1_ERROR;
  return 0;
}

// ---------------------------------------------------------------- general names
DWORD decodeAltEntry(const Tlv& t, Arena& a, CERT_ALT_NAME_ENTRY& e) {
  switch (t.tag) {
    // An otherName holds an OID and a value wrapped in an explicit [0]. The wrapper is dropped
    // here and added again by encodeAltEntry.
    case 0xA0: {
      e.dwAltNameChoice = CERT_ALT_NAME_OTHER_NAME;
      e.pOtherName = a.make<CERT_OTHER_NAME>();
      Der d(t);
      Tlv wrapped, inner;
      if (DWORD r = readOid(d, a, e.pOtherName->pszObjId)) return r;
      // The length test has to come before wrapped.body[0] is read as the expected tag.
      if (!d.take(0xA0, wrapped) || !d.atEnd() || wrapped.len == 0 ||
          !readOne(wrapped.body, wrapped.len, wrapped.body[0], inner))
        return CRYPT_E_ASN1_CORRUPT;
      return readElement(inner, a, e.pOtherName->Value);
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
      // A directory name is a CHOICE, so its context tag is explicit and a complete SEQUENCE sits
      // inside it.
      if (!readOne(t.body, t.len, 0x30, name)) return CRYPT_E_ASN1_CORRUPT;
      e.dwAltNameChoice = CERT_ALT_NAME_DIRECTORY_NAME;
      e.DirectoryName = {static_cast<DWORD>(name.wholeLen), a.copy(name.whole, name.wholeLen)};
      return 0;
    }
    case 0x87:
      e.dwAltNameChoice = CERT_ALT_NAME_IP_ADDRESS;
      return readContents(t, a, e.IPAddress);
    case 0x88: {
      std::string text;
      if (!oidToText(t.body, t.len, text)) return CRYPT_E_ASN1_CORRUPT;
      e.dwAltNameChoice = CERT_ALT_NAME_REGISTERED_ID;
      e.pszRegisteredID = a.str(text);
      return 0;
    }
    // X.400 addresses and EDI party names are named by their kind only: the
    // record has no member for their value.
    case 0xA3:
      e.dwAltNameChoice = CERT_ALT_NAME_X400_ADDRESS;
      return 0;
    case 0xA5:
      e.dwAltNameChoice = CERT_ALT_NAME_EDI_PARTY_NAME;
      return 0;
    default:
      // One unknown tag fails the entire list of names, because readArray stops at the first
      // error.
      return CRYPT_E_ASN1_BADTAG;
  }
}

DWORD encodeAltEntry(const CERT_ALT_NAME_ENTRY& e, Bytes& out) {
  DerWriter w(out);
  switch (e.dwAltNameChoice) {
    case CERT_ALT_NAME_OTHER_NAME: {
      if (!e.pOtherName) return kBadArg;
      auto other = w.open(0xA0);
      if (DWORD r = putOid(e.pOtherName->pszObjId, out)) return r;
      auto value = w.open(0xA0);
      if (DWORD r = putElement(e.pOtherName->Value, out)) return r;
      if (!value.close()) return CRYPT_E_ASN1_ERROR;
      if (!other.close()) return CRYPT_E_ASN1_ERROR;
      return 0;
    }
    case CERT_ALT_NAME_RFC822_NAME:
    case CERT_ALT_NAME_DNS_NAME:
    case CERT_ALT_NAME_URL: {
      // These tags are implicit: they replace the IA5String tag, and the characters follow without
      // a header of their own.
      const unsigned char tag = e.dwAltNameChoice == CERT_ALT_NAME_RFC822_NAME ? 0x81
                                : e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME  ? 0x82
                                                                               : 0x86;
      auto text = w.open(tag);
      if (DWORD r = wideAscii(e.pwszURL, out)) return r;  // the three share the union slot
      if (!text.close()) return CRYPT_E_ASN1_ERROR;
      return 0;
    }
    case CERT_ALT_NAME_DIRECTORY_NAME: {
      Tlv check;
      // An empty blob needs no test of its own, as readOne finds no element in it.
      if (!e.DirectoryName.pbData || !readOne(e.DirectoryName.pbData, e.DirectoryName.cbData, 0x30, check))
        return CRYPT_E_ASN1_CORRUPT;
      // Puts 0xA4 around the SEQUENCE and keeps its header, the reverse of what decodeAltEntry
      // takes off.
      w.element(0xA4, span(e.DirectoryName));
      return 0;
    }
    case CERT_ALT_NAME_IP_ADDRESS:
      if (e.IPAddress.cbData && !e.IPAddress.pbData) return kBadArg;
      w.octetString(span(e.IPAddress), 0x87);
      return 0;
    case CERT_ALT_NAME_REGISTERED_ID:
      return writeOid(w, e.pszRegisteredID, 0x88) ? 0 : CRYPT_E_OID_FORMAT;
    default:
      // X.400 and EDI party names end here too. decodeAltEntry keeps no value for them, so a list
      // holding one can be read but not written back.
      return kBadArg;
  }
}

// General names under any tag: the top-level SEQUENCE or a context tag.
DWORD readAltNames(const Tlv& list, Arena& a, CERT_ALT_NAME_INFO& info) {
  return readArray(list, a, info.cAltEntry, info.rgAltEntry, decodeAltEntry);
}

DWORD writeAltEntries(const CERT_ALT_NAME_INFO& info, Bytes& out) {
  return writeArray(info.cAltEntry, info.rgAltEntry, out, encodeAltEntry);
}

// ---------------------------------------------------------------- records
template <typename C, typename M>
C classOf(M C::*);

// An OID and, when one follows, an element of any type (a policy qualifier,
// an S/MIME capability).
template <auto Oid, auto Value>
DWORD readOidAndAny(Der& x, Arena& a, decltype(classOf(Oid))& record) {
  Tlv value;
  if (DWORD r = readOid(x, a, record.*Oid)) return r;
  // A malformed value is not consumed, so it looks like a missing one at this point; readSequence
  // then rejects the leftover bytes.
  if (x.next(value)) readElement(value, a, record.*Value);
  return 0;
}

template <auto Oid, auto Value>
DWORD writeOidAndAny(const decltype(classOf(Oid))& record, Bytes& out) {
  if (DWORD r = putOid(record.*Oid, out)) return r;
  // An empty value blob means that the OID stands alone, without even a NULL after it.
  return (record.*Value).cbData ? putElement(record.*Value, out) : 0;
}

using Qualifier = CERT_POLICY_QUALIFIER_INFO;
using Capability = CRYPT_SMIME_CAPABILITY;

DWORD readAccess(Der& x, Arena& a, CERT_ACCESS_DESCRIPTION& ad) {
  Tlv loc;
  if (DWORD r = readOid(x, a, ad.pszAccessMethod)) return r;
  // The location may be any kind of general name, so its tag is left for decodeAltEntry to check.
  if (!x.next(loc) || !x.atEnd()) return CRYPT_E_ASN1_CORRUPT;
  return decodeAltEntry(loc, a, ad.AccessLocation);
}

DWORD writeAccess(const CERT_ACCESS_DESCRIPTION& ad, Bytes& out) {
  if (DWORD r = putOid(ad.pszAccessMethod, out)) return r;
  return encodeAltEntry(ad.AccessLocation, out);
}

DWORD readPolicy(Der& x, Arena& a, CERT_POLICY_INFO& pi) {
  Tlv quals;
  if (DWORD r = readOid(x, a, pi.pszPolicyIdentifier)) return r;
  if (x.take(0x30, quals))
    return readArray(quals, a, pi.cPolicyQualifier, pi.rgPolicyQualifier,
                     readSequence<readOidAndAny<&Qualifier::pszPolicyQualifierId, &Qualifier::Qualifier>>);
  return 0;
}

DWORD writePolicy(const CERT_POLICY_INFO& pi, Bytes& out) {
  if (DWORD r = putOid(pi.pszPolicyIdentifier, out)) return r;
  // A policy without qualifiers omits the inner SEQUENCE altogether; an empty one would be a
  // different encoding.
  if (pi.cPolicyQualifier) {
    DerWriter w(out);
    auto quals = w.open(0x30);
    if (DWORD r = writeArray(pi.cPolicyQualifier, pi.rgPolicyQualifier, out,
                             writeSequence<writeOidAndAny<&Qualifier::pszPolicyQualifierId, &Qualifier::Qualifier>>))
      return r;
    if (!quals.close()) return CRYPT_E_ASN1_ERROR;
  }
  return 0;
}

DWORD readKeyAttributes(Der& d, Arena& a, CERT_KEY_ATTRIBUTES_INFO& info) {
  Tlv t;
  // The three optional fields have different universal tags, so the next tag alone tells which one
  // is present.
  if (d.take(0x04, t)) readContents(t, a, info.KeyId);
  if (d.take(0x03, t))
    if (DWORD r = decodeBitString(t, a, info.IntendedKeyUsage)) return r;
  if (d.take(0x30, t)) {
    info.pPrivateKeyUsagePeriod = a.make<CERT_PRIVATE_KEY_VALIDITY>();
    Der v(t);
    Tlv time;
    if (v.take(0x80, time)) {
      // The implicit tag 0x80 or 0x81 took the place of 0x18, GeneralizedTime. It is put back so
      // that timeToFiletime can tell the format.
      time.tag = 0x18;
      if (!timeToFiletime(time, info.pPrivateKeyUsagePeriod->NotBefore)) return CRYPT_E_ASN1_CORRUPT;
    }
    if (v.take(0x81, time)) {
      time.tag = 0x18;
      if (!timeToFiletime(time, info.pPrivateKeyUsagePeriod->NotAfter)) return CRYPT_E_ASN1_CORRUPT;
    }
    // readSequence checks the end of the outer sequence, not of this nested one.
    if (!v.atEnd()) return CRYPT_E_ASN1_CORRUPT;
  }
  return 0;
}

DWORD writeKeyAttributes(const CERT_KEY_ATTRIBUTES_INFO& info, Bytes& body) {
  DerWriter w(body);
  if (info.KeyId.cbData) {
    if (!info.KeyId.pbData) return kBadArg;
    w.octetString(span(info.KeyId));
  }
  if (info.IntendedKeyUsage.cbData)
    if (DWORD r = encodeBitString(info.IntendedKeyUsage, 0x03, body)) return r;
  if (info.pPrivateKeyUsagePeriod) {
    auto period = w.open(0x30);
    for (int i = 0; i < 2; ++i) {
      const FILETIME& ft = i ? info.pPrivateKeyUsagePeriod->NotAfter : info.pPrivateKeyUsagePeriod->NotBefore;
      // A zero FILETIME stands for an absent bound. The tag comes from i, so a period with
      // NotAfter alone is still written under 0x81.
      if (!ft.dwHighDateTime && !ft.dwLowDateTime) continue;
      // Always GeneralizedTime here.
      if (!filetimeToDer(ft, w, static_cast<unsigned char>(0x80 + i))) return kBadArg;
    }
    if (!period.close()) return CRYPT_E_ASN1_ERROR;
  }
  return 0;
}

DWORD writeBits(const CRYPT_BIT_BLOB& bits, Bytes& out) { return encodeBitString(bits, 0x03, out); }

// A named bit list: trailing zero bits are not encoded.
DWORD writeKeyUsage(const CRYPT_BIT_BLOB& in, Bytes& out) {
  if (in.cbData && !in.pbData) return kBadArg;
  // Works on a copy, because the caller's blob is const and trimming changes both bytes and
  // length.
  Bytes bits(in.pbData, in.pbData + in.cbData);
  // Padding bits are cleared first, as a set one would count as the last flag and stop the
  // trimming.
  if (!bits.empty() && in.cUnusedBits < 8) bits.back() &= static_cast<BYTE>(0xFF << in.cUnusedBits);
  while (!bits.empty() && bits.back() == 0) bits.pop_back();
  DWORD unused = 0;
  // The last byte is not zero here, so the search for its lowest set bit ends. The bytes A0 00
  // with no unused bits lose the 00; A0 is 1010 0000, so unused becomes 5 and the encoding is 03
  // 02 05 A0.
  if (!bits.empty())
    while (!(bits.back() & (1u << unused))) ++unused;
  // When no bit is set this is an empty blob with 0 unused bits, a combination encodeBitString
  // accepts.
  CRYPT_BIT_BLOB trimmed{static_cast<DWORD>(bits.size()), bits.empty() ? nullptr : bits.data(), unused};
  return encodeBitString(trimmed, 0x03, out);
}

DWORD writeOctets(const CRYPT_DATA_BLOB& b, Bytes& out) {
  if (b.cbData && !b.pbData) return kBadArg;
  DerWriter(out).octetString(span(b));
  return 0;
}

DWORD readInt(const Tlv& t, Arena&, int& v) {
  if (t.len == 0) return CRYPT_E_ASN1_BADTAG;
  if (t.len > 4) return CRYPT_E_ASN1_LARGE;
  // Starting from -1 extends the sign: FF 7F gives -1 * 256 + 255 = -1, then -1 * 256 + 127 =
  // -129. The contents 00 80 start from 0 and give 128. The product can leave the range of int
  // before the last byte is added, hence long long.
  long long x = (t.body[0] & 0x80) ? -1 : 0;
  for (size_t i = 0; i < t.len; ++i) x = x * 256 + t.body[i];
  v = static_cast<int>(x);
  return 0;
}

DWORD writeInt(const int& x, Bytes& out) {
  BYTE le[4];
  // Shifting the unsigned value gives the two's complement bytes, low one first: -2 becomes FE FF
  // FF FF.
  for (int i = 0; i < 4; ++i) le[i] = static_cast<BYTE>(static_cast<unsigned>(x) >> (8 * i));
  DerWriter(out).integerFromLittleEndian(le);
  return 0;
}

DWORD readMultiInt(const Tlv& t, Arena& a, CRYPT_INTEGER_BLOB& b) {
  if (t.len == 0) return CRYPT_E_ASN1_BADTAG;
  // Takes a number of any length, unlike readInt. The sign bit of a negative number ends up in the
  // last byte of the blob.
  readLeInteger(t, a, b);
  return 0;
}

DWORD writeMultiInt(const CRYPT_INTEGER_BLOB& b, Bytes& out) {
  // An INTEGER has at least one content byte, so an empty blob is an error and does not mean zero.
  if (!b.cbData || !b.pbData) return kBadArg;
  DerWriter(out).integerFromLittleEndian(span(b));
  return 0;
}

DWORD readBasicConstraints(Der& d, Arena&, CERT_BASIC_CONSTRAINTS2_INFO& info) {
  Tlv t;
  if (d.take(0x01, t)) {
    if (t.len != 1) return CRYPT_E_ASN1_CORRUPT;
    info.fCA = t.body[0] != 0;
  }
  if (d.take(0x02, t)) {
    // The flag tells a path length of 0, which is a real limit, from no limit at all; the number
    // alone could not.
    if (!smallUnsigned(t, info.dwPathLenConstraint)) return CRYPT_E_ASN1_CORRUPT;
    info.fPathLenConstraint = TRUE;
  }
  return 0;
}

DWORD writeBasicConstraints(const CERT_BASIC_CONSTRAINTS2_INFO& info, Bytes& body) {
  // FALSE is the default and is left out, so a record that is no CA and has no path limit encodes
  // as the empty sequence 30 00.
  if (info.fCA) DerWriter(body).boolean(true);
  if (info.fPathLenConstraint) putSmallUnsigned(body, 0x02, info.dwPathLenConstraint);
  return 0;
}

DWORD readAuthorityKeyId(Der& d, Arena& a, CERT_AUTHORITY_KEY_ID2_INFO& info) {
  Tlv t;
  // The result can be ignored, since readContents returns 0 in every case.
  if (d.take(0x80, t)) readContents(t, a, info.KeyId);
  // 0xA1 replaces the SEQUENCE tag of the names, which works because readAltNames does not look at
  // the tag.
  if (d.take(0xA1, t))
    if (DWORD r = readAltNames(t, a, info.AuthorityCertIssuer)) return r;
  if (d.take(0x82, t)) {
    if (t.len == 0) return CRYPT_E_ASN1_CORRUPT;
    // Stored little-endian, the same order decodeCertInfo gives CERT_INFO's serial number, so the
    // two can be compared byte for byte.
    readLeInteger(t, a, info.AuthorityCertSerialNumber);
  }
  return 0;
}

DWORD writeAuthorityKeyId(const CERT_AUTHORITY_KEY_ID2_INFO& info, Bytes& body) {
  DerWriter w(body);
  // A field counts as absent when its size is zero; here and for the serial number, a size without
  // a pointer is an error.
  if (info.KeyId.cbData) {
    if (!info.KeyId.pbData) return kBadArg;
    w.octetString(span(info.KeyId), 0x80);
  }
  if (info.AuthorityCertIssuer.cAltEntry) {
    auto names = w.open(0xA1);
    if (DWORD r = writeAltEntries(info.AuthorityCertIssuer, body)) return r;
    if (!names.close()) return CRYPT_E_ASN1_ERROR;
  }
  if (info.AuthorityCertSerialNumber.cbData) {
    if (!info.AuthorityCertSerialNumber.pbData) return kBadArg;
    w.integerFromLittleEndian(span(info.AuthorityCertSerialNumber), 0x82);
  }
  return 0;
}

DWORD readDistPoint(Der& x, Arena& a, CRL_DIST_POINT& dp) {
  Tlv t;
  // There are two layers: [0] around the name, which is a CHOICE, and inside it [0] for full names
  // or [1] for a name relative to the issuer.
  if (x.take(0xA0, t)) {
    Der name(t);
    Tlv full;
    if (name.take(0xA0, full)) {
      dp.DistPointName.dwDistPointNameChoice = CRL_DIST_POINT_FULL_NAME;
      if (DWORD r = readAltNames(full, a, dp.DistPointName.FullName)) return r;
    } else if (name.take(0xA1, full)) {
      // Only the kind is recorded and the contents of the relative name are dropped.
      // writeDistPoint refuses this choice for want of a value to write.
      dp.DistPointName.dwDistPointNameChoice = CRL_DIST_POINT_ISSUER_RDN_NAME;
    } else {
      return CRYPT_E_ASN1_CORRUPT;
    }
    if (!name.atEnd()) return CRYPT_E_ASN1_CORRUPT;
  }
  if (x.take(0x81, t))
    if (DWORD r = decodeBitString(t, a, dp.ReasonFlags)) return r;
  if (x.take(0xA2, t))
    if (DWORD r = readAltNames(t, a, dp.CRLIssuer)) return r;
  return 0;
}

DWORD writeDistPoint(const CRL_DIST_POINT& dp, Bytes& out) {
  DerWriter w(out);
  if (dp.DistPointName.dwDistPointNameChoice == CRL_DIST_POINT_FULL_NAME) {
    // Both layers that readDistPoint takes off are opened here, and they are closed in reverse
    // order.
    auto name = w.open(0xA0);
    auto full = w.open(0xA0);
    if (DWORD r = writeAltEntries(dp.DistPointName.FullName, out)) return r;
    if (!full.close()) return CRYPT_E_ASN1_ERROR;
    if (!name.close()) return CRYPT_E_ASN1_ERROR;
  } else if (dp.DistPointName.dwDistPointNameChoice != CRL_DIST_POINT_NO_NAME) {
    return kBadArg;
  }
  if (dp.ReasonFlags.cbData)
    if (DWORD r = encodeBitString(dp.ReasonFlags, 0x81, out)) return r;
  if (dp.CRLIssuer.cAltEntry) {
    auto issuer = w.open(0xA2);
    if (DWORD r = writeAltEntries(dp.CRLIssuer, out)) return r;
    if (!issuer.close()) return CRYPT_E_ASN1_ERROR;
  }
  return 0;
}

DWORD readPolicyMapping(Der& x, Arena& a, CERT_POLICY_MAPPING& m) {
  if (DWORD r = readOid(x, a, m.pszIssuerDomainPolicy)) return r;
  // Both OIDs are mandatory and share a tag, so their position decides: the issuer's policy comes
  // first.
  return readOid(x, a, m.pszSubjectDomainPolicy);
}

DWORD writePolicyMapping(const CERT_POLICY_MAPPING& m, Bytes& out) {
  if (DWORD r = putOid(m.pszIssuerDomainPolicy, out)) return r;
  return putOid(m.pszSubjectDomainPolicy, out);
}

DWORD readPolicyConstraints(Der& d, Arena&, CERT_POLICY_CONSTRAINTS_INFO& info) {
  Tlv t;
  if (d.take(0x80, t)) {
    // A skip count of 0 has a meaning of its own, so the flag records that the field was present.
    if (!smallUnsigned(t, info.dwRequireExplicitPolicySkipCerts)) return CRYPT_E_ASN1_CORRUPT;
    info.fRequireExplicitPolicy = TRUE;
  }
  if (d.take(0x81, t)) {
    if (!smallUnsigned(t, info.dwInhibitPolicyMappingSkipCerts)) return CRYPT_E_ASN1_CORRUPT;
    info.fInhibitPolicyMapping = TRUE;
  }
  return 0;
}

DWORD writePolicyConstraints(const CERT_POLICY_CONSTRAINTS_INFO& info, Bytes& body) {
  if (info.fRequireExplicitPolicy) putSmallUnsigned(body, 0x80, info.dwRequireExplicitPolicySkipCerts);
  if (info.fInhibitPolicyMapping) putSmallUnsigned(body, 0x81, info.dwInhibitPolicyMappingSkipCerts);
  return 0;
}

// Any string type as a name value; BMP, UTF-8 and universal strings as UTF-16.
DWORD readNameValue(const Tlv& t, Arena& a, CERT_NAME_VALUE& v) {
  switch (t.tag) {
    case 0x0C: {
      // The record holds UTF-16, so cbData counts two bytes for each unit: the UTF-8 bytes C3 A9
      // become one unit and a cbData of 2.
      const std::u16string w = utf8ToUtf16(std::string(reinterpret_cast<const char*>(t.body), t.len));
      v.dwValueType = CERT_RDN_UTF8_STRING;
      v.Value = {static_cast<DWORD>(w.size() * 2), reinterpret_cast<BYTE*>(a.wstr(w))};
      return 0;
    }
    case 0x1E: {
      // A BMPString has two bytes for each unit, so an odd length cannot be split.
      if (t.len % 2) return CRYPT_E_ASN1_CORRUPT;
      std::u16string w;
      ByteReader in(t.body, t.len);
      // DER stores the high byte first: 00 41 becomes the unit u'A'. The loop ends when the reader
      // has no full unit left.
      for (std::uint16_t unit; in.u16be(unit);) w += static_cast<char16_t>(unit);
      v.dwValueType = CERT_RDN_BMP_STRING;
      v.Value = {static_cast<DWORD>(w.size() * 2), reinterpret_cast<BYTE*>(a.wstr(w))};
      return 0;
    }
    case 0x12:
      v.dwValueType = CERT_RDN_NUMERIC_STRING;
      break;
    case 0x13:
      v.dwValueType = CERT_RDN_PRINTABLE_STRING;
      break;
    case 0x14:
      v.dwValueType = CERT_RDN_TELETEX_STRING;
      break;
    case 0x16:
      v.dwValueType = CERT_RDN_IA5_STRING;
      break;
    case 0x1A:
      v.dwValueType = CERT_RDN_VISIBLE_STRING;
      break;
    case 0x04:
      v.dwValueType = CERT_RDN_OCTET_STRING;
      break;
    default:
      return CRYPT_E_NOT_CHAR_STRING;
  }
  BYTE* text = a.make<BYTE>(t.len + 1);  // terminated, as CryptoAPI's strings are
  if (t.len) std::memcpy(text, t.body, t.len);
  // cbData leaves the extra byte out, so the value can go back through writeNameValue without
  // gaining a character.
  v.Value = {static_cast<DWORD>(t.len), text};
  return 0;
}

DWORD writeNameValue(const CERT_NAME_VALUE& v, Bytes& out) {
  if (v.Value.cbData && !v.Value.pbData) return kBadArg;
  // The string types whose bytes go out unchanged, mirroring the tag switch in readNameValue; the
  // two UTF-16 types are handled apart.
  static const std::pair<DWORD, unsigned char> kTags[] = {
      {CERT_RDN_NUMERIC_STRING, 0x12}, {CERT_RDN_PRINTABLE_STRING, 0x13}, {CERT_RDN_TELETEX_STRING, 0x14},
      {CERT_RDN_IA5_STRING, 0x16},     {CERT_RDN_VISIBLE_STRING, 0x1A},   {CERT_RDN_OCTET_STRING, 0x04}};
  DerWriter w(out);
  if (v.dwValueType == CERT_RDN_BMP_STRING || v.dwValueType == CERT_RDN_UTF8_STRING) {
    auto text = w.open(v.dwValueType == CERT_RDN_BMP_STRING ? 0x1E : 0x0C);
    std::u16string units;
    ByteReader(v.Value.pbData, v.Value.cbData).utf16le(v.Value.cbData / 2, units);
    for (char16_t c : units) {
      if (v.dwValueType == CERT_RDN_BMP_STRING) {
        // The blob holds little-endian units and BMPString wants the high byte first, so u'A' goes
        // out as 00 41.
        const BYTE be[] = {static_cast<BYTE>(c >> 8), static_cast<BYTE>(c)};
        w.raw(be);
      } else {
        const std::string u = utf16ToUtf8({&c, 1});
        w.raw(span(reinterpret_cast<const BYTE*>(u.data()), u.size()));
      }
    }
    if (!text.close()) return CRYPT_E_ASN1_ERROR;
    return 0;
  }
  for (const auto& [type, tag] : kTags)
    if (type == v.dwValueType) {
      w.element(tag, span(v.Value));
      return 0;
    }
  return CRYPT_E_NOT_CHAR_STRING;
}

DWORD readTemplate(Der& d, Arena& a, CERT_TEMPLATE_EXT& t) {
  Tlv v;
  if (DWORD r = readOid(d, a, t.pszObjId)) return r;
  // Both version numbers are plain INTEGERs, so order tells them apart: the first is the mandatory
  // major version, a second one the minor.
  if (!d.take(0x02, v) || !smallUnsigned(v, t.dwMajorVersion)) return CRYPT_E_ASN1_CORRUPT;
  if (d.take(0x02, v)) {
    if (!smallUnsigned(v, t.dwMinorVersion)) return CRYPT_E_ASN1_CORRUPT;
    t.fMinorVersion = TRUE;
  }
  return 0;
}

DWORD writeTemplate(const CERT_TEMPLATE_EXT& t, Bytes& body) {
  if (DWORD r = putOid(t.pszObjId, body)) return r;
  putSmallUnsigned(body, 0x02, t.dwMajorVersion);
  if (t.fMinorVersion) putSmallUnsigned(body, 0x02, t.dwMinorVersion);
  return 0;
}

DWORD readPublicKeyInfo(Der& d, Arena& a, CERT_PUBLIC_KEY_INFO& info) {
  Tlv alg, key;
  // The end is tested before anything goes into the arena, and the tag of the first element is
  // left to decodeAlgorithm.
  if (!d.next(alg) || !d.take(0x03, key) || !d.atEnd()) return CRYPT_E_ASN1_CORRUPT;
  if (DWORD r = decodeAlgorithm(alg, a, info.Algorithm)) return r;
  return decodeBitString(key, a, info.PublicKey);
}

// Writes the same fields as encodePublicKeyInfo but not the SEQUENCE around them, since
// writeSequence supplies that one.
DWORD writePublicKeyInfo(const CERT_PUBLIC_KEY_INFO& info, Bytes& body) {
  if (DWORD r = encodeAlgorithm(info.Algorithm, body)) return r;
  return encodeBitString(info.PublicKey, 0x03, body);
}

DWORD readAttribute(Der& d, Arena& a, CRYPT_ATTRIBUTE& info) {
  Tlv set;
  if (DWORD r = readOid(d, a, info.pszObjId)) return r;
  if (!d.take(0x31, set) || !d.atEnd()) return CRYPT_E_ASN1_CORRUPT;
  // Values keep their tag and length, because an attribute may hold any type and the caller
  // decodes them separately.
  return readArray(set, a, info.cValue, info.rgValue, readElement);
}

DWORD writeAttribute(const CRYPT_ATTRIBUTE& info, Bytes& body) {
  if (DWORD r = putOid(info.pszObjId, body)) return r;
  if (info.cValue && !info.rgValue) return kBadArg;
  // Each value gets a buffer of its own, as the order depends on the finished bytes: 02 01 07 goes
  // before 04 01 05 whatever order the caller used.
  std::vector<Bytes> values(info.cValue);
  for (DWORD i = 0; i < info.cValue; ++i)
    if (DWORD r = putElement(info.rgValue[i], values[i])) return r;
  std::sort(values.begin(), values.end());  // DER orders a SET OF
  DerWriter w(body);
  auto set = w.open(0x31);
  for (const Bytes& b : values) w.raw(b);
  if (!set.close()) return CRYPT_E_ASN1_ERROR;
  return 0;
}

DWORD readExtension(Der& x, Arena& a, CERT_EXTENSION& ext) {
  Tlv crit, value;
  if (DWORD r = readOid(x, a, ext.pszObjId)) return r;
  if (x.take(0x01, crit)) {
    if (crit.len != 1) return CRYPT_E_ASN1_CORRUPT;
    ext.fCritical = crit.body[0] != 0;
  }
  // The value is an OCTET STRING around the extension's own DER. Just its contents are returned,
  // ready for a second decoding call with the extension's OID.
  if (!x.take(0x04, value) || !x.atEnd()) return CRYPT_E_ASN1_CORRUPT;
  return readContents(value, a, ext.Value);
}

DWORD writeExtension(const CERT_EXTENSION& x, Bytes& out) {
  if (DWORD r = putOid(x.pszObjId, out)) return r;
  if (x.Value.cbData && !x.Value.pbData) return kBadArg;
  DerWriter w(out);
  if (x.fCritical) w.boolean(true);
  w.octetString(span(x.Value));
  return 0;
}

// ---------------------------------------------------------------- whole inputs
// The structure types that are not one record read from one element.
DWORD decCertInfo(const BYTE* p, size_t n, DWORD flags, Arena& a) {
  // Made before anything else, which puts the record at the start of the buffer; its strings and
  // blobs follow it.
  CERT_INFO* info = a.make<CERT_INFO>();
  // With this flag the input is the bare to-be-signed part; without it, a complete signed
  // certificate is expected.
  if (flags & CRYPT_DECODE_TO_BE_SIGNED_FLAG) return decodeCertInfo(p, n, a, info);
  SignedParts parts;
  Tlv whole;
  // splitSigned puts up with bytes after the certificate, so readOne first insists that the
  // certificate fills the input.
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
  // Reverses the arena's copy in place and leaves the input alone; encSignedCert turns the bytes
  // round again. While measuring, the copy lies in scratch memory, so the step works on both runs.
  std::reverse(info->Signature.pbData, info->Signature.pbData + info->Signature.cbData);
  return 0;
}

DWORD encSignedCert(const void* v, Bytes& out) {
  const auto& info = *static_cast<const CERT_SIGNED_CONTENT_INFO*>(v);
  Tlv check;
  // The to-be-signed part is checked to be one SEQUENCE but written byte for byte, because the
  // signature covers exactly these bytes.
  if (!info.ToBeSigned.pbData || !readOne(info.ToBeSigned.pbData, info.ToBeSigned.cbData, 0x30, check))
    return CRYPT_E_ASN1_CORRUPT;
  if (info.Signature.cbData && !info.Signature.pbData) return kBadArg;
  DerWriter w(out);
  auto seq = w.open(0x30);
  w.raw(span(info.ToBeSigned));
  if (DWORD r = encodeAlgorithm(info.SignatureAlgorithm, out)) return r;
  // The reversal needs a copy, as the caller's record is const.
  Bytes sig(info.Signature.pbData, info.Signature.pbData + info.Signature.cbData);
  std::reverse(sig.begin(), sig.end());
  CRYPT_BIT_BLOB bits{static_cast<DWORD>(sig.size()), sig.data(), info.Signature.cUnusedBits};
  if (DWORD r = encodeBitString(bits, 0x03, out)) return r;
  if (!seq.close()) return CRYPT_E_ASN1_ERROR;
  return 0;
}

// The record is an argument of the call, so it is allocated before decodeName runs and comes first
// in the arena.
DWORD decName(const BYTE* p, size_t n, DWORD, Arena& a) { return decodeName(p, n, a, a.make<CERT_NAME_INFO>()); }

DWORD encName(const void* v, Bytes& out) { return encodeName(*static_cast<const CERT_NAME_INFO*>(v), out); }

// RSAPublicKey <-> PUBLICKEYBLOB (little-endian modulus).
DWORD decRsaBlob(const BYTE* p, size_t n, DWORD, Arena& a) {
  Tlv seq, mod, exp;
  if (!readOne(p, n, 0x30, seq)) return CRYPT_E_ASN1_BADTAG;
  Der d(seq);
  // A set top bit would make the INTEGER negative, which neither a modulus nor an exponent can be.
  if (!d.take(0x02, mod) || !d.take(0x02, exp) || !d.atEnd() || mod.len == 0 || exp.len == 0 || (mod.body[0] & 0x80) ||
      (exp.body[0] & 0x80))
    return CRYPT_E_ASN1_CORRUPT;
  // The sign byte is dropped but at least one byte stays. A 2048-bit modulus with its top bit set
  // arrives as 257 bytes, 00 first, and has to count as 256 for the bit length below to be right.
  const BYTE* m = mod.body;
  size_t mlen = mod.len;
  while (mlen > 1 && *m == 0) ++m, --mlen;
  const BYTE* e = exp.body;
  size_t elen = exp.len;
  while (elen > 1 && *e == 0) ++e, --elen;
  // The exponent has to fit the DWORD built below.
  if (elen > 4 || mlen > 0xFFFF) return CRYPT_E_ASN1_LARGE;
  DWORD pub = 0;
  // The bytes 01 00 01 build up 1, then 256, then 65537.
  for (size_t i = 0; i < elen; ++i) pub = (pub << 8) | e[i];
  // One allocation holds both headers and the modulus without gaps, the layout CryptImportKey
  // takes.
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
  constexpr size_t kHead = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
  const BYTE* blob = static_cast<const BYTE*>(v);
  // Covers just the 20 fixed bytes, 8 of BLOBHEADER and 12 of RSAPUBKEY, because the modulus
  // length is known once bitlen has been read and checked.
  ByteReader head(blob, kHead);
  BYTE type = 0, version = 0;
  std::uint16_t reserved = 0;
  std::uint32_t alg = 0, magic = 0, bitlen = 0, pubexp = 0;
  const bool read = head.u8(type) && head.u8(version) && head.u16le(reserved) && head.u32le(alg) && head.u32le(magic) &&
                    head.u32le(bitlen) && head.u32le(pubexp);
  // The size must be a whole number of bytes and at most 16384 bits, which limits the read below
  // to 2048 modulus bytes. Private key blobs pass as well, since the modulus follows the same two
  // headers there.
  if (!read || (type != PUBLICKEYBLOB && type != PRIVATEKEYBLOB) || (alg != CALG_RSA_KEYX && alg != CALG_RSA_SIGN) ||
      (magic != 0x31415352 && magic != 0x32415352) || bitlen == 0 || bitlen % 8 || bitlen > 16384)
    return static_cast<DWORD>(NTE_BAD_DATA);
  // For 2048 bits k is 256, and the blob is read up to byte 276.
  const size_t k = bitlen / 8;
  ByteReader whole(blob, kHead + k);
  ByteReader::Span modulus;
  whole.skip(kHead);
  whole.bytes(k, modulus);
  // Walking the span backwards turns the little-endian modulus into the big-endian order of DER.
  const Bytes be(modulus.rbegin(), modulus.rend());
  DerWriter w(out);
  auto seq = w.open(0x30);
  w.unsignedInteger(be);
  w.unsignedInteger(std::uint64_t{pubexp});
  if (!seq.close()) return CRYPT_E_ASN1_ERROR;
  return 0;
}

DWORD decObjectId(const BYTE* p, size_t n, DWORD, Arena& a) {
  // The record is the string pointer itself, so the caller's buffer starts with an LPSTR and the
  // text comes after it.
  LPSTR* out = a.make<LPSTR>();
  Der d(p, n);
  if (DWORD r = readOid(d, a, *out)) return r;
  return d.atEnd() ? 0 : CRYPT_E_ASN1_CORRUPT;
}

// The argument points to a string pointer, not to the text, in step with what decObjectId returns.
DWORD encObjectId(const void* v, Bytes& out) { return putOid(*static_cast<const LPCSTR*>(v), out); }

// ---------------------------------------------------------------- the table
using Decoder = DWORD (*)(const BYTE*, size_t, DWORD, Arena&);
using Encoder = DWORD (*)(const void*, Bytes&);

// One calling shape for every record type. The encoder appends DER for the record behind the
// pointer, the decoder places its record in the arena, and both return 0 or an error code.
struct Codecs {
  Encoder enc;
  Decoder dec;
};

// One above 0xFF, the largest identifier octet, so it cannot equal a tag taken from the input.
constexpr unsigned kAnyTag = 0x100;

// A record read from the one element of the input (of the tag, or of any
// tag), placed first in the arena; written as one element.
template <unsigned Tag, auto Read, auto Write>
constexpr Codecs element() {
  using T = RecordOf<Write>;
  // Lambdas without captures convert to the plain function pointers of Codecs. The cast relies on
  // the caller passing the record type that belongs to the structure type.
  return {[](const void* v, Bytes& out) -> DWORD { return Write(*static_cast<const T*>(v), out); },
          [](const BYTE* p, size_t n, DWORD, Arena& a) -> DWORD {
            T* record = a.make<T>();
            Tlv t;
            // For kAnyTag the first input byte becomes the expected tag, so what remains checked
            // is that one element fills the input. The record's reader then decides which tags it
            // knows.
            if (!readOne(p, n, Tag != kAnyTag ? Tag : p && n ? p[0] : 0, t)) return CRYPT_E_ASN1_BADTAG;
            return Read(t, a, *record);
          }};
}

// A record held as one SEQUENCE of its fields.
template <auto ReadFields, auto WriteFields>
constexpr Codecs sequence() {
  // Reader and writer must share one record type: element takes it from the writer and passes such
  // a record to the reader.
  return element<0x30, &readSequence<ReadFields>, &writeSequence<WriteFields>>();
}

// A SEQUENCE OF items held in the record's count and array.
template <auto Count, auto Items, auto ReadItem, auto WriteItem>
constexpr Codecs list() {
  using T = decltype(classOf(Count));
  return {[](const void* v, Bytes& out) -> DWORD {
            const T& info = *static_cast<const T*>(v);
            DerWriter w(out);
            auto seq = w.open(0x30);
            if (DWORD r = writeArray(info.*Count, info.*Items, out, WriteItem)) return r;
            if (!seq.close()) return CRYPT_E_ASN1_ERROR;
            return 0;
          },
          [](const BYTE* p, size_t n, DWORD, Arena& a) -> DWORD {
            T* info = a.make<T>();
            Tlv seq;
            size_t count;
            // readArray counts again. This earlier count makes a malformed item report
            // CRYPT_E_ASN1_BADTAG, like a wrong outer tag, where readArray would return
            // CRYPT_E_ASN1_CORRUPT.
            if (!readOne(p, n, 0x30, seq) || !countElements(seq, count)) return CRYPT_E_ASN1_BADTAG;
            return readArray(seq, a, info->*Count, info->*Items, ReadItem);
          }};
}

// A list of records that are each a SEQUENCE of fields.
template <auto Count, auto Items, auto ReadFields, auto WriteFields>
constexpr Codecs listOfSequences() {
  return list<Count, Items, &readSequence<ReadFields>, &writeSequence<WriteFields>>();
}

// An id of 0 marks a type known by its OID alone, and a null oid one known by its number alone.
// findCodec returns the first match, so of the two entries numbered 12 the first answers a lookup
// by number; both use the same codecs.
struct Codec {
  uintptr_t id;
  const char* oid;
  Codecs codecs;
};

using Aia = CERT_AUTHORITY_INFO_ACCESS;
using Policies = CERT_POLICIES_INFO;
using DistPoints = CRL_DIST_POINTS_INFO;
using Mappings = CERT_POLICY_MAPPINGS_INFO;
using Capabilities = CRYPT_SMIME_CAPABILITIES;

// Each structure type by its number, its OID or both, with the shape of its
// DER and the readers and writers of its record.
const Codec kCodecs[] = {
    {1, nullptr, {encSignedCert, decSignedCert}},
    {2, nullptr, {encCertInfo, decCertInfo}},
    {5, nullptr,
     listOfSequences<&CERT_EXTENSIONS::cExtension, &CERT_EXTENSIONS::rgExtension, readExtension, writeExtension>()},
    {7, nullptr, {encName, decName}},
    {8, nullptr, sequence<readPublicKeyInfo, writePublicKeyInfo>()},
    {10, szOID_KEY_ATTRIBUTES, sequence<readKeyAttributes, writeKeyAttributes>()},
    {12, szOID_SUBJECT_ALT_NAME2, element<0x30, readAltNames, &writeSequence<writeAltEntries>>()},
    {12, szOID_ISSUER_ALT_NAME2, element<0x30, readAltNames, &writeSequence<writeAltEntries>>()},
    {14, szOID_KEY_USAGE, element<0x03, decodeBitString, writeKeyUsage>()},
    {15, szOID_BASIC_CONSTRAINTS2, sequence<readBasicConstraints, writeBasicConstraints>()},
    {16, szOID_CERT_POLICIES,
     listOfSequences<&Policies::cPolicyInfo, &Policies::rgPolicyInfo, readPolicy, writePolicy>()},
    {19, nullptr, {encRsaBlob, decRsaBlob}},
    {22, nullptr, sequence<readAttribute, writeAttribute>()},
    {25, szOID_SUBJECT_KEY_IDENTIFIER, element<0x04, readContents, writeOctets>()},
    {26, "2.16.840.1.113730.1.1", element<0x03, decodeBitString, writeBits>()},
    {27, nullptr, element<0x02, readInt, writeInt>()},
    {0, "1.3.6.1.4.1.311.21.1", element<0x02, readInt, writeInt>()},  // the CA version of a certificate server
    {28, nullptr, element<0x02, readMultiInt, writeMultiInt>()},
    {31, szOID_AUTHORITY_KEY_IDENTIFIER2, sequence<readAuthorityKeyId, writeAuthorityKeyId>()},
    {32, szOID_AUTHORITY_INFO_ACCESS, listOfSequences<&Aia::cAccDescr, &Aia::rgAccDescr, readAccess, writeAccess>()},
    {0, szOID_SUBJECT_INFO_ACCESS, listOfSequences<&Aia::cAccDescr, &Aia::rgAccDescr, readAccess, writeAccess>()},
    {0, szOID_ENROLL_CERTTYPE_EXTENSION, element<kAnyTag, readNameValue, writeNameValue>()},
    {0, szOID_CERTIFICATE_TEMPLATE, sequence<readTemplate, writeTemplate>()},
    {0, szOID_RSA_SMIMECapabilities,
     listOfSequences<&Capabilities::cCapability, &Capabilities::rgCapability,
                     readOidAndAny<&Capability::pszObjId, &Capability::Parameters>,
                     writeOidAndAny<&Capability::pszObjId, &Capability::Parameters>>()},
    {0, szOID_POLICY_MAPPINGS,
     listOfSequences<&Mappings::cPolicyMapping, &Mappings::rgPolicyMapping, readPolicyMapping, writePolicyMapping>()},
    {0, szOID_POLICY_CONSTRAINTS, sequence<readPolicyConstraints, writePolicyConstraints>()},
    {34, nullptr, list<&CRYPT_SEQUENCE_OF_ANY::cValue, &CRYPT_SEQUENCE_OF_ANY::rgValue, readElement, putElement>()},
    {35, szOID_CRL_DIST_POINTS,
     listOfSequences<&DistPoints::cDistPoint, &DistPoints::rgDistPoint, readDistPoint, writeDistPoint>()},
    {36, szOID_ENHANCED_KEY_USAGE,
     list<&CERT_ENHKEY_USAGE::cUsageIdentifier, &CERT_ENHKEY_USAGE::rgpszUsageIdentifier, readOidElement,
          writeOidElement>()},
    {73, nullptr, {encObjectId, decObjectId}},
};

const Codec* findCodec(LPCSTR type) {
  // CryptoAPI passes either a small number cast to a pointer or a real string. A value up to
  // 0xFFFF is a number and must not be read as text, so the comparison with strcmp is kept for
  // larger ones.
  const uintptr_t id = reinterpret_cast<uintptr_t>(type);
  if (id == 0) return nullptr;
  for (const Codec& c : kCodecs) {
    if (id <= 0xFFFF ? (c.id && c.id == id) : (c.oid && std::strcmp(c.oid, type) == 0)) return &c;
  }
  return nullptr;
}

// Looks for the OID among both the current and the older RSA signature OIDs of the known hashes.
// alg is set on a match and left alone otherwise, so callers must test the result first.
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
  // Either encoding bit is enough, and the choice between them does not affect the output.
  if (!(dwCertEncodingType & (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING))) return fail(E_INVALIDARG);
  const Codec* c = findCodec(lpszStructType);
  if (!c) return fail(ERROR_FILE_NOT_FOUND);
  Bytes out;
  // Encoding goes into a local vector, so a failure halfway leaves the caller's buffer untouched.
  // A size query runs the full encoding too.
  if (DWORD e = c->codecs.enc(pvStructInfo, out)) return fail(e);
  return copyOut(out, pbEncoded, pcbEncoded);
}

BOOL WINAPI CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded,
                              DWORD dwFlags, void* pvStructInfo, DWORD* pcbStructInfo) {
  if (!(dwCertEncodingType & (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING))) return fail(E_INVALIDARG);
  const Codec* c = findCodec(lpszStructType);
  if (!c) return fail(ERROR_FILE_NOT_FOUND);
  if (!pbEncoded || cbEncoded == 0) return fail(CRYPT_E_ASN1_EOD);
  // The decoder reads pbEncoded on both runs, so the input must stay unchanged until the call
  // returns and must not overlap the output buffer.
  return layOut([&](Arena& a) { return c->codecs.dec(pbEncoded, cbEncoded, dwFlags, a); }, dwFlags, pvStructInfo,
                pcbStructInfo);
}

BOOL WINAPI CryptSignAndEncodeCertificate(HCRYPTPROV hCryptProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                                          LPCSTR lpszStructType, const void* pvStructInfo,
                                          PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm, const void* pvHashAuxInfo,
                                          BYTE* pbEncoded, DWORD* pcbEncoded) {
  (void)pvHashAuxInfo;
  if (!pvStructInfo || !pSignatureAlgorithm || !pcbEncoded || !(dwCertEncodingType & X509_ASN_ENCODING))
    return fail(E_INVALIDARG);
  // Number 2 is the CERT_INFO entry of kCodecs. The pointer is compared as a number and not
  // followed, so an OID string is refused without being read.
  if (reinterpret_cast<uintptr_t>(lpszStructType) != 2) return fail(ERROR_FILE_NOT_FOUND);
  ALG_ID alg = 0;
  // The signature OID determines which hash is created below, so an OID that names no known hash
  // stops the call before any encoding.
  if (!hashOfSignature(pSignatureAlgorithm->pszObjId, alg)) return fail(CRYPT_E_UNKNOWN_ALGO);
  Bytes tbs;
  // These bytes are hashed and later copied into the certificate as they are, so the signature
  // matches what is sent out.
  if (DWORD e = encodeCertInfo(*static_cast<const CERT_INFO*>(pvStructInfo), tbs)) return fail(e);
  HCRYPTHASH h = 0;
  // No hash object exists after a failure here, so there is nothing to destroy and the last error
  // set by the call stands.
  if (!CryptCreateHash(hCryptProv, alg, 0, 0, &h)) return FALSE;
  DWORD sigLen = 0;
  Bytes sig;
  // The first CryptSignHashA call has no buffer and asks for the signature's size; the second one
  // fills a buffer of that size.
  bool ok = CryptHashData(h, tbs.data(), static_cast<DWORD>(tbs.size()), 0) &&
            CryptSignHashA(h, dwKeySpec, nullptr, 0, nullptr, &sigLen);
  if (ok) {
    sig.resize(sigLen);
    ok = CryptSignHashA(h, dwKeySpec, nullptr, 0, sig.data(), &sigLen);
    // Cuts the buffer to the length the signing call reported, as leftover bytes would end up at
    // the front after the reversal.
    sig.resize(sigLen);
  }
  // Saved before CryptDestroyHash, which could overwrite the thread's last error.
  const DWORD e = GetLastError();
  CryptDestroyHash(h);
  if (!ok) return fail(e);
  std::reverse(sig.begin(), sig.end());  // CryptoAPI signs little-endian; DER holds big-endian
  Bytes cert;
  qv::DerWriter w(cert);
  auto seq = w.open(0x30);
  w.raw(tbs);
  // Writes the caller's algorithm between the signed part and the signature, the order splitSigned
  // reads them in.
  if (DWORD r = encodeAlgorithm(*pSignatureAlgorithm, cert)) return fail(r);
  // The signature is made of whole bytes, so no bits are unused.
  CRYPT_BIT_BLOB bits{static_cast<DWORD>(sig.size()), sig.data(), 0};
  if (DWORD r = encodeBitString(bits, 0x03, cert)) return fail(r);
  if (!seq.close()) return fail(CRYPT_E_ASN1_ERROR);
  // A size query comes through here as well, after a complete signature has been made, so it needs
  // a working key too.
  return copyOut(cert, pbEncoded, pcbEncoded);
}

}  // extern "C"
