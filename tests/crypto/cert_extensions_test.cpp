/*
 * Checks both directions of certificate extension handling: the lists that build extensions and
 * signed attributes for a new certificate or message, and describeExtension, which turns an
 * encoded extension into listing text. The building tests compare exact DER bytes and have OpenSSL
 * parse the access extension as an independent reader. The describing tests are tables of OID,
 * encoded value and full expected text, so a changed space or line end fails them. Settings are
 * put in place before the list call that uses them and stay in scope until the checks are done.
 */
#include "engine/crypto/cert_extensions.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "advapi32_crypt/crypt_fixture.h"

using cryptfix::Bytes;
using cryptfix::ScopedSetting;
using qv::CertExtensionList;
using qv::describeExtension;
using qv::SignedAttributeList;

namespace {

Bytes valueOf(const CERT_EXTENSION& e) { return Bytes(e.Value.pbData, e.Value.pbData + e.Value.cbData); }

// Borrows both the OID and the value bytes, so the arguments must outlive the use of the result.
// The casts are there because the Win32 structure has pointers to non-const; nothing is written
// through them here.
CERT_EXTENSION ext(const char* oid, const Bytes& value) {
  CERT_EXTENSION e{};
  e.pszObjId = const_cast<char*>(oid);
  e.Value = {static_cast<DWORD>(value.size()), const_cast<BYTE*>(value.data())};
  return e;
}

TEST(CertExtensionList, FourEntriesInOrder) {
  ScopedSetting file("QV_SETTING_CRYPTO_CA_ISSUERS_FILE_URL", "http://ca.example.org/caCerts/RAZIVO1.cer");
  ScopedSetting ldap("QV_SETTING_CRYPTO_CA_ISSUERS_LDAP_URL",
                     "ldap://ldap.example.org/cn%3dPROGRAM%20CA%201%2co%3dVELM%20PKI%2cc%3dUS?cACertificate;binary");
  CertExtensionList list;
  EXPECT_EQ(list.count(), 0);
  // Three calls give four entries, since addAccessAndPolicy appends the access extension and then
  // the policy. The id 0x123456 is written as four bytes, 00 12 34 56, and the usage 0x8C as a BIT
  // STRING with no unused bits, so the SEQUENCE holds 6 + 4 = 10 (0A) bytes.
  ASSERT_TRUE(list.addKeyAttributes(0x123456, 0x8C));
  list.addNaciIndicator(true, true);
  ASSERT_TRUE(list.addAccessAndPolicy("2.16.840.1.101.3.2.1.48.9"));
  ASSERT_EQ(list.count(), 4);
  EXPECT_STREQ(list.entries[0].pszObjId, "2.5.29.2");
  EXPECT_STREQ(list.entries[1].pszObjId, "2.16.840.1.101.3.6.9.1");
  EXPECT_STREQ(list.entries[2].pszObjId, "1.3.6.1.5.5.7.1.1");
  EXPECT_STREQ(list.entries[3].pszObjId, "2.5.29.32");
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(list.entries[i].fCritical);
  EXPECT_EQ(valueOf(list.entries[0]), (Bytes{0x30, 0x0A, 0x04, 0x04, 0x00, 0x12, 0x34, 0x56, 0x03, 0x02, 0x00, 0x8C}));
  EXPECT_EQ(valueOf(list.entries[1]), (Bytes{0x01, 0x01, 0x00}));
  EXPECT_EQ(list.notes(), "");
  // OpenSSL reads the access extension with both full locations.
  const Bytes aia = valueOf(list.entries[2]);
  // The parser moves the pointer it is given past what it has read, so it gets a copy and aia
  // keeps its start.
  const unsigned char* p = aia.data();
  AUTHORITY_INFO_ACCESS* parsed = d2i_AUTHORITY_INFO_ACCESS(nullptr, &p, static_cast<long>(aia.size()));
  ASSERT_NE(parsed, nullptr);
  ASSERT_EQ(sk_ACCESS_DESCRIPTION_num(parsed), 2);
  // The second description is the LDAP one. Its %3d and %2c must come through still encoded, or
  // the commas of the directory name would be mixed up with those of the URL.
  const ACCESS_DESCRIPTION* d = sk_ACCESS_DESCRIPTION_value(parsed, 1);
  EXPECT_EQ(OBJ_obj2nid(d->method), NID_ad_ca_issuers);
  ASSERT_EQ(d->location->type, GEN_URI);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(d->location->d.uniformResourceIdentifier))),
            "ldap://ldap.example.org/cn%3dPROGRAM%20CA%201%2co%3dVELM%20PKI%2cc%3dUS?cACertificate;binary");
  AUTHORITY_INFO_ACCESS_free(parsed);
}

