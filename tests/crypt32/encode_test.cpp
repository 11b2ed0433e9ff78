#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "crypt32/cert_fixture.h"

using namespace certfix;

namespace {

// A decoded record in a pointer-aligned buffer.
struct Decoded {
  std::vector<void*> mem;
  DWORD size = 0;
  template <typename T>
  T* as() {
    return reinterpret_cast<T*>(mem.data());
  }
};

bool decode(LPCSTR type, const Bytes& der, Decoded& out, DWORD flags = 0) {
  DWORD n = 0;
  if (!CryptDecodeObject(X509_ASN_ENCODING, type, der.data(), static_cast<DWORD>(der.size()), flags, nullptr, &n))
    return false;
  out.mem.assign(n / sizeof(void*) + 1, nullptr);
  out.size = n;
  return CryptDecodeObject(X509_ASN_ENCODING, type, der.data(), static_cast<DWORD>(der.size()), flags, out.mem.data(),
                           &n) != FALSE;
}

Bytes encode(LPCSTR type, const void* info) {
  DWORD n = 0;
  if (!CryptEncodeObject(X509_ASN_ENCODING, type, info, nullptr, &n)) return {};
  Bytes b(n);
  EXPECT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, type, info, b.data(), &n));
  b.resize(n);
  return b;
}

Bytes valueOf(const CERT_EXTENSION& x) { return Bytes(x.Value.pbData, x.Value.pbData + x.Value.cbData); }

// Every extension of every fixture decodes by its OID and encodes back to
// the same bytes; cut short, it is refused.
TEST(Encode, FixtureExtensionsRoundTrip) {
  int decoded = 0;
  for (const char* f : kGoldenCerts) {
    const Bytes der = pemDer(f);
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(c, nullptr) << f;
    for (DWORD i = 0; i < c->pCertInfo->cExtension; ++i) {
      const CERT_EXTENSION& x = c->pCertInfo->rgExtension[i];
      const Bytes value = valueOf(x);
      Decoded d;
      if (!decode(x.pszObjId, value, d)) {
        // Only the PIV NACI indicator has no structure of its own here.
        EXPECT_STREQ(x.pszObjId, "2.16.840.1.101.3.6.9.1") << f;
        continue;
      }
      ++decoded;
      EXPECT_EQ(encode(x.pszObjId, d.mem.data()), value) << f << " " << x.pszObjId;
      for (size_t cut = 1; cut < value.size(); cut += 7) {
        Bytes shorter(value.begin(), value.end() - static_cast<std::ptrdiff_t>(cut));
        Decoded bad;
        EXPECT_FALSE(decode(x.pszObjId, shorter, bad)) << f << " " << x.pszObjId << " cut " << cut;
      }
    }
    CertFreeCertificateContext(c);
  }
  EXPECT_GT(decoded, 40);
}

