// Distinguished names: the X509_NAME records, our own text form of them
// (attributes in encoded order, " + " between the values of one RDN), the
// parser of that text and the names of a certificate.
#include <algorithm>
#include <cctype>

#include "cert_internal.h"
#include "qv/latin1.h"

namespace qv::cert {

namespace {

// Converts distinguished names between DER, CERT_NAME_INFO records and text. Reading starts at
// parseName, whose Rdn lists feed formatName, decodeName and the lookups behind
// CertGetNameStringA; writing goes through parseX500 or encodeName, which share encodeValue and
// rdnSet. The key table links short names, OIDs and string types in both directions. Parsed
// attributes only point into the encoded name, so that buffer has to outlive them. Values bound
// for text pass through valueText, which escapes what would break a line or is not valid in its
// string type.
struct Key {
  const char* name;
  const char* oid;
  unsigned tag;  // the string type chosen when a text is encoded; 0: Printable, else UTF8
};

// X.500 keys of the text form; the first key of an OID is the one written.
const Key kKeys[] = {
    {"CN", "2.5.4.3", 0},
    {"SN", "2.5.4.4", 0},
    {"SERIALNUMBER", "2.5.4.5", 0},
    {"C", "2.5.4.6", 0x13},
    {"L", "2.5.4.7", 0},
    {"S", "2.5.4.8", 0},
    {"ST", "2.5.4.8", 0},
    {"STREET", "2.5.4.9", 0},
    {"O", "2.5.4.10", 0},
    {"OU", "2.5.4.11", 0},
    {"T", "2.5.4.12", 0},
    {"Title", "2.5.4.12", 0},
    {"Description", "2.5.4.13", 0},
    {"PostalCode", "2.5.4.17", 0},
    {"POBox", "2.5.4.18", 0},
    {"Phone", "2.5.4.20", 0},
    {"X21Address", "2.5.4.24", 0x12},
    {"G", "2.5.4.42", 0},
    {"GivenName", "2.5.4.42", 0},
    {"I", "2.5.4.43", 0},
    {"Initials", "2.5.4.43", 0},
    {"dnQualifier", "2.5.4.46", 0x13},
    {"E", "1.2.840.113549.1.9.1", 0x16},
    {"Email", "1.2.840.113549.1.9.1", 0x16},
    {"DC", "0.9.2342.19200300.100.1.25", 0x16},
    {"UID", "0.9.2342.19200300.100.1.1", 0},
};

const Key* keyByOid(const std::string& oid) {
  for (const Key& k : kKeys)
    if (oid == k.oid) return &k;
  return nullptr;
}

// Ignores case, so "cn" and "CN" are the same key. The lengths are compared first, which keeps
// std::equal inside k.name.
const Key* keyByName(const std::string& name) {
  for (const Key& k : kKeys)
    if (name.size() == std::strlen(k.name) && std::equal(name.begin(), name.end(), k.name, [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return &k;
  return nullptr;
}

// One attribute of a name. The pointers refer to the encoded input and are not owned; only the OID
// text is a copy.
struct Attr {
  std::string oid;
  unsigned tag = 0;
  const BYTE* value = nullptr;  // the string's contents
  size_t len = 0;
  const BYTE* whole = nullptr;  // the value's whole TLV
  size_t wholeLen = 0;
};
using Rdn = std::vector<Attr>;

// Reads SEQUENCE OF SET OF SEQUENCE { OID, value }, keeping the encoded order. An empty outer
// SEQUENCE is a valid name with no RDNs; any malformed part fails the whole name.
bool parseName(const BYTE* p, size_t n, std::vector<Rdn>& out) {
  Tlv name;
  if (!readOne(p, n, 0x30, name)) return false;
  for (Der rdns(name); !rdns.atEnd();) {
    Tlv set;
    if (!rdns.take(0x31, set)) return false;
    Rdn rdn;
    for (Der atvs(set); !atvs.atEnd();) {
      Tlv atv, oid, value;
      if (!atvs.take(0x30, atv)) return false;
      Der x(atv);
      Attr a;
      if (!x.take(0x06, oid) || !oidToText(oid.body, oid.len, a.oid) || !x.next(value) || !x.atEnd()) return false;
      a.tag = value.tag;
      a.value = value.body;
      a.len = value.len;
      a.whole = value.whole;
      a.wholeLen = value.wholeLen;
      rdn.push_back(a);
    }
    // A SET without attributes is refused, so later code may use rdn.front() unchecked.
    if (rdn.empty()) return false;
    out.push_back(std::move(rdn));
  }
  return true;
}

// Tags without a CryptoAPI string type become CERT_RDN_ENCODED_BLOB, which tells callers to use
// the value's whole TLV rather than its contents.
DWORD valueTypeOfTag(unsigned tag) {
  switch (tag) {
    case 0x04:
      return CERT_RDN_OCTET_STRING;
    case 0x12:
      return CERT_RDN_NUMERIC_STRING;
    case 0x13:
      return CERT_RDN_PRINTABLE_STRING;
    case 0x14:
      return CERT_RDN_TELETEX_STRING;
    case 0x15:
      return CERT_RDN_VIDEOTEX_STRING;
    case 0x16:
      return CERT_RDN_IA5_STRING;
    case 0x19:
      return CERT_RDN_GRAPHIC_STRING;
    case 0x1A:
      return CERT_RDN_VISIBLE_STRING;
    case 0x1B:
      return CERT_RDN_GENERAL_STRING;
    case 0x1C:
      return CERT_RDN_UNIVERSAL_STRING;
    case 0x1E:
      return CERT_RDN_BMP_STRING;
    case 0x0C:
      return CERT_RDN_UTF8_STRING;
    default:
      return CERT_RDN_ENCODED_BLOB;
  }
}

// The inverse of valueTypeOfTag for the string types. Zero means there is no tag to write, as for
// CERT_RDN_ENCODED_BLOB, which encodeName handles before asking.
unsigned tagOfValueType(DWORD type) {
  switch (type) {
    case CERT_RDN_OCTET_STRING:
      return 0x04;
    case CERT_RDN_NUMERIC_STRING:
      return 0x12;
    case CERT_RDN_PRINTABLE_STRING:
      return 0x13;
    case CERT_RDN_TELETEX_STRING:
      return 0x14;
    case CERT_RDN_VIDEOTEX_STRING:
      return 0x15;
    case CERT_RDN_IA5_STRING:
      return 0x16;
    case CERT_RDN_GRAPHIC_STRING:
      return 0x19;
    case CERT_RDN_VISIBLE_STRING:
      return 0x1A;
    case CERT_RDN_GENERAL_STRING:
      return 0x1B;
    case CERT_RDN_UNIVERSAL_STRING:
      return 0x1C;
    case CERT_RDN_BMP_STRING:
      return 0x1E;
    case CERT_RDN_UTF8_STRING:
      return 0x0C;
    default:
      return 0;
  }
}

// For these types CERT_RDN_ATTR holds UTF-16 text, whatever the encoding inside the certificate,
// so both decodeName and encodeName convert.
bool isWideType(DWORD type) {
  return type == CERT_RDN_BMP_STRING || type == CERT_RDN_UTF8_STRING || type == CERT_RDN_UNIVERSAL_STRING;
}

// The value as UTF-16 for the types CryptoAPI hands out as wide text.
std::u16string wideOf(const Attr& a) {
  std::u16string w;
  if (a.tag == 0x0C) return utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(a.value), a.len));
  ByteReader in(a.value, a.len);
  if (a.tag == 0x1E) {
    for (std::uint16_t unit; in.u16be(unit);) w += static_cast<char16_t>(unit);
    return w;
  }
  for (std::uint32_t cp; in.u32be(cp);) {  // UniversalString: UCS-4
    // UTF-16 needs a surrogate pair above U+FFFF. For U+1F600 the offset is 0xF600: its upper bits
    // 0x3D give D83D and its lower ten bits 0x200 give DE00.
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      cp -= 0x10000;
      w += static_cast<char16_t>(0xD800 + (cp >> 10));
      w += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      // Values above U+10FFFF are no characters and become the replacement character U+FFFD.
      w += static_cast<char16_t>(cp > 0xFFFF ? 0xFFFD : cp);
    }
  }
  return w;
}

bool isPrintable(unsigned char c) { return std::isalnum(c) || std::strchr(" '()+,-./:=?", c) != nullptr; }

// Used for writing hex values and, through strchr, for reading them. It holds capitals only, so
// encodeValue upper-cases its input first.
const char kHex[] = "0123456789ABCDEF";

void showBytes(ByteReader::Span bytes, std::string& out) {
  for (unsigned char b : bytes) out += shownByte(b);
}

// A BMPString (UTF-16 here, pairs read as one character) or UniversalString
// (UCS-4) as shown text: each character as itself where shownText keeps
// it; one it would escape, and every unit that is no character (a lone
// surrogate, a code point above U+10FFFF, a last unit cut short), as the
// bytes of its unit, so that no byte is dropped, replaced or shown as
// bytes the string does not have.
std::string shownWide(const Attr& a, bool& lineEnd) {
  const bool bmp = a.tag == 0x1E;
  ByteReader in(a.value, a.len);
  std::string out;
  while (!in.empty()) {
    // Remembers where the character starts, so that its raw bytes can be found again after in has
    // moved on.
    const ByteReader at = in;
    std::u16string character;
    if (bmp) {
      std::uint16_t unit = 0, low = 0;
      if (!in.u16be(unit)) break;
      // Looks ahead on a copy. After D83D DE00 both units are taken; after D83D 0041 the reader
      // stays behind D83D, which is shown as bytes, and 0041 is read as its own character in the
      // next round.
      ByteReader after = in;
      if (unit < 0xD800 || unit > 0xDFFF) {
        character = {static_cast<char16_t>(unit)};
      } else if (unit <= 0xDBFF && after.u16be(low) && low >= 0xDC00 && low <= 0xDFFF) {
        character = {static_cast<char16_t>(unit), static_cast<char16_t>(low)};
        in = after;
      }
    } else {
      std::uint32_t cp = 0;
      if (!in.u32be(cp)) break;
      if (cp >= 0x10000 && cp <= 0x10FFFF)
        character = {static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)),
                     static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF))};
      else if (cp < 0xD800 || (cp > 0xDFFF && cp < 0x10000))
        character = {static_cast<char16_t>(cp)};
    }
    // The distance the reader moved: 2 bytes for one BMP unit, 4 for a surrogate pair or a UCS-4
    // unit.
    const ByteReader::Span unitBytes = at.rest().first(at.remaining() - in.remaining());
    const std::string text = utf16ToUtf8(character);
    const std::string shown = shownText(text);
    // Noted here because the shown text no longer contains a real CR or LF for formatName to find.
    lineEnd = lineEnd || character == u"\r" || character == u"\n";
    // character is empty for a unit that is no character. The backslash is the one character whose
    // escaped form is used as such; others that would be escaped are shown as bytes.
    if (!character.empty() && (shown == text || character == u"\\"))
      out += shown;
    else
      showBytes(unitBytes, out);
  }
  // The loop can break with a cut-off unit still unread, for example the last byte of a BMPString
  // of odd length; it is shown here.
  showBytes(in.rest(), out);
  return out;
}

