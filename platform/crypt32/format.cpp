// CryptFormatObject: readable text of the extensions whose values are
// names (alternative names, name constraints) and of inhibitAnyPolicy;
// anything else is a hex dump unless CRYPT_FORMAT_STR_NO_HEX is asked.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/ec.h>
#include <openssl/objects.h>

#include "cert_internal.h"

namespace qv::cert {
namespace {

// Turns DER-encoded certificate values into UTF-16 text and looks up algorithm identifiers by
// dotted OID. CryptFormatObject picks a parser by extension OID; the parser walks the value with
// Der and Tlv, appends finished lines to a vector, and the caller joins them and copies them out
// under the usual ask-for-size-then-fill contract. A parser that returns false may leave lines
// behind, and these are dropped, so callers never get partial text. CryptFindOIDInfo stands apart
// from that path: it searches a fixed table, then a table of curves built on first need, and hands
// out pointers into static storage.
const char kIndent[] = "     ";

// Bytes are separated by one space with none at the front, so 0c 01 61 becomes "0c 01 61"; no
// bytes give an empty string. The buffer holds exactly the longest piece: a space, two digits and
// the terminator.
std::string hexOf(const BYTE* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
    s += b;
  }
  return s;
}

// The length alone decides the reading: 4 or 16 bytes are an address, 8 or 32 an address followed
// by its mask, and any other length falls back to hex instead of failing.
std::string ipText(const BYTE* p, size_t n) {
  char b[8];
  std::string s;
  if (n == 4 || n == 8) {  // an address, or an address and mask in a constraint
    for (size_t i = 0; i < n; ++i) {
      if (i == 4) s += " Mask=";
      std::snprintf(b, sizeof b, "%u", unsigned{p[i]});
      s += (i % 4 ? "." : "") + std::string(b);
    }
    return s;
  }
  if (n == 16 || n == 32) {
    qv::ByteReader in(p, n);
    std::uint16_t group = 0;
    // Here i counts bytes, not groups, so the mask starts at 16. Groups are printed without
    // leading zeros, and runs of zero groups are not shortened to "::".
    for (size_t i = 0; in.u16be(group); i += 2) {
      if (i == 16) s += " Mask=";
      std::snprintf(b, sizeof b, "%x", unsigned{group});
      s += (i % 16 ? ":" : "") + std::string(b);
    }
    return s;
  }
  return hexOf(p, n);
}

// The bytes of an IA5String name (mail address, DNS name, URL) as text of
// one line.
std::string shownAscii(const BYTE* p, size_t n) {
  return qv::shownAscii(std::string_view(reinterpret_cast<const char*>(p), n));
}

// One RDN at a time, so that no line ending inside a value can pass for
// the end of an RDN. The text is shown text already.
std::string nameText(const BYTE* p, size_t n) {
  CERT_NAME_BLOB blob{static_cast<DWORD>(n), const_cast<BYTE*>(p)};
  // The first call has no buffer and only asks for the size; the second writes the text and its
  // terminator into a string of that size, which is then cut by one. A size of 0 leaves the result
  // empty.
  const DWORD size = CertNameToStrA(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, nullptr, 0);
  std::string s(size, '\0');
  // The count includes the terminator.
  if (size) s.resize(CertNameToStrA(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, s.data(), size) - 1);
  return s;
}

// One GeneralName on one line; false when it is not one. With `nameLines`, a
// directory name follows its label on lines of its own, one an RDN, the
// most specific first.
bool generalName(const Tlv& t, std::string& out, bool nameLines = false) {
  const std::string text = shownAscii(t.body, t.len);
  switch (t.tag) {
    case 0xA0: {  // otherName: type-id, [0] value
      Der d(t);
      // The type-id must be a readable OID and exactly one element must follow it. The hex shows
      // what is inside that element's tag, inner header included: a0 03 0c 01 61 prints as "0c 01
      // 61".
      Tlv oid, value;
      std::string o;
      if (!d.next(oid) || oid.tag != 0x06 || !oidToText(oid.body, oid.len, o) || !d.next(value) || !d.atEnd())
        return false;
      out = "Other Name:" + o + "=" + hexOf(value.body, value.len);
      return true;
    }
    case 0x81:
      out = "RFC822 Name=" + text;
      return true;
    case 0x82:
      out = "DNS Name=" + text;
      return true;
    case 0x86:
      out = "URL=" + text;
      return true;
    case 0x87:
      out = "IP Address=" + ipText(t.body, t.len);
      return true;
    case 0x88: {
      std::string o;
      // The tag is implicit and replaces the OID's own, so the body is already the bare OID
      // content with no inner element to read.
      if (!oidToText(t.body, t.len, o)) return false;
      out = "Registered ID=" + o;
      return true;
    }
    case 0xA4: {
      Der d(t);
      Tlv name;
      // A Name is a CHOICE, so its tag is explicit and a complete SEQUENCE sits inside. The whole
      // element, header included, goes to nameText, because the name conversion expects a full
      // encoded Name.
      if (!d.next(name) || name.tag != 0x30 || !d.atEnd()) return false;
      if (!nameLines) {
        out = "Directory Address:" + nameText(name.whole, name.wholeLen);
        return true;
      }
      std::vector<std::string> rdns;
      for (Der r(name); !r.atEnd();) {
        Tlv set;
        if (!r.next(set)) return false;
        qv::DerWriter::Bytes one;
        // Each RDN is wrapped in a SEQUENCE of its own, making it a complete one-RDN name that
        // nameText can convert by itself.
        qv::DerWriter(one).element(0x30, qv::DerWriter::Span(set.whole, set.wholeLen));
        rdns.push_back(nameText(one.data(), one.size()));
      }
      out = "Directory Address:";
      // The encoding runs from the most general RDN to the most specific, so the list is read
      // backwards. The line breaks are inside out, which means one entry of the caller's line list
      // can cover several lines of output; an empty name leaves just the label.
      for (size_t i = rdns.size(); i-- > 0;) out += std::string("\r\n") + kIndent + rdns[i];
      return true;
    }
    // X.400 addresses and EDI party names have no text form: their contents in hex.
    case 0xA3:
      out = "X400 Address=" + hexOf(t.body, t.len);
      return true;
    case 0xA5:
      out = "EDI Party Name=" + hexOf(t.body, t.len);
      return true;
    default:
      // An unknown tag makes the whole extension fail, since the callers pass this false on
      // instead of skipping the entry.
      return false;
  }
}

// Lines of the value, each without its line end; false when malformed.
bool altNames(const BYTE* p, size_t n, bool multiLine, std::vector<std::string>& lines) {
  Tlv seq;
  if (!readOne(p, n, 0x30, seq)) return false;
  Der d(seq);
  Tlv t;
  while (d.next(t)) {
    std::string line;
    if (!generalName(t, line, multiLine)) return false;
    lines.push_back(line);
  }
  // The loop stops both at the end and at an element that can't be read; only atEnd tells the two
  // apart. An empty sequence is accepted and adds no lines.
  return d.atEnd();
}

// Appends the entries of one permitted or excluded list. Numbering starts at 1 again for each
// list. The base is formatted without nameLines even in multi-line mode, so a directory name stays
// on one line here.
bool subtrees(const Tlv& list, bool multiLine, std::vector<std::string>& lines) {
  Der d(list);
  Tlv sub;
  unsigned i = 0;
  while (d.next(sub)) {
    if (sub.tag != 0x30) return false;
    Der s(sub);
    Tlv base, bound;
    std::string name;
    if (!s.next(base) || !generalName(base, name)) return false;
    // Absent bounds keep these defaults and print as "(0..Max)".
    int minimum = 0;
    std::string maximum = "Max";
    while (s.next(bound)) {
      // Up to three bytes, read as they stand (no sign).
      std::uint64_t value = 0;
      // The three-byte limit keeps the value at 16777215 or below, so the cast to int can't
      // overflow. A single byte 80 reads as 128, not -128.
      if ((bound.tag != 0x80 && bound.tag != 0x81) || bound.len > 3 ||
          !qv::ByteReader(bound.body, bound.len).uintBe(bound.len, value))
        return false;
      if (bound.tag == 0x80)
        minimum = static_cast<int>(value);
      else
        maximum = std::to_string(value);
    }
    ++i;
    // A second entry for a DNS name with no bounds gives "[2]Subtrees (0..Max):" and then the
    // name, on the same line or, in multi-line mode, on the next one with a deeper indent.
    const std::string head = "[" + std::to_string(i) + "]Subtrees (" + std::to_string(minimum) + ".." + maximum + "):";
    if (multiLine) {
      lines.push_back(std::string(kIndent) + head);
      lines.push_back(std::string(kIndent) + kIndent + name);
    } else {
      lines.push_back(head + name);
    }
  }
  return d.atEnd();
}

bool nameConstraints(const BYTE* p, size_t n, bool multiLine, std::vector<std::string>& lines) {
  Tlv seq;
  if (!readOne(p, n, 0x30, seq)) return false;
  Der d(seq);
  Tlv permitted, excluded;
  const bool hasPermitted = d.take(0xA0, permitted);
  const bool hasExcluded = d.take(0xA1, excluded);
  // Both lists are optional but are taken in this fixed order, so anything left over, such as a
  // permitted list after the excluded one, makes the value malformed.
  if (!d.atEnd()) return false;
  const struct {
    bool present;
    const Tlv& list;
    const char* label;
  } parts[] = {{hasPermitted, permitted, "Permitted"}, {hasExcluded, excluded, "Excluded"}};
  for (const auto& part : parts) {
    if (!part.present) {
      // An absent list still gets a line, so the output always names both parts; with neither
      // present it reads "Permitted=None" and "Excluded=None".
      lines.push_back(std::string(part.label) + "=None");
      continue;
    }
    lines.push_back(part.label);
    if (!subtrees(part.list, multiLine, lines)) return false;
  }
  return true;
}

// Takes no multiLine flag because the result is a single line either way; the caller adds the line
// end.
bool inhibitAnyPolicy(const BYTE* p, size_t n, std::vector<std::string>& lines) {
  Tlv v;
  DWORD skip = 0;
  if (!readOne(p, n, 0x02, v) || !smallUnsigned(v, 4, skip)) return false;
  lines.push_back("Skip Certs=" + std::to_string(skip));
  return true;
}

// The named curves OpenSSL knows, under their OpenSSL names, as public key
// algorithm entries; made once.
const std::vector<CRYPT_OID_INFO>& curveInfo() {
  // The entries in info point into the strings of oids and names, so the three vectors must live
  // together and the strings must stay unchanged once info is filled. A copied Table would still
  // point into the original.
  struct Table {
    std::vector<std::string> oids;
    std::vector<std::u16string> names;
    std::vector<CRYPT_OID_INFO> info;
    Table() {
      const size_t n = EC_get_builtin_curves(nullptr, 0);
      std::vector<EC_builtin_curve> curves(n);
      EC_get_builtin_curves(curves.data(), n);
      for (const EC_builtin_curve& c : curves) {
        char oid[128];
        const ASN1_OBJECT* obj = OBJ_nid2obj(c.nid);
        const char* name = OBJ_nid2sn(c.nid);
        const int len = obj ? OBJ_obj2txt(oid, sizeof oid, obj, 1) : 0;
        // OBJ_obj2txt returns the full length needed even when it had to cut the text, so a length
        // of 128 or more means a truncated OID. Skipping before either push keeps oids and names
        // matched by index.
        if (len <= 0 || len >= static_cast<int>(sizeof oid) || !name) continue;
        oids.emplace_back(oid);
        names.push_back(utf8ToUtf16(name));
      }
      // The texts no longer move once every one is in.
      for (size_t i = 0; i < oids.size(); ++i)
        info.push_back(
            {sizeof(CRYPT_OID_INFO), oids[i].c_str(), names[i].c_str(), CRYPT_PUBKEY_ALG_OID_GROUP_ID, {0}, {}});
    }
  };
  // Built on the first call, with initialisation that is safe across threads, and kept from then
  // on, so pointers to its entries stay valid for callers.
  static const Table table;
  return table.info;
}

}  // namespace
}  // namespace qv::cert

