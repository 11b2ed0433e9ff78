/*
 * Converts certificate names between text and DER and holds the results against OpenSSL's
 * encoding, fixed strings and exact error positions. strToName and nameText are opposite
 * directions, and most round trips compare the encoded bytes, since one name can be written as
 * text in several ways. getName reads names through a certificate context instead; to feed it
 * malformed names, commonName builds the raw bytes and certWithSubject puts them into a
 * certificate. The tests share no state, and each releases the contexts it creates.
 */
#include <openssl/x509.h>

#include <string>

#include "crypt32/cert_fixture.h"

using namespace certfix;

namespace {

// Asks for the length first, then converts. The length counts the terminator, so "CN=Test" gives 8
// and the string is cut to 7.
std::string nameText(const CERT_NAME_BLOB& b, DWORD type) {
  DWORD n = CertNameToStrA(X509_ASN_ENCODING, &b, type, nullptr, 0);
  std::string s(n, '\0');
  CertNameToStrA(X509_ASN_ENCODING, &b, type, s.data(), n);
  // The test for zero keeps n - 1 from wrapping around to a huge size.
  s.resize(n ? n - 1 : 0);
  return s;
}

// Returns no bytes at all when the text is refused. An empty name is different, as it encodes to
// the two bytes 30 00, so callers can tell the two apart.
Bytes strToName(const std::string& text, DWORD type = CERT_X500_NAME_STR) {
  DWORD n = 0;
  if (!CertStrToNameA(X509_ASN_ENCODING, text.c_str(), type, nullptr, nullptr, &n, nullptr)) return {};
  Bytes b(n);
  EXPECT_TRUE(CertStrToNameA(X509_ASN_ENCODING, text.c_str(), type, nullptr, b.data(), &n, nullptr));
  b.resize(n);
  return b;
}

// For CERT_NAME_RDN_TYPE, para points to a DWORD with the string format; the other types used here
// pass null. The returned count includes the terminator, so even a name that is not found gives 1
// and an empty string.
std::string getName(PCCERT_CONTEXT c, DWORD type, DWORD flags, void* para) {
  char buf[999];
  DWORD n = CertGetNameStringA(c, type, flags, para, buf, sizeof buf);
  EXPECT_GE(n, 1u);
  return std::string(buf);
}

// With a null pointer i2d_X509_NAME allocates the buffer itself, and it has to go back through
// OPENSSL_free once the bytes are copied.
Bytes opensslName(const X509_NAME* n) {
  unsigned char* p = nullptr;
  int len = i2d_X509_NAME(n, &p);
  Bytes b(p, p + len);
  OPENSSL_free(p);
  return b;
}

// The encoding of the name CN=<raw bytes as a UTF8String>, the bytes as given.
Bytes commonName(const std::string& raw) {
  // All lengths are written as single bytes, which holds while len + 11 stays below 128, so raw
  // may have at most 116 bytes. For four raw bytes the outer, set and inner lengths are 15, 13 and
  // 11.
  const auto len = static_cast<BYTE>(raw.size());
  // SEQUENCE { SET { SEQUENCE { OID 2.5.4.3, UTF8String } } }
  Bytes name = {0x30, static_cast<BYTE>(len + 11), 0x31, static_cast<BYTE>(len + 9), 0x30, static_cast<BYTE>(len + 7)};
  name.insert(name.end(), {0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, len});
  name.insert(name.end(), raw.begin(), raw.end());
  return name;
}

// Takes any structure type that CryptEncodeObject knows; record must be the structure that belongs
// to type, as nothing here can check it.
Bytes encoded(LPCSTR type, const void* record) {
  DWORD n = 0;
  EXPECT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, type, record, nullptr, &n));
  Bytes out(n);
  EXPECT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, type, record, out.data(), &n));
  out.resize(n);
  return out;
}