// The value as shown text (qv::shownText): every byte is there, and none
// ends or adds a line. Values that are not strings are '#' and hex.
// `lineEnd` tells whether the text held a CR or LF of its own.
std::string valueText(const Attr& a, bool& lineEnd) {
  lineEnd = false;
  const DWORD type = valueTypeOfTag(a.tag);
  if (type == CERT_RDN_ENCODED_BLOB || type == CERT_RDN_OCTET_STRING) {
    std::string s = "#";
    // The whole TLV is written, not only the contents, since encodeValue needs the tag when it
    // reads the form back: an OCTET STRING holding AB gives #0401AB.
    for (size_t i = 0; i < a.wholeLen; ++i) {
      s += kHex[a.whole[i] >> 4];
      s += kHex[a.whole[i] & 15];
    }
    return s;
  }
  const std::string_view raw(reinterpret_cast<const char*>(a.value), a.len);
  if (type == CERT_RDN_BMP_STRING || type == CERT_RDN_UNIVERSAL_STRING) return shownWide(a, lineEnd);
  lineEnd = raw.find_first_of("\r\n") != std::string_view::npos;
  // UTF-8: an ill-formed sequence keeps its bytes, shown as \xNN.
  if (type == CERT_RDN_UTF8_STRING) return shownText(raw);
  // Seven-bit types: a byte above 0x7F is no character of theirs.
  if (type == CERT_RDN_IA5_STRING || type == CERT_RDN_PRINTABLE_STRING || type == CERT_RDN_NUMERIC_STRING ||
      type == CERT_RDN_VISIBLE_STRING)
    return shownAscii(raw);
  // The other 8-bit string types are read as Latin-1; a byte that would be
  // a C1 control is shown as itself, not as the two bytes of its UTF-8.
  std::string s;
  for (char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    // Latin-1 bytes equal their code points, so 0xE9 becomes U+00E9 and is written as UTF-8 C3 A9,
    // while 0x85 falls in the control range and goes to shownByte.
    s += b >= 0x80 && b <= 0x9F ? shownByte(b) : shownText(utf16ToUtf8(std::u16string(1, static_cast<char16_t>(b))));
  }
  return s;
}