TEST(Encode, SizeQueryShortBufferAndAllocation) {
  const Bytes value = {0x04, 0x03, 1, 2, 3};
  DWORD n = 0;
  ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, X509_OCTET_STRING, value.data(), 5, 0, nullptr, &n));
  std::vector<void*> mem(n / sizeof(void*) + 1);
  DWORD shortLen = n - 1;
  SetLastError(0);
  EXPECT_FALSE(CryptDecodeObject(X509_ASN_ENCODING, X509_OCTET_STRING, value.data(), 5, 0, mem.data(), &shortLen));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(shortLen, n);
  CRYPT_DATA_BLOB* blob = nullptr;
  DWORD len = 0;
  ASSERT_TRUE(
      CryptDecodeObject(X509_ASN_ENCODING, X509_OCTET_STRING, value.data(), 5, CRYPT_DECODE_ALLOC_FLAG, &blob, &len));
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(Bytes(blob->pbData, blob->pbData + blob->cbData), (Bytes{1, 2, 3}));
  LocalFree(blob);
  // Unknown structure types are not found.
  SetLastError(0);
  EXPECT_FALSE(CryptDecodeObject(X509_ASN_ENCODING, "1.2.3.4", value.data(), 5, 0, nullptr, &n));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(Encode, PivAlternativeNameCarriesTheFascn) {
  const Bytes der = pemDer("piv-golden/dig-sig.crt");
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(c, nullptr);
  const CERT_EXTENSION* san = nullptr;
  for (DWORD i = 0; i < c->pCertInfo->cExtension; ++i)
    if (std::strcmp(c->pCertInfo->rgExtension[i].pszObjId, szOID_SUBJECT_ALT_NAME2) == 0)
      san = &c->pCertInfo->rgExtension[i];
  ASSERT_NE(san, nullptr);
  Decoded d;
  ASSERT_TRUE(decode(szOID_SUBJECT_ALT_NAME2, valueOf(*san), d));
  auto* info = d.as<CERT_ALT_NAME_INFO>();
  ASSERT_EQ(info->cAltEntry, 3u);
  ASSERT_EQ(info->rgAltEntry[0].dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_OTHER_NAME));
  EXPECT_STREQ(info->rgAltEntry[0].pOtherName->pszObjId, "2.16.840.1.101.3.6.6");
  const CRYPT_OBJID_BLOB& v = info->rgAltEntry[0].pOtherName->Value;
  ASSERT_EQ(v.cbData, 27u);  // OCTET STRING of the 25-byte FASC-N
  EXPECT_EQ(v.pbData[0], 0x04);
  EXPECT_EQ(v.pbData[2], 0xD1);
  EXPECT_EQ(info->rgAltEntry[1].dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_URL));
  EXPECT_EQ(std::u16string(info->rgAltEntry[1].pwszURL), u"urn:uuid:4f12712f-8916-4792-a797-5e1b30ef671d");
  EXPECT_EQ(info->rgAltEntry[2].dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_RFC822_NAME));
  CertFreeCertificateContext(c);
}

TEST(Encode, KeyAttributesAndAccessAndPolicy) {
  BYTE keyId[] = {0x00, 0x12, 0x34, 0x56};
  BYTE usage = 0x8C;
  CERT_KEY_ATTRIBUTES_INFO ka{};
  ka.KeyId = {4, keyId};
  ka.IntendedKeyUsage = {1, &usage, 0};
  EXPECT_EQ(encode(szOID_KEY_ATTRIBUTES, &ka),
            (Bytes{0x30, 0x0A, 0x04, 0x04, 0x00, 0x12, 0x34, 0x56, 0x03, 0x02, 0x00, 0x8C}));
  // Key usage as a named bit list: trailing zero bits dropped.
  BYTE ku[] = {0x86, 0x00};
  CRYPT_BIT_BLOB kub{2, ku, 0};
  EXPECT_EQ(encode(X509_KEY_USAGE, &kub), (Bytes{0x03, 0x02, 0x01, 0x86}));

  char16_t url1[] = u"http://ca.example.org/caCerts/RAZIVO1.cer";
  char16_t url2[] = u"ldap://ldap.example.org/cn%3dPROGRAM%20CA";
  char method[] = szOID_PKIX_CA_ISSUERS;
  CERT_ACCESS_DESCRIPTION ad[2] = {};
  ad[0].pszAccessMethod = method;
  ad[0].AccessLocation.dwAltNameChoice = CERT_ALT_NAME_URL;
  ad[0].AccessLocation.pwszURL = url1;
  ad[1] = ad[0];
  ad[1].AccessLocation.pwszURL = url2;
  CERT_AUTHORITY_INFO_ACCESS aia{2, ad};
  const Bytes aiaDer = encode(szOID_AUTHORITY_INFO_ACCESS, &aia);
  ASSERT_FALSE(aiaDer.empty());
  const unsigned char* p = aiaDer.data();
  AUTHORITY_INFO_ACCESS* parsed = d2i_AUTHORITY_INFO_ACCESS(nullptr, &p, static_cast<long>(aiaDer.size()));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(sk_ACCESS_DESCRIPTION_num(parsed), 2);
  AUTHORITY_INFO_ACCESS_free(parsed);
  // A location that is not IA5 text is refused.
  char16_t bad[] = u"http://caf\u00e9";
  ad[1].AccessLocation.pwszURL = bad;
  DWORD n = 0;
  EXPECT_FALSE(CryptEncodeObject(X509_ASN_ENCODING, szOID_AUTHORITY_INFO_ACCESS, &aia, nullptr, &n));

  char policy[] = "2.16.840.1.101.3.2.1.48.9";
  CERT_POLICY_INFO pi{policy, 0, nullptr};
  CERT_POLICIES_INFO pols{1, &pi};
  const Bytes polDer = encode(szOID_CERT_POLICIES, &pols);
  Decoded d;
  ASSERT_TRUE(decode(szOID_CERT_POLICIES, polDer, d));
  EXPECT_STREQ(d.as<CERT_POLICIES_INFO>()->rgPolicyInfo[0].pszPolicyIdentifier, policy);
  char notOid[] = "not.an.oid";
  pi.pszPolicyIdentifier = notOid;
  EXPECT_FALSE(CryptEncodeObject(X509_ASN_ENCODING, szOID_CERT_POLICIES, &pols, nullptr, &n));
}