// A fixture certificate with another subject; its signature no longer
// matches, which reading its names does not check.
Bytes certWithSubject(Bytes subject) {
  const Bytes der = pemDer("piv-golden/piv-auth.crt");
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  EXPECT_NE(c, nullptr);
  if (!c) return {};
  // This copies the structure but not what it points to. Serial number, issuer, key and extensions
  // still lie in c, so c is released after the encoding is done.
  CERT_INFO info = *c->pCertInfo;
  info.Subject = {static_cast<DWORD>(subject.size()), subject.data()};
  Bytes toBeSigned = encoded(X509_CERT_TO_BE_SIGNED, &info);
  // The value is arbitrary: the certificate needs a well-formed signature field to parse, not a
  // correct one.
  BYTE signature[] = {1, 2, 3, 4};
  CERT_SIGNED_CONTENT_INFO whole{};
  whole.ToBeSigned = {static_cast<DWORD>(toBeSigned.size()), toBeSigned.data()};
  whole.SignatureAlgorithm = info.SignatureAlgorithm;
  whole.Signature = {sizeof signature, signature, 0};
  Bytes out = encoded(X509_CERT, &whole);
  CertFreeCertificateContext(c);
  return out;
}

// The parameter is the path of a fixture certificate, so each test runs once for every entry in
// kGoldenCerts.
class GoldenNames : public ::testing::TestWithParam<const char*> {};

// Subject and issuer to text and back give OpenSSL's encoding of the name.
TEST_P(GoldenNames, TextRoundTripGivesTheSameBytes) {
  const Bytes der = pemDer(GetParam());
  X509* x = x509Of(der);
  ASSERT_NE(x, nullptr);
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(c, nullptr);
  DWORD x500 = CERT_X500_NAME_STR;
  for (bool issuer : {false, true}) {
    const std::string text = getName(c, CERT_NAME_RDN_TYPE, issuer ? CERT_NAME_ISSUER_FLAG : 0, &x500);
    // The name read through the certificate must agree with the same name converted directly from
    // its encoded blob.
    EXPECT_EQ(text, nameText(issuer ? c->pCertInfo->Issuer : c->pCertInfo->Subject, CERT_X500_NAME_STR));
    // The bytes match only if the parser picks the string type that the certificate used for each
    // attribute, so this checks that choice along with order and text.
    EXPECT_EQ(strToName(text), opensslName(issuer ? X509_get_issuer_name(x) : X509_get_subject_name(x))) << text;
  }
  X509_free(x);
  CertFreeCertificateContext(c);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, GoldenNames, ::testing::ValuesIn(kGoldenCerts));

TEST(Names, GoldenSubjectReadsInEncodedOrder) {
  const Bytes der = pemDer("piv-golden/piv-auth.crt");
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(c, nullptr);
  DWORD x500 = CERT_X500_NAME_STR;
  EXPECT_EQ(getName(c, CERT_NAME_RDN_TYPE, 0, &x500),
            "C=US, O=U.S. Government, OU=ICAM Test Cards, CN=ICAM PIV Authentication");
  EXPECT_EQ(getName(c, CERT_NAME_RDN_TYPE, CERT_NAME_ISSUER_FLAG, &x500),
            "C=US, O=U.S. Government, OU=ICAM Test Cards, CN=ICAM Test Card Signing CA");
  // The simple format leaves out the attribute keys and keeps the values in the same order.
  DWORD simple = CERT_SIMPLE_NAME_STR;
  EXPECT_EQ(getName(c, CERT_NAME_RDN_TYPE, 0, &simple),
            "US, U.S. Government, ICAM Test Cards, ICAM PIV Authentication");
  // This fixture has no friendly name property, so the display name falls back to the common name.
  EXPECT_EQ(getName(c, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr), "ICAM PIV Authentication");
  EXPECT_EQ(getName(c, CERT_NAME_FRIENDLY_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr), "ICAM Test Card Signing CA");
  EXPECT_EQ(getName(c, CERT_NAME_EMAIL_TYPE, 0, nullptr), "");
  // A short buffer gets what fits and a terminator.
  char small[5];
  // Five bytes hold "ICAM" and the terminator, and the result counts what was written, not what
  // the full name would need.
  EXPECT_EQ(CertGetNameStringA(c, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, small, sizeof small), 5u);
  EXPECT_STREQ(small, "ICAM");
  CertFreeCertificateContext(c);

  // The digital signature certificate's alternative name carries mail and URL.
  const Bytes sig = pemDer("piv-golden/dig-sig.crt");
  c = CertCreateCertificateContext(X509_ASN_ENCODING, sig.data(), static_cast<DWORD>(sig.size()));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(getName(c, CERT_NAME_EMAIL_TYPE, 0, nullptr), "icam.test.cards@gsa.gov");
  EXPECT_EQ(getName(c, CERT_NAME_URL_TYPE, 0, nullptr), "urn:uuid:4f12712f-8916-4792-a797-5e1b30ef671d");
  CertFreeCertificateContext(c);
}