std::string valueText(const Attr& a) {
  bool lineEnd = false;
  return valueText(a, lineEnd);
}

bool needsQuotes(const std::string& v) {
  // Quotes keep an empty value visible and protect outer spaces, which the parser would otherwise
  // trim.
  if (v.empty() || v.front() == ' ' || v.back() == ' ') return true;
  if (v.front() == '#') return false;
  return v.find_first_of(",+=\"\r\n<>#;") != std::string::npos;
}

std::string formatName(const std::vector<Rdn>& rdns, DWORD strType) {
  // The low 16 bits select the form (simple, OID or X.500); the upper bits are flags.
  const DWORD kind = strType & 0xFFFF;
  // The semicolon wins if both separator flags are set.
  const char* sep = (strType & CERT_NAME_STR_SEMICOLON_FLAG) ? "; "
                    : (strType & CERT_NAME_STR_CRLF_FLAG)    ? "\r\n"
                                                             : ", ";
  const bool quote = !(strType & CERT_NAME_STR_NO_QUOTING_FLAG);
  std::string out;
  // Appends one RDN. The separator goes before the first attribute except in the first RDN
  // printed, and " + " goes between attributes of the same RDN, giving for example CN=a + OU=b,
  // O=c.
  auto add = [&](const Rdn& rdn, bool firstRdn) {
    bool first = true;
    for (const Attr& a : rdn) {
      if (!first)
        out += " + ";
      else if (!firstRdn)
        out += sep;
      first = false;
      if (kind != CERT_SIMPLE_NAME_STR) {
        // Short keys appear only in the X.500 form. The OID form, and an OID missing from the
        // table, use the dotted number, which parseX500 accepts as a key.
        const Key* k = kind == CERT_X500_NAME_STR ? keyByOid(a.oid) : nullptr;
        out += k ? k->name : a.oid;
        out += '=';
      }
      bool lineEnd = false;
      std::string v = valueText(a, lineEnd);
      // lineEnd is needed besides needsQuotes because a CR or LF was already escaped in v. The
      // simple form is for display and is never quoted.
      if (quote && kind != CERT_SIMPLE_NAME_STR && (lineEnd || needsQuotes(v))) {
        std::string q = "\"";
        // A quote inside a quoted value is doubled, as the parser expects: a"b becomes "a""b".
        for (char c : v) q += c == '"' ? std::string("\"\"") : std::string(1, c);
        v = q + "\"";
      }
      out += v;
    }
  };
  // Only the RDNs are reversed; attributes within one keep their order. The last RDN is printed
  // first and so gets no separator.
  if (strType & CERT_NAME_STR_REVERSE_FLAG)
    for (size_t i = rdns.size(); i-- > 0;) add(rdns[i], i + 1 == rdns.size());
  else
    for (size_t i = 0; i < rdns.size(); ++i) add(rdns[i], i == 0);
  return out;
}