// Without full locations the extension is never written with an empty or
// scheme-less location; the list says what it left out.
TEST(CertExtensionList, CaIssuersLocationsComeFromSettings) {
  struct Case {
    const char* file;
    const char* ldap;
    // One entry means the policy stands alone; two mean that the access extension came before it.
    // The policy is the last entry either way.
    int entries;
    const char* note;
  };
  const Case cases[] = {
      {"", "", 1, "Authority information access left out"},
      {"ca.example.org/caCerts/RAZIVO1.cer", "", 1, "is not a full URL with its scheme"},
      {"http://ca.example.org/caCerts/RAZIVO1.cer", "", 2, "crypto.ca_issuers_ldap_url is not set"},
  };
  // A left-out location is no failure: the call still returns true, and the reason is found only
  // in notes(). A file location alone is enough for the access extension, with a note about the
  // missing LDAP one.
  for (const Case& k : cases) {
    ScopedSetting file("QV_SETTING_CRYPTO_CA_ISSUERS_FILE_URL", k.file);
    ScopedSetting ldap("QV_SETTING_CRYPTO_CA_ISSUERS_LDAP_URL", k.ldap);
    CertExtensionList list;
    EXPECT_TRUE(list.addAccessAndPolicy("1.2.3.4")) << k.file;
    ASSERT_EQ(list.count(), k.entries) << k.file;
    EXPECT_STREQ(list.entries[list.count() - 1].pszObjId, "2.5.29.32");
    EXPECT_NE(list.notes().find(k.note), std::string::npos) << list.notes();
  }
}

TEST(CertExtensionList, PolicyMustBeADottedOid) {
  CertExtensionList list;
  EXPECT_FALSE(list.addCertificatePolicy("SomeOid"));
  EXPECT_EQ(list.count(), 0);
  // The refused policy left no entry behind, so this one lands at index 0. With (false, false)
  // both the OID and the BOOLEAN differ from the (true, true) call above.
  list.addNaciIndicator(false, false);
  EXPECT_STREQ(list.entries[0].pszObjId, "1.3.6.1.4.1.29138.6.9.1");
  EXPECT_EQ(valueOf(list.entries[0]), (Bytes{0x01, 0x01, 0x01}));
}

TEST(SignedAttributeList, PivContentType) {
  SignedAttributeList list;
  // An empty list gives a null pointer instead of a pointer to no entries, and clear() must bring
  // that state back.
  EXPECT_EQ(list.entriesOrNull(), nullptr);
  list.addPivContentType();
  ASSERT_NE(list.entriesOrNull(), nullptr);
  EXPECT_EQ(list.count(), 1);
  const CRYPT_ATTRIBUTE& a = list.entriesOrNull()[0];
  // The attribute's value is itself an encoded OID, 2.16.840.1.101.3.6.1: 60 is 96 = 2 * 40 + 16,
  // and 86 48 is 6 * 128 + 72 = 840.
  EXPECT_STREQ(a.pszObjId, "1.2.840.113549.1.9.3");
  ASSERT_EQ(a.cValue, 1u);
  EXPECT_EQ(Bytes(a.rgValue[0].pbData, a.rgValue[0].pbData + a.rgValue[0].cbData),
            (Bytes{0x06, 0x08, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x06, 0x01}));
  list.clear();
  EXPECT_EQ(list.entriesOrNull(), nullptr);
}

