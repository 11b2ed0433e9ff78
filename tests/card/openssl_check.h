// Independent checks with the OpenSSL library: hashes, and CMS detached
// signatures verified the way the command-line tool does.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace qv::test {

inline std::vector<unsigned char> sha256(const std::vector<unsigned char>& data) {
  std::vector<unsigned char> out(32);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr);
  out.resize(length);
  return out;
}

// True when the CMS SignedData verifies over `content` with the certificates
// it carries (no chain check).
inline bool cmsVerifiesDetached(const std::vector<unsigned char>& signature,
                                const std::vector<unsigned char>& content) {
  const unsigned char* p = signature.data();
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(signature.size()));
  if (!cms) return false;
  BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  const bool ok = CMS_verify(cms, nullptr, nullptr, in, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1;
  BIO_free(in);
  CMS_ContentInfo_free(cms);
  return ok;
}

// The encapsulated content of a CMS SignedData, unverified.
inline std::vector<unsigned char> cmsContent(const std::vector<unsigned char>& message) {
  const unsigned char* p = message.data();
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(message.size()));
  std::vector<unsigned char> out;
  if (!cms) return out;
  ASN1_OCTET_STRING** content = CMS_get0_content(cms);
  if (content && *content) out.assign((*content)->data, (*content)->data + (*content)->length);
  CMS_ContentInfo_free(cms);
  return out;
}

}  // namespace qv::test

namespace qv::test {

// A certificate that names `issuerDer`'s subject as its issuer but is signed
// by a key of its own: a forged signer.
inline std::vector<unsigned char> forgedCertificate(const std::vector<unsigned char>& issuerDer) {
  const unsigned char* p = issuerDer.data();
  X509* issuer = d2i_X509(nullptr, &p, static_cast<long>(issuerDer.size()));
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 4242);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Forged Signer"), -1, -1,
                             0);
  X509_set_subject_name(x, name);
  X509_set_issuer_name(x, X509_get_subject_name(issuer));
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int length = i2d_X509(x, &der);
  std::vector<unsigned char> out(der, der + length);
  OPENSSL_free(der);
  X509_NAME_free(name);
  X509_free(x);
  X509_free(issuer);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace qv::test

#include <openssl/x509v3.h>

namespace qv::test {

// `count` CA certificates that all carry the name "Loop CA", one key and
// distinct serials, so that each one verifies as the issuer of every other;
// the last entry is an end certificate issued by them.
inline std::vector<std::vector<unsigned char>> loopCertificates(int count) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Loop CA"), -1, -1, 0);
  std::vector<std::vector<unsigned char>> out;
  for (int i = 0; i <= count; ++i) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1000 + i);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
    X509_set_issuer_name(x, name);
    X509_set_subject_name(x, name);
    X509_set_pubkey(x, key);
    if (i < count) {
      X509_EXTENSION* ca = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
      X509_add_ext(x, ca, -1);
      X509_EXTENSION_free(ca);
    }
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int length = i2d_X509(x, &der);
    out.emplace_back(der, der + length);
    OPENSSL_free(der);
    X509_free(x);
  }
  X509_NAME_free(name);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace qv::test