// Copies a text out the way the name functions do: the count includes the
// terminator; a short buffer gets what fits and a terminator.
DWORD textOut(const std::string& s, LPSTR psz, DWORD csz) {
  const DWORD need = static_cast<DWORD>(std::min<size_t>(s.size() + 1, 0xFFFFFFFFu));
  if (!psz || csz == 0) return need;
  // Worked example: "Alice" needs 6. With a buffer of 4, n is min(5, 3) = 3, so "Ali" and a
  // terminator are written and 4 is returned. A caller detects the cut by asking for the size
  // first with a null buffer.
  const DWORD n = std::min(need - 1, csz - 1);
  std::memcpy(psz, s.data(), n);
  psz[n] = 0;
  return n + 1;
}

// ---------------------------------------------------------------- text to name
DWORD encodeValue(const std::string& oid, const std::string& text, bool fromHex, Bytes& out) {
  // Hex text is a complete encoded value with its own tag, so the key's string type and the
  // character checks do not apply to it.
  if (fromHex) {
    Bytes der;
    if (text.size() % 2) return CRYPT_E_INVALID_X500_STRING;
    for (size_t i = 0; i < text.size(); i += 2) {
      const char* h = std::strchr(kHex, std::toupper(static_cast<unsigned char>(text[i])));
      const char* l = std::strchr(kHex, std::toupper(static_cast<unsigned char>(text[i + 1])));
      // strchr also finds the terminator when asked for a NUL, so the characters pointed at are
      // tested as well.
      if (!h || !l || !*h || !*l) return CRYPT_E_INVALID_X500_STRING;
      der.push_back(static_cast<BYTE>(((h - kHex) << 4) | (l - kHex)));
    }
    Tlv t;
    // The first byte is passed as the expected tag, so any type is accepted as long as the bytes
    // form an element that reads.
    if (der.empty() || !readOne(der.data(), der.size(), der[0], t)) return CRYPT_E_INVALID_X500_STRING;
    DerWriter(out).raw(der);
    return 0;
  }
  const Key* k = keyByOid(oid);
  unsigned tag = k ? k->tag : 0;
  const bool printable =
      std::all_of(text.begin(), text.end(), [](char c) { return isPrintable(static_cast<unsigned char>(c)); });
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Without a fixed type the plainest one that fits is taken: "Acme" becomes a PrintableString,
  // while "Acme & Co" becomes a UTF8String because & is not in the printable set.
  if (tag == 0) tag = printable ? 0x13 : 0x0C;
  // Reached by keys with a fixed type, such as C: the text is refused rather than stored in
  // another string type.
  if (tag == 0x13 && !printable) return CRYPT_E_INVALID_PRINTABLE_STRING;
  if (tag == 0x16 && !ascii) return CRYPT_E_INVALID_IA5_STRING;
  if (tag == 0x12 && !std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == ' '; }))
    return CRYPT_E_INVALID_NUMERIC_STRING;
  DerWriter(out).element(static_cast<unsigned char>(tag), text);
  return 0;
}

// One RDN's attribute encodings, sorted as DER orders a SET OF (and as
// OpenSSL writes them).
[[nodiscard]] bool rdnSet(std::vector<Bytes>& atvs, DerWriter& w) {
  // Compares whole encodings byte by byte and reorders the caller's vector. Without the sort, the
  // same attributes given in another order would encode to a different name.
  std::sort(atvs.begin(), atvs.end());
  auto set = w.open(0x31);
  for (const Bytes& b : atvs) w.raw(b);
  return set.close();
}