// RSA_CSP_PUBLICKEYBLOB both ways, against OpenSSL's view of the key.
TEST(Encode, RsaPublicKeyBlob) {
  const Bytes der = pemDer("piv-golden/piv-auth.crt");
  X509* x = x509Of(der);
  EVP_PKEY* k = X509_get0_pubkey(x);
  BIGNUM *n = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e);
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  const CRYPT_BIT_BLOB& bits = c->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  Decoded d;
  ASSERT_TRUE(decode(RSA_CSP_PUBLICKEYBLOB, Bytes(bits.pbData, bits.pbData + bits.cbData), d));
  const BYTE* blob = d.as<BYTE>();
  EXPECT_EQ(blob[0], PUBLICKEYBLOB);
  RSAPUBKEY rsa;
  std::memcpy(&rsa, blob + 8, sizeof rsa);
  EXPECT_EQ(rsa.magic, 0x31415352u);
  EXPECT_EQ(rsa.bitlen, 2048u);
  EXPECT_EQ(rsa.pubexp, BN_get_word(e));
  BIGNUM* m = BN_lebin2bn(blob + 20, 256, nullptr);
  EXPECT_EQ(BN_cmp(m, n), 0);
  EXPECT_EQ(encode(RSA_CSP_PUBLICKEYBLOB, blob), Bytes(bits.pbData, bits.pbData + bits.cbData));
  BN_free(m);
  BN_free(n);
  BN_free(e);
  X509_free(x);
  CertFreeCertificateContext(c);
}

TEST(Encode, SignedCertificateAndToBeSigned) {
  const Bytes der = pemDer("piv-ca/root-ca.crt");
  Decoded signedCert, tbs;
  ASSERT_TRUE(decode(X509_CERT, der, signedCert));
  auto* s = signedCert.as<CERT_SIGNED_CONTENT_INFO>();
  EXPECT_STREQ(s->SignatureAlgorithm.pszObjId, szOID_RSA_SHA256RSA);
  EXPECT_EQ(encode(X509_CERT, s), der);
  ASSERT_TRUE(decode(X509_CERT_TO_BE_SIGNED, der, tbs));
  const Bytes tbsDer(s->ToBeSigned.pbData, s->ToBeSigned.pbData + s->ToBeSigned.cbData);
  EXPECT_EQ(encode(X509_CERT_TO_BE_SIGNED, tbs.mem.data()), tbsDer);
  Decoded tbs2;
  ASSERT_TRUE(decode(X509_CERT_TO_BE_SIGNED, tbsDer, tbs2, CRYPT_DECODE_TO_BE_SIGNED_FLAG));
  EXPECT_EQ(tbs2.as<CERT_INFO>()->dwVersion, static_cast<DWORD>(CERT_V3));
}

