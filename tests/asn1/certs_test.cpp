// Walks real certificates with the element decoder and holds every element
// against the openssl asn1parse listing of the same bytes.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/asn1/dump.h"
#include "engine/asn1/tlv.h"
#include "engine/bytes/files.h"
#include "qv/der_writer.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// One parsed line of the reference listing. The offset counts from the start of the DER bytes, and
// the header length covers the identifier and length bytes together, so the content starts at
// offset plus headerLength.
struct Element {
  long offset = 0;
  int headerLength = 0;
  long length = 0;
  unsigned char identifier = 0;
  std::string value;  // asn1parse's text after the colon
};

// Returns empty bytes on failure, whether the file does not open, holds no certificate or cannot
// be encoded. A file with several certificates gives only its first, because the PEM reader is
// called once.
ByteVector pemToDer(const fs::path& file) {
  ByteVector der;
  BIO* bio = BIO_new_file(file.c_str(), "r");
  if (bio == nullptr) return der;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return der;
  // The pointer has to start out null: that makes i2d_X509 allocate the buffer itself, and such a
  // buffer must go back through OPENSSL_free.
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  if (n > 0) der.assign(out, out + n);
  OPENSSL_free(out);
  X509_free(cert);
  return der;
}

// Sorting by path fixes the order, since a directory iterator promises none; callers rely on this
// when they take the front element or number the results. Files that yield no certificate are
// dropped silently, so callers have to check for an empty result.
std::vector<ByteVector> certsIn(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  // With the error_code overload a missing directory gives an iterator already at its end, so the
  // result is empty and nothing is thrown.
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().extension() == ".crt") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<ByteVector> ders;
  for (const auto& f : files) {
    ByteVector der = pemToDer(f);
    if (!der.empty()) ders.push_back(der);
  }
  return ders;
}

// Rebuilds the identifier byte from asn1parse's words: class bits, 0x20 when constructed, then the
// tag number. A constructed SEQUENCE gives 16 | 0x20 = 0x30, and a constructed "cont [ 3 ]" gives
// 0x80 | 0x20 | 3 = 0xA3. This holds for tag numbers below 31, which fit the low five bits. For
// other names the result is 0 and known turns false.
unsigned char identifierFor(const std::string& kind, const std::string& name, bool& known) {
  static const std::map<std::string, int> universal = {
      {"BOOLEAN", 1},          {"INTEGER", 2},          {"BIT STRING", 3},       {"OCTET STRING", 4}, {"NULL", 5},
      {"OBJECT", 6},           {"ENUMERATED", 10},      {"UTF8STRING", 12},      {"SEQUENCE", 16},    {"SET", 17},
      {"NUMERICSTRING", 18},   {"PRINTABLESTRING", 19}, {"T61STRING", 20},       {"IA5STRING", 22},   {"UTCTIME", 23},
      {"GENERALIZEDTIME", 24}, {"VISIBLESTRING", 26},   {"UNIVERSALSTRING", 28}, {"BMPSTRING", 30},
  };
  known = true;
  unsigned char cons = kind == "cons" ? 0x20 : 0x00;
  auto it = universal.find(name);
  if (it != universal.end()) return static_cast<unsigned char>(it->second | cons);
  int number = 0;
  // Spaces in the pattern match any run of blanks, and the result is 1 as soon as the number has
  // been read.
  if (std::sscanf(name.c_str(), "cont [ %d ]", &number) == 1) return static_cast<unsigned char>(0x80 | cons | number);
  if (std::sscanf(name.c_str(), "appl [ %d ]", &number) == 1) return static_cast<unsigned char>(0x40 | cons | number);
  if (std::sscanf(name.c_str(), "priv [ %d ]", &number) == 1) return static_cast<unsigned char>(0xC0 | cons | number);
  known = false;
  return 0;
}