// Reads key=value pairs into one DER name, with the RDNs in the order of the text. On failure
// *errorAt points into s at the offending part and out is left alone.
DWORD parseX500(const char* s, DWORD strType, Bytes& out, const char** errorAt) {
  const bool plus = !(strType & CERT_NAME_STR_NO_PLUS_FLAG);
  const bool onlyComma = strType & CERT_NAME_STR_COMMA_FLAG;
  const bool onlySemi = strType & CERT_NAME_STR_SEMICOLON_FLAG;
  const bool onlyCrlf = strType & CERT_NAME_STR_CRLF_FLAG;
  // With no separator flag, comma, semicolon and line ends all separate. Each flag given allows
  // its own, so a comma is ordinary text when only the semicolon is chosen.
  const bool any = !onlyComma && !onlySemi && !onlyCrlf;
  auto isSep = [&](char c) {
    return ((any || onlyComma) && c == ',') || ((any || onlySemi) && c == ';') ||
           ((any || onlyCrlf) && (c == '\r' || c == '\n'));
  };
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  std::vector<Bytes> rdn;
  const char* p = s;
  auto err = [&](const char* at, DWORD code) {
    *errorAt = at;
    return code;
  };
  while (*p && (space(*p) || *p == '\r' || *p == '\n')) ++p;
  Bytes name;
  DerWriter w(name);
  // Stays open during the whole loop: rdnSet writes each finished RDN into it, and its length is
  // settled by close() at the end.
  auto names = w.open(0x30);
  // An empty text is an empty name.
  if (*p)
    for (;;) {
      while (space(*p)) ++p;
      const char* keyStart = p;
      while (*p && *p != '=' && !isSep(*p) && !(plus && *p == '+')) ++p;
      // Running into a separator, a plus sign or the end before '=' means the key has no value.
      if (*p != '=') return err(keyStart, CRYPT_E_INVALID_X500_STRING);
      std::string key(keyStart, p);
      while (!key.empty() && space(key.back())) key.pop_back();
      ++p;
      std::string oid;
      if (const Key* k = keyByName(key)) {
        oid = k->oid;
      } else {
        oid = (key.size() > 4 && (key.compare(0, 4, "OID.") == 0 || key.compare(0, 4, "oid.") == 0)) ? key.substr(4)
                                                                                                     : key;
        if (!validOid(oid.c_str())) return err(keyStart, CRYPT_E_INVALID_X500_STRING);
      }
      while (space(*p)) ++p;
      std::string value;
      bool hex = false;
      const char* valueStart = p;
      if (*p == '"' && !(strType & CERT_NAME_STR_NO_QUOTING_FLAG)) {
        ++p;
        for (;;) {
          // An unclosed quote is reported at its opening, since the end of the text would not show
          // where it began.
          if (!*p) return err(valueStart, CRYPT_E_INVALID_X500_STRING);
          if (*p == '"') {
            // Two quotes in a row stand for one in the value; a single one ends it. Separators and
            // plus signs between the quotes are ordinary text.
            if (p[1] == '"') {
              value += '"';
              p += 2;
              continue;
            }
            ++p;
            break;
          }
          value += *p++;
        }
        while (space(*p)) ++p;
        // After a closing quote only a separator, a plus sign or the end may follow, so CN="a"b is
        // an error and not the value ab.
        if (*p && !isSep(*p) && !(plus && *p == '+')) return err(p, CRYPT_E_INVALID_X500_STRING);
      } else {
        // Tested only for unquoted values: "#41" in quotes is text, while a bare # starts hex
        // digits.
        if (*p == '#') {
          hex = true;
          ++p;
        }
        while (*p && !isSep(*p) && !(plus && *p == '+')) value += *p++;
        while (!value.empty() && space(value.back())) value.pop_back();
      }
      Bytes atv;
      DerWriter a(atv);
      auto seq = a.open(0x30);
      if (!a.oid(oid)) return err(keyStart, CRYPT_E_INVALID_X500_STRING);
      // encodeValue appends to the same buffer that seq was opened on, so it has to run after the
      // OID is written and before seq.close().
      if (DWORD e = encodeValue(oid, value, hex, atv)) return err(valueStart, e);
      if (!seq.close()) return err(valueStart, CRYPT_E_ASN1_ERROR);
      rdn.push_back(std::move(atv));
      // A plus sign keeps rdn as it is, so the next attribute joins the same SET. CN=a+OU=b,O=c
      // thus gives one SET of two attributes and one of a single attribute.
      if (plus && *p == '+') {
        ++p;
        continue;
      }
      if (!rdnSet(rdn, w)) return err(p, CRYPT_E_ASN1_ERROR);
      rdn.clear();
      if (!*p) break;
      ++p;  // the separator
      // CR LF counts as one separator. Further blanks and line ends are skipped too, and if
      // nothing follows, the trailing separator is accepted.
      if (p[-1] == '\r' && *p == '\n') ++p;
      while (*p && (space(*p) || *p == '\r' || *p == '\n')) ++p;
      if (!*p) break;
    }
  if (!names.close()) return err(p, CRYPT_E_ASN1_ERROR);
  out = std::move(name);
  return 0;
}

