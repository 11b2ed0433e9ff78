/*
 * Issues certificates with keys from named containers, checks them with the library and the
 * openssl program, then looks up private keys and certificate properties. Container makes a fresh
 * signature key, and makeCert turns that key and two names into a signed certificate that the
 * tests parse again. The issuing test fills in its leaf certificate by hand, because makeCert
 * signs with the same key that it certifies. Containers are found by name, so each test uses names
 * of its own, and temporary files carry the process id.
 */
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "crypt32/cert_fixture.h"

using namespace certfix;

namespace {

// Unlike its namesake in the names tests, this one counts a refused text as a test failure, since
// the names here are meant to be valid.
Bytes strToName(const char* text) {
  DWORD n = 0;
  EXPECT_TRUE(CertStrToNameA(X509_ASN_ENCODING, text, CERT_X500_NAME_STR, nullptr, nullptr, &n, nullptr));
  Bytes b(n);
  CertStrToNameA(X509_ASN_ENCODING, text, CERT_X500_NAME_STR, nullptr, b.data(), &n, nullptr);
  return b;
}

// FILETIME counts steps of 100 ns from 1601. The constant 11644473600 is the number of seconds
// from there to 1970, and the factor 10000000 turns seconds into steps. A year is taken as 365
// days, which is close enough for a validity period.
FILETIME now(int addYears) {
  const unsigned long long secs = static_cast<unsigned long long>(time(nullptr)) + 11644473600ull +
                                  static_cast<unsigned long long>(addYears) * 365 * 86400;
  const unsigned long long t = secs * 10000000ull;
  return {static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

// A container with a fresh signature pair, released with the object.
struct Container {
  HCRYPTPROV prov = 0;
  explicit Container(const char* name) {
    // Removes a key set that an earlier run left under this name, as CRYPT_NEWKEYSET fails if one
    // exists. The result is ignored because usually there is nothing to delete.
    CryptAcquireContextA(&prov, name, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_DELETEKEYSET);
    // Deleting leaves no usable handle in prov, so it is cleared before the real acquire.
    prov = 0;
    EXPECT_TRUE(CryptAcquireContextA(&prov, name, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_NEWKEYSET));
    HCRYPTKEY k = 0;
    // The upper 16 bits of the flags give the key length, here 1024 bits, and the lower ones the
    // options.
    EXPECT_TRUE(CryptGenKey(prov, AT_SIGNATURE, (1024u << 16) | CRYPT_EXPORTABLE, &k));
    // This closes the handle only; the key pair stays in the container, where AT_SIGNATURE finds
    // it.
    CryptDestroyKey(k);
  }
  // Releasing the provider does not delete the named key set. The next constructor with the same
  // name does that.
  ~Container() { CryptReleaseContext(prov, 0); }
};

// Builds and signs a certificate for the container's signature key.
Bytes makeCert(HCRYPTPROV prov, const char* issuer, const char* subject, BYTE* issuerId, BYTE* subjectId,
               const char* sigOid = szOID_RSA_SHA1RSA) {
  // info stores pointers to these buffers, so they must live until the certificate is encoded at
  // the end.
  Bytes issuerDer = strToName(issuer), subjectDer = strToName(subject);
  DWORD n = 0;
  CryptExportPublicKeyInfo(prov, AT_SIGNATURE, X509_ASN_ENCODING, nullptr, &n);
  std::vector<void*> spkiMem(n / sizeof(void*) + 1);
  auto* spki = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(spkiMem.data());
  EXPECT_TRUE(CryptExportPublicKeyInfo(prov, AT_SIGNATURE, X509_ASN_ENCODING, spki, &n));
  // Integers are stored with the lowest byte first, so these bytes are 0x12345678, the 305419896
  // that openssl prints in the self-signed test.
  BYTE serial[] = {0x78, 0x56, 0x34, 0x12};
  // pszObjId is not const, so the identifier is copied into a writable array. It must fit into 64
  // characters with its terminator.
  char sig[64];
  std::strcpy(sig, sigOid);
  CERT_INFO info{};
  info.dwVersion = CERT_V3;
  info.SerialNumber = {4, serial};
  info.SignatureAlgorithm.pszObjId = sig;
  info.Issuer = {static_cast<DWORD>(issuerDer.size()), issuerDer.data()};
  info.Subject = {static_cast<DWORD>(subjectDer.size()), subjectDer.data()};
  info.NotBefore = now(0);
  info.NotAfter = now(1);
  info.SubjectPublicKeyInfo = *spki;
  info.SubjectPublicKeyInfo.Algorithm.Parameters = {};
  // A null id leaves the field out. Otherwise exactly four bytes are read, so callers must pass
  // arrays of at least that size.
  if (issuerId) info.IssuerUniqueId = {4, issuerId, 0};
  if (subjectId) info.SubjectUniqueId = {4, subjectId, 0};
  // The highest bit stands for the first usage: 0x80 is digital signature, 0x04 certificate
  // signing and 0x02 CRL signing, which are the three that openssl lists.
  BYTE usage = 0x86;
  CRYPT_BIT_BLOB ku{1, &usage, 0};
  Bytes kuDer(16);
  DWORD kuLen = 16;
  // An extension carries its value as finished DER, so the usage is encoded on its own first. The
  // result is four bytes, well within the sixteen.
  EXPECT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, X509_KEY_USAGE, &ku, kuDer.data(), &kuLen));
  char kuOid[] = szOID_KEY_USAGE;
  CERT_EXTENSION ext{kuOid, TRUE, {kuLen, kuDer.data()}};
  info.cExtension = 1;
  info.rgExtension = &ext;
  DWORD len = 0;
  // A failed size query is not counted as a test failure. It returns no bytes and leaves the error
  // code for the caller, which is what the refusal test reads.
  if (!CryptSignAndEncodeCertificate(prov, AT_SIGNATURE, X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, &info,
                                     &info.SignatureAlgorithm, nullptr, nullptr, &len))
    return {};
  Bytes out(len);
  EXPECT_TRUE(CryptSignAndEncodeCertificate(prov, AT_SIGNATURE, X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, &info,
                                            &info.SignatureAlgorithm, nullptr, out.data(), &len));
  out.resize(len);
  return out;
}

// The process id keeps test processes that run at the same time from overwriting each other's
// files.
std::string tempFile(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string("qv-c32-") + std::to_string(getpid()) + name)).string();
}