// A subject whose UTF8String is ill-formed reads with each byte of a bad
// sequence as \xNN: no overlong form or surrogate becomes a character, and
// no byte is lost.
TEST(Names, IllFormedUtf8InASubjectKeepsItsBytes) {
  // The first raw value is split into two literals because a hex escape takes every hex digit that
  // follows; unsplit, the b would become part of \xAF. The z in a later case is no hex digit and
  // needs no split.
  const struct {
    std::string raw, text;
  } cases[] = {
      {"a\xC0\xAF"
       "b",
       "a\\xc0\\xafb"},                                                  // overlong '/'
      {"\xE0\x80\xAF", "\\xe0\\x80\\xaf"},                               // overlong, three bytes
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},                               // a surrogate
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},                      // above U+10FFFF
      {"\xE2\x82z", "\\xe2\\x82z"},                                      // cut short by an ASCII byte
      {"ok\x80", "ok\\x80"},                                             // a stray continuation byte
      {"Caf\xC3\xA9 \xF0\x9F\x98\x80", "Caf\xC3\xA9 \xF0\x9F\x98\x80"},  // well formed
  };
  for (const auto& c : cases) {
    const Bytes der = certWithSubject(commonName(c.raw));
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(cert, nullptr) << c.raw;
    DWORD x500 = CERT_X500_NAME_STR;
    // The certificate must also be accepted in the first place: bad text in a name is no reason to
    // refuse it.
    EXPECT_EQ(getName(cert, CERT_NAME_RDN_TYPE, 0, &x500), "CN=" + c.text) << c.raw;
    CertFreeCertificateContext(cert);
  }
}

// Texts that OpenSSL also turns into names: the same bytes either way.
TEST(Names, ParserMatchesOpenSslEncoding) {
  // attrs and sets run in parallel. Equal neighbours in sets put attributes into one RDN: {0, 0,
  // 1} means that the first two share an RDN and the third stands alone.
  struct Case {
    const char* text;
    std::vector<std::pair<const char*, const char*>> attrs;  // in encoded order
    std::vector<int> sets;                                   // RDN index of each attribute
  };
  const Case cases[] = {
      {"CN=Test", {{"CN", "Test"}}, {0}},
      {"C=US; O=Quorvelan Test; CN=\"Rsa \"\"Root\"\"\"",
       {{"C", "US"}, {"O", "Quorvelan Test"}, {"CN", "Rsa \"Root\""}},
       {0, 1, 2}},
      {"CN=\"a, b + c\"", {{"CN", "a, b + c"}}, {0}},
      {"OU=One + CN=Two, O=Org", {{"OU", "One"}, {"CN", "Two"}, {"O", "Org"}}, {0, 0, 1}},
      {"E=someone@example.org, CN=Caf\xc3\xa9",
       {{"emailAddress", "someone@example.org"}, {"CN", "Caf\xc3\xa9"}},
       {0, 1}},
      {"  CN = spaced  ,O=x", {{"CN", "spaced"}, {"O", "x"}}, {0, 1}},
      {"2.5.4.3=dotted, OID.2.5.4.10=prefixed", {{"CN", "dotted"}, {"O", "prefixed"}}, {0, 1}},
  };
  for (const Case& k : cases) {
    X509_NAME* n = X509_NAME_new();
    for (size_t i = 0; i < k.attrs.size(); ++i) {
      const std::string v = k.attrs[i].second;
      // These are the characters a PrintableString may hold. A double quote is not among them, so
      // Rsa "Root" is expected as a UTF8String although it is plain ASCII.
      const bool printable =
          v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 '()+,-./:=?") ==
          std::string::npos;
      // Mail addresses are IA5String whatever they contain; other values get the narrowest type
      // that fits.
      const int type = std::string(k.attrs[i].first) == "emailAddress" ? V_ASN1_IA5STRING
                       : printable                                     ? V_ASN1_PRINTABLESTRING
                                                                       : V_ASN1_UTF8STRING;
      // For OpenSSL, -1 joins the entry to the previous RDN and 0 starts a new one, so sets of {0,
      // 0, 1} give 0, -1, 0. The i > 0 test keeps the first entry from looking before the array.
      const int set = (i > 0 && k.sets[i] == k.sets[i - 1]) ? -1 : 0;
      X509_NAME_add_entry_by_txt(n, k.attrs[i].first, type, reinterpret_cast<const unsigned char*>(v.data()),
                                 static_cast<int>(v.size()), -1, set);
    }
    EXPECT_EQ(strToName(k.text), opensslName(n)) << k.text;
    X509_NAME_free(n);
  }
}

