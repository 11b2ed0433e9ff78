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