// A self-signed certificate with unique ids parses with openssl, carries
// what was asked for and verifies against itself.
TEST(SignAndEncode, SelfSignedCertificateIsReadAndVerifiedByOpenSsl) {
  Container box("sign_test_self");
  BYTE issuerId[] = {0x01, 0x70, 0x00, 0x11}, subjectId[] = {0x11, 0x00, 0x70, 0x01};
  // Both rounds use the same key and names, so the signature algorithm is the one intended
  // difference.
  for (const char* sigOid : {szOID_RSA_SHA1RSA, szOID_RSA_SHA256RSA}) {
    const Bytes der =
        makeCert(box.prov, "C=US, O=Quorvelan, CN=Self", "C=US, O=Quorvelan, CN=Self", issuerId, subjectId, sigOid);
    ASSERT_FALSE(der.empty());
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(c, nullptr);
    // flags goes in as the checks to make and comes out as the checks that failed, so zero means
    // that the signature is good.
    DWORD flags = CERT_STORE_SIGNATURE_FLAG;
    EXPECT_TRUE(CertVerifySubjectCertificateContext(c, c, &flags));
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(Bytes(c->pCertInfo->SubjectUniqueId.pbData, c->pCertInfo->SubjectUniqueId.pbData + 4),
              Bytes(subjectId, subjectId + 4));
    CertFreeCertificateContext(c);

    const std::string path = tempFile("self.der");
    writeFile(path, der);
    std::string text;
    ASSERT_EQ(run("openssl x509 -inform DER -noout -text -in " + path, &text), 0) << text;
    EXPECT_NE(text.find("Serial Number: 305419896 (0x12345678)"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: C = US, O = Quorvelan, CN = Self"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject Unique ID:"), std::string::npos) << text;
    EXPECT_NE(text.find("Digital Signature, Certificate Sign, CRL Sign"), std::string::npos) << text;
    // The openssl verify call below reads PEM files, so the DER is converted first.
    ASSERT_EQ(run("openssl x509 -inform DER -in " + path + " -out " + path + ".pem", &text), 0) << text;
    // By default openssl skips the signature of a self-signed certificate it was told to trust;
    // -check_ss_sig makes it check that one too.
    ASSERT_EQ(run("openssl verify -partial_chain -check_ss_sig -CAfile " + path + ".pem " + path + ".pem", &text), 0)
        << text;
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".pem");
  }
}