std::string trim(const std::string& s) {
  std::size_t a = s.find_first_not_of(' ');
  std::size_t b = s.find_last_not_of(' ');
  // A string of blanks only has no first character to keep; without this test substr would throw
  // on npos.
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Runs openssl asn1parse; false when the tool is not there.
bool referenceListing(const ByteVector& der, std::vector<Element>& elements) {
  // The process id keeps test processes that run at the same time from overwriting each other's
  // file.
  fs::path file = fs::temp_directory_path() / ("qv_asn1parse_" + std::to_string(::getpid()) + ".der");
  if (!writeBytesToFile(file.string(), der)) return false;
  // The quotes keep a temporary path with spaces as one shell argument, and dropping stderr leaves
  // only the listing to parse.
  std::string command = "openssl asn1parse -inform DER -in '" + file.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  std::string output;
  char chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  // Closing the pipe waits for the command to end, so the file can be removed only after this. It
  // also gives the exit status: popen starts a shell successfully even when openssl is absent, and
  // the missing tool shows up here as a nonzero status.
  int status = ::pclose(pipe);
  fs::remove(file);
  if (status != 0 || output.empty()) return false;
  std::istringstream in(output);
  std::string text;
  while (std::getline(in, text)) {
    Element e;
    int depth = 0;
    char kind[8] = {};
    int consumed = 0;
    // A line such as "4:d=1 hl=4 l= 600 cons: SEQUENCE" fills five fields. The %n adds nothing to
    // the returned count, it only records where the tag name begins. Lines of another shape are
    // skipped. The depth is read to get past it and then dropped, because the decoder's walk is
    // flat.
    if (std::sscanf(text.c_str(), " %ld:d=%d hl=%d l=%ld %4[a-z]:%n", &e.offset, &depth, &e.headerLength, &e.length,
                    kind, &consumed) != 5)
      continue;
    std::string rest = text.substr(static_cast<std::size_t>(consumed));
    // Only the first colon separates name from value, so colons inside the value stay in it.
    std::size_t colon = rest.find(':');
    std::string name = trim(colon == std::string::npos ? rest : rest.substr(0, colon));
    // asn1parse puts this ten-character mark after the type name when it shows an octet string as
    // hex. It has to go, together with the padding before it, or the name would not be found in
    // the table.
    if (name.size() > 10 && name.compare(name.size() - 10, 10, "[HEX DUMP]") == 0)
      name = trim(name.substr(0, name.size() - 10));
    if (colon != std::string::npos) e.value = rest.substr(colon + 1);
    bool known = false;
    e.identifier = identifierFor(kind, name, known);
    if (!known) {
      // ADD_FAILURE marks the test as failed but carries on; FAIL would not compile here, as it
      // returns without a value. The element is left out of the list, so later comparisons shift
      // by one.
      ADD_FAILURE() << "unexpected asn1parse tag: " << text;
      continue;
    }
    elements.push_back(e);
  }
  return true;
}

// Lowercase hex without leading zeros and with one blank after it, the way the decoder prints
// numbers: 300 becomes "12c ".
std::string hexNumber(unsigned long long v) {
  std::ostringstream s;
  s << std::hex << v << ' ';
  return s.str();
}

// Takes the whole element with its tag and length, not just the content. The parser moves the
// pointer it is given, so it works on a copy. The last argument of OBJ_obj2txt asks for digits
// even where OpenSSL knows a name, which leaves names to appendOidName.
std::string dottedOid(const unsigned char* tlv, long size) {
  const unsigned char* p = tlv;
  ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, size);
  if (obj == nullptr) return "?";
  char buf[256];
  OBJ_obj2txt(buf, sizeof buf, obj, 1);
  ASN1_OBJECT_free(obj);
  return buf;
}

// What each line must start with, given the element's identifier and length.
std::string expectedLabel(unsigned char id, std::size_t length) {
  // The class is tested before the number, since 0x82 would otherwise be taken for an Integer. The
  // strings are compared byte for byte, so spelling and blanks must stay in step with the decoder.
  if ((id & 0xC0) == 0x80)
    return "context specific with length " + hexNumber(length) + ((id & 0x20) ? ", constructed " : ", primative ");
  // The mask drops the constructed bit, so 0x30 and 0x10 both arrive at case 16.
  switch (id & 0x1F) {
    case 1:
      return "universal Boolean ";
    case 2:
      return "universal Integer of len " + hexNumber(length) + ", val=";
    case 3:
      return "universal Bit String of len " + hexNumber(length) + " , unused bits= ";
    case 4:
      return "universal Octet String of len " + hexNumber(length);
    case 5:
      return "universal Null ";
    case 6:
      return "universal Object Identifier ";
    case 12:
      return "universal UTF8String ";
    case 16:
      return "\r\nuniversal Sequence of len " + hexNumber(length);
    case 17:
      return "universal Set of len " + hexNumber(length);
    case 19:
      return "universal Printable String ";
    case 22:
      return "universal IA5 String ";
    case 23:
      return "universal UTCTime ";
    case 24:
      return "universal String ";
    case 30:
      return "universal BMPString ";
    default:
      return "universal unknown valtype " + hexNumber(id & 0x1F);
  }
}

