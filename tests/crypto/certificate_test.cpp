/*
 * Exercises certificates from creation to use: listing them as text, encoding and signing new ones
 * in key containers, storing, verifying, and signing and encrypting messages. Listings are
 * compared with what the openssl command prints for the same file, or with exact lines for hostile
 * names and damaged keys. Helpers take a certificate apart into DER fields and write it again with
 * one field replaced, since OpenSSL would not produce such input itself. A global environment
 * points the stores at a scratch folder before the first test. Tests that add to MY share it, so
 * they look at its last entries or at their own store.
 */
#include "engine/crypto/certificate.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "advapi32_crypt/crypt_fixture.h"
#include "crypt32/cert_fixture.h"
#include "engine/crypto/crypt_key.h"
#include "engine/crypto/crypt_provider.h"
#include "qv/der_reader.h"
#include "qv/der_writer.h"
#include "qv/utf8.h"
#include "support/scratch_dir.h"

using certfix::pemDer;
using certfix::run;
using cryptfix::Bytes;
using cryptfix::ScopedSetting;
using qv::Certificate;
using qv::CertStore;
using qv::CryptProvider;

namespace {

// A store folder of the test process's own.
class StoreDirEnv : public ::testing::Environment {
 public:
  // Runs before the first test, so every store opened later finds the variable. Only the scratch
  // folder exists by then; "/stores" is just a path below it.
  void SetUp() override {
    dir_.emplace("qv-crypt-");
    ASSERT_TRUE(dir_->ok()) << dir_->error();
    setenv("QV_SETTING_CRYPTO_STORE_DIR", (dir_->str() + "/stores").c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }
  static std::string tempDir() { return std::string(getenv("QV_SETTING_CRYPTO_STORE_DIR")) + "/.."; }

 private:
  // Optional, so that the folder is made in SetUp and its object destroyed in TearDown, rather
  // than during static construction and destruction.
  std::optional<qvtest::ScratchDir> dir_;
};
// Registered while the globals are initialised, before main runs the tests. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* const kStoreEnv = ::testing::AddGlobalTestEnvironment(new StoreDirEnv);

std::string listing(const char* fixture) {
  // Helpers that return a value can't use ASSERT, which needs a void function; a certificate that
  // fails to parse marks the test as failed and the listing goes on.
  Certificate c;
  const Bytes der = pemDer(fixture);
  EXPECT_TRUE(c.createFromEncoded(der.data(), static_cast<DWORD>(der.size()))) << fixture;
  std::ostringstream out;
  c.printAll(out);
  return out.str();
}

// Keeps only hex digits, so "D1:38 10" and "d1 38 10" both become d13810. The letters a to f of
// ordinary words stay in as well, so the result of a whole listing serves only to search for long
// ids.
std::string lowerHex(std::string s) {
  std::string out;
  for (char ch : s)
    if (std::isxdigit(static_cast<unsigned char>(ch))) out += static_cast<char>(std::tolower(ch));
  return out;
}

std::string compactHex(const std::string& listingHex) { return lowerHex(listingHex); }

// Every text that follows `marker` in `text`, up to the first character that
// is not in `allowed`.
std::vector<std::string> after(const std::string& text, const std::string& marker, const char* allowed) {
  // With an empty allowed set each hit gives an empty string, so the size of the result is then
  // the number of markers. The test for a zero character is needed because strchr also finds the
  // terminator of allowed, and a NUL in the text would count as allowed.
  std::vector<std::string> out;
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const size_t start = at + marker.size();
    size_t end = start;
    while (end < text.size() && std::strchr(allowed, text[end]) && text[end]) ++end;
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

const char kOidChars[] = "0123456789.";
const char kUrlChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+;=%";

// What `openssl x509 -text` shows of the PIV extensions is in our listing:
// key usage, EKU, policies, access locations, key ids, the FASC-N and NACI.
class FixtureListing : public ::testing::TestWithParam<const char*> {};

TEST_P(FixtureListing, ShowsWhatOpenSslShows) {
  const std::string ours = listing(GetParam());
  std::string theirs;
  ASSERT_EQ(run("openssl x509 -noout -text -in " + certfix::fixture(GetParam()), &theirs), 0) << theirs;
  EXPECT_NE(ours.find(" IssuerName= C=US, O=U.S. Government, OU=ICAM Test Cards, CN="), std::string::npos) << ours;
  // OpenSSL writes "Public-Key: (2048 bit)", so the digits after the bracket are the size. Just
  // one match is expected, as a second would leave it open which one to compare.
  const std::vector<std::string> bits = after(theirs, "Public-Key: (", kOidChars);
  ASSERT_EQ(bits.size(), 1u);
  EXPECT_NE(ours.find(" " + bits[0] + " bit key length.\n"), std::string::npos) << ours;
  EXPECT_EQ(ours.find("Could not decode"), std::string::npos) << ours;

  // Key usage names.
  const std::pair<const char*, const char*> usages[] = {{"Digital Signature", "DIGITAL_SIGNATURE"},
                                                        {"Non Repudiation", "NON_REPUDIATION"},
                                                        {"Key Encipherment", "KEY_ENCIPHERMENT"},
                                                        {"Certificate Sign", "CERT_SIGN"},
                                                        {"CRL Sign", "CRL_SIGN"}};
  const size_t ku = theirs.find("X509v3 Key Usage");
  ASSERT_NE(ku, std::string::npos);
  // The line after the heading, without its line end: with line ends at 100 and 130 it starts at
  // 101 and is 29 characters long.
  const std::string kuLine = theirs.substr(theirs.find('\n', ku) + 1,
                                           theirs.find('\n', theirs.find('\n', ku) + 1) - theirs.find('\n', ku) - 1);
  // Compared both ways: a usage that openssl does not show must be absent from our listing too,
  // not only the other way round.
  for (const auto& [name, ourName] : usages)
    EXPECT_EQ(kuLine.find(name) != std::string::npos, ours.find(ourName) != std::string::npos) << name;

  // Every policy, every URI and every dotted OID that openssl shows.
  for (const std::string& policy : after(theirs, "Policy: ", kOidChars))
    EXPECT_NE(ours.find("  " + policy + "\n"), std::string::npos) << policy;
  // The access locations are listed; CRL and subject-information locations
  // only by the extension's OID.
  const size_t aia = theirs.find("Authority Information Access:");
  if (aia != std::string::npos) {
    // The section goes on as long as lines are indented by 16 spaces, deeper than the next
    // extension's heading. This keeps CRL and other URIs out of the check, since those are not
    // listed as locations.
    size_t end = theirs.find('\n', aia) + 1;
    while (theirs.compare(end, 16, std::string(16, ' ')) == 0) end = theirs.find('\n', end) + 1;
    const std::string section = theirs.substr(aia, end - aia);
    const std::vector<std::string> uris = after(section, "URI:", kUrlChars);
    EXPECT_FALSE(uris.empty());
    // Each location is followed by the OID of its access method, so the search text ends in the
    // prefix the methods have in common.
    for (const std::string& uri : uris)
      EXPECT_NE(ours.find("  " + uri + "  1.3.6.1.5.5.7.48."), std::string::npos) << uri;
  }
  for (const std::string& oid : after(theirs, "            2.16.840.1.101.3.6.", kOidChars))
    EXPECT_NE(ours.find("2.16.840.1.101.3.6." + oid), std::string::npos) << oid;

  // Key identifiers, as hex.
  for (const char* label : {"X509v3 Subject Key Identifier:", "X509v3 Authority Key Identifier:"}) {
    // Not every fixture has both identifiers, so a missing label is skipped and not a failure.
    const size_t at = theirs.find(label);
    if (at == std::string::npos) continue;
    const size_t start = theirs.find('\n', at) + 1;
    std::string id = lowerHex(theirs.substr(start, theirs.find('\n', start) - start));
    EXPECT_NE(compactHex(ours).find(id), std::string::npos) << label;
  }
  if (theirs.find("2.16.840.1.101.3.6.9.1") != std::string::npos) {
    EXPECT_NE(ours.find("id-piv_NACI (Fips-201, App D) 2.16.840.1.101.3.6.9.1  False: NACI completed\n"),
              std::string::npos);
  }
  if (theirs.find("othername: 2.16.840.1.101.3.6.6") != std::string::npos) {
    // The 25 bytes are written 16 to a row, with CR LF between the rows but a plain line feed at
    // the end.
    EXPECT_NE(ours.find("  pivFASC-N d1 38 10 d8 28 ab 6c 10 c3 39 e5 a1 68 5a 08 c9\r\n2a de 0a 61 84 e7 39 c3 e7 \n"),
              std::string::npos)
        << ours;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureListing, ::testing::ValuesIn(certfix::kGoldenCerts));

TEST(Certificate, GoldenPivAuthListing) {
  const std::string text = listing("piv-golden/piv-auth.crt");
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the listing begins with this text.
  EXPECT_EQ(text.rfind(" IssuerName= C=US, O=U.S. Government, OU=ICAM Test Cards, CN=ICAM Test Card Signing CA\n"
                       " SubjectName= C=US, O=U.S. Government, OU=ICAM Test Cards, CN=ICAM PIV Authentication\n"
                       "  EmailName= \n"
                       " NotBefore ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(" Cert ver 3, serial= 58 53 cc e2 52 18 01 41 20 01 \n 2048 bit key length.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("szOID_KEY_USAGE, DIGITAL_SIGNATURE \n"), std::string::npos) << text;
  EXPECT_NE(text.find("szOID_ENHANCED_KEY_USAGE\n"), std::string::npos) << text;
}

// EC certificates of each curve, made by openssl with names of every kind,
// name constraints and inhibitAnyPolicy: the listing shows what openssl does.
TEST(Certificate, EcListingShowsWhatOpenSslShows) {
  // Keys and certificates are made afresh in a folder of their own, so the test needs the openssl
  // command but no EC fixtures.
  const qvtest::ScratchDir scratch("qv-crypt-");
  ASSERT_TRUE(scratch.ok()) << scratch.error();
  const std::string& dir = scratch.str();
  const struct {
    const char* curve;
    const char* bits;
  } curves[] = {{"P-256", "256"}, {"P-384", "384"}, {"P-521", "521"}};
  for (const auto& c : curves) {
    SCOPED_TRACE(c.curve);
    const std::string key = dir + "/ec.key", crt = dir + "/ec.crt";
    std::string log;
    // The name constraints stand in single quotes because the shell would take their semicolons as
    // the end of the command.
    ASSERT_EQ(run(std::string("openssl req -x509 -nodes -days 2 -subj /CN=ec -newkey ec -pkeyopt ec_paramgen_curve:") +
                      c.curve + " -keyout " + key + " -out " + crt +
                      " -addext subjectAltName=URI:urn:uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0,DNS:card.example,"
                      "IP:192.0.2.7,email:holder@card.example"
                      " -addext 'nameConstraints=permitted;DNS:.example,excluded;IP:10.0.0.0/255.0.0.0'"
                      " -addext inhibitAnyPolicy=1",
                  &log),
              0)
        << log;
    std::string theirs;
    ASSERT_EQ(run("openssl x509 -noout -text -in " + crt, &theirs), 0) << theirs;
    // These two checks are on openssl's own output: they make sure that the certificate really has
    // the curve the comparison below is about.
    ASSERT_NE(theirs.find(std::string("Public-Key: (") + c.bits + " bit)"), std::string::npos) << theirs;
    ASSERT_NE(theirs.find(std::string("NIST CURVE: ") + c.curve), std::string::npos) << theirs;

    Certificate cert;
    const std::string der = dir + "/ec.der";
    ASSERT_EQ(run("openssl x509 -outform DER -in " + crt + " -out " + der), 0);
    // Takes the messages of loadFromFile, so they don't mix with the listing that is compared.
    std::ostringstream sink;
    ASSERT_TRUE(cert.loadFromFile(sink, der));
    std::ostringstream out;
    cert.print(out);
    const std::string ours = out.str();
    EXPECT_NE(ours.find(std::string(" ") + c.bits + " bit key length. Key algorithm ECC " + c.curve + ".\n"),
              std::string::npos)
        << ours;
    EXPECT_EQ(ours.find("Could not decode"), std::string::npos) << ours;
    for (const char* line :
         {"  URL=urn:uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n", "  DNS Name=card.example\n",
          "  IP Address=192.0.2.7\n", "  holder@card.example\n", "szOID_NAME_CONSTRAINTS, 2.5.29.30\n  Permitted\n",
          "            DNS Name=.example\n", "            IP Address=10.0.0.0 Mask=255.0.0.0\n",
          "szOID_INHIBIT_ANY_POLICY, 2.5.29.54\n  Skip Certs=1\n"})
      EXPECT_NE(ours.find(line), std::string::npos) << line << ours;
  }
}

// Alternative names of the kinds that have no text of their own in the
// record (a directory name, a registered id) are listed whole, each in its
// place among the others.
TEST(Certificate, EveryAlternativeNameIsListed) {
  const qvtest::ScratchDir scratch("qv-crypt-");
  ASSERT_TRUE(scratch.ok()) << scratch.error();
  const std::string& dir = scratch.str();
  const std::string conf = dir + "/san.cnf", key = dir + "/k.pem", crt = dir + "/c.pem", der = dir + "/c.der";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before openssl reads it.
  std::ofstream(conf) << "[req]\ndistinguished_name = dn\n[dn]\n[dir_sect]\nO = Bridge S.A.\n"
                         "OU = excluded constraint\n";
  std::string log;
  ASSERT_EQ(run("openssl req -x509 -nodes -days 2 -subj /CN=san -newkey ec -pkeyopt ec_paramgen_curve:P-256 -config " +
                    conf + " -keyout " + key + " -out " + crt +
                    " -addext subjectAltName=DNS:a.example,dirName:dir_sect,RID:1.2.3.4,email:x@a.example" +
                    " && openssl x509 -outform DER -in " + crt + " -out " + der,
                &log),
            0)
      << log;
  Certificate cert;
  std::ostringstream sink;
  ASSERT_TRUE(cert.loadFromFile(sink, der));
  std::ostringstream out;
  cert.print(out);
  // The directory name was written O first and is listed OU first. The search text runs from the
  // heading to the last name without a gap, so a missing or moved entry fails it.
  EXPECT_NE(out.str().find("szOID_SUBJECT_ALT_NAME2\n  DNS Name=a.example\n  Directory Address:\n"
                           "       OU=excluded constraint\n       O=Bridge S.A.\n  Registered ID=1.2.3.4\n"
                           "  x@a.example\n"),
            std::string::npos)
      << out.str();
}

std::string derListing(const std::string& rel) {
  // Unlike the fixtures read by listing, these files hold bare DER, so the bytes go in as read,
  // without a PEM step.
  const std::string text = certfix::readText(certfix::fixture(rel));
  Certificate c;
  EXPECT_TRUE(c.createFromEncoded(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()))) << rel;
  std::ostringstream out;
  c.printAll(out);
  return out.str();
}

// A name shows every one of its bytes, and none can end, add or shift a
// line: NUL, CR LF and bytes that are not text are shown as \xNN, wherever
// the name stands (subject, issuer, the e-mail line, every alternative-name
// kind, name constraints).
TEST(Certificate, NamesShowEveryByteAndMakeNoLineOfTheirOwn) {
  // A doubled backslash in these literals is one backslash in the listing: \\x0d stands for the
  // four printed characters \x0d, not for a carriage return. A directory name gets lines of its
  // own among the alternative names, but follows its heading on the same line in the name
  // constraints.
  const struct {
    const char* file;
    std::vector<std::string> lines;  // runs of whole lines the listing holds
  } cases[] = {
      {"names/forged-lines.der",
       {" IssuerName= CN=\"evil\\x0d\\x0a SubjectName= C=US, CN=forged\"\n"
        " SubjectName= CN=\"evil\\x0d\\x0a SubjectName= C=US, CN=forged\"\n"
        "  EmailName= alice@good.example\\x00.evil.example\n",
        "szOID_SUBJECT_ALT_NAME2\n"
        "  alice@good.example\\x00.evil.example\n"
        "  Directory Address:\n"
        "       O=Org\n"
        "       CN=nul\\x00here\n"
        "  Directory Address:\n"
        "       CN=\"line1\\x0d\\x0aline2\"\n"
        "  DNS Name=bad\\xff.example\n"
        "  URL=http://a.example\\x0d\\x0ab/\n"
        "szOID_SUBJECT_KEY_IDENTIFIER\n"}},
      {"names/crlf-email.der",
       {" IssuerName= CN=nul\\x00subject\n"
        " SubjectName= CN=nul\\x00subject\n"
        "  EmailName= x\\x0d\\x0ay@z.example\n"
        " NotBefore ",
        "szOID_SUBJECT_ALT_NAME2\n  x\\x0d\\x0ay@z.example\nszOID_SUBJECT_KEY_IDENTIFIER\n"}},
      {"names/forged-constraints.der",
       {"  Permitted\n"
        "       [1]Subtrees (0..Max):\n"
        "            DNS Name=ok\\x0d\\x0a.example\n"
        "  Excluded\n"
        "       [1]Subtrees (0..Max):\n"
        "            Directory Address:CN=\"a\\x0d\\x0ab\"\n"
        "       [2]Subtrees (0..Max):\n"
        "            RFC822 Name=m\\x00@b.example\n"}},
      {"names/big-arc-rid.der",
       {"szOID_SUBJECT_ALT_NAME2\n  Registered ID=2.999.18446744073709551616\n  DNS Name=after.example\n"}},
  };
  for (const auto& c : cases) {
    const std::string text = derListing(c.file);
    for (const std::string& run : c.lines) EXPECT_NE(text.find(run), std::string::npos) << c.file << "\n" << text;
    EXPECT_EQ(text.find('\0'), std::string::npos) << c.file;
    // The subject of forged-lines.der contains CR LF and the text " SubjectName=". If the line end
    // came through unescaped, a second line with that start would appear and the count would be 2.
    EXPECT_EQ(after(text, "\n SubjectName=", "").size(), 1u) << c.file;
    bool illFormed = false;
    // The bytes that are not text, such as ff, must have been escaped too, so the whole listing is
    // well-formed UTF-8.
    qv::utf8ToUtf16(text, &illFormed);
    EXPECT_FALSE(illFormed) << c.file;
  }
}

// The key line of a certificate openssl makes with `keyArgs`, after `edit`
// has had its way with the DER.
std::string keyLine(const std::string& keyArgs, const std::function<void(Bytes&)>& edit = {}) {
  // Each call makes a certificate of its own, so an edit can't affect the next case.
  const qvtest::ScratchDir scratch("qv-crypt-");
  if (!scratch.ok()) {
    ADD_FAILURE() << scratch.error();
    return {};
  }
  const std::string& dir = scratch.str();
  const std::string key = dir + "/k.pem", crt = dir + "/c.pem", der = dir + "/c.der";
  std::string log;
  EXPECT_EQ(run("openssl req -x509 -nodes -days 2 -subj /CN=key " + keyArgs + " -keyout " + key + " -out " + crt +
                    " && openssl x509 -outform DER -in " + crt + " -out " + der,
                &log),
            0)
      << log;
  Bytes bytes;
  {
    std::ifstream f(der, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), {});
  }
  // An empty function counts as false, so cases without an edit list the certificate as openssl
  // wrote it.
  if (edit) edit(bytes);
  Certificate c;
  EXPECT_TRUE(c.createFromEncoded(bytes.data(), static_cast<DWORD>(bytes.size())));
  std::ostringstream out;
  c.print(out);
  const std::string text = out.str();
  // The key line is the one right after the " Cert ver " line. It is returned with its line end,
  // so a caller's comparison also catches anything added after the final full stop.
  const size_t start = text.find('\n', text.find(" Cert ver ")) + 1;
  return text.substr(start, text.find('\n', start) + 1 - start);
}

// The fields of a certificate's signed part, and what follows that part.
struct CertParts {
  std::vector<qv::der::Element> fields;
  qv::ByteReader::Span afterBody;
};

CertParts partsOf(const Bytes& cert) {
  // Takes the outer SEQUENCE, which must fill the input exactly, then its first element, the
  // signed body. The rest is the signature algorithm and the signature, kept as one piece. Callers
  // keep the certificate alive while they use the parts.
  CertParts parts;
  qv::der::Element outer, body;
  EXPECT_TRUE(qv::der::readOnly(cert, outer));
  qv::ByteReader in(outer.contents);
  EXPECT_TRUE(qv::der::readElement(in, body));
  parts.afterBody = in.rest();
  qv::ByteReader fields(body.contents);
  // Stops at the first read that fails, which for a well-formed body is its end.
  for (qv::der::Element e; qv::der::readElement(fields, e);) parts.fields.push_back(e);
  return parts;
}

// The key is the seventh field, after the explicit version: its algorithm
// and its BIT STRING.
constexpr size_t kKeyField = 6;
std::pair<qv::der::Element, qv::der::Element> keyOf(const CertParts& parts) {
  std::pair<qv::der::Element, qv::der::Element> key;
  EXPECT_GT(parts.fields.size(), kKeyField);
  // The EXPECT above does not stop the function, so this check keeps the index below from running
  // past the end. The caller then gets an empty pair.
  if (parts.fields.size() <= kKeyField) return key;
  qv::ByteReader in(parts.fields[kKeyField].contents);
  EXPECT_TRUE(qv::der::readElement(in, key.first) && qv::der::readElement(in, key.second));
  return key;
}

// The certificate with the contents of its key's BIT STRING replaced by
// `bits`, every length set anew (the signature no longer matches).
Bytes withKeyBits(const Bytes& cert, const Bytes& bits) {
  const CertParts parts = partsOf(cert);
  Bytes out;
  qv::DerWriter w(out);
  // Elements are closed from the inside out: the key, then the signed body, and the whole only
  // after the signature parts have been added. A length is known only once everything inside is
  // written, so closing in another order would give wrong ones.
  auto whole = w.open(0x30);
  auto body = w.open(0x30);
  for (size_t i = 0; i < parts.fields.size(); ++i) {
    if (i != kKeyField) {
      w.raw(parts.fields[i].whole);
      continue;
    }
    auto info = w.open(0x30);
    w.raw(keyOf(parts).first.whole);
    // The writer adds the octet for the number of unused bits, zero here, so bits must come
    // without it.
    w.bitString(bits, 0);
    EXPECT_TRUE(info.close());
  }
  EXPECT_TRUE(body.close());
  w.raw(parts.afterBody);
  EXPECT_TRUE(whole.close());
  return out;
}

// One attribute of a name: its type's OID, the tag of its string type and
// the bytes it holds, as they are.
struct RawAttribute {
  const char* oid;
  unsigned char tag;
  // A std::string and not a C string, because some of the values contain NUL bytes.
  std::string bytes;
};

// A name of one RDN for each attribute, encoded as it stands: OpenSSL would
// not take some of these strings.
Bytes nameOf(const std::vector<RawAttribute>& attributes) {
  // Builds SEQUENCE { SET { SEQUENCE { OID, string } } } for each attribute. The tag and the bytes
  // are written without checking that they fit together, which is what allows an odd number of
  // bytes in a BMPString.
  Bytes out;
  qv::DerWriter w(out);
  auto name = w.open(0x30);
  for (const RawAttribute& a : attributes) {
    auto rdn = w.open(0x31);
    auto atv = w.open(0x30);
    EXPECT_TRUE(w.oid(a.oid));
    w.element(a.tag, a.bytes);
    // The left side of && runs first, so the attribute is closed before the SET around it.
    EXPECT_TRUE(atv.close() && rdn.close());
  }
  EXPECT_TRUE(name.close());
  return out;
}

// A P-256 certificate with `subject` as its subject and issuer and the
// extensions given as their OIDs and encoded values (its signature does
// not match: the listing does not check it).
Bytes certWith(const std::vector<RawAttribute>& subject, const std::vector<std::pair<std::string, Bytes>>& extensions) {
  // OpenSSL builds and signs an ordinary certificate with the placeholder name CN=x. The real name
  // is put in afterwards at DER level, since this library would refuse some of the strings.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  EXPECT_TRUE(key && x);
  // Extensions are allowed only in version 3.
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("x"),
                             -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  for (const auto& [oid, value] : extensions) {
    // The 1 accepts dotted numbers only and no short names.
    ASN1_OBJECT* o = OBJ_txt2obj(oid.c_str(), 1);
    ASN1_OCTET_STRING* v = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(v, value.data(), static_cast<int>(value.size()));
    X509_EXTENSION* e = X509_EXTENSION_create_by_OBJ(nullptr, o, 0, v);
    // X509_add_ext stores a copy, and the extension itself holds copies of the OID and the value,
    // so all three objects are freed in every round.
    EXPECT_EQ(X509_add_ext(x, e, -1), 1) << oid;
    X509_EXTENSION_free(e);
    ASN1_OCTET_STRING_free(v);
    ASN1_OBJECT_free(o);
  }
  // Signing comes after the last change to the fields. It also fills in the signature algorithm,
  // without which the certificate could not be encoded.
  EXPECT_GT(X509_sign(x, key, EVP_sha256()), 0);
  // Starting from null makes i2d_X509 allocate the buffer, which then has to be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  // On failure n is negative; the lower limit of 0 then gives an empty vector instead of a
  // reversed range.
  const Bytes signedCert(der, der + std::max(n, 0));
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);

  // The issuer and subject (the fourth and sixth fields) replaced.
  const CertParts parts = partsOf(signedCert);
  const Bytes name = nameOf(subject);
  Bytes out;
  qv::DerWriter w(out);
  auto whole = w.open(0x30);
  auto body = w.open(0x30);
  for (size_t i = 0; i < parts.fields.size(); ++i) {
    // Counted from 0, index 3 is the issuer and 5 the subject. Both get the same name, so a case
    // can look for it on either line.
    if (i == 3 || i == 5)
      w.raw(name);
    else
      w.raw(parts.fields[i].whole);
  }
  EXPECT_TRUE(body.close());
  w.raw(parts.afterBody);
  EXPECT_TRUE(whole.close());
  return out;
}

// GeneralNames or access descriptions: a SEQUENCE of what `add` writes.
Bytes sequenceOf(const std::function<void(qv::DerWriter&)>& add) {
  Bytes out;
  qv::DerWriter w(out);
  auto seq = w.open(0x30);
  // The callback runs between open and close, so whatever it writes ends up inside the SEQUENCE.
  add(w);
  EXPECT_TRUE(seq.close());
  return out;
}

// The tag picks the kind of location: 0x86 is a URI, 0x81 a mail address, 0x82 a DNS name. The
// bytes go in as they are, so a NUL or a non-ASCII byte reaches the listing code.
void accessDescription(qv::DerWriter& w, const char* method, unsigned char tag, const std::string& location) {
  auto d = w.open(0x30);
  EXPECT_TRUE(w.oid(method));
  w.element(tag, location);
  EXPECT_TRUE(d.close());
}

// Whatever the string type and wherever the bytes stand (subject, e-mail
// line, alternative names, directory names in them, access locations),
// every byte is listed, each by the rules of its type, through the one
// escaper: no tail hidden after a NUL, no byte dropped, replaced or added,
// and no text that reads as an escape of another.
TEST(Certificate, EveryByteOfEveryStringTypeIsListedOnce) {
  using namespace std::string_literals;
  const char* kCaIssuers = "1.3.6.1.5.5.7.48.2";
  const char* kOcsp = "1.3.6.1.5.5.7.48.1";
  // The s suffix keeps the bytes after an embedded NUL; a plain literal would end there. The
  // locations without the suffix contain no NUL. In the last one the backslash is part of the
  // name, so it must be listed doubled to differ from a real escape.
  const Bytes aia = sequenceOf([&](qv::DerWriter& w) {
    accessDescription(w, kCaIssuers, 0x86, "http://good.example/\0.evil.example/ca.crt"s);
    accessDescription(w, kCaIssuers, 0x81, "ca@good.example\0.evil.example"s);
    accessDescription(w, kOcsp, 0x86, "http://o.example/\x81/caf\xc3\xa9/\xff");
    accessDescription(w, kOcsp, 0x82, "ocsp\\x0d.example");
  });
  // Five bytes, 00 41 00 42 00: A, B and half a unit. The half must be listed as \x00 and not
  // dropped.
  const Bytes oddBmpName = nameOf({{"2.5.4.3", 0x1E, "\0A\0B\0"s}});
  const Bytes san = sequenceOf([&](qv::DerWriter& w) {
    // The bytes d0 b0 are a Cyrillic letter in UTF-8 that looks like a Latin a. These names are
    // IA5String, which is ASCII only, so the two bytes are shown escaped and the name can't pass
    // for the Latin one.
    w.element(0x82, "p\xd0\xb0ypal.example");
    w.element(0x81, "p\xd0\xb0ypal@x.example");
    w.element(0x86, "http://p\xd0\xb0ypal.example/\\x0d");
    // A directory name is wrapped in the constructed tag [4] around the complete Name, so it is
    // opened as an element and not written as a string.
    auto dir = w.open(0xA4);
    w.raw(oddBmpName);
    EXPECT_TRUE(dir.close());
  });
  // Valid characters are listed as UTF-8 and the rest as their original bytes. The pair d8 3d de
  // 00 is 10000 + 3d * 400 + 200 = 1f600 in hex, listed as f0 9f 98 80, while the lone d8 00 stays
  // \xd8\x00. A control in a BMPString shows its whole unit, so a carriage return is \x00\x0d. In
  // the Latin-1 case e9 becomes the letter c3 a9, but 81 is a control and stays \x81.
  const struct {
    const char* what;
    std::vector<RawAttribute> subject;
    std::vector<std::pair<std::string, Bytes>> extensions;
    std::vector<std::string> lines;  // runs of whole lines the listing holds
  } cases[] = {
      {"access locations from their bytes",
       {{"2.5.4.3", 0x0C, "aia"}},
       {{"1.3.6.1.5.5.7.1.1", aia}},
       {"szOID_AUTHORITY_INFO_ACCESS, 1.3.6.1.5.5.7.1.1\n"
        "  http://good.example/\\x00.evil.example/ca.crt  1.3.6.1.5.5.7.48.2\n"
        "  ca@good.example\\x00.evil.example  1.3.6.1.5.5.7.48.2\n"
        "  http://o.example/\\x81/caf\\xc3\\xa9/\\xff  1.3.6.1.5.5.7.48.1\n"
        "  DNS Name=ocsp\\\\x0d.example  1.3.6.1.5.5.7.48.1\n"}},
      {"odd BMPString", {{"2.5.4.3", 0x1E, "\0A\0B\0"s}}, {}, {" SubjectName= CN=AB\\x00\n"}},
      {"UniversalString not a multiple of four",
       {{"2.5.4.3", 0x1C, "\0\0\0A\0\0\0B\0"s}},
       {},
       {" SubjectName= CN=AB\\x00\n"}},
      {"lone surrogates and a pair in a BMPString",
       {{"2.5.4.3", 0x1E, "\0A\xd8\x00\0B\xdc\x00\xd8\x3d\xde\x00"s}},
       {},
       {" SubjectName= CN=A\\xd8\\x00B\\xdc\\x00\xf0\x9f\x98\x80\n"}},
      {"controls of a BMPString are the bytes of their units",
       {{"2.5.4.3", 0x1E, "\0A\0\r\0\n\x20\x2e\0\\"s}},
       {},
       {" SubjectName= CN=\"A\\x00\\x0d\\x00\\x0a\\x20\\x2e\\\\\"\n"}},
      {"UniversalString above U+10FFFF and a surrogate",
       {{"2.5.4.3", 0x1C, "\0\x11\0\0\0\0\0C\0\0\xd8\0"s}},
       {},
       {" SubjectName= CN=\\x00\\x11\\x00\\x00C\\x00\\x00\\xd8\\x00\n"}},
      {"a C1 byte of a Latin-1 string is itself",
       {{"2.5.4.3", 0x14, "x\x81y\xe9"}},
       {},
       {" SubjectName= CN=x\\x81y\xc3\xa9\n"}},
      {"backslash text and a real CR LF",
       {{"2.5.4.3", 0x0C, "a\\x0d\\x0ab"}, {"2.5.4.10", 0x0C, "a\r\nb"}},
       {},
       {" SubjectName= CN=a\\\\x0d\\\\x0ab, O=\"a\\x0d\\x0ab\"\n"}},
      {"the Arabic letter mark",
       {{"2.5.4.3", 0x0C,
         "a\xd8\x9c"
         "b"}},
       {},
       {" SubjectName= CN=a\\xd8\\x9cb\n"}},
      {"IA5String bytes above 0x7F, in the subject and the alternative names",
       {{"1.2.840.113549.1.9.1", 0x16, "p\xd0\xb0ypal@x.example"}},
       {{"2.5.29.17", san}},
       {" SubjectName= E=p\\xd0\\xb0ypal@x.example\n  EmailName= p\\xd0\\xb0ypal@x.example\n",
        "szOID_SUBJECT_ALT_NAME2\n"
        "  DNS Name=p\\xd0\\xb0ypal.example\n"
        "  p\\xd0\\xb0ypal@x.example\n"
        "  URL=http://p\\xd0\\xb0ypal.example/\\\\x0d\n"
        "  Directory Address:\n"
        "       CN=AB\\x00\n"}},
  };
  for (const auto& c : cases) {
    const Bytes der = certWith(c.subject, c.extensions);
    Certificate cert;
    ASSERT_TRUE(cert.createFromEncoded(der.data(), static_cast<DWORD>(der.size()))) << c.what;
    std::ostringstream out;
    cert.printAll(out);
    const std::string text = out.str();
    for (const std::string& run : c.lines) EXPECT_NE(text.find(run), std::string::npos) << c.what << "\n" << text;
    // U+FFFD would mean that a converter had replaced a byte, and the reader could no longer tell
    // which one it was.
    EXPECT_EQ(text.find("\xef\xbf\xbd"), std::string::npos) << c.what << ": no byte becomes U+FFFD";
    EXPECT_EQ(text.find('\0'), std::string::npos) << c.what;
    bool illFormed = false;
    qv::utf8ToUtf16(text, &illFormed);
    EXPECT_FALSE(illFormed) << c.what;
  }
}

// Keys are named by what they are; a key that cannot be read says why, with
// no size.
TEST(Certificate, KeysAreNamedAndUnreadableOnesSayWhy) {
  const std::string p256 = "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
  // The P-256 curve's OID, then the key's bit string: 03 42 00 04 X Y.
  const Bytes curve = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  // Gives the offset of the curve's OID, from which the edits count. The OID is 10 bytes, so + 9
  // is its last byte, 07, which becomes 7F, or arc 127. After it come 03 42 00 and the 04 that
  // marks an uncompressed point, so + 10 + 3 is that marker. X starts at + 10 + 4, and 40 bytes on
  // lies in Y, 8 bytes past the 32 of X.
  auto at = [&](Bytes& der) {
    const auto i = std::search(der.begin(), der.end(), curve.begin(), curve.end());
    EXPECT_NE(i, der.end());
    return static_cast<size_t>(i - der.begin());
  };
  // Explicit parameters spell out the prime, the coefficients and the base point instead of naming
  // the curve, so the OID that at looks for is not there and these cases search with find.
  const std::string explicitP256 = p256 + " -pkeyopt ec_param_enc:explicit";
  auto find = [](const Bytes& der, const Bytes& what) {
    const auto i = std::search(der.begin(), der.end(), what.begin(), what.end());
    EXPECT_NE(i, der.end());
    return static_cast<size_t>(i - der.begin());
  };
  // The P-256 prime as its INTEGER: FFFFFFFF 00000001 0 0 0 FFFFFFFF FFFFFFFF FFFFFFFF.
  Bytes kP256Prime = {0x02, 0x21, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01};
  // Completes the 32-byte number after the leading 00: 4 bytes FF, 00 00 00 01, 12 zeros and 12
  // bytes FF. With the 00 that makes 33, the length byte 21.
  kP256Prime.insert(kP256Prime.end(), 12, 0x00);
  kP256Prime.insert(kP256Prime.end(), 12, 0xFF);
  // Each case has the openssl key options, an optional change to the DER and the one line
  // expected. A readable key gives its size first, while an unreadable one gives the reason and no
  // size. Elliptic curve cases with a known curve name it even when the point is bad. Plain RSA
  // names no algorithm. Sizes are those of the key and not of its encoding, so 1023 and 1025 are
  // not rounded to 1024 or 1032.
  const struct {
    const char* what;
    std::string args;
    std::function<void(Bytes&)> edit;
    std::string line;
  } cases[] = {
      {"P-256 as before", p256, {}, " 256 bit key length. Key algorithm ECC P-256.\n"},
      {"brainpool",
       "-newkey ec -pkeyopt ec_paramgen_curve:brainpoolP256r1",
       {},
       " 256 bit key length. Key algorithm ECC brainpoolP256r1.\n"},
      {"secp256k1",
       "-newkey ec -pkeyopt ec_paramgen_curve:secp256k1",
       {},
       " 256 bit key length. Key algorithm ECC secp256k1.\n"},
      {"RSASSA-PSS",
       "-newkey rsa-pss -pkeyopt rsa_keygen_bits:1024",
       {},
       " 1024 bit key length. Key algorithm RSASSA-PSS.\n"},
      {"unknown curve", p256, [&](Bytes& der) { der[at(der) + 9] = 0x7F; },
       " The key can't be read: unknown curve 1.2.840.10045.3.1.127. Key algorithm ECC.\n"},
      {"point off its curve", p256, [&](Bytes& der) { der[at(der) + curve.size() + 4 + 40] ^= 0x01; },
       " The key can't be read: point not on curve. Key algorithm ECC P-256.\n"},
      {"point of no known form", p256, [&](Bytes& der) { der[at(der) + curve.size() + 3] = 0x05; },
       " The key can't be read: point not readable. Key algorithm ECC P-256.\n"},
      {"point at infinity", p256, [](Bytes& der) { der = withKeyBits(der, {0x00}); },
       " The key can't be read: the point is at infinity. Key algorithm ECC P-256.\n"},
      {"explicit parameters", explicitP256, {}, " 256 bit key length. Key algorithm ECC.\n"},
      {"explicit parameters, point off the curve", explicitP256,
       [&](Bytes& der) {
         // Skips the 4 bytes searched for and the 32 of X, and flips a bit in Y, so the parameters
         // stay valid and only the point is wrong.
         der[find(der, {0x03, 0x42, 0x00, 0x04}) + 4 + 40] ^= 0x01;
       },
       " The key can't be read: point not on curve. Key algorithm ECC.\n"},
      {"explicit parameters, prime made even", explicitP256,
       [&](Bytes& der) { der[find(der, kP256Prime) + kP256Prime.size() - 1] = 0xFE; },
       " The key can't be read: its parameters are not a valid curve. Key algorithm ECC.\n"},
      {"RSA key cut short", "-newkey rsa:1024",
       [](Bytes& der) {
         // The RSAPublicKey's outer SEQUENCE promises more than is there.
         const qv::der::Element bits = keyOf(partsOf(der)).second;
         // The first content byte is the count of unused bits, which withKeyBits writes again, so
         // it is left out here; the last 10 bytes are dropped. The BIT STRING's own length is
         // right, and only the key inside it is short.
         der = withKeyBits(der, Bytes(bits.contents.begin() + 1, bits.contents.end() - 10));
       },
       " The key can't be read: its RSAPublicKey is cut short or malformed.\n"},
      // The modulus's own length, not rounded to whole bytes.
      {"RSA 1023", "-newkey rsa:1023", {}, " 1023 bit key length.\n"},
      {"RSA 1025", "-newkey rsa:1025", {}, " 1025 bit key length.\n"},
      {"RSA 2047", "-newkey rsa:2047", {}, " 2047 bit key length.\n"},
      {"Ed25519", "-newkey ed25519", {}, " 256 bit key length. Key algorithm Ed25519.\n"},
      {"Ed448", "-newkey ed448", {}, " 456 bit key length. Key algorithm Ed448.\n"},
      // The Ed25519 key under the X25519 algorithm: the same 32 bytes.
      {"X25519", "-newkey ed25519",
       [&](Bytes& der) {
         der[find(der, {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70}) + 8] = 0x6E;
       },
       " 253 bit key length. Key algorithm X25519.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(keyLine(c.args, c.edit), c.line) << c.what;
}

// Every CA certificate of the system's bundle lists the key size openssl
// gives, and names the algorithm of every key that is not RSA.
TEST(Certificate, CaBundleKeySizesAreOpenSsls) {
  const std::string bundle = certfix::readText("/etc/ssl/certs/ca-certificates.crt");
  ASSERT_FALSE(bundle.empty()) << "the ca-certificates package is needed";
  // The BIO reads from the string without copying it, so bundle must live until BIO_free.
  BIO* bio = BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size()));
  int count = 0, ec = 0;
  // Reads one certificate per round and ends when no further one can be read. The count below
  // guards against an early end.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++count;
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    // A borrowed pointer that belongs to x, so it is not freed and must not be used after
    // X509_free.
    EVP_PKEY* key = X509_get0_pubkey(x);
    const int bits = EVP_PKEY_get_bits(key);
    const bool isEc = EVP_PKEY_get_base_id(key) == EVP_PKEY_EC;
    ec += isEc;
    Certificate c;
    ASSERT_TRUE(c.createFromEncoded(der, static_cast<DWORD>(n)));
    std::ostringstream out;
    c.print(out);
    // For RSA the line ends right after the size, so the line end is part of the search: an added
    // algorithm name would fail. For EC the curve name must begin with P-.
    const std::string line = " " + std::to_string(bits) + " bit key length." + (isEc ? " Key algorithm ECC P-" : "\n");
    EXPECT_NE(out.str().find(line), std::string::npos) << out.str();
    OPENSSL_free(der);
    X509_free(x);
  }
  BIO_free(bio);
  // Without these limits an empty or unreadable bundle would pass with nothing checked.
  EXPECT_GT(count, 100);
  EXPECT_GT(ec, 0);
}

// A listing needs no provider: without an exchange key, and even without any
// provider, a valid certificate is listed as one.
TEST(Certificate, ListingDoesNotDependOnTheExchangeKey) {
  const Bytes der = pemDer("piv-golden/piv-auth.crt");
  // "*" leaves the providers available and the empty list leaves none. The listing must be the
  // same in both rounds.
  for (const char* providers : {"*", ""}) {
    ScopedSetting noKey("QV_SETTING_CRYPTO_EXCHANGE_KEY", "");
    ScopedSetting prov("QV_SETTING_CRYPTO_PROVIDERS", providers);
    Certificate c;
    // Confirms the starting point: if the shared provider were ready here, the test would prove
    // nothing about doing without it.
    EXPECT_FALSE(qv::SharedCryptProvider::isReady());
    ASSERT_TRUE(c.createFromEncoded(der.data(), static_cast<DWORD>(der.size()))) << providers;
    std::ostringstream out;
    c.print(out);
    EXPECT_NE(out.str().find(" 2048 bit key length.\n"), std::string::npos) << out.str();
  }
}

TEST(Certificate, CreationEdgeCases) {
  const qvtest::ScratchDir scratch("qv-crypt-");
  ASSERT_TRUE(scratch.ok()) << scratch.error();
  const std::string& dir = scratch.str();
  const std::string empty = dir + "/empty.cer", junk = dir + "/junk.cer", good = dir + "/good.cer";
  certfix::writeFile(empty, {});
  certfix::writeFile(junk, {1, 2, 3, 4, 5, 6, 7, 8});
  certfix::writeFile(good, pemDer("piv-ca/root-ca.crt"));
  struct Case {
    std::string path, log;
    bool ok;
  };
  // An empty file and a missing one get the same message, as neither gives any data. Data that is
  // no certificate gets another, and success logs nothing.
  const Case cases[] = {{empty, "Could not fetch any data from " + empty + "\n", false},
                        {dir + "/missing.cer", "Could not fetch any data from " + dir + "/missing.cer\n", false},
                        {junk, "Could not build a valid certificate from " + junk + "\n", false},
                        {good, "", true}};
  for (const Case& k : cases) {
    Certificate c;
    std::ostringstream log;
    EXPECT_EQ(c.loadFromFile(log, k.path), k.ok) << k.path;
    EXPECT_EQ(log.str(), k.log);
  }

  // 8000 bytes or more are refused by createFromBytes only.
  Bytes big = pemDer("piv-ca/root-ca.crt");
  // Fills up with zeros to exactly 8000 bytes, the first refused size. The zeros after the DER do
  // not trouble createFromEncoded, so the refusal must come from the size limit.
  big.resize(8000, 0);
  Certificate c;
  EXPECT_FALSE(c.createFromBytes(big));
  EXPECT_TRUE(c.createFromEncoded(big.data(), static_cast<DWORD>(big.size())));
  // One byte too few: copyEncoded must then leave both the length and the buffer alone. The filler
  // EE shows this, since a certificate begins with 30.
  DWORD len = c.context->cbCertEncoded - 1;
  Bytes buf(len + 1, 0xEE);
  c.copyEncoded(buf.data(), len);
  EXPECT_EQ(len, c.context->cbCertEncoded - 1);
  EXPECT_EQ(buf[0], 0xEE);
  len = static_cast<DWORD>(buf.size());
  c.copyEncoded(buf.data(), len);
  EXPECT_EQ(len, c.context->cbCertEncoded);
  EXPECT_EQ(buf[0], 0x30);
  // Public key blob of the RSA key.
  const qv::ByteVector blob = c.publicKeyBlob();
  ASSERT_GT(blob.size(), 20u);
  EXPECT_EQ(blob[0], PUBLICKEYBLOB);
  // An RSA public key blob has the key size at offset 12, low byte first, and the modulus from
  // offset 20. For 2048 bits the two bytes are 00 08, and the blob is 20 + 256 = 276 bytes.
  const DWORD bits = blob[12] | (blob[13] << 8);
  EXPECT_EQ(blob.size(), 20u + bits / 8);
  EXPECT_EQ(c.publicKeyLength(), bits);
}

TEST(Certificate, SelfSignedVerifiesItself) {
  ScopedSetting file("QV_SETTING_CRYPTO_CA_ISSUERS_FILE_URL", "");
  ScopedSetting ldap("QV_SETTING_CRYPTO_CA_ISSUERS_LDAP_URL", "");
  qv::CryptKey key;
  // The upper 16 bits of the flags carry the key size; the lower ones hold options such as
  // exportable.
  ASSERT_TRUE(key.generate(CALG_RSA_SIGN, (1024u << 16) | CRYPT_EXPORTABLE));
  BYTE blob[2000];
  DWORD n = sizeof blob;
  ASSERT_TRUE(key.exportPublicKeyBlob(blob, n));
  qv::CryptKey pub;
  ASSERT_TRUE(pub.importBlob(blob, n));
  qv::CertExtensionList list;
  ASSERT_TRUE(list.addKeyAttributes(0x123456, 0x8C));
  list.addNaciIndicator(true, true);
  // The result is ignored on purpose: "SomeOid" is no dotted OID and both locations are empty, so
  // this call only leaves notes for the listing checked below.
  list.addAccessAndPolicy("SomeOid");
  Certificate c;
  ASSERT_TRUE(c.createSelfSigned(pub, 0x12345678, 1, "CN = CertIssuer, OU = PKI, OU = Org, O = Division, C = US",
                                 0x3001, "CN = FirstName LastName, OU = Company, C= US", 0x11007001, list,
                                 AT_SIGNATURE));
  EXPECT_TRUE(c.verifySubject(c));
  const CERT_INFO* info = c.context->pCertInfo;
  // createSelfSigned writes the subject id most significant byte first: 0x11007001 is 11 00 70 01.
  // The certificates a CryptProvider makes have the opposite order, as the container tests show.
  EXPECT_EQ(Bytes(info->SubjectUniqueId.pbData, info->SubjectUniqueId.pbData + 4), (Bytes{0x11, 0x00, 0x70, 0x01}));
  // A year of 365 days in FILETIME steps of 100 ns. The other span allowed below is one day
  // longer, 864000000000 steps, for a period that crosses a 29 February.
  const unsigned long long year = 365ull * 86400 * 10000000;
  const auto ticks = [](const FILETIME& f) {
    return (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
  };
  const unsigned long long span = ticks(info->NotAfter) - ticks(info->NotBefore);
  EXPECT_TRUE(span == year || span == year + 864000000000ull);
  std::ostringstream out;
  c.printAll(out);
  const std::string text = out.str();
  EXPECT_NE(text.find(" Cert ver 3, serial= 12 34 56 78 \n 1024 bit key length.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("szOID_KEY_ATTRIBUTES\n  DIGITAL_SIGNATURE KEY_AGREEMENT CERT_SIGN \n  Id 00 12 34 56 \n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("False: NACI completed"), std::string::npos);
  // Without caIssuers locations the access extension is left out, and the listing says so.
  EXPECT_EQ(text.find("szOID_AUTHORITY_INFO_ACCESS"), std::string::npos);
  EXPECT_NE(text.find("Authority information access left out"), std::string::npos) << text;

  // Another certificate does not verify it.
  Certificate other;
  // Checks the opposite result: a valid certificate with another key must not verify this one.
  const Bytes der = pemDer("piv-ca/root-ca.crt");
  ASSERT_TRUE(other.createFromEncoded(der.data(), static_cast<DWORD>(der.size())));
  EXPECT_FALSE(other.verifySubject(c));
}

TEST(CryptProvider, KeySpecNames) {
  EXPECT_EQ(qv::keySpecName(CALG_RSA_SIGN), "SIGN");
  EXPECT_EQ(qv::keySpecName(CALG_RSA_KEYX), "KEYX");
  EXPECT_EQ(qv::keySpecName(0), "Unknown");
}

std::string tempPath(const std::string& name) {
  // The process id keeps test processes that run at the same time from using each other's files.
  return (std::filesystem::temp_directory_path() / ("qv-cert-" + std::to_string(getpid()) + name)).string();
}

// The container command's two certificates: a self-signed one for the
// signature key and the exchange key's, issued by it. openssl reads both
// and verifies the second against the first.
TEST(CryptProvider, CreateCertificatesForAContainer) {
  CryptProvider box("key_contain_100");
  ASSERT_TRUE(box.valid);
  HCRYPTKEY k = 0;
  // The handle is only a reference to the key pair, which stays in the container after
  // CryptDestroyKey. Both pairs must exist before the certificates are made from them.
  ASSERT_TRUE(box.generateKeyPair(CALG_RSA_SIGN, k, 1024));
  CryptDestroyKey(k);
  ASSERT_TRUE(box.generateKeyPair(CALG_RSA_KEYX, k, 1024));
  CryptDestroyKey(k);
  qv::CertExtensionList none;
  Certificate first, second;
  std::ostringstream log;
  // The last two arguments are the key the certificate is for and the key that signs it. Here both
  // are the signature key, which makes the certificate self-signed.
  ASSERT_TRUE(box.createCertificate(
      first, "MY", "key_contain_100", log, 0x12345678, 1, "CN = QPL_SignIssuer, OU = Velm, C = US", 0x3001,
      "CN = QPL_SignIssuer, OU = Velm, C = US", 0x11007001, none, AT_SIGNATURE, AT_SIGNATURE))
      << log.str();
  // The certificate is for the exchange key but signed with the signature key. Its issuer name
  // repeats the first one's subject, as a verifier needs to link the two.
  ASSERT_TRUE(box.createCertificate(second, "MY", "key_contain_100", log, 0x12345679, 1,
                                    "CN = QPL_SignIssuer, OU = Velm, C = US", 0x3001,
                                    "CN = QPL_KeyX, OU = Velm, C = US", 0x11007002, none, AT_KEYEXCHANGE, AT_SIGNATURE))
      << log.str();
  const std::string text = log.str();
  EXPECT_NE(text.find("\nNew Certificate generated\n IssuerName= CN=QPL_SignIssuer, OU=Velm, C=US\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("serial= 12 34 56 78 \n"), std::string::npos) << text;
  EXPECT_NE(text.find(" Container= key_contain_100\n Spec= AT_KEYEXCHANGE\n"), std::string::npos) << text;
  const CERT_INFO* info = second.context->pCertInfo;
  // Least significant byte first: 0x11007002 is stored as 02 70 00 11.
  EXPECT_EQ(Bytes(info->SubjectUniqueId.pbData, info->SubjectUniqueId.pbData + 4), (Bytes{0x02, 0x70, 0x00, 0x11}));
  EXPECT_TRUE(first.verifySubject(second));

  // openssl reads both. A verifier takes an issuer as a CA only with key
  // usage CERT_SIGN, so the second is checked against an issuer certificate
  // of the same signature key that carries it.
  qv::CertExtensionList caUsage;
  ASSERT_TRUE(caUsage.addKeyUsage(CERT_KEY_CERT_SIGN_KEY_USAGE | CERT_DIGITAL_SIGNATURE_KEY_USAGE));
  PCCERT_CONTEXT caContext = nullptr;
  ASSERT_TRUE(box.encodeUserKeyCertificate(caContext, 7, 1, "CN = QPL_SignIssuer, OU = Velm, C = US", 0x3001,
                                           "CN = QPL_SignIssuer, OU = Velm, C = US", 0x11007001, caUsage, AT_SIGNATURE,
                                           AT_SIGNATURE));
  Certificate ca;
  ASSERT_TRUE(ca.createFromContext(caContext));
  // The Certificate holds a reference of its own, so the one from encodeUserKeyCertificate is
  // released here, and ca is still used below.
  CertFreeCertificateContext(caContext);
  const std::string a = tempPath("first.cer"), b = tempPath("second.cer"), cc = tempPath("ca.cer");
  first.saveToFile(a);
  second.saveToFile(b);
  ca.saveToFile(cc);
  std::string out;
  for (const std::string& p : {a, b, cc}) {
    ASSERT_EQ(run("openssl x509 -inform DER -in " + p + " -out " + p + ".pem", &out), 0) << out;
    ASSERT_EQ(run("openssl x509 -noout -text -in " + p + ".pem", &out), 0) << out;
    EXPECT_NE(out.find("Unique ID"), std::string::npos) << out;
  }
  // With -partial_chain openssl accepts the given certificate as the end of the chain even if it
  // is no root.
  EXPECT_EQ(run("openssl verify -partial_chain -CAfile " + cc + ".pem " + b + ".pem", &out), 0) << out;
  // By default openssl skips the signature of a self-signed certificate; -check_ss_sig makes it
  // check that one too.
  EXPECT_EQ(run("openssl verify -partial_chain -check_ss_sig -CAfile " + a + ".pem " + a + ".pem", &out), 0) << out;
  for (const std::string& p : {a, b, cc, a + ".pem", b + ".pem", cc + ".pem"}) std::filesystem::remove(p);

  // The store holds both, pointing at the container; a provider from the
  // certificate finds its key, twice in a row.
  std::vector<PCCERT_CONTEXT> certs;
  const std::vector<std::string> names = qv::enumerateStore(certs, "MY");
  // Other tests may have added to MY before, so only a lower limit and the last entry can be
  // relied on. The display name is the subject, then the issuer.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 1], "QPL_KeyX, QPL_SignIssuer");
  // The provider does not own its handle, so destroying it after the first round must leave the
  // handle usable for the second.
  for (int round = 0; round < 2; ++round) {
    DWORD spec = 0;
    CryptProvider fromCert(certs.back(), spec);
    EXPECT_TRUE(fromCert.valid) << round;
    EXPECT_EQ(spec, static_cast<DWORD>(AT_KEYEXCHANGE));
    EXPECT_FALSE(fromCert.ownsHandle);
  }
  std::string my;
  qv::listMyStore(my);
  EXPECT_EQ(my.rfind("Certificates available in MY are \n", 0), 0u);
  EXPECT_NE(my.find(" SubjectName= CN=QPL_KeyX, OU=Velm, C=US\n"), std::string::npos) << my;

  // A message encrypted to the exchange certificate opens with the store's key.
  const qv::ByteVector secret = {'p', 'i', 'v', 0, 1, 2};
  const qv::ByteVector env = second.encryptMessage(secret);
  ASSERT_FALSE(env.empty());
  CertStore store("MY");
  qv::ByteVector back;
  std::ostringstream dlog;
  // No key is passed in: the store must find the matching certificate and reach its private key
  // through the container recorded with it.
  store.decryptMessage(back, env, dlog);
  EXPECT_EQ(back, secret) << dlog.str();
  for (PCCERT_CONTEXT c : certs) CertFreeCertificateContext(c);
}

// A certificate that does not reach the store is reported, not announced.
TEST(CryptProvider, FailedStoreAddIsReported) {
  const std::string blocker = tempPath("blocker");
  // A regular file where a folder is needed: no folder can be made below it, so opening the store
  // fails whatever rights the test runs with.
  certfix::writeFile(blocker, {1});
  ScopedSetting noStore("QV_SETTING_CRYPTO_STORE_DIR", blocker + "/stores");
  CryptProvider box("key_contain_store_fail");
  HCRYPTKEY k = 0;
  ASSERT_TRUE(box.generateKeyPair(CALG_RSA_SIGN, k, 1024));
  CryptDestroyKey(k);
  qv::CertExtensionList none;
  Certificate c;
  std::ostringstream log;
  EXPECT_FALSE(box.createCertificate(c, "MY", "key_contain_store_fail", log, 1, 1, "CN=x", 1, "CN=x", 2, none,
                                     AT_SIGNATURE, AT_SIGNATURE));
  // The log must not announce the certificate, since only the encoding worked and the store never
  // got it.
  EXPECT_EQ(log.str().find("New Certificate generated"), std::string::npos) << log.str();
  EXPECT_EQ(log.str().rfind("Could not add the certificate to the store MY\n", 0), 0u) << log.str();
  std::string my;
  qv::listMyStore(my);
  EXPECT_EQ(my, "CertOpenSystemStore returned NULL\n");
  std::filesystem::remove(blocker);
}

TEST(CryptProvider, EncodeCertificateSerialAndIds) {
  CryptProvider box("key_contain_encode");
  HCRYPTKEY k = 0;
  ASSERT_TRUE(box.generateKeyPair(CALG_RSA_SIGN, k, 1024));
  BYTE blob[1000];
  DWORD n = sizeof blob;
  // Goes in as the buffer's size and comes out as the blob's, 20 + 128 = 148 bytes for this key.
  // The refusal at the end passes 40, too few for the modulus that the header promises.
  ASSERT_TRUE(box.exportKey(k, 0, PUBLICKEYBLOB, 0, blob, n));
  CryptDestroyKey(k);
  qv::CertExtensionList none;
  PCCERT_CONTEXT out = nullptr;
  ASSERT_TRUE(
      box.encodeCertificate(out, blob, n, 0x12345678, 2, "CN=a", 0x3001, "CN=b", 0x11007001, none, AT_SIGNATURE));
  Certificate c;
  ASSERT_TRUE(c.createFromContext(out));
  CertFreeCertificateContext(out);
  std::ostringstream text;
  c.print(text);
  EXPECT_NE(text.str().find("serial= 12 34 56 78 \n"), std::string::npos) << text.str();
  // The id is stored low byte first, while the serial checked just above is listed high byte
  // first.
  EXPECT_EQ(Bytes(c.context->pCertInfo->SubjectUniqueId.pbData, c.context->pCertInfo->SubjectUniqueId.pbData + 4),
            (Bytes{0x01, 0x70, 0x00, 0x11}));
  // A blob shorter than its header says is refused before encoding.
  EXPECT_FALSE(box.encodeCertificate(out, blob, 40, 1, 1, "CN=a", 1, "CN=b", 2, none, AT_SIGNATURE));
}

TEST(CryptProvider, FromCertificateWithMissingContainer) {
  Certificate c;
  const Bytes der = pemDer("piv-golden/piv-auth.crt");
  ASSERT_TRUE(c.createFromEncoded(der.data(), static_cast<DWORD>(der.size())));
  // Recording a container does not open it, so this succeeds although no such container exists.
  // The failure comes only when a provider is built from the certificate.
  ASSERT_TRUE(c.setKeyProvInfo(AT_SIGNATURE, MS_ENHANCED_PROV_A, "never_made_container", PROV_RSA_FULL));
  DWORD spec = 0;
  CryptProvider p(c.context, spec);
  // The constructor reports failure through valid. With no handle acquired there is also none to
  // own.
  EXPECT_FALSE(p.valid);
  EXPECT_FALSE(p.ownsHandle);
}

TEST(Certificate, KeyProvInfoListing) {
  Certificate c;
  const Bytes der = pemDer("piv-golden/piv-auth.crt");
  ASSERT_TRUE(c.createFromEncoded(der.data(), static_cast<DWORD>(der.size())));
  std::ostringstream missing;
  // A certificate made from bytes alone has no key properties. The listing then names the failed
  // call, the system's message and the error code in hex.
  qv::printKeyProvInfo(c.context, missing);
  EXPECT_EQ(missing.str(),
            " CertGetCertificateContextProperty(CERT_KEY_PROV_INFO_PROP_ID)\nCannot find object or property.\r\n"
            "(80092004)\n");
  // Records the shared program container, and the listing shows its provider and type 24, which is
  // PROV_RSA_AES.
  ASSERT_TRUE(c.setKeyProvInfoFrom(AT_SIGNATURE, c));
  std::ostringstream have;
  qv::printKeyProvInfo(c.context, have);
  EXPECT_EQ(have.str(), std::string(" Prov= ") + MS_ENH_RSA_AES_PROV_XP_A + "\n Container= " +
                            qv::SharedCryptProvider::kProgramContainer + "\n Spec= AT_SIGNATURE\n Prov type= 24\n");
}

// Container names are UTF-8 both ways; each ill-formed sequence is listed as
// U+FFFD, so an overlong '/' or a surrogate never reaches the listing.
TEST(Certificate, KeyProvInfoListsIllFormedContainerNamesWithReplacements) {
  Certificate c;
  const Bytes der = pemDer("piv-golden/piv-auth.crt");
  ASSERT_TRUE(c.createFromEncoded(der.data(), static_cast<DWORD>(der.size())));
  const std::string kBad = "\xEF\xBF\xBD";
  // An overlong pair and a three-byte surrogate each give one replacement, but a sequence cut off
  // after two bytes gives two. Well-formed text, four-byte characters included, comes back
  // unchanged. The first literal is split before its b because b is a hex digit and would be read
  // as part of the escape.
  const struct {
    std::string name, listed;
  } cases[] = {
      {"a\xC0\xAF"
       "b",
       "a" + kBad + "b"},
      {"box\xED\xA0\x80", "box" + kBad},
      {"cut\xE2\x82", "cut" + kBad + kBad},
      {"\xF0\x9F\x98\x80 \xC3\xA9", "\xF0\x9F\x98\x80 \xC3\xA9"},
  };
  for (const auto& k : cases) {
    // The same text goes into the provider name, so both fields are checked by one listing.
    ASSERT_TRUE(c.setKeyProvInfo(AT_KEYEXCHANGE, "Prov " + k.name, k.name, PROV_RSA_FULL));
    std::ostringstream out;
    qv::printKeyProvInfo(c.context, out);
    EXPECT_EQ(out.str(),
              " Prov= Prov " + k.listed + "\n Container= " + k.listed + "\n Spec= AT_KEYEXCHANGE\n Prov type= 1\n")
        << k.name;
  }
}

TEST(Certificate, ExportPublicKeyThroughAProviderOfItsOwn) {
  const std::string path = tempPath("pub.cer");
  certfix::writeFile(path, pemDer("piv-golden/piv-auth.crt"));
  BYTE blob[1000];
  DWORD n = sizeof blob;
  std::ostringstream out;
  ASSERT_TRUE(qv::exportCertFilePublicKey(out, path, blob, n)) << out.str();
  // A header of 20 bytes and the 256 of a 2048-bit modulus.
  EXPECT_EQ(n, 20u + 256);
  EXPECT_EQ(out.str().rfind("CertCreateCertificateContext() ok\n\nUsing the public key of US, U.S. Government, ICAM "
                            "Test Cards, ICAM PIV Authentication\nwith Subject Key id = ",
                            0),
            0u)
      << out.str();
  EXPECT_NE(out.str().find("CryptAcquireContext( MS_DEF_PROV ) ok\nCryptImportPublicKeyInfo() ok\n"
                           "CryptExportKey(hPubKey,0,PUBLICKEYBLOB,0,pbKeyBlob) ok\n\n"),
            std::string::npos)
      << out.str();
  // The provider of its own is the base provider, by name.
  for (const bool baseInstalled : {true, false}) {
    // Leaves just one provider installed. When it is not the base provider the export must fail,
    // and must not fall back to the enhanced one.
    ScopedSetting only("QV_SETTING_CRYPTO_PROVIDERS", baseInstalled ? MS_DEF_PROV_A : MS_ENHANCED_PROV_A);
    std::ostringstream traced;
    // The call before replaced n with the blob's size, so the capacity is set again for each call.
    n = sizeof blob;
    EXPECT_EQ(qv::exportCertFilePublicKey(traced, path, blob, n), baseInstalled) << traced.str();
    EXPECT_EQ(traced.str().find("CryptAcquireContext( MS_DEF_PROV ) ok\n") != std::string::npos, baseInstalled)
        << traced.str();
  }
  std::ostringstream bad;
  n = sizeof blob;
  // The first 10 bytes of the key blob are no certificate, so the call fails at its first step and
  // the trace begins with that failure.
  EXPECT_FALSE(qv::exportCertPublicKey(bad, blob, 10, blob, n));
  EXPECT_EQ(bad.str().rfind("CertCreateCertificateContext() failed ", 0), 0u);
  std::filesystem::remove(path);
}

}  // namespace

namespace {

// A certificate without issuer RDNs shows its friendly name as the issuer;
// serial 01 02 03 04 lists most significant byte first.
TEST(Certificate, EmptyIssuerNameAndSerialListing) {
  CryptProvider box("key_contain_names");
  HCRYPTKEY k = 0;
  ASSERT_TRUE(box.generateKeyPair(CALG_RSA_SIGN, k, 1024));
  BYTE blob[1000];
  DWORD n = sizeof blob;
  ASSERT_TRUE(box.exportKey(k, 0, PUBLICKEYBLOB, 0, blob, n));
  CryptDestroyKey(k);
  qv::CertExtensionList none;
  PCCERT_CONTEXT out = nullptr;
  // The empty string gives an issuer with no RDNs, the case that makes the listing look for a
  // friendly name.
  ASSERT_TRUE(box.encodeCertificate(out, blob, n, 0x01020304, 1, "", 1, "CN=Named", 2, none, AT_SIGNATURE));
  Certificate c;
  ASSERT_TRUE(c.createFromContext(out));
  CertFreeCertificateContext(out);
  char16_t friendly[] = u"Friendly one";
  // The property is a blob counted in bytes, and sizeof includes the terminating zero: 13 units of
  // 2 bytes, 26 in all.
  CRYPT_DATA_BLOB fb{sizeof friendly, reinterpret_cast<BYTE*>(friendly)};
  ASSERT_TRUE(CertSetCertificateContextProperty(c.context, CERT_FRIENDLY_NAME_PROP_ID, 0, &fb));
  std::ostringstream text;
  c.printAll(text);
  EXPECT_EQ(text.str().rfind(" IssuerName= Friendly one\n SubjectName= CN=Named\n", 0), 0u) << text.str();
  EXPECT_NE(text.str().find(" Cert ver 3, serial= 01 02 03 04 \n"), std::string::npos) << text.str();
  // The display name uses the friendly name for both halves, although the subject here has a name
  // of its own and the full listing shows it.
  EXPECT_EQ(qv::certDisplayName(c.context), "Friendly one, Friendly one");
}

}  // namespace

namespace {

// Signed by a certificate of the shared container's key: the message checks
// with that certificate, attached and detached, and with no other one, even
// when the other is the one carried in the message.
TEST(Certificate, SignedMessagesCheckOnlyWithTheSignersKey) {
  qv::CryptKey key;
  ASSERT_TRUE(key.generate(CALG_RSA_SIGN, (1024u << 16) | CRYPT_EXPORTABLE));
  BYTE blob[2000];
  DWORD n = sizeof blob;
  ASSERT_TRUE(key.exportPublicKeyBlob(blob, n));
  qv::CryptKey pub;
  ASSERT_TRUE(pub.importBlob(blob, n));
  qv::CertExtensionList none;
  Certificate signer;
  ASSERT_TRUE(signer.createSelfSigned(pub, 5, 1, "CN=Signer", 1, "CN=Signer", 2, none, AT_SIGNATURE));
  // Tells signData where the private key is; the certificate itself holds only the public one.
  ASSERT_TRUE(signer.setKeyProvInfoFrom(AT_SIGNATURE, signer));
  Certificate other;
  const Bytes der = pemDer("piv-golden/key-mgmt.crt");
  ASSERT_TRUE(other.createFromEncoded(der.data(), static_cast<DWORD>(der.size())));

  const qv::ByteVector content = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
  qv::SignedAttributeList attrs;
  attrs.addPivContentType();
  BYTE msg[9999];
  // Goes in as the buffer's capacity and comes out as the message's length, so it is set again
  // before every signData call.
  DWORD len = sizeof msg;
  ASSERT_TRUE(
      signer.signData(content.data(), static_cast<DWORD>(content.size()), attrs, msg, len, true, true, CALG_SHA_256));
  // Copied out because msg is used again for the next message.
  const qv::ByteVector attached(msg, msg + len);
  qv::ByteVector got;
  EXPECT_TRUE(signer.verifySignedMessage(attached, got));
  EXPECT_EQ(got, content);
  EXPECT_FALSE(other.verifySignedMessage(attached, got));

  len = sizeof msg;
  // With the two flags false the content is not in the message, so the verifier has to be given it
  // separately. This round also uses another hash algorithm.
  ASSERT_TRUE(
      signer.signData(content.data(), static_cast<DWORD>(content.size()), attrs, msg, len, false, false, CALG_SHA1));
  const qv::ByteVector detached(msg, msg + len);
  EXPECT_TRUE(signer.verifyDetachedSignature(detached, content));
  qv::ByteVector changed = content;
  // A single changed bit of the content must be enough to break the signature.
  changed[0] ^= 1;
  EXPECT_FALSE(signer.verifyDetachedSignature(detached, changed));
  EXPECT_FALSE(other.verifyDetachedSignature(detached, content));

  // Signed by the other certificate's holder and carrying it: our signer's
  // certificate does not verify it.
  CryptProvider box("key_contain_other");
  HCRYPTKEY k = 0;
  ASSERT_TRUE(box.generateKeyPair(CALG_RSA_SIGN, k, 1024));
  CryptDestroyKey(k);
  std::ostringstream log;
  Certificate carried;
  ASSERT_TRUE(box.createCertificate(carried, "MY", "key_contain_other", log, 9, 1, "CN=Other", 1, "CN=Other", 2, none,
                                    AT_SIGNATURE, AT_SIGNATURE))
      << log.str();
  len = sizeof msg;
  ASSERT_TRUE(
      carried.signData(content.data(), static_cast<DWORD>(content.size()), attrs, msg, len, true, true, CALG_SHA1));
  const qv::ByteVector byOther(msg, msg + len);
  // Shows first that the message is good, so the refusal by signer below can only be due to the
  // wrong key.
  EXPECT_TRUE(carried.verifySignedMessage(byOther, got));
  EXPECT_FALSE(signer.verifySignedMessage(byOther, got));
}

}  // namespace

namespace {

// The fixture chain: each certificate is verified by its issuer's key only.
TEST(Certificate, FixtureChainVerifiesLinkByLink) {
  struct Link {
    const char* issuer;
    const char* subject;
    bool signs;
  };
  // The first link is the root over itself. The false ones are a certificate tested against its
  // issuer's issuer, and one tested against another end certificate.
  const Link links[] = {{"piv-ca/root-ca.crt", "piv-ca/root-ca.crt", true},
                        {"piv-ca/root-ca.crt", "piv-ca/signing-ca.crt", true},
                        {"piv-ca/signing-ca.crt", "piv-ca/content-signer.crt", true},
                        {"piv-ca/signing-ca.crt", "piv-golden/piv-auth.crt", true},
                        {"piv-ca/root-ca.crt", "piv-golden/piv-auth.crt", false},
                        {"piv-golden/piv-auth.crt", "piv-golden/card-auth.crt", false}};
  for (const Link& l : links) {
    Certificate issuer, subject;
    const Bytes a = pemDer(l.issuer), b = pemDer(l.subject);
    ASSERT_TRUE(issuer.createFromEncoded(a.data(), static_cast<DWORD>(a.size())));
    ASSERT_TRUE(subject.createFromEncoded(b.data(), static_cast<DWORD>(b.size())));
    EXPECT_EQ(issuer.verifySubject(subject), l.signs) << l.issuer << " -> " << l.subject;
  }
}

}  // namespace

namespace {

TEST(ProviderKey, UserKeyAndGeneratedKey) {
  CryptProvider box("key_contain_pk");
  ASSERT_TRUE(box.valid);
  {
    // The new container has no exchange pair yet, so the key is invalid and its export is empty
    // rather than an error. The block ends its life before the pair is generated.
    qv::ProviderKey none(box, AT_KEYEXCHANGE);
    EXPECT_FALSE(none.valid);
    EXPECT_TRUE(none.exportPublicKeyBlob().empty());
  }
  qv::ProviderKey made(box, CALG_RSA_KEYX, 1024, CRYPT_EXPORTABLE);
  ASSERT_TRUE(made.valid);
  const qv::ByteVector blob = made.exportPublicKeyBlob();
  ASSERT_EQ(blob.size(), 20u + 128);
  EXPECT_EQ(blob[0], PUBLICKEYBLOB);
  // The generated pair is now the container's exchange pair.
  qv::ProviderKey user(box, AT_KEYEXCHANGE);
  ASSERT_TRUE(user.valid);
  // Equal blobs show that both objects refer to the same pair, one from generating it and one from
  // looking it up.
  EXPECT_EQ(user.exportPublicKeyBlob(), blob);
  const qv::ByteVector data = {1, 2, 3};
  const qv::ByteVector hash = box.hashToVector(data, CALG_SHA_256);
  EXPECT_EQ(hash.size(), 32u);
  // An RSA signature is as long as the modulus: 1024 bits, 128 bytes. Only the exchange pair was
  // made, so signing with the signature key gives an empty result.
  EXPECT_EQ(box.signToVector(AT_KEYEXCHANGE, 0, data, CALG_SHA1).size(), 128u);
  EXPECT_TRUE(box.signToVector(AT_SIGNATURE, 0, data, CALG_SHA1).empty());
}

}  // namespace

namespace {

// A certificate enumerated from a store is removed by a CertStore of that
// store, whether that was open during the enumeration or opened after it
// (the enumeration's own handle closed by then); only the one chosen goes.
TEST(CertStoreRemove, AnEnumeratedCertificateIsRemoved) {
  const Bytes piv = pemDer("piv-golden/piv-auth.crt"), card = pemDer("piv-golden/card-auth.crt");
  for (const bool openDuring : {true, false}) {
    SCOPED_TRACE(openDuring ? "open during the enumeration" : "opened after it");
    const std::string name = openDuring ? "RemoveWhileOpen" : "RemoveOpenedAfter";
    std::vector<std::string> before;
    {
      // Lives in a block of its own, so the store is closed again before the enumeration opens it.
      // The first certificate goes in twice to show that a removal takes one copy and not both.
      CertStore fill(name);
      for (const Bytes* der : {&piv, &card, &piv}) {
        Certificate c;
        ASSERT_TRUE(c.createFromEncoded(der->data(), static_cast<DWORD>(der->size())));
        ASSERT_TRUE(fill.add(c.context));
        before.push_back(qv::certDisplayName(c.context));
      }
    }
    std::optional<CertStore> store;
    if (openDuring) store.emplace(name);
    std::vector<PCCERT_CONTEXT> certs;
    // Names and contexts come back in the order they were added, so certs[1] is the card
    // certificate.
    ASSERT_EQ(qv::enumerateStore(certs, name), before);
    if (!openDuring) store.emplace(name);
    // Takes over the reference to certs[1], as deleting from a store does, so only the other two
    // are freed below.
    EXPECT_TRUE(store->remove(certs[1])) << std::hex << GetLastError();
    CertFreeCertificateContext(certs[0]);
    CertFreeCertificateContext(certs[2]);
    // Closed before the next enumeration, which then opens the store afresh and shows what was
    // really saved.
    store.reset();

    std::vector<PCCERT_CONTEXT> left;
    EXPECT_EQ(qv::enumerateStore(left, name), (std::vector<std::string>{before[0], before[2]}));
    for (PCCERT_CONTEXT c : left) CertFreeCertificateContext(c);
  }
}

}  // namespace
