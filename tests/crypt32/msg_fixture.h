// Test helpers for the message layer: the golden card's key-management key
// in a key container, its certificate bound to it, and files for the
// openssl program in a scratch folder.
#pragma once

#include <openssl/core_names.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <cstring>

#include "advapi32_crypt/crypt_fixture.h"
#include "crypt32/cert_fixture.h"
#include "support/scratch_dir.h"
#include "win32/cryptmsg.h"

namespace msgfix {

using certfix::Bytes;

inline Bytes readFile(const std::string& path) {
  const std::string s = certfix::readText(path);
  return Bytes(s.begin(), s.end());
}

// The private key of a PKCS #12 fixture (empty password, legacy RC2).
inline EVP_PKEY* p12Key(const std::string& rel) {
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
  (void)legacy, (void)deflt;
  const std::string text = certfix::readText(certfix::fixture(rel));
  const BYTE* p = reinterpret_cast<const BYTE*>(text.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(text.size()));
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  if (p12) PKCS12_parse(p12, "", &key, &cert, nullptr);
  PKCS12_free(p12);
  X509_free(cert);
  EXPECT_NE(key, nullptr) << "fixture " << rel;
  return key;
}

// PRIVATEKEYBLOB of an OpenSSL RSA key.
inline Bytes privateBlob(EVP_PKEY* key, ALG_ID alg) {
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,
                         OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                         OSSL_PKEY_PARAM_RSA_D};
  BIGNUM* v[7] = {};
  BIGNUM* e = nullptr;
  for (int i = 0; i < 7; ++i) EVP_PKEY_get_bn_param(key, names[i], &v[i]);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
  const DWORD bits = static_cast<DWORD>((BN_num_bits(v[0]) + 7) / 8 * 8);
  const size_t k = bits / 8, h = (bits + 15) / 16;
  Bytes b = {PRIVATEKEYBLOB, CUR_BLOB_VERSION, 0, 0};
  cryptfix::put32(b, alg);
  cryptfix::put32(b, 0x32415352);
  cryptfix::put32(b, bits);
  cryptfix::put32(b, static_cast<DWORD>(BN_get_word(e)));
  const size_t sizes[] = {k, h, h, h, h, h, k};
  for (int i = 0; i < 7; ++i) cryptfix::putLe(b, v[i], sizes[i]);
  for (BIGNUM* x : v) BN_clear_free(x);
  BN_free(e);
  return b;
}

// The key goes into a container of its own and the certificate's key
// provider property names it.
inline PCCERT_CONTEXT certWithKey(const std::string& certRel, const std::string& p12Rel, const char* container) {
  EVP_PKEY* key = p12Key(p12Rel);
  if (!key) return nullptr;
  Bytes blob = privateBlob(key, CALG_RSA_KEYX);
  EVP_PKEY_free(key);
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, container, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, 0)) {
    EXPECT_TRUE(CryptAcquireContextA(&prov, container, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_NEWKEYSET));
  }
  HCRYPTKEY k = 0;
  EXPECT_TRUE(CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k));
  CryptDestroyKey(k);
  CryptReleaseContext(prov, 0);
  const Bytes der = certfix::pemDer(certRel);
  PCCERT_CONTEXT c =
      CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  EXPECT_NE(c, nullptr);
  std::u16string name(container, container + std::strlen(container));
  std::u16string provName(u"" MS_ENH_RSA_AES_PROV_A);
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = name.data();
  info.pwszProvName = provName.data();
  info.dwProvType = PROV_RSA_AES;
  info.dwKeySpec = AT_KEYEXCHANGE;
  EXPECT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
  return c;
}

// A scratch folder for files handed to the openssl program.
class Scratch {
 public:
  Scratch() { EXPECT_TRUE(dir_.ok()) << dir_.error(); }
  std::string path(const std::string& name) const { return dir_.str() + "/" + name; }
  std::string write(const std::string& name, const Bytes& b) const {
    certfix::writeFile(path(name), b);
    return path(name);
  }
  // The key-management key as PEM, for openssl's -inkey and -signer.
  std::string keyPem() const {
    const std::string out = path("key-mgmt.pem");
    std::string log;
    EXPECT_EQ(certfix::run("openssl pkcs12 -legacy -nodes -passin pass: -in '" +
                               certfix::fixture("piv-golden/key-mgmt.p12") + "' -out '" + out + "'",
                           &log),
              0)
        << log;
    return out;
  }

 private:
  qvtest::ScratchDir dir_{"qv-crypt-"};
};

}  // namespace msgfix