// Extension value of a certificate by OID, or null.
const CERT_EXTENSION* findExt(PCCERT_CONTEXT c, const char* oid) {
  for (DWORD i = 0; i < c->pCertInfo->cExtension; ++i)
    if (std::strcmp(c->pCertInfo->rgExtension[i].pszObjId, oid) == 0) return &c->pCertInfo->rgExtension[i];
  return nullptr;
}

// The first general name of `choice` ([n] tag) in an alternative-name
// extension; for other names, the value of the one with `otherOid`.
bool altName(const CERT_EXTENSION* ext, unsigned tag, const char* otherOid, std::string& out) {
  // ext may be null, the result of findExt for a missing extension. False also covers a malformed
  // extension and one without a matching name; out is then unchanged.
  if (!ext) return false;
  Tlv names;
  if (!readOne(ext->Value.pbData, ext->Value.cbData, 0x30, names)) return false;
  for (Der d(names); !d.atEnd();) {
    Tlv t;
    if (!d.next(t)) return false;
    if (t.tag != tag) continue;
    // 0xA0 is the tag of an other-name, which carries an OID and a wrapped value and needs the
    // longer path below. For that tag otherOid must not be null.
    if (tag != 0xA0) {
      // Mail addresses, DNS names and URLs are IA5Strings.
      out = shownAscii(std::string_view(reinterpret_cast<const char*>(t.body), t.len));
      return true;
    }
    Der o(t);
    Tlv oid, wrapped, inner;
    std::string text;
    // The value sits in an explicit [0] wrapper. Its own first byte serves as the expected tag, so
    // the length is tested before that byte is read. An entry that does not fit is skipped and the
    // search goes on.
    if (!o.take(0x06, oid) || !oidToText(oid.body, oid.len, text) || text != otherOid || !o.take(0xA0, wrapped) ||
        wrapped.len == 0 || !readOne(wrapped.body, wrapped.len, wrapped.body[0], inner))
      continue;
    out = shownText(std::string_view(reinterpret_cast<const char*>(inner.body), inner.len));
    return true;
  }
  return false;
}

// Searches in encoded order and returns the first match as shown text. An empty result means
// either that the attribute is missing or that its value is empty.
std::string firstAttr(const std::vector<Rdn>& rdns, const char* oid) {
  for (const Rdn& r : rdns)
    for (const Attr& a : r)
      if (a.oid == oid) return valueText(a);
  return {};
}

}  // namespace

// Fills info with records allocated from the arena, so they are valid as long as the arena is.
// Nothing is written to info when the name does not parse.
DWORD decodeName(const BYTE* p, size_t n, Arena& a, CERT_NAME_INFO* info) {
  std::vector<Rdn> rdns;
  if (!parseName(p, n, rdns)) return CRYPT_E_ASN1_CORRUPT;
  info->cRDN = static_cast<DWORD>(rdns.size());
  info->rgRDN = rdns.empty() ? nullptr : a.make<CERT_RDN>(rdns.size());
  for (size_t i = 0; i < rdns.size(); ++i) {
    CERT_RDN& r = info->rgRDN[i];
    r.cRDNAttr = static_cast<DWORD>(rdns[i].size());
    r.rgRDNAttr = a.make<CERT_RDN_ATTR>(rdns[i].size());
    for (size_t j = 0; j < rdns[i].size(); ++j) {
      const Attr& at = rdns[i][j];
      CERT_RDN_ATTR& out = r.rgRDNAttr[j];
      out.pszObjId = a.str(at.oid);
      out.dwValueType = valueTypeOfTag(at.tag);
      // A type without a CryptoAPI code is handed out with its tag and length, so that encodeName
      // can write it back unchanged.
      if (out.dwValueType == CERT_RDN_ENCODED_BLOB) {
        out.Value = {static_cast<DWORD>(at.wholeLen), a.copy(at.whole, at.wholeLen)};
      } else if (isWideType(out.dwValueType)) {
        const std::u16string w = wideOf(at);
        // The size is in bytes and leaves out the terminator: three UTF-16 units give 6.
        out.Value = {static_cast<DWORD>(w.size() * 2), reinterpret_cast<BYTE*>(a.wstr(w))};
      } else {
        BYTE* v = a.make<BYTE>(at.len + 1);  // terminated, as CryptoAPI's strings are
        if (at.len) std::memcpy(v, at.value, at.len);
        out.Value = {static_cast<DWORD>(at.len), v};
      }
    }
  }
  return 0;
}