TEST(DescribeExtension, Table) {
  struct Case {
    const char* oid;
    Bytes value;
    const char* text;
  };
  // The key usage 03 02 01 86 has one unused bit, and 86 is 80 + 04 + 02: signature, certificate
  // sign and CRL sign. A value that fails to decode puts a "Could not decode" line before the
  // extension's name, and an unknown OID is treated the same way. The cut BOOLEAN 01 01 is
  // different: its line just ends without a verdict. Basic constraints are listed by name alone,
  // and the application policies as plain hex.
  const Case cases[] = {
      {"2.5.29.15", {0x03, 0x02, 0x01, 0x86}, "szOID_KEY_USAGE, DIGITAL_SIGNATURE CERT_SIGN CRL_SIGN \n"},
      {"2.16.840.1.101.3.6.9.1",
       {0x01, 0x01, 0x00},
       "id-piv_NACI (Fips-201, App D) 2.16.840.1.101.3.6.9.1  False: NACI completed\n"},
      {"2.16.840.1.101.3.6.9.1", {0x01, 0x01}, "id-piv_NACI (Fips-201, App D) 2.16.840.1.101.3.6.9.1  \n"},
      {"1.3.6.1.4.1.29138.6.9.1",
       {0x01, 0x01, 0x01},
       "id-twic_interim 1.3.6.1.4.1.29138.6.9.1  True: NACI not completed\n"},
      {"2.5.29.14", {0x04, 0x02, 0xAB, 0xCD}, "szOID_SUBJECT_KEY_IDENTIFIER\n  ab cd \n"},
      {"1.2.3.4.5", {0x05, 0x00}, "Could not decode certificate extension oid 1.2.3.4.5\n1.2.3.4.5\n"},
      {"2.5.29.19", {0x30, 0x03, 0x01, 0x01, 0xFF}, "szOID_BASIC_CONSTRAINTS2, 2.5.29.19\n"},
      {"2.5.29.14",
       {0x05, 0x00},
       "Could not decode certificate extension oid 2.5.29.14\nszOID_SUBJECT_KEY_IDENTIFIER\n"},
      {"1.3.6.1.4.1.311.21.10", {0x30, 0x00}, "szOID_APPLICATION_CERT_POLICIES 1.3.6.1.4.1.311.21.10\n  30 00 \n"},
      {"2.5.29.37",
       {0x30, 0x14, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03,
        0x02, 0x06, 0x08, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x06, 0x08},
       "szOID_ENHANCED_KEY_USAGE\n  CLIENT_AUTH 1.3.6.1.5.5.7.3.2\n  id-piv-cardauth 2.16.840.1.101.3.6.8\n"},
  };
  for (const Case& k : cases) EXPECT_EQ(describeExtension(ext(k.oid, k.value)), k.text) << k.oid;
}

TEST(DescribeExtension, AlternativeNamesAndKeyAttributes) {
  // Ten RFC 822 names are too many for the listing.
  CERT_ALT_NAME_ENTRY names[10];
  char16_t mail[] = u"a@b.c";
  // Every entry points at the one mail buffer, which must live until both encodings are done.
  for (auto& n : names) {
    n = {};
    n.dwAltNameChoice = CERT_ALT_NAME_RFC822_NAME;
    n.pwszRfc822Name = mail;
  }
  CERT_ALT_NAME_INFO info{10, names};
  Bytes der(400);
  // Goes in as the buffer's capacity and comes out as the encoded size, to which der is then cut.
  // Ten names take 72 bytes: 2 for the header and 7 for each name.
  DWORD n = static_cast<DWORD>(der.size());
  ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, szOID_SUBJECT_ALT_NAME2, &info, der.data(), &n));
  der.resize(n);
  EXPECT_EQ(describeExtension(ext("2.5.29.17", der)), "szOID_SUBJECT_ALT_NAME2\nBadly formed CERT_ALT_NAME_INFO\n");
  info.cAltEntry = 2;
  // The buffer shrank to the first encoding's size, so it is grown again before it is reused.
  der.resize(400);
  n = static_cast<DWORD>(der.size());
  ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, szOID_SUBJECT_ALT_NAME2, &info, der.data(), &n));
  der.resize(n);
  EXPECT_EQ(describeExtension(ext("2.5.29.17", der)), "szOID_SUBJECT_ALT_NAME2\n  a@b.c\n  a@b.c\n");

  CertExtensionList list;
  ASSERT_TRUE(list.addKeyAttributes(0x123456, 0x8C));
  EXPECT_EQ(describeExtension(list.entries[0]),
            "szOID_KEY_ATTRIBUTES\n  DIGITAL_SIGNATURE KEY_AGREEMENT CERT_SIGN \n  Id 00 12 34 56 \n");
}

