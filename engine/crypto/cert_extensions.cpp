/*
 * Builds certificate extensions and signed attributes in lists of fixed capacity, and turns the
 * extensions of a certificate into text. Each add method fills the slot at the current count,
 * points the entry at it and raises the count last, so a failed add doesn't show in the list. The
 * entries point into the list's own buffers, so the list must outlive their use. Printing starts
 * in describeExtension, which chooses by OID: the CryptoAPI decodes the value, while names and
 * URLs are read again from their DER bytes, so that nothing in them is cut off.
 */
#include "engine/crypto/cert_extensions.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ostream>
#include <sstream>
#include <vector>

#include "engine/bytes/bytes.h"
#include "qv/der_reader.h"
#include "qv/der_writer.h"
#include "qv/settings.h"
#include "qv/utf8.h"

namespace qv {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

const char kPivNaci[] = "2.16.840.1.101.3.6.9.1";
const char kTwicInterim[] = "1.3.6.1.4.1.29138.6.9.1";
// Arrays rather than const literals, because the pszObjId fields take a writable char*. Entries
// keep the pointer, so the text needs static lifetime.
char kKeyAttributesOid[] = szOID_KEY_ATTRIBUTES;
char kKeyUsageOid[] = szOID_KEY_USAGE;
char kAiaOid[] = szOID_AUTHORITY_INFO_ACCESS;
char kPoliciesOid[] = szOID_CERT_POLICIES;
char kCaIssuers[] = szOID_PKIX_CA_ISSUERS;
// The same two OIDs as the constants above, which serve for comparing; each pair must stay equal,
// or the extensions built here would no longer be recognised when printed.
char kPivNaciText[] = "2.16.840.1.101.3.6.9.1";
char kTwicInterimText[] = "1.3.6.1.4.1.29138.6.9.1";
char kContentTypeOid[] = szOID_RSA_contentType;

// A caIssuers location as a full URL: a scheme, "://", then printable ASCII.
bool isUrl(const std::string& s) {
  size_t i = 0;
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  if (s.compare(i, 3, "://") != 0 || s.size() == i + 3) return false;
  // Refuses blanks, control characters and bytes above 0x7E anywhere in the text.
  // addAuthorityInfoAccess relies on this when it widens the URL one char at a time.
  for (char c : s)
    if (c <= ' ' || c > '~') return false;
  return true;
}

std::string hex(const BYTE* p, DWORD n) { return p && n ? bytesToHex(p, static_cast<int>(n)) : std::string(); }

std::string narrow(const char16_t* w) { return w ? utf16ToUtf8(w) : std::string(); }

// The platform's text of an encoded value, multi-line unless `format` says
// otherwise; empty when it has none. Names in it are shown text already.
std::string formattedText(const char* oid, const BYTE* value, DWORD length,
                          DWORD format = CRYPT_FORMAT_STR_MULTI_LINE) {
  // The first call only asks for the size, which is counted in bytes, not characters.
  DWORD size = 0;
  if (!value || !CryptFormatObject(X509_ASN_ENCODING, 0, format, nullptr, oid, value, length, nullptr, &size))
    return {};
  // Halving the byte count gives the characters; the extra zero keeps the text terminated whatever
  // the second call writes.
  std::u16string text(size / sizeof(char16_t) + 1, u'\0');
  if (!CryptFormatObject(X509_ASN_ENCODING, 0, format, nullptr, oid, value, length, text.data(), &size)) return {};
  return narrow(text.c_str());
}

// The platform's readable text of an extension value, one entry a line.
std::vector<std::string> formattedLines(const char* oid, const CRYPT_OBJID_BLOB& value) {
  std::vector<std::string> lines;
  std::istringstream in(formattedText(oid, value.pbData, value.cbData));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The contents of a GeneralName of a primitive kind: a mail address, a DNS
// name or a URL, every byte of it, as shown text of an IA5String.
std::string nameContents(ByteReader::Span name) {
  der::Element e;
  return der::readOnly(name, e)
             ? shownAscii(std::string_view(reinterpret_cast<const char*>(e.contents.data()), e.contents.size()))
             : std::string();
}

// The platform's text of one alternative name (the whole GeneralName
// element), a line each for its label and any lines that belong to it.
std::vector<std::string> entryLines(const char* oid, ByteReader::Span name) {
  std::vector<unsigned char> one;
  // Wraps the single name in a SEQUENCE (0x30), which makes it a complete alternative-names value
  // with one entry, the form the platform formats under this OID.
  DerWriter(one).element(0x30, name);
  // Only the platform's own line ends part lines.
  const std::string all = formattedText(oid, one.data(), static_cast<DWORD>(one.size()));
  std::vector<std::string> lines;
  for (size_t at = 0; at < all.size();) {
    // Without a further break, find gives npos and min turns it into the text's length. For
    // "A\r\nB" the positions run 0, 3, 6, giving "A" and "B"; a lone line feed inside a name
    // doesn't split it.
    const size_t end = std::min(all.find("\r\n", at), all.size());
    lines.push_back(all.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// The platform's one-line text of one GeneralName ("DNS Name=...").
std::string entryText(ByteReader::Span name) {
  std::vector<unsigned char> one;
  DerWriter(one).element(0x30, name);
  // Format 0 asks for one line, which describeExtension puts in front of the access method.
  return formattedText(szOID_SUBJECT_ALT_NAME2, one.data(), static_cast<DWORD>(one.size()), 0);
}

// The location (a GeneralName) of each AccessDescription of an access
// information value, in order; an empty span for one that does not read.
std::vector<ByteReader::Span> accessLocations(const CRYPT_OBJID_BLOB& value) {
  std::vector<ByteReader::Span> locations;
  der::Element seq;
  if (!value.pbData || !der::readOnly(ByteReader::Span(value.pbData, value.cbData), seq)) return locations;
  ByteReader in(seq.contents);
  for (der::Element description; der::readElement(in, description);) {
    ByteReader fields(description.contents);
    der::Element method, location;
    const bool read = der::readElement(fields, method) && der::readElement(fields, location);
    // An unreadable description still takes a place, so that index i here and in the decoded
    // record of describeExtension mean the same description.
    locations.push_back(read ? location.whole : ByteReader::Span());
  }
  return locations;
}

// The GeneralName elements of an alternative-names value, in order.
std::vector<ByteReader::Span> generalNames(const CRYPT_OBJID_BLOB& value) {
  std::vector<ByteReader::Span> names;
  der::Element seq;
  if (!value.pbData || !der::readOnly(ByteReader::Span(value.pbData, value.cbData), seq)) return names;
  ByteReader in(seq.contents);
  for (der::Element e; der::readElement(in, e);) names.push_back(e.whole);
  return names;
}

// The platform's record of an encoded value in `mem`; false when it does
// not decode. Decoded records are larger than their 32-bit forms, so the
// buffer is sized by asking rather than fixed.
bool decodeRecord(const char* oid, const BYTE* value, DWORD length, std::vector<void*>& mem) {
  DWORD size = 0;
  if (!value || !CryptDecodeObject(kEncoding, oid, value, length, 0, nullptr, &size)) return false;
  // Elements of pointer type give the buffer the alignment the record's pointers need. The +1
  // rounds up: 20 bytes with 8-byte pointers take 3 elements. The record points into this same
  // buffer, so mem has to live as long as the record is read.
  mem.assign(size / sizeof(void*) + 1, nullptr);
  return CryptDecodeObject(kEncoding, oid, value, length, 0, mem.data(), &size);
}

}  // namespace

// ---------------------------------------------------------------- extension list
CertExtensionList::CertExtensionList() { clear(); }

void CertExtensionList::clear() {
  // Only the count is reset. Slots keep their old bytes until the next add overwrites them, so
  // entries are valid only below the count.
  count_ = 0;
  notes_.clear();
}

bool CertExtensionList::encodeEntry(const void* structure, LPCSTR structType) {
  if (count_ >= kCapacity) return false;
  // Goes in as the room in the slot and comes back as the encoded length; an encoding longer than
  // kSlot makes the call fail.
  DWORD n = kSlot;
  if (!CryptEncodeObject(kEncoding, structType, structure, values_[count_], &n)) return false;
  // Sets only the value. The caller still has to set the OID and the critical flag and then raise
  // count_; until then the entry doesn't belong to the list.
  entries[count_].Value = {n, values_[count_]};
  return true;
}

BYTE* CertExtensionList::putKeyId(DWORD id) {
  // The clamp keeps the index within the array; addKeyAttributes has already turned away a full
  // list before it calls this.
  BYTE* slot = keyIds_[count_ < kCapacity ? count_ : kCapacity - 1];
  // Highest byte first, whatever the machine's byte order: 0x01020304 is stored as 01 02 03 04.
  slot[0] = static_cast<BYTE>(id >> 24);
  slot[1] = static_cast<BYTE>(id >> 16);
  slot[2] = static_cast<BYTE>(id >> 8);
  slot[3] = static_cast<BYTE>(id);
  return slot;
}

bool CertExtensionList::addKeyAttributes(DWORD keyId, BYTE usage) {
  if (count_ >= kCapacity) return false;
  CERT_KEY_ATTRIBUTES_INFO& ka = keyAttributes_[count_];
  // The slot may hold data from before a clear(). Zeroing also leaves the optional usage period
  // null, so it isn't encoded.
  ka = {};
  ka.KeyId = {4, putKeyId(keyId)};
  // The usage byte sits in the key-id slot after the id.
  keyIds_[count_][4] = usage;
  // One byte with no unused bits, so all eight usage bits count.
  ka.IntendedKeyUsage = {1, keyIds_[count_] + 4, 0};
  if (!encodeEntry(&ka, kKeyAttributesOid)) return false;
  entries[count_].pszObjId = kKeyAttributesOid;
  entries[count_].fCritical = FALSE;
  ++count_;
  return true;
}

bool CertExtensionList::addAuthorityInfoAccess() {
  struct Location {
    const char* key;
    std::string value;
  };
  Location locations[] = {{"crypto.ca_issuers_file_url", qv::setting("crypto.ca_issuers_file_url", "")},
                          {"crypto.ca_issuers_ldap_url", qv::setting("crypto.ca_issuers_ldap_url", "")}};
  // Collects the locations that can be used. One that is unset or not a full URL is noted and left
  // out, and doesn't make the call fail.
  std::vector<std::u16string> urls;
  for (const Location& l : locations) {
    if (l.value.empty()) {
      notes_ += std::string("caIssuers location ") + l.key + " is not set: left out\n";
    } else if (!isUrl(l.value)) {
      notes_ += std::string("caIssuers location ") + l.key + " is not a full URL with its scheme: left out\n";
    } else {
      urls.emplace_back(l.value.begin(), l.value.end());
    }
  }
  if (urls.empty()) {
    notes_ += "Authority information access left out: no caIssuers location\n";
    // Counts as success although nothing was added, so that addAccessAndPolicy goes on to the
    // policy.
    return true;
  }
  // Room for two, the number of locations above; a third setting needs a larger array.
  CERT_ACCESS_DESCRIPTION ad[2] = {};
  for (size_t i = 0; i < urls.size(); ++i) {
    ad[i].pszAccessMethod = kCaIssuers;
    ad[i].AccessLocation.dwAltNameChoice = CERT_ALT_NAME_URL;
    // Pointers are taken only now that urls has stopped growing, because growth could move the
    // strings. They need to last just until encodeEntry has written the bytes.
    ad[i].AccessLocation.pwszURL = urls[i].data();
  }
  CERT_AUTHORITY_INFO_ACCESS aia{static_cast<DWORD>(urls.size()), ad};
  if (!encodeEntry(&aia, kAiaOid)) return false;
  entries[count_].pszObjId = kAiaOid;
  entries[count_].fCritical = FALSE;
  ++count_;
  return true;
}

bool CertExtensionList::addCertificatePolicy(const char* policyOid) {
  // A copy, since CERT_POLICY_INFO takes a writable char*. A local is enough, because the list
  // keeps the encoded bytes and not this text.
  std::string oid = policyOid ? policyOid : "";
  CERT_POLICY_INFO policy{oid.data(), 0, nullptr};
  CERT_POLICIES_INFO info{1, &policy};
  if (!encodeEntry(&info, kPoliciesOid)) return false;
  entries[count_].pszObjId = kPoliciesOid;
  entries[count_].fCritical = FALSE;
  ++count_;
  return true;
}

bool CertExtensionList::addAccessAndPolicy(const char* policyOid) {
  // The policy is tried only if the first step succeeds. If the policy then fails, an access entry
  // already added stays in the list.
  return addAuthorityInfoAccess() && addCertificatePolicy(policyOid);
}

void CertExtensionList::addNaciIndicator(bool naciCompleted, bool piv) {
  // A full list is left as it is, and the caller isn't told.
  if (count_ >= kCapacity) return;
  BYTE* v = values_[count_];
  // A BOOLEAN written by hand: tag, length 1, value. The value says that the check is still open,
  // so it is the reverse of naciCompleted; printNaciExtension reads it in the same sense.
  v[0] = 0x01;
  v[1] = 0x01;
  v[2] = naciCompleted ? 0x00 : 0x01;
  entries[count_].pszObjId = piv ? kPivNaciText : kTwicInterimText;
  entries[count_].fCritical = FALSE;
  entries[count_].Value = {3, v};
  ++count_;
}

bool CertExtensionList::addKeyUsage(BYTE usage) {
  if (count_ >= kCapacity) return false;
  // The key-id slot serves as storage for the usage byte while it is encoded. Entries own their
  // slot by index, so no other entry is touched.
  keyIds_[count_][0] = usage;
  CRYPT_BIT_BLOB bits{1, keyIds_[count_], 0};
  // The structure type is the platform's constant for a usage bit string; the OID that goes into
  // the certificate is set separately below.
  if (!encodeEntry(&bits, X509_KEY_USAGE)) return false;
  entries[count_].pszObjId = kKeyUsageOid;
  // The only extension built here that is marked critical: software that doesn't understand it has
  // to reject the certificate.
  entries[count_].fCritical = TRUE;
  ++count_;
  return true;
}

// ---------------------------------------------------------------- attribute list
SignedAttributeList::SignedAttributeList() { clear(); }

void SignedAttributeList::clear() { count_ = 0; }

void SignedAttributeList::addContentType(BYTE arc) {
  if (count_ >= kCapacity) return;
  static const BYTE kPrefix[] = {0x06, 0x08, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x06};
  BYTE* v = values_[count_];
  std::memcpy(v, kPrefix, sizeof kPrefix);
  // The header in kPrefix announces eight content bytes and seven follow it there, so arc must
  // fill exactly one. That holds for values below 0x80, since in an OID the top bit means that
  // another byte follows.
  v[sizeof kPrefix] = arc;
  blobs_[count_] = {sizeof kPrefix + 1, v};
  // The attribute has a single value and reaches it through blobs_[count_], which in turn points
  // to values_[count_]; all three use the same index.
  entries[count_] = {kContentTypeOid, 1, &blobs_[count_]};
  ++count_;
}

// ---------------------------------------------------------------- printing
void printKeyUsageBits(std::ostream& out, BYTE usage) {
  static const char* const kNames[] = {"DIGITAL_SIGNATURE ", "NON_REPUDIATION ", "KEY_ENCIPHERMENT ",
                                       "DATA_ENCIPHERMENT ", "KEY_AGREEMENT ",   "CERT_SIGN ",
                                       "CRL_SIGN ",          "ENCIPHER_ONLY "};
  // X.509 counts usage bits from the top, so name i belongs to 0x80 >> i: 0xA0 prints
  // DIGITAL_SIGNATURE and KEY_ENCIPHERMENT. The order of the names must follow the bits.
  for (int i = 0; i < 8; ++i)
    if (usage & (0x80 >> i)) out << kNames[i];
  out << "\n";
}

void printKeyAttributes(std::ostream& out, const CERT_KEY_ATTRIBUTES_INFO& attributes) {
  const CRYPT_BIT_BLOB& u = attributes.IntendedKeyUsage;
  out << "  ";
  // Without usage bits a 0 is passed, which prints no name and just ends the line.
  printKeyUsageBits(out, u.cbData && u.pbData ? u.pbData[0] : 0);
  out << "  Id " << hex(attributes.KeyId.pbData, attributes.KeyId.cbData) << "\n";
}

void printEnhancedKeyUsage(std::ostream& out, const CERT_ENHKEY_USAGE& usage) {
  struct Name {
    const char* oid;
    const char* name;
  };
  static const Name kNames[] = {{"1.3.6.1.5.5.7.3.2", "CLIENT_AUTH "},
                                {"1.3.6.1.4.1.311.20.2.2", "SMARTCARD_LOGON "},
                                {"2.5.29.37.0", "ANY_USAGE "},
                                {"2.16.840.1.101.3.6.7", "id-piv-content-signing "},
                                {"2.16.840.1.101.3.6.8", "id-piv-cardauth "},
                                {"1.3.6.1.4.1.29138.6.7", "id-TWIC-content-signing "},
                                {"1.3.6.1.4.1.29138.6.8", "id-TWIC-cardAuth "}};
  for (DWORD i = 0; i < usage.cUsageIdentifier; ++i) {
    const char* oid = usage.rgpszUsageIdentifier[i];
    out << "  ";
    // A known usage gets its name in front of the number; an unknown one is listed by its number
    // alone.
    for (const Name& n : kNames)
      if (std::strcmp(oid, n.oid) == 0) out << n.name;
    out << oid << "\n";
  }
}

void printOtherName(std::ostream& out, const CERT_OTHER_NAME& name) {
  const BYTE* v = name.Value.pbData;
  const DWORD n = name.Value.cbData;
  // The value is one element; its contents, whatever the length of its header.
  der::Element value;
  const bool one = v && der::readOnly(ByteReader::Span(v, n), value);
  // When the value doesn't read as one element, two bytes are skipped as tag and short length.
  // With two bytes or fewer there is nothing behind them, so inner is null and the length 0.
  const BYTE* inner = one ? value.contents.data() : n > 2 ? v + 2 : nullptr;
  const DWORD innerLen = one ? static_cast<DWORD>(value.contents.size()) : n > 2 ? n - 2 : 0;
  if (std::strcmp(name.pszObjId, "1.3.6.1.4.1.311.20.2.3") == 0) {
    // With a null inner the length is 0, so v is just a start address and no byte of it is read.
    out << "  Principal Name= " << shownText(std::string(reinterpret_cast<const char*>(inner ? inner : v), innerLen));
  } else if (std::strcmp(name.pszObjId, "1.3.6.1.4.1.29138.6.6") == 0) {
    out << "  twicFASC-N " << hex(inner, innerLen);
  } else if (std::strcmp(name.pszObjId, "2.16.840.1.101.3.6.6") == 0) {
    out << "  pivFASC-N " << hex(inner, innerLen);
  } else {
    // An unknown kind is shown whole, header included, since nothing is known about its contents.
    out << "  " << name.pszObjId << " " << hex(v, n);
  }
}

bool printNaciExtension(std::ostream& out, const char* oid, const CERT_EXTENSION& extension) {
  if (std::strcmp(oid, kPivNaci) == 0)
    out << "id-piv_NACI (Fips-201, App D) ";
  else if (std::strcmp(oid, kTwicInterim) == 0)
    out << "id-twic_interim ";
  else
    return false;
  out << oid << "  ";
  // Index 2 is the content byte behind tag and length. A value of another length gets no verdict,
  // only the OID.
  if (extension.Value.cbData == 3 && extension.Value.pbData)
    out << (extension.Value.pbData[2] == 0 ? "False: NACI completed" : "True: NACI not completed");
  out << "\n";
  return true;
}

bool printAppCertPolicies(std::ostream& out, const char* oid, const CERT_EXTENSION& extension) {
  if (std::strcmp(oid, "1.3.6.1.4.1.311.21.10") != 0) return false;
  out << "szOID_APPLICATION_CERT_POLICIES " << oid << "\n";
  out << "  " << hex(extension.Value.pbData, extension.Value.cbData) << "\n";
  return true;
}

// One alternative name (its whole GeneralName element): other names and mail
// addresses as the program lists them, every other kind in the platform's
// words.
void printAltName(std::ostream& out, const char* oid, ByteReader::Span name) {
  std::vector<unsigned char> one;
  DerWriter(one).element(0x30, name);
  std::vector<void*> mem;
  // The name is decoded by itself, so the record has exactly one entry and a failure affects this
  // name alone.
  if (!decodeRecord(oid, one.data(), static_cast<DWORD>(one.size()), mem)) {
    // The low five bits of the tag byte give the number of the kind: 0x82 shows as [2]. An empty
    // name has no tag byte to read and shows as [0].
    out << "  Entry that can't be read: [" << (name.empty() ? 0 : name[0] & 0x1F) << "], " << name.size() << " bytes\n";
    return;
  }
  const CERT_ALT_NAME_ENTRY& e = static_cast<const CERT_ALT_NAME_INFO*>(static_cast<void*>(mem.data()))->rgAltEntry[0];
  if (e.dwAltNameChoice == CERT_ALT_NAME_OTHER_NAME) {
    printOtherName(out, *e.pOtherName);
  } else if (e.dwAltNameChoice == CERT_ALT_NAME_RFC822_NAME) {
    // From its bytes: the decoded text would end at a NUL inside it.
    out << "  " << nameContents(name);
  } else {
    const std::vector<std::string> lines = entryLines(oid, name);
    // The break goes in front of each further line, because the last one is ended by the common
    // line end below.
    for (size_t j = 0; j < lines.size(); ++j) out << (j ? "\n  " : "  ") << lines[j];
  }
  out << "\n";
}

std::string describeExtension(const CERT_EXTENSION& extension) {
  std::ostringstream out;
  const char* oid = extension.pszObjId ? extension.pszObjId : "";
  // Both printers write nothing unless the OID is theirs, so out is still empty when the search
  // goes on.
  if (printNaciExtension(out, oid, extension) || printAppCertPolicies(out, oid, extension)) return out.str();
  // These have no decoded record here; the platform's text stands for them.
  const bool nameConstraints = std::strcmp(oid, szOID_NAME_CONSTRAINTS) == 0;
  if (nameConstraints || std::strcmp(oid, szOID_INHIBIT_ANY_POLICY) == 0) {
    const std::vector<std::string> lines = formattedLines(oid, extension.Value);
    if (lines.empty()) out << "Could not decode certificate extension oid " << oid << "\n";
    out << (nameConstraints ? "szOID_NAME_CONSTRAINTS, " : "szOID_INHIBIT_ANY_POLICY, ") << oid << "\n";
    for (const std::string& line : lines) out << "  " << line << "\n";
    return out.str();
  }

  std::vector<void*> mem;
  // Decoding is tried before the OID is looked at, so the failure message stands above the
  // extension's title, and an OID the platform can't decode still gets its title below.
  const bool decoded = decodeRecord(oid, extension.Value.pbData, extension.Value.cbData, mem);
  if (!decoded) out << "Could not decode certificate extension oid " << oid << "\n";
  // Holds a usable record only if decoded is true. Each branch that reads it tests that first, and
  // a new branch has to do the same.
  const void* rec = mem.data();
  auto is = [&](const char* o) { return std::strcmp(oid, o) == 0; };

  if (is("2.5.29.15")) {
    out << "szOID_KEY_USAGE, ";
    const auto* bits = static_cast<const CRYPT_BIT_BLOB*>(rec);
    printKeyUsageBits(out, decoded && bits->cbData ? bits->pbData[0] : 0);
  } else if (is("2.5.29.14")) {
    out << "szOID_SUBJECT_KEY_IDENTIFIER\n";
    if (decoded) {
      const auto* id = static_cast<const CRYPT_DATA_BLOB*>(rec);
      out << "  " << hex(id->pbData, id->cbData) << "\n";
    }
  } else if (is("2.5.29.17")) {
    out << "szOID_SUBJECT_ALT_NAME2\n";
    // A list of ten or more names is reported as badly formed and none of them is shown.
    if (decoded && static_cast<const CERT_ALT_NAME_INFO*>(rec)->cAltEntry >= 10) {
      out << "Badly formed CERT_ALT_NAME_INFO\n";
    } else {
      // Each entry on its own, so that one that does not read leaves the
      // others listed.
      for (const ByteReader::Span& name : generalNames(extension.Value)) printAltName(out, oid, name);
    }
  } else if (is("1.3.6.1.4.1.29138.6.6")) {
    out << "twicFASC-N";
  } else if (is("2.5.29.35")) {
    out << "szOID_AUTHORITY_KEY_IDENTIFIER2\n";
    if (decoded) {
      const auto* aki = static_cast<const CERT_AUTHORITY_KEY_ID2_INFO*>(rec);
      out << "  " << hex(aki->KeyId.pbData, aki->KeyId.cbData) << "\n";
    }
  } else if (is("1.2.840.113549.1.9.15")) {
    out << "szOID_RSA_SMIMECapabilities, " << oid << "\n";
  } else if (is("2.16.840.1.113730.1.1")) {
    out << "szOID_NETSCAPE_CERT_TYPE, " << oid << "\n";
  } else if (is("2.5.29.32")) {
    out << "szOID_CERT_POLICIES, " << oid << "\n";
    if (decoded) {
      const auto* pols = static_cast<const CERT_POLICIES_INFO*>(rec);
      for (DWORD i = 0; i < pols->cPolicyInfo; ++i) {
        const CERT_POLICY_INFO& p = pols->rgPolicyInfo[i];
        out << "  " << p.pszPolicyIdentifier << "\n";
        // Qualifiers are indented two blanks deeper than their policy. Their values stay encoded,
        // as the form depends on the qualifier's OID, and are shown in hex.
        for (DWORD j = 0; j < p.cPolicyQualifier; ++j) {
          const CERT_POLICY_QUALIFIER_INFO& q = p.rgPolicyQualifier[j];
          out << "    " << q.pszPolicyQualifierId << "\n";
          out << "    " << hex(q.Qualifier.pbData, q.Qualifier.cbData) << "\n";
        }
      }
    }
  } else if (is("1.3.6.1.4.1.311.20.2")) {
    out << "szOID_ENROLL_CERTTYPE_EXTENSION, " << oid << "\n";
  } else if (is("2.5.29.31")) {
    out << "szOID_CRL_DIST_POINTS, " << oid << "\n";
  } else if (is("1.3.6.1.5.5.7.1.1")) {
    out << "szOID_AUTHORITY_INFO_ACCESS, " << oid << "\n";
    if (decoded) {
      const auto* aia = static_cast<const CERT_AUTHORITY_INFO_ACCESS*>(rec);
      // Locations from their bytes: the decoded text would end at a NUL
      // and read bytes above 0x7F as characters.
      const std::vector<ByteReader::Span> locations = accessLocations(extension.Value);
      for (DWORD i = 0; i < aia->cAccDescr; ++i) {
        const CERT_ACCESS_DESCRIPTION& d = aia->rgAccDescr[i];
        const CERT_ALT_NAME_ENTRY& e = d.AccessLocation;
        // The two lists come from different readers, so the index is checked; a description
        // without a location span gets an empty one.
        const ByteReader::Span location = i < locations.size() ? locations[i] : ByteReader::Span();
        // Other names come from the decoded record, mail addresses and URLs from their bytes, and
        // the remaining kinds from the platform's text. An empty span in that last case prints no
        // location.
        if (e.dwAltNameChoice == CERT_ALT_NAME_OTHER_NAME)
          printOtherName(out, *e.pOtherName);
        else if (e.dwAltNameChoice == CERT_ALT_NAME_RFC822_NAME || e.dwAltNameChoice == CERT_ALT_NAME_URL)
          out << "  " << nameContents(location);
        else if (!location.empty())
          out << "  " << entryText(location);
        // Ends the line begun by the location, so each description takes one line: location first,
        // then access method.
        out << "  " << d.pszAccessMethod << "\n";
      }
    }
  } else if (is("1.3.6.1.4.1.311.21.7")) {
    out << "szOID_CERTIFICATE_TEMPLATE, " << oid << "\n";
  } else if (is("2.5.29.2")) {
    out << "szOID_KEY_ATTRIBUTES\n";
    if (decoded) printKeyAttributes(out, *static_cast<const CERT_KEY_ATTRIBUTES_INFO*>(rec));
  } else if (is("2.5.29.37")) {
    out << "szOID_ENHANCED_KEY_USAGE\n";
    if (decoded) printEnhancedKeyUsage(out, *static_cast<const CERT_ENHKEY_USAGE*>(rec));
  } else if (is("2.5.29.19")) {
    out << "szOID_BASIC_CONSTRAINTS2, " << oid << "\n";
  } else {
    // An extension without a branch above is shown by its number only.
    out << oid << "\n";
  }
  return out.str();
}

}  // namespace qv
