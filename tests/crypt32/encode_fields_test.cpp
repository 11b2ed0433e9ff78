// Structures encoded from fields a caller fills in, against known DER:
// every kind of general name, times on both sides of 2050, long contents.
#include <chrono>
#include <cstdint>
#include <string>

#include "crypt32/cert_fixture.h"

using namespace certfix;

namespace {

// Asks for the size with a null buffer, then encodes into a buffer of that size. Input refused at
// the size query gives an empty result, so the caller's comparison with known bytes fails.
Bytes encoded(LPCSTR type, const void* info) {
  DWORD n = 0;
  if (!CryptEncodeObject(X509_ASN_ENCODING, type, info, nullptr, &n)) return {};
  Bytes b(n);
  EXPECT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, type, info, b.data(), &n));
  // The second call stores the length really written in n, which may be below the size first
  // reported, so the surplus is cut off before comparing.
  b.resize(n);
  return b;
}

std::string hexOf(const Bytes& b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (BYTE x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

std::string repeated(const std::string& piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

// Counts the seconds since 1 January 1601 and scales them to the 100-nanosecond units of a
// FILETIME, split into low and high halves. Dates must not lie before 1601: a negative count would
// wrap in the unsigned cast.
FILETIME utc(int y, unsigned m, unsigned d, unsigned hh = 0, unsigned mm = 0, unsigned ss = 0) {
  using namespace std::chrono;
  const sys_days epoch = year{1601} / 1 / 1;
  const sys_seconds t = sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
  const auto ticks = static_cast<std::uint64_t>((t - epoch).count()) * 10000000u;
  return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

TEST(EncodeFields, EveryKindOfGeneralName) {
  char16_t mail[] = u"a@example.org";
  char16_t dns[] = u"example.org";
  char16_t url[] = u"http://example.org/x";
  BYTE dir[] = {0x30, 0x0B, 0x31, 0x09, 0x30, 0x07, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x00};
  BYTE ip[] = {192, 0, 2, 1};
  char reg[] = "1.2.3.4";
  char other[] = "2.16.840.1.101.3.6.6";
  BYTE otherValue[] = {0x04, 0x02, 0xD1, 0x38};
  CERT_OTHER_NAME on{other, {sizeof otherValue, otherValue}};
  CERT_ALT_NAME_ENTRY e[7] = {};
  e[0].dwAltNameChoice = CERT_ALT_NAME_OTHER_NAME;
  e[0].pOtherName = &on;
  e[1].dwAltNameChoice = CERT_ALT_NAME_RFC822_NAME;
  e[1].pwszRfc822Name = mail;
  e[2].dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
  e[2].pwszDNSName = dns;
  e[3].dwAltNameChoice = CERT_ALT_NAME_URL;
  e[3].pwszURL = url;
  e[4].dwAltNameChoice = CERT_ALT_NAME_DIRECTORY_NAME;
  e[4].DirectoryName = {sizeof dir, dir};
  e[5].dwAltNameChoice = CERT_ALT_NAME_IP_ADDRESS;
  e[5].IPAddress = {sizeof ip, ip};
  e[6].dwAltNameChoice = CERT_ALT_NAME_REGISTERED_ID;
  e[6].pszRegisteredID = reg;
  CERT_ALT_NAME_INFO names{7, e};
  // The elements follow the order of the array, not of their tags, so the URL (86) comes before
  // the directory name (A4). The directory name keeps its own SEQUENCE inside A4, because a Name
  // is a CHOICE and cannot be tagged implicitly. In the registered id, 1.2 packs into one byte as
  // 1 * 40 + 2 = 0x2A.
  EXPECT_EQ(hexOf(encoded(X509_ALTERNATE_NAME, &names)),
            "305EA01006086086480165030606A0040402D138810D61406578616D706C652E6F7267820B6578616D706C652E6F72678614687474"
            "703A2F2F6578616D706C652E6F72672F78A40D300B3109300706035504030C008704C000020188032A0304");
}

TEST(EncodeFields, KeyAttributesWithAUsagePeriod) {
  BYTE keyId[] = {0x01, 0x02};
  CERT_PRIVATE_KEY_VALIDITY period{utc(1949, 12, 31, 23, 59, 59), utc(2050, 1, 1)};
  CERT_KEY_ATTRIBUTES_INFO ka{};
  ka.KeyId = {sizeof keyId, keyId};
  ka.pPrivateKeyUsagePeriod = &period;
  EXPECT_EQ(hexOf(encoded(szOID_KEY_ATTRIBUTES, &ka)),
            "3028040201023022800F31393439313233313233353935395A810F32303530303130313030303030305A");
  // A zero FILETIME stands for a bound that is not given: element 81 disappears and the inner
  // length drops from 0x22 to 0x11. The year 2030 would fit UTCTime, yet this structure keeps the
  // four-digit form.
  period = {utc(2030, 6, 15, 12, 30, 45), {}};
  EXPECT_EQ(hexOf(encoded(szOID_KEY_ATTRIBUTES, &ka)), "3017040201023011800F32303330303631353132333034355A");
}

TEST(EncodeFields, AuthorityKeyIdentifierWithIssuerAndSerial) {
  BYTE keyId[] = {0xAB, 0xCD};
  BYTE serial[] = {0x01, 0x00, 0x80};  // little-endian 0x800001
  char16_t url[] = u"http://ca.example.org/";
  CERT_ALT_NAME_ENTRY issuer{};
  issuer.dwAltNameChoice = CERT_ALT_NAME_URL;
  issuer.pwszURL = url;
  CERT_AUTHORITY_KEY_ID2_INFO aki{};
  aki.KeyId = {sizeof keyId, keyId};
  aki.AuthorityCertIssuer = {1, &issuer};
  // The blob is only reversed, to 80 00 01. No zero byte is put in front although the top bit is
  // set, unlike the DWORD fields in the tests below.
  aki.AuthorityCertSerialNumber = {sizeof serial, serial};
  EXPECT_EQ(hexOf(encoded(X509_AUTHORITY_KEY_ID2, &aki)),
            "30238002ABCDA1188616687474703A2F2F63612E6578616D706C652E6F72672F8203800001");
}

TEST(EncodeFields, ConstraintsAndTemplates) {
  CERT_BASIC_CONSTRAINTS2_INFO bc{TRUE, TRUE, 0x80};
  // DER integers are signed, so 0x80 takes a leading zero byte and becomes 02 02 00 80. In the
  // policy constraints 0x7F still fits in one byte.
  EXPECT_EQ(hexOf(encoded(X509_BASIC_CONSTRAINTS2, &bc)), "30070101FF02020080");
  CERT_POLICY_CONSTRAINTS_INFO pc{TRUE, 0x1234, TRUE, 0x7F};
  EXPECT_EQ(hexOf(encoded(szOID_POLICY_CONSTRAINTS, &pc)), "30078002123481017F");
  char oid[] = "1.3.6.1.4.1.311.21.8.1";
  CERT_TEMPLATE_EXT t{oid, 0x8000, TRUE, 0xFFFF};
  EXPECT_EQ(hexOf(encoded(szOID_CERTIFICATE_TEMPLATE, &t)), "3016060A2B0601040182371508010203008000020300FFFF");
}

// Unsigned fields with the top bit of their 32 bits set keep all of them.
TEST(EncodeFields, LargeUnsignedFieldsKeepTheirValue) {
  // Taken as signed numbers, 0xFFFFFFFF would shrink to FF and 0xFF800000 to 80 00 00, so both
  // need a fifth byte, 00, in front. FALSE is the default for the CA flag and is left out.
  CERT_BASIC_CONSTRAINTS2_INFO bc{FALSE, TRUE, 0xFFFFFFFF};
  EXPECT_EQ(hexOf(encoded(X509_BASIC_CONSTRAINTS2, &bc)),
            "30070205"
            "00FFFFFFFF");
  CERT_POLICY_CONSTRAINTS_INFO pc{TRUE, 0xFF800000, FALSE, 0};
  EXPECT_EQ(hexOf(encoded(szOID_POLICY_CONSTRAINTS, &pc)),
            "30078005"
            "00FF800000");
}

TEST(EncodeFields, ToBeSignedCertificateWithLongExtension) {
  BYTE serial[] = {0xFF, 0xFF, 0x00};  // little-endian 0x00FFFF
  BYTE name[] = {0x30, 0x0E, 0x31, 0x0C, 0x30, 0x0A, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x03, 'Q', 'V', '1'};
  BYTE key[] = {0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03};
  BYTE params[] = {0x05, 0x00};
  // The value is itself a complete OCTET STRING: 4 header bytes and 0x128 = 296 content bytes make
  // 300. Lengths above 255 need the 82 form with two length bytes, which carries through to each
  // enclosing element.
  Bytes longValue(300, 0x04);
  longValue[0] = 0x04;
  longValue[1] = 0x82;
  longValue[2] = 0x01;
  longValue[3] = 0x28;
  char sigAlg[] = szOID_RSA_SHA256RSA;
  char keyAlg[] = szOID_RSA_RSA;
  char ext1[] = "2.5.29.19";
  char ext2[] = "1.2.3.4.5";
  BYTE bcValue[] = {0x30, 0x03, 0x01, 0x01, 0xFF};
  CERT_EXTENSION exts[2] = {{ext1, TRUE, {sizeof bcValue, bcValue}},
                            {ext2, FALSE, {static_cast<DWORD>(longValue.size()), longValue.data()}}};
  CERT_INFO info{};
  info.dwVersion = CERT_V3;
  info.SerialNumber = {sizeof serial, serial};
  // The parameters stay empty, yet the expected bytes hold 05 00 after this OID: the encoder adds
  // the NULL itself.
  info.SignatureAlgorithm.pszObjId = sigAlg;
  info.Issuer = {sizeof name, name};
  info.NotBefore = utc(2024, 2, 29, 8, 0, 0);
  // Certificate validity switches form at 2050: the 2024 date is a UTCTime (17 0D) and this one a
  // GeneralizedTime (18 0F).
  info.NotAfter = utc(2051, 3, 1);
  info.Subject = {sizeof name, name};
  info.SubjectPublicKeyInfo.Algorithm = {keyAlg, {sizeof params, params}};
  info.SubjectPublicKeyInfo.PublicKey = {sizeof key, key, 0};
  info.cExtension = 2;
  info.rgExtension = exts;
  EXPECT_EQ(
      hexOf(encoded(X509_CERT_TO_BE_SIGNED, &info)),
      "308201CAA003020102020300FFFF300D06092A864886F70D01010B0500300E310C300A06035504030C035156313020170D32343032323930"
      "38303030305A180F32303531303330313030303030305A300E310C300A06035504030C03515631301A300D06092A864886F70D0101010500"
      "0309003006020105020103A382014F3082014B300F0603551D130101FF040530030101FF3082013606042A0304050482012C04820128" +
          repeated("04", 296));
  // Version 1 is the default, so the A0 element vanishes. A zero count also drops the A3 wrapper,
  // even though rgExtension still points at the array.
  info.dwVersion = CERT_V1;
  info.cExtension = 0;
  EXPECT_EQ(hexOf(encoded(X509_CERT_TO_BE_SIGNED, &info)),
            "3072020300FFFF300D06092A864886F70D01010B0500300E310C300A06035504030C035156313020170D3234303232393038303030"
            "305A180F32303531303330313030303030305A300E310C300A06035504030C03515631301A300D06092A864886F70D010101050003"
            "09003006020105020103");
}

TEST(EncodeFields, NamesFromText) {
  const struct {
    const char* text;
    const char* der;
  } cases[] = {
      {"CN=Test User, O=Example, C=US",
       "303331123010060355040313095465737420557365723110300E060355040A13074578616D706C65310B3009060355040613025553"},
      {"CN=\"a, b\"; OU=x+OU=y", "3025310D300B06035504031304612C206231143008060355040B1301783008060355040B130179"},
      {"E=a@example.org, 2.5.4.3=#0C0141",
       "302A311C301A06092A864886F70D010901160D61406578616D706C652E6F7267310A300806035504030C0141"},
  };
  // The cases cover a separator inside quotes, which stays part of the value, a plus sign, which
  // puts two attributes into one SET, and a # value, whose hex digits are taken as finished DER.
  for (const auto& c : cases) {
    const char* text = c.text;
    DWORD n = 0;
    ASSERT_TRUE(CertStrToNameA(X509_ASN_ENCODING, text, CERT_X500_NAME_STR, nullptr, nullptr, &n, nullptr)) << text;
    Bytes b(n);
    ASSERT_TRUE(CertStrToNameA(X509_ASN_ENCODING, text, CERT_X500_NAME_STR, nullptr, b.data(), &n, nullptr));
    b.resize(n);
    EXPECT_EQ(hexOf(b), c.der) << text;
  }
}

}  // namespace