// The reverse of decodeName. Each attribute is encoded into its own buffer first, because rdnSet
// has to sort the finished encodings before writing them.
DWORD encodeName(const CERT_NAME_INFO& info, Bytes& out) {
  if (info.cRDN && !info.rgRDN) return static_cast<DWORD>(E_INVALIDARG);
  DerWriter name(out);
  auto seq = name.open(0x30);
  for (DWORD i = 0; i < info.cRDN; ++i) {
    const CERT_RDN& r = info.rgRDN[i];
    // An RDN without attributes is refused, in line with parseName, which would not read it back.
    if (!r.cRDNAttr || !r.rgRDNAttr) return static_cast<DWORD>(E_INVALIDARG);
    std::vector<Bytes> atvs;
    for (DWORD j = 0; j < r.cRDNAttr; ++j) {
      const CERT_RDN_ATTR& at = r.rgRDNAttr[j];
      Bytes atv;
      DerWriter a(atv);
      auto atvSeq = a.open(0x30);
      if (!writeOid(a, at.pszObjId)) return CRYPT_E_OID_FORMAT;
      if (at.Value.cbData && !at.Value.pbData) return static_cast<DWORD>(E_INVALIDARG);
      const BYTE* v = at.Value.pbData;
      const size_t n = at.Value.cbData;
      if (at.dwValueType == CERT_RDN_ENCODED_BLOB) {
        Tlv t;
        // The blob must start with a readable element; its first byte is taken as the tag to
        // expect.
        if (!n || !readOne(v, n, v[0], t)) return CRYPT_E_ASN1_CORRUPT;
        a.raw(span(v, n));
      } else if (at.dwValueType == CERT_RDN_ANY_TYPE) {
        // Any-type leaves the string type to encodeValue, so the same rules apply as for names
        // given as text.
        if (DWORD e = encodeValue(at.pszObjId, std::string(reinterpret_cast<const char*>(v), n), false, atv)) return e;
      } else if (isWideType(at.dwValueType)) {
        std::u16string w;
        // cbData counts bytes, two for each UTF-16 unit, so an odd last byte is not used.
        ByteReader(v, n).utf16le(n / 2, w);
        Bytes s;
        if (at.dwValueType == CERT_RDN_UTF8_STRING) {
          const std::string u = utf16ToUtf8(w);
          s.assign(u.begin(), u.end());
        } else if (at.dwValueType == CERT_RDN_BMP_STRING) {
          // BMPString is big-endian while the caller's text is little-endian: E9 00 in the record
          // becomes 00 E9 in the certificate.
          for (char16_t c : w) s.push_back(static_cast<BYTE>(c >> 8)), s.push_back(static_cast<BYTE>(c));
        } else {
          for (char16_t c : w) s.insert(s.end(), {0, 0, static_cast<BYTE>(c >> 8), static_cast<BYTE>(c)});
        }
        a.element(static_cast<unsigned char>(tagOfValueType(at.dwValueType)), s);
      } else {
        const unsigned tag = tagOfValueType(at.dwValueType);
        if (!tag) return static_cast<DWORD>(E_INVALIDARG);
        std::string text(reinterpret_cast<const char*>(v), n);
        // The type was chosen by the caller, so text that does not fit it is an error here and no
        // other type is tried.
        if (tag == 0x13 &&
            !std::all_of(text.begin(), text.end(), [](char c) { return isPrintable(static_cast<unsigned char>(c)); }))
          return CRYPT_E_INVALID_PRINTABLE_STRING;
        if (tag == 0x16 &&
            !std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
          return CRYPT_E_INVALID_IA5_STRING;
        a.element(static_cast<unsigned char>(tag), span(v, n));
      }
      if (!atvSeq.close()) return CRYPT_E_ASN1_ERROR;
      atvs.push_back(std::move(atv));
    }
    if (!rdnSet(atvs, name)) return CRYPT_E_ASN1_ERROR;
  }
  if (!seq.close()) return CRYPT_E_ASN1_ERROR;
  return 0;
}

}  // namespace qv::cert

using namespace qv::cert;