// The comparison is between encodings because the formatter may choose other quoting or spacing
// than the input. What counts is that its own text parses back to the same name.
TEST(Names, FormatterQuotesWhatTheParserNeedsQuoted) {
  const char* texts[] = {"CN=\"a, b\"",           "CN=\"x=y\"", "CN=\" lead\"", "CN=\"\"", "CN=\"say \"\"hi\"\"\"",
                         "OU=One + CN=Two, O=Org"};
  for (const char* t : texts) {
    Bytes der = strToName(t);
    ASSERT_FALSE(der.empty()) << t;
    CERT_NAME_BLOB b{static_cast<DWORD>(der.size()), der.data()};
    const std::string back = nameText(b, CERT_X500_NAME_STR);
    EXPECT_EQ(strToName(back), der) << t << " -> " << back;
  }
}

TEST(Names, BadTextsAreRefusedWithThePlace) {
  struct Case {
    const char* text;
    size_t at;
  };
  // The position is the start of the faulty part, not the faulty character: in E=caf\xc3\xa9 it is
  // 2, where the value begins, though the first bad byte is at 5. In "CN=ok, =x" it is 7, where a
  // key should stand, and for an unclosed quote it is the opening one.
  const Case cases[] = {{"CN", 0},         {"XX=1", 0},          {"CN=ok, =x", 7}, {"CN=\"open", 3},
                        {"C=\xc3\xa9", 2}, {"E=caf\xc3\xa9", 2}, {"1.2.3.=x", 0},  {"CN=\"a\" b", 7}};
  for (const Case& k : cases) {
    DWORD n = 0;
    LPCSTR err = nullptr;
    EXPECT_FALSE(CertStrToNameA(X509_ASN_ENCODING, k.text, CERT_X500_NAME_STR, nullptr, nullptr, &n, &err)) << k.text;
    ASSERT_NE(err, nullptr) << k.text;
    // The subtraction is valid because err points into the caller's own text, not into a copy.
    EXPECT_EQ(static_cast<size_t>(err - k.text), k.at) << k.text;
  }
  // An empty text is the empty name.
  EXPECT_EQ(strToName(""), (Bytes{0x30, 0x00}));
}

TEST(Names, DecodedNameRecordsCarryValueTypes) {
  Bytes der = strToName("C=US, CN=Caf\xc3\xa9, E=a@b.c");
  DWORD n = 0;
  ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, CRYPT_X509_NAME, der.data(), static_cast<DWORD>(der.size()), 0,
                                nullptr, &n));
  // The decoded records and their strings all lie in this one block, which is made of pointers for
  // alignment and must live as long as info is used.
  std::vector<void*> mem(n / sizeof(void*) + 1);
  auto* info = reinterpret_cast<CERT_NAME_INFO*>(mem.data());
  ASSERT_TRUE(
      CryptDecodeObject(X509_ASN_ENCODING, CRYPT_X509_NAME, der.data(), static_cast<DWORD>(der.size()), 0, info, &n));
  ASSERT_EQ(info->cRDN, 3u);
  EXPECT_EQ(info->rgRDN[0].rgRDNAttr[0].dwValueType, static_cast<DWORD>(CERT_RDN_PRINTABLE_STRING));
  EXPECT_STREQ(reinterpret_cast<char*>(info->rgRDN[0].rgRDNAttr[0].Value.pbData), "US");
  EXPECT_EQ(info->rgRDN[1].rgRDNAttr[0].dwValueType, static_cast<DWORD>(CERT_RDN_UTF8_STRING));
  // UTF8String values are decoded to 16-bit characters, while the printable and IA5 kinds stay
  // single bytes, so the reader has to look at dwValueType before casting pbData.
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(info->rgRDN[1].rgRDNAttr[0].Value.pbData)), u"Caf\u00e9");
  EXPECT_EQ(info->rgRDN[2].rgRDNAttr[0].dwValueType, static_cast<DWORD>(CERT_RDN_IA5_STRING));
  // And back.
  Bytes again(der.size() + 10);
  DWORD m = static_cast<DWORD>(again.size());
  ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, CRYPT_X509_NAME, info, again.data(), &m));
  again.resize(m);
  EXPECT_EQ(again, der);
}

}  // namespace