using namespace qv::cert;

extern "C" {

// Finds an entry by exact dotted OID text; other key types get null. Group 0 matches any group,
// otherwise the group must match too. The result points to static data, which the caller must not
// free.
PCCRYPT_OID_INFO WINAPI CryptFindOIDInfo(DWORD dwKeyType, void* pvKey, DWORD dwGroupId) {
  // Signature entries carry the algorithm id of their hash, not of the key: sha256RSA holds
  // CALG_SHA_256. RSASSA-PSS holds 0 because its OID does not fix a hash; that is in the
  // signature's parameters.
  static const CRYPT_OID_INFO kInfo[] = {
      {sizeof(CRYPT_OID_INFO), "1.2.840.113549.2.5", u"md5", CRYPT_HASH_ALG_OID_GROUP_ID, {CALG_MD5}, {}},
      {sizeof(CRYPT_OID_INFO), "1.3.14.3.2.26", u"sha1", CRYPT_HASH_ALG_OID_GROUP_ID, {CALG_SHA1}, {}},
      {sizeof(CRYPT_OID_INFO), "2.16.840.1.101.3.4.2.1", u"sha256", CRYPT_HASH_ALG_OID_GROUP_ID, {CALG_SHA_256}, {}},
      {sizeof(CRYPT_OID_INFO), "2.16.840.1.101.3.4.2.2", u"sha384", CRYPT_HASH_ALG_OID_GROUP_ID, {CALG_SHA_384}, {}},
      {sizeof(CRYPT_OID_INFO), "2.16.840.1.101.3.4.2.3", u"sha512", CRYPT_HASH_ALG_OID_GROUP_ID, {CALG_SHA_512}, {}},
      {sizeof(CRYPT_OID_INFO), szOID_RSA_RSA, u"RSA", CRYPT_PUBKEY_ALG_OID_GROUP_ID, {CALG_RSA_KEYX}, {}},
      {sizeof(CRYPT_OID_INFO), szOID_ECC_PUBLIC_KEY, u"ECC", CRYPT_PUBKEY_ALG_OID_GROUP_ID, {CALG_ECDSA}, {}},
      {sizeof(CRYPT_OID_INFO), szOID_RSAES_OAEP, u"RSAES-OAEP", CRYPT_PUBKEY_ALG_OID_GROUP_ID, {CALG_RSA_KEYX}, {}},
      {sizeof(CRYPT_OID_INFO), "1.2.840.113549.1.1.4", u"md5RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, {CALG_MD5}, {}},
      {sizeof(CRYPT_OID_INFO), szOID_RSA_SHA1RSA, u"sha1RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, {CALG_SHA1}, {}},
      {sizeof(CRYPT_OID_INFO), szOID_RSA_SHA256RSA, u"sha256RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, {CALG_SHA_256}, {}},
      {sizeof(CRYPT_OID_INFO), "1.2.840.113549.1.1.12", u"sha384RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, {CALG_SHA_384}, {}},
      {sizeof(CRYPT_OID_INFO), "1.2.840.113549.1.1.13", u"sha512RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, {CALG_SHA_512}, {}},
      {sizeof(CRYPT_OID_INFO), szOID_RSA_SSA_PSS, u"RSASSA-PSS", CRYPT_SIGN_ALG_OID_GROUP_ID, {0}, {}},
      {sizeof(CRYPT_OID_INFO), szOID_ECDSA_SHA1, u"sha1ECDSA", CRYPT_SIGN_ALG_OID_GROUP_ID, {CALG_SHA1}, {}},
      {sizeof(CRYPT_OID_INFO), szOID_ECDSA_SHA256, u"sha256ECDSA", CRYPT_SIGN_ALG_OID_GROUP_ID, {CALG_SHA_256}, {}},
      {sizeof(CRYPT_OID_INFO), szOID_ECDSA_SHA384, u"sha384ECDSA", CRYPT_SIGN_ALG_OID_GROUP_ID, {CALG_SHA_384}, {}},
      {sizeof(CRYPT_OID_INFO), szOID_ECDSA_SHA512, u"sha512ECDSA", CRYPT_SIGN_ALG_OID_GROUP_ID, {CALG_SHA_512}, {}},
  };
  if (dwKeyType != CRYPT_OID_INFO_OID_KEY || !pvKey) return nullptr;
  const char* oid = static_cast<const char*>(pvKey);
  for (const CRYPT_OID_INFO& info : kInfo)
    if (std::strcmp(info.pszOID, oid) == 0 && (dwGroupId == 0 || dwGroupId == info.dwGroupId)) return &info;
  // Reached only when the fixed table has no match, so the curve table is not built until such a
  // lookup happens.
  for (const CRYPT_OID_INFO& info : curveInfo())
    if (std::strcmp(info.pszOID, oid) == 0 && (dwGroupId == 0 || dwGroupId == info.dwGroupId)) return &info;
  return nullptr;
}

BOOL WINAPI CryptFormatObject(DWORD dwCertEncodingType, DWORD dwFormatType, DWORD dwFormatStrType, void* pFormatStruct,
                              LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded, void* pbFormat,
                              DWORD* pcbFormat) {
  (void)dwFormatType;
  (void)pFormatStruct;
  // The encoding type is a set of flags, so other bits may accompany X509_ASN_ENCODING. A null
  // pbEncoded is accepted as long as the length is 0.
  if (!(dwCertEncodingType & X509_ASN_ENCODING) || !pcbFormat || (cbEncoded && !pbEncoded)) return fail(E_INVALIDARG);
  const bool multiLine = dwFormatStrType & CRYPT_FORMAT_STR_MULTI_LINE;
  // Small integers in place of a pointer name structure types that have no text form here.
  const bool named = reinterpret_cast<uintptr_t>(lpszStructType) > 0xFFFF;
  auto is = [&](const char* oid) { return named && std::strcmp(lpszStructType, oid) == 0; };
  std::vector<std::string> lines;
  bool formatted = false, ok = true;
  if (is(szOID_SUBJECT_ALT_NAME2) || is(szOID_ISSUER_ALT_NAME2)) {
    formatted = true;
    ok = altNames(pbEncoded, cbEncoded, multiLine, lines);
  } else if (is(szOID_NAME_CONSTRAINTS)) {
    formatted = true;
    ok = nameConstraints(pbEncoded, cbEncoded, multiLine, lines);
  } else if (is(szOID_INHIBIT_ANY_POLICY)) {
    formatted = true;
    ok = inhibitAnyPolicy(pbEncoded, cbEncoded, lines);
  }
  // A known type with a malformed value fails here and does not fall back to hex; the dump is only
  // for types without a parser.
  if (formatted && !ok) return fail(CRYPT_E_ASN1_BADTAG);
  std::string text;
  if (!formatted) {
    if (dwFormatStrType & CRYPT_FORMAT_STR_NO_HEX) return fail(ERROR_NOT_SUPPORTED);
    text = hexOf(pbEncoded, cbEncoded);
  } else {
    // Multi-line text ends every line with CRLF, the last included, while single-line text puts ",
    // " only between entries: "Permitted=None, Excluded=None".
    for (size_t i = 0; i < lines.size(); ++i) text += multiLine ? lines[i] + "\r\n" : (i ? ", " : "") + lines[i];
  }
  const std::u16string wide = utf8ToUtf16(text);
  // Sizes are in bytes, not characters, and include the terminator: "Skip Certs=0" has 12
  // characters and needs 26 bytes.
  const size_t bytes = (wide.size() + 1) * sizeof(char16_t);
  if (!pbFormat) {
    *pcbFormat = static_cast<DWORD>(bytes);
    return TRUE;
  }
  // A short buffer is left untouched, and the needed size is reported with the failure so that the
  // caller can retry.
  if (*pcbFormat < bytes) {
    *pcbFormat = static_cast<DWORD>(bytes);
    return fail(ERROR_MORE_DATA);
  }
  std::memcpy(pbFormat, wide.c_str(), bytes);
  *pcbFormat = static_cast<DWORD>(bytes);
  return TRUE;
}

}  // extern "C"