TEST(SignAndEncode, IssuedCertificateVerifiesAgainstItsIssuerOnly) {
  Container ca("sign_test_ca"), leaf("sign_test_leaf");
  const Bytes caDer = makeCert(ca.prov, "CN=Test CA", "CN=Test CA", nullptr, nullptr);
  // The leaf's key, signed by the CA's container.
  DWORD n = 0;
  CryptExportPublicKeyInfo(leaf.prov, AT_SIGNATURE, X509_ASN_ENCODING, nullptr, &n);
  std::vector<void*> mem(n / sizeof(void*) + 1);
  auto* spki = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(mem.data());
  ASSERT_TRUE(CryptExportPublicKeyInfo(leaf.prov, AT_SIGNATURE, X509_ASN_ENCODING, spki, &n));
  PCCERT_CONTEXT caCert =
      CertCreateCertificateContext(X509_ASN_ENCODING, caDer.data(), static_cast<DWORD>(caDer.size()));
  ASSERT_NE(caCert, nullptr);
  // Leaf fields start as the CA's: validity, serial number, algorithm and issuer. The CA is
  // self-signed, so its issuer is also its subject and suits the leaf unchanged. The copy still
  // points into caCert, which therefore stays open until the end.
  CERT_INFO info = *caCert->pCertInfo;
  Bytes subject = strToName("CN=Leaf");
  info.Subject = {static_cast<DWORD>(subject.size()), subject.data()};
  info.SubjectPublicKeyInfo = *spki;
  // Drops the CA's key usage, which would otherwise mark the leaf as a certificate signer.
  info.cExtension = 0;
  DWORD len = 4096;
  Bytes leafDer(len);
  ASSERT_TRUE(CryptSignAndEncodeCertificate(ca.prov, AT_SIGNATURE, X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, &info,
                                            &info.SignatureAlgorithm, nullptr, leafDer.data(), &len));
  leafDer.resize(len);
  PCCERT_CONTEXT leafCert =
      CertCreateCertificateContext(X509_ASN_ENCODING, leafDer.data(), static_cast<DWORD>(leafDer.size()));
  ASSERT_NE(leafCert, nullptr);
  DWORD flags = CERT_STORE_SIGNATURE_FLAG;
  EXPECT_TRUE(CertVerifySubjectCertificateContext(leafCert, caCert, &flags));
  EXPECT_EQ(flags, 0u);
  flags = CERT_STORE_SIGNATURE_FLAG;
  // The call itself succeeds although the signature does not match; the failed check shows up in
  // flags alone, so testing the return value is not enough.
  EXPECT_TRUE(CertVerifySubjectCertificateContext(leafCert, leafCert, &flags));
  EXPECT_EQ(flags, static_cast<DWORD>(CERT_STORE_SIGNATURE_FLAG));  // the leaf's own key does not verify it

  const std::string caPath = tempFile("ca.der"), leafPath = tempFile("leaf.der");
  writeFile(caPath, caDer);
  writeFile(leafPath, leafDer);
  std::string text;
  EXPECT_EQ(run("openssl x509 -inform DER -in " + caPath + " -out " + caPath + ".pem", &text), 0) << text;
  EXPECT_EQ(run("openssl x509 -inform DER -in " + leafPath + " -out " + leafPath + ".pem", &text), 0) << text;
  // -partial_chain lets the chain end at the certificate in -CAfile.
  EXPECT_EQ(run("openssl verify -partial_chain -CAfile " + caPath + ".pem " + leafPath + ".pem", &text), 0) << text;
  for (const std::string& p : {caPath, leafPath, caPath + ".pem", leafPath + ".pem"}) std::filesystem::remove(p);
  CertFreeCertificateContext(leafCert);
  CertFreeCertificateContext(caCert);
}

TEST(SignAndEncode, RefusesUnknownAlgorithmsAndMissingKeys) {
  Container box("sign_test_refuse");
  EXPECT_TRUE(makeCert(box.prov, "CN=x", "CN=x", nullptr, nullptr, "1.2.3.4").empty());
  EXPECT_EQ(GetLastError(), CRYPT_E_UNKNOWN_ALGO);
  HCRYPTKEY k = 0;
  // Container generates a signature pair and nothing else, so there is no exchange key to find.
  EXPECT_FALSE(CryptGetUserKey(box.prov, AT_KEYEXCHANGE, &k));
}

