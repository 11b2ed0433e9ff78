// Bytes as a certificate: the context, its listing, names in every form,
// properties and a decode of every extension by its OID.
#include <stdlib.h>

#include <cstdint>
#include <sstream>
#include <vector>

#include "engine/crypto/certificate.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No provider: nothing is written to disk and the listing takes its
  // key length from the certificate itself.
  setenv("QV_SETTING_CRYPTO_PROVIDERS", "", 1);
  setenv("QV_SETTING_CRYPTO_EXCHANGE_KEY", "", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy so that any read past the end is caught.
  std::vector<BYTE> bytes(data, data + size);
  qv::Certificate cert;
  if (!cert.createFromEncoded(bytes.empty() ? nullptr : bytes.data(), static_cast<DWORD>(bytes.size()))) return 0;
  std::ostringstream out;
  cert.printAll(out);
  qv::printKeyProvInfo(cert.context, out);
  qv::certDisplayName(cert.context);
  cert.publicKeyBlob();
  char name[256];
  DWORD x500 = CERT_X500_NAME_STR, oid = CERT_OID_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_CRLF_FLAG;
  for (DWORD type = CERT_NAME_EMAIL_TYPE; type <= CERT_NAME_UPN_TYPE; ++type)
    for (DWORD flags : {0u, static_cast<DWORD>(CERT_NAME_ISSUER_FLAG)}) {
      void* para = type == CERT_NAME_RDN_TYPE ? &x500 : nullptr;
      if (type == CERT_NAME_ATTR_TYPE) para = const_cast<char*>(szOID_COMMON_NAME);
      CertGetNameStringA(cert.context, type, flags, para, name, sizeof name);
    }
  CertNameToStrA(X509_ASN_ENCODING, &cert.context->pCertInfo->Subject, oid, name, sizeof name);
  // The name as text must parse back.
  DWORD n = CertNameToStrA(X509_ASN_ENCODING, &cert.context->pCertInfo->Issuer, CERT_X500_NAME_STR, nullptr, 0);
  std::string text(n, '\0');
  CertNameToStrA(X509_ASN_ENCODING, &cert.context->pCertInfo->Issuer, CERT_X500_NAME_STR, text.data(), n);
  DWORD len = 0;
  CertStrToNameA(X509_ASN_ENCODING, text.c_str(), CERT_X500_NAME_STR, nullptr, nullptr, &len, nullptr);
  BYTE hash[64];
  for (DWORD prop : {CERT_SHA1_HASH_PROP_ID, CERT_MD5_HASH_PROP_ID, CERT_KEY_IDENTIFIER_PROP_ID}) {
    len = sizeof hash;
    CertGetCertificateContextProperty(cert.context, prop, hash, &len);
  }
  DWORD flags = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG;
  CertVerifySubjectCertificateContext(cert.context, cert.context, &flags);
  return 0;
}