// Alternative names of every kind, name constraints and inhibitAnyPolicy,
// one entry a line in the platform's words.
TEST(DescribeExtension, NamesAndConstraintsAsThePlatformWritesThem) {
  const Bytes san = {0x30, 0x2C, 0x86, 0x0D, 'u', 'r', 'n', ':', 'u', 'u',  'i',  'd',  ':',  '1',  '2', '3',
                     '4',  0x82, 0x09, 'a',  '.', 'e', 'x', 'a', 'm', 'p',  'l',  'e',  0x87, 0x04, 10,  1,
                     2,    3,    0x81, 0x05, 'x', '@', 'y', '.', 'z', 0x88, 0x03, 0x2A, 0x03, 0x04};
  // [4] { O=Bridge, OU=excluded constraint }, [3] { }, a DNS name, [5] { [1] "p" }.
  const Bytes dirX400Edi = {'0',  'I',  0xA4, '1',  '0', 0x2F, '1', 0x0F, '0',  0x0D, 0x06, 0x03, 'U',  0x04, 0x0A,
                            0x0C, 0x06, 'B',  'r',  'i', 'd',  'g', 'e',  '1',  0x1C, '0',  0x1A, 0x06, 0x03, 'U',
                            0x04, 0x0B, 0x0C, 0x13, 'e', 'x',  'c', 'l',  'u',  'd',  'e',  'd',  ' ',  'c',  'o',
                            'n',  's',  't',  'r',  'a', 'i',  'n', 't',  0xA3, 0x02, '0',  0x00, 0x82, 0x09, 'b',
                            '.',  'e',  'x',  'a',  'm', 'p',  'l', 'e',  0xA5, 0x05, 0xA1, 0x03, 0x0C, 0x01, 'p'};
  // An IP constraint is eight bytes, address and then mask. Only the permitted part [0] is there,
  // so the excluded part is listed as None.
  const Bytes constraints = {0x30, 0x0E, 0xA0, 0x0C, 0x30, 0x0A, 0x87, 0x08, 192, 168, 0, 0, 255, 255, 0, 0};
  // A directory name is listed last RDN first, so O, OU in the encoding becomes OU, O. The arc of
  // 2^64 is 82, eight times 80, then 00: a 2 followed by nine groups of seven zero bits, 2 * 2^63.
  // The id 80 01 is refused because an arc can't begin with 80; its "4 bytes" count the tag and
  // length too. In that case the names before and after it are still listed, under a "Could not
  // decode" line.
  struct Case {
    const char* oid;
    Bytes value;
    const char* text;
  } cases[] = {
      {"2.5.29.17", san,
       "szOID_SUBJECT_ALT_NAME2\n  URL=urn:uuid:1234\n  DNS Name=a.example\n  IP Address=10.1.2.3\n  x@y.z\n"
       "  Registered ID=1.2.3.4\n"},
      // A directory name, an X.400 address and an EDI party name, each
      // listed whole among the others.
      {"2.5.29.17", dirX400Edi,
       "szOID_SUBJECT_ALT_NAME2\n  Directory Address:\n       OU=excluded constraint\n       O=Bridge\n"
       "  X400 Address=30 00\n  DNS Name=b.example\n  EDI Party Name=a1 03 0c 01 70\n"},
      {"2.5.29.30", constraints,
       "szOID_NAME_CONSTRAINTS, 2.5.29.30\n  Permitted\n       [1]Subtrees (0..Max):\n"
       "            IP Address=192.168.0.0 Mask=255.255.0.0\n  Excluded=None\n"},
      {"2.5.29.54", {0x02, 0x01, 0x00}, "szOID_INHIBIT_ANY_POLICY, 2.5.29.54\n  Skip Certs=0\n"},
      {"2.5.29.30",
       {0x30, 0x02, 0xA2, 0x00},
       "Could not decode certificate extension oid 2.5.29.30\nszOID_NAME_CONSTRAINTS, 2.5.29.30\n"},
      // Control characters inside names are shown escaped: no entry is lost
      // or broken over lines.
      {"2.5.29.17",
       {0x30, 0x0E, 0x82, 0x03, 'a', '\n', 'b', 0x82, 0x02, 'c', 'd', 0x81, 0x03, 'e', '\r', 'f'},
       "szOID_SUBJECT_ALT_NAME2\n  DNS Name=a\\x0ab\n  DNS Name=cd\n  e\\x0df\n"},
      // An arc of 2^64 reads; an entry that does not read leaves the others.
      {"2.5.29.17",
       {0x30, 0x11, 0x88, 0x0C, 0x88, 0x37, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x82, 0x01,
        'a'},
       "szOID_SUBJECT_ALT_NAME2\n  Registered ID=2.999.18446744073709551616\n  DNS Name=a\n"},
      {"2.5.29.17",
       {0x30, 0x0D, 0x82, 0x01, 'a', 0x88, 0x02, 0x80, 0x01, 0x81, 0x04, 'm', 0x00, '@', 'b'},
       "Could not decode certificate extension oid 2.5.29.17\nszOID_SUBJECT_ALT_NAME2\n  DNS Name=a\n"
       "  Entry that can't be read: [8], 4 bytes\n  m\\x00@b\n"},
      {"2.5.29.54",
       {0x04, 0x01, 0x00},
       "Could not decode certificate extension oid 2.5.29.54\nszOID_INHIBIT_ANY_POLICY, 2.5.29.54\n"},
  };
  for (const Case& k : cases) EXPECT_EQ(describeExtension(ext(k.oid, k.value)), k.text) << k.oid;
}

}  // namespace