TEST(PrivateKey, FoundThroughTheKeyProviderPropertyAndCached) {
  Container box("privkey_test");
  const Bytes der = makeCert(box.prov, "CN=Key", "CN=Key", nullptr, nullptr);
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(c, nullptr);
  HCRYPTPROV h = 0;
  DWORD spec = 0;
  BOOL mustFree = TRUE;
  // Clears the error first, so that a code left by an earlier call cannot satisfy the check below.
  SetLastError(0);
  EXPECT_FALSE(CryptAcquireCertificatePrivateKey(c, 0, nullptr, &h, &spec, &mustFree));
  EXPECT_EQ(GetLastError(), CRYPT_E_NO_KEY_PROPERTY);

  char16_t container[] = u"privkey_test";
  // The empty u"" literal in front makes the compiler join the narrow provider name to it as
  // 16-bit text.
  char16_t prov[] = u"" MS_ENH_RSA_AES_PROV_A;
  // The container name must match the one given to box, as this text is the link from the
  // certificate to its key.
  CRYPT_KEY_PROV_INFO info{container, prov, PROV_RSA_AES, 0, 0, nullptr, AT_SIGNATURE};
  ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 1, &info));
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_CACHE_FLAG, nullptr, &h, &spec, &mustFree));
  EXPECT_EQ(spec, static_cast<DWORD>(AT_SIGNATURE));
  // A cached handle belongs to the certificate context, so the caller must not release it. The
  // second request has to return the same handle.
  EXPECT_FALSE(mustFree);
  HCRYPTPROV again = 0;
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_CACHE_FLAG, nullptr, &again, &spec, &mustFree));
  EXPECT_EQ(again, h);
  HCRYPTPROV own = 0;
  // Without the cache flag the caller gets a handle of its own and must release it. The compare
  // flag also requires the container's public key to match the certificate's.
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr, &own, &spec, &mustFree));
  EXPECT_TRUE(mustFree);
  CryptReleaseContext(own, 0);

  // A property naming a container that does not exist.
  char16_t missing[] = u"no_such_container_here";
  info.pwszContainerName = missing;
  ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 1, &info));
  // The cache flag is set again on purpose: the new property must have dropped the handle cached
  // before, or this call would still succeed with the old key.
  EXPECT_FALSE(CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_CACHE_FLAG, nullptr, &h, &spec, &mustFree));
  CertFreeCertificateContext(c);
}

TEST(Properties, HashesAndKeyIdentifier) {
  const Bytes der = pemDer("piv-golden/piv-auth.crt");
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(c, nullptr);
  X509* x = x509Of(der);
  BYTE sha1[20];
  DWORD n = sizeof sha1;
  ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, sha1, &n));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned mdLen = 0;
  // OpenSSL's digest covers the whole encoded certificate, the same bytes that the SHA-1 property
  // is taken over.
  X509_digest(x, EVP_sha1(), md, &mdLen);
  EXPECT_EQ(Bytes(sha1, sha1 + n), Bytes(md, md + mdLen));
  BYTE keyId[64];
  n = sizeof keyId;
  ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_IDENTIFIER_PROP_ID, keyId, &n));
  // This certificate has a subject key identifier extension, and the property must return that
  // value. The pointer belongs to x and is not freed separately.
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x);
  ASSERT_NE(ski, nullptr);
  EXPECT_EQ(Bytes(keyId, keyId + n),
            Bytes(ASN1_STRING_get0_data(ski), ASN1_STRING_get0_data(ski) + ASN1_STRING_length(ski)));
  // A short buffer reports the size; an absent property is not found.
  n = 4;
  EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, sha1, &n));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(n, 20u);
  EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &n));
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
  // A friendly name shows as the display name; removing it brings back the CN.
  char16_t friendly[] = u"Card one";
  // The size is in bytes and includes the terminator: nine 16-bit units, so 18.
  CRYPT_DATA_BLOB fb{sizeof friendly, reinterpret_cast<BYTE*>(friendly)};
  ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, 0, &fb));
  char buf[99];
  CertGetNameStringA(c, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, buf, sizeof buf);
  EXPECT_STREQ(buf, "Card one");
  // A null value deletes the property, where a blob would replace it.
  ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, 0, nullptr));
  CertGetNameStringA(c, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, buf, sizeof buf);
  EXPECT_STREQ(buf, "ICAM PIV Authentication");
  X509_free(x);
  CertFreeCertificateContext(c);
}

}  // namespace