// Structures of the listing's table that no fixture carries: DER that
// decodes and encodes back to itself.
TEST(Encode, MoreExtensionStructuresRoundTrip) {
  struct Case {
    const char* type;
    Bytes der;
  };
  const Case cases[] = {
      {szOID_ENROLL_CERTTYPE_EXTENSION, {0x1E, 0x08, 0x00, 'U', 0x00, 's', 0x00, 'e', 0x00, 'r'}},
      {szOID_ENROLL_CERTTYPE_EXTENSION, {0x0C, 0x02, 'o', 'k'}},
      {szOID_CERTIFICATE_TEMPLATE, {0x30, 0x0A, 0x06, 0x02, 0x2A, 0x03, 0x02, 0x01, 0x64, 0x02, 0x01, 0x05}},
      {szOID_CERTIFICATE_TEMPLATE, {0x30, 0x07, 0x06, 0x02, 0x2A, 0x03, 0x02, 0x01, 0x01}},
      {szOID_RSA_SMIMECapabilities,
       {0x30, 0x0E, 0x30, 0x06, 0x06, 0x02, 0x2A, 0x03, 0x05, 0x00, 0x30, 0x04, 0x06, 0x02, 0x2A, 0x04}},
      {"2.16.840.1.113730.1.1", {0x03, 0x02, 0x07, 0x80}},
      {szOID_POLICY_CONSTRAINTS, {0x30, 0x03, 0x80, 0x01, 0x00}},
      {szOID_POLICY_MAPPINGS, {0x30, 0x08, 0x30, 0x06, 0x06, 0x01, 0x2A, 0x06, 0x01, 0x2B}},
  };
  for (const Case& k : cases) {
    Decoded d;
    ASSERT_TRUE(decode(k.type, k.der, d)) << k.type;
    EXPECT_EQ(encode(k.type, d.mem.data()), k.der) << k.type;
  }
  Decoded d;
  ASSERT_TRUE(decode(szOID_ENROLL_CERTTYPE_EXTENSION, cases[0].der, d));
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(d.as<CERT_NAME_VALUE>()->Value.pbData)), u"User");
}

TEST(Encode, SmallTypes) {
  int v = -129;
  EXPECT_EQ(encode(X509_INTEGER, &v), (Bytes{0x02, 0x02, 0xFF, 0x7F}));
  BYTE le[] = {0x80, 0x00};
  CRYPT_INTEGER_BLOB big{2, le};
  EXPECT_EQ(encode(X509_MULTI_BYTE_INTEGER, &big), (Bytes{0x02, 0x02, 0x00, 0x80}));
  CERT_BASIC_CONSTRAINTS2_INFO bc{TRUE, TRUE, 0};
  EXPECT_EQ(encode(X509_BASIC_CONSTRAINTS2, &bc), (Bytes{0x30, 0x06, 0x01, 0x01, 0xFF, 0x02, 0x01, 0x00}));
  char oid[] = "2.16.840.1.101.3.6.1";
  LPSTR po = oid;
  EXPECT_EQ(encode(X509_OBJECT_IDENTIFIER, &po), (Bytes{0x06, 0x08, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x06, 0x01}));
  BYTE value[] = {0x06, 0x08, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x06, 0x01};
  CRYPT_ATTR_BLOB ab{sizeof value, value};
  char ct[] = szOID_RSA_contentType;
  CRYPT_ATTRIBUTE attr{ct, 1, &ab};
  const Bytes attrDer = encode(PKCS_ATTRIBUTE, &attr);
  Decoded d;
  ASSERT_TRUE(decode(PKCS_ATTRIBUTE, attrDer, d));
  EXPECT_STREQ(d.as<CRYPT_ATTRIBUTE>()->pszObjId, ct);
  ASSERT_EQ(d.as<CRYPT_ATTRIBUTE>()->cValue, 1u);
  EXPECT_EQ(d.as<CRYPT_ATTRIBUTE>()->rgValue[0].cbData, sizeof value);
}

}  // namespace