// Walks the decoder and the reference list in lockstep, one call per listed element. The fatal
// checks return from this function only, so a caller's loop continues with the next certificate.
void checkAgainstReference(const ByteVector& der, const std::string& what) {
  std::vector<Element> reference;
  if (!referenceListing(der, reference)) FAIL() << "openssl asn1parse is not available";
  ASSERT_FALSE(reference.empty());

  const unsigned char* begin = der.data();
  const unsigned char* end = begin + der.size();
  const unsigned char* p = begin;
  const unsigned char* value = nullptr;
  unsigned char identifier = 0;
  std::size_t length = 0;
  int tag = 0;
  std::string line;
  std::size_t i = 0;
  while (p < end) {
    const unsigned char* at = p;
    // Cleared each round because the decoder leaves the pointer alone when an element does not
    // fit; a stale pointer from the element before would slip past the null check below.
    value = nullptr;
    p = decodeAsn1Element(p, end, value, identifier, length, tag, line);
    // Must come before the indexing, which would otherwise read past the list.
    ASSERT_LT(i, reference.size()) << what << ": more elements than asn1parse lists";
    const Element& e = reference[i++];
    SCOPED_TRACE(what + " element at " + std::to_string(at - begin));
    ASSERT_EQ(at - begin, e.offset);
    ASSERT_EQ(identifier, e.identifier);
    ASSERT_EQ(static_cast<long>(length), e.length);
    ASSERT_NE(value, nullptr);
    ASSERT_EQ(value - at, e.headerLength);
    const std::string label = expectedLabel(identifier, length);
    ASSERT_EQ(line.substr(0, label.size()), label) << line;
    const std::string shown = line.substr(label.size());
    // Switches on the full identifier byte, so a context-specific 0x82 is not mistaken for an
    // INTEGER. Types not listed are checked by label alone.
    switch (identifier) {
      case 0x06: {
        std::string dotted = dottedOid(at, e.headerLength + e.length);
        // The digits are held against OpenSSL first, so a wrong arc is reported separately from a
        // wrong name in the check of the full text.
        EXPECT_EQ(shown.substr(0, dotted.size()), dotted);
        std::string named = dotted;
        appendOidName(named, dotted);
        EXPECT_EQ(shown, named);
        break;
      }
      case 0x02:
        // Up to four bytes are listed as one unsigned hex number, and asn1parse prints hex as
        // well: "0100" gives 256, shown as "100 ". Negative values are left out because asn1parse
        // writes a sign and magnitude while the listing shows the raw bits.
        if (length <= 4 && !e.value.empty() && e.value[0] != '-') {
          EXPECT_EQ(shown, hexNumber(std::stoull(e.value, nullptr, 16)));
        }
        break;
      case 0x13:
      case 0x16:
        EXPECT_EQ(shown, e.value);
        break;
      case 0x01:
        EXPECT_EQ(shown, hexNumber(*value));
        break;
      default:
        break;
    }
  }
  // Catches a walk that reaches the end of the bytes too early, which the checks inside the loop
  // cannot see.
  EXPECT_EQ(i, reference.size()) << what << ": fewer elements than asn1parse lists";
}

// Puts the certificates unchanged inside one outer element, so offsets and lengths grow well
// beyond those of a single certificate. The sequence has to be closed before the bytes are used.
ByteVector underOneSequence(const std::vector<ByteVector>& ders) {
  ByteVector all;
  DerWriter w(all);
  auto seq = w.open(0x30);
  for (const auto& d : ders) w.raw(d);
  EXPECT_TRUE(seq.close());
  return all;
}

TEST(CertificateWalk, SystemCertificatesMatchAsn1parse) {
  std::vector<ByteVector> ders = certsIn("/usr/share/ca-certificates/mozilla");
  if (ders.empty()) FAIL() << "no system certificates";
  checkAgainstReference(ders.front(), "first system certificate");
  checkAgainstReference(underOneSequence(ders), "all system certificates");
}

TEST(CertificateWalk, FixtureCertificatesMatchAsn1parse) {
  std::vector<ByteVector> ders;
  for (const char* sub : {"piv-golden", "piv-ca", "piv-tampered-chuid"}) {
    // A missing folder adds nothing and raises no failure; the test fails only when all three give
    // nothing. The number in a failure message is the index in this joined list.
    auto found = certsIn(fs::path(QV_FIXTURES_DIR) / sub);
    ders.insert(ders.end(), found.begin(), found.end());
  }
  ASSERT_FALSE(ders.empty()) << "fixture missing";
  for (std::size_t i = 0; i < ders.size(); ++i) checkAgainstReference(ders[i], "fixture " + std::to_string(i));
}

// The whole listing of a certificate keeps one line per element and only
// the SEQUENCE lines open with an empty line.
TEST(CertificateWalk, DumpHasOneLinePerElement) {
  std::vector<ByteVector> ders = certsIn("/usr/share/ca-certificates/mozilla");
  if (ders.empty()) FAIL() << "no system certificates";
  const ByteVector& der = ders.front();
  std::ostringstream out;
  // The dump should equal the decoder's lines joined with line ends, so the expected text is built
  // below by the same walk.
  dumpAsn1(der, out);
  std::string text = out.str();
  std::size_t elements = 0, sequences = 0;
  const unsigned char* p = der.data();
  const unsigned char* end = p + der.size();
  const unsigned char* value = nullptr;
  unsigned char identifier = 0;
  std::size_t length = 0;
  int tag = 0;
  std::string line, expected;
  while (p < end) {
    p = decodeAsn1Element(p, end, value, identifier, length, tag, line);
    ++elements;
    if (identifier == 0x30) ++sequences;
    // A SEQUENCE line already begins with its own line break, which is what makes the empty line
    // in the output.
    expected += line + "\r\n";
  }
  EXPECT_EQ(text, expected);
  // The text comparison would also pass if both walks stopped early; these minimum counts rule
  // that out.
  EXPECT_GT(elements, 50u);
  EXPECT_EQ(text.substr(0, 2), "\r\n");
  EXPECT_GT(sequences, 10u);
}

}  // namespace
}  // namespace qv