extern "C" {

DWORD WINAPI CertNameToStrA(DWORD dwCertEncodingType, const CERT_NAME_BLOB* pName, DWORD dwStrType, LPSTR psz,
                            DWORD csz) {
  std::vector<Rdn> rdns;
  // A null pbData is parsed as zero bytes, which fails like any unreadable name. The caller then
  // gets an empty string, a return value of 1 and the last error.
  if (!pName || !parseName(pName->pbData, pName->pbData ? pName->cbData : 0, rdns)) {
    SetLastError(CRYPT_E_ASN1_CORRUPT);
    return textOut("", psz, csz);
  }
  return textOut(formatName(rdns, dwStrType), psz, csz);
}

BOOL WINAPI CertStrToNameA(DWORD dwCertEncodingType, LPCSTR pszX500, DWORD dwStrType, void* pvReserved, BYTE* pbEncoded,
                           DWORD* pcbEncoded, LPCSTR* ppszError) {
  if (ppszError) *ppszError = nullptr;
  if (!pszX500 || !pcbEncoded || !(dwCertEncodingType & X509_ASN_ENCODING)) return fail(E_INVALIDARG);
  Bytes der;
  const char* at = nullptr;
  if (DWORD e = parseX500(pszX500, dwStrType, der, &at)) {
    // Points into the caller's own string, so it is usable as long as that string is.
    if (ppszError) *ppszError = at;
    return fail(e);
  }
  return copyOut(der, pbEncoded, pcbEncoded);
}

// Every text given out is shown text (qv::shownText): a name's bytes, each
// by the rules of its string type, on one line, each of them there.
DWORD WINAPI CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* pvTypePara,
                                LPSTR pszNameString, DWORD cchNameString) {
  CertObject* c = liveCert(pCertContext);
  // The result is never 0: with no usable certificate it is an empty text, whose count of 1 is the
  // terminator.
  if (!c) return textOut("", pszNameString, cchNameString);
  const bool issuer = dwFlags & CERT_NAME_ISSUER_FLAG;
  const CERT_NAME_BLOB& blob = issuer ? c->pCertInfo->Issuer : c->pCertInfo->Subject;
  std::vector<Rdn> rdns;
  // An unreadable name is treated as an empty one, so the alternative names below still get their
  // chance.
  if (!parseName(blob.pbData, blob.cbData, rdns)) rdns.clear();
  const CERT_EXTENSION* alt = findExt(c, issuer ? szOID_ISSUER_ALT_NAME2 : szOID_SUBJECT_ALT_NAME2);
  std::string s;
  switch (dwType) {
    case CERT_NAME_EMAIL_TYPE:
      // The alternative name is preferred; the name's own e-mail attribute is used only when the
      // extension has no mail address.
      if (!altName(alt, 0x81, nullptr, s)) s = firstAttr(rdns, szOID_RSA_emailAddr);
      break;
    case CERT_NAME_RDN_TYPE: {
      // pvTypePara depends on the type asked for: here it points to the string flags, for the
      // attribute type it is the OID's text.
      const DWORD strType = pvTypePara ? *static_cast<const DWORD*>(pvTypePara) : CERT_SIMPLE_NAME_STR;
      s = formatName(rdns, strType);
      break;
    }
    case CERT_NAME_ATTR_TYPE:
      if (pvTypePara) s = firstAttr(rdns, static_cast<const char*>(pvTypePara));
      break;
    case CERT_NAME_FRIENDLY_DISPLAY_TYPE:
    case CERT_NAME_SIMPLE_DISPLAY_TYPE: {
      if (dwType == CERT_NAME_FRIENDLY_DISPLAY_TYPE && !issuer) {
        DWORD n = 0;
        // n counts bytes, so at least 2 means one UTF-16 unit. An issuer request skips this step,
        // because the property describes this certificate and not its issuer.
        if (CertGetCertificateContextProperty(pCertContext, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &n) && n >= 2) {
          // The property's size may include its terminator, so trailing zeros are removed before
          // the text is shown.
          std::u16string w(n / 2, u'\0');
          CertGetCertificateContextProperty(pCertContext, CERT_FRIENDLY_NAME_PROP_ID, w.data(), &n);
          while (!w.empty() && w.back() == 0) w.pop_back();
          s = qv::shownText(utf16ToUtf8(w));
          break;
        }
      }
      // The order is the preference: common name, organizational unit, organization, e-mail. The
      // first one with a value that is not empty is used.
      for (const char* oid :
           {szOID_COMMON_NAME, szOID_ORGANIZATIONAL_UNIT_NAME, szOID_ORGANIZATION_NAME, szOID_RSA_emailAddr}) {
        s = firstAttr(rdns, oid);
        if (!s.empty()) break;
      }
      // Each step runs only if the one before found nothing: mail address, then DNS name, then the
      // first attribute of the name whatever it is.
      if (s.empty() && !altName(alt, 0x81, nullptr, s) && !altName(alt, 0x82, nullptr, s) && !rdns.empty())
        s = valueText(rdns.front().front());
      if (s.empty() && dwType == CERT_NAME_FRIENDLY_DISPLAY_TYPE && issuer) {
        // A certificate without an issuer name is shown by its own friendly name.
        DWORD n = 0;
        if (CertGetCertificateContextProperty(pCertContext, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &n) && n >= 2) {
          std::u16string w(n / 2, u'\0');
          CertGetCertificateContextProperty(pCertContext, CERT_FRIENDLY_NAME_PROP_ID, w.data(), &n);
          while (!w.empty() && w.back() == 0) w.pop_back();
          s = qv::shownText(utf16ToUtf8(w));
        }
      }
      break;
    }
    case CERT_NAME_DNS_TYPE:
      // The common name stands in when the certificate lists no DNS name.
      if (!altName(alt, 0x82, nullptr, s)) s = firstAttr(rdns, szOID_COMMON_NAME);
      break;
    case CERT_NAME_URL_TYPE:
      // The result is ignored on purpose: without a match s stays empty, and that is what the
      // caller receives.
      altName(alt, 0x86, nullptr, s);
      break;
    case CERT_NAME_UPN_TYPE:
      altName(alt, 0xA0, "1.3.6.1.4.1.311.20.2.3", s);
      break;
    default:
      break;
  }
  return textOut(s, pszNameString, cchNameString);
}

}  // extern "C"
