// CryptDecodeObject of every structure type this layer knows: the first byte
// picks the type, the rest is the encoding. What decodes is encoded again.
#include <cstdint>
#include <vector>

#include "win32/crypt32.h"
#include "win32/kernel32.h"

namespace {

const LPCSTR kTypes[] = {X509_CERT,
                         X509_CERT_TO_BE_SIGNED,
                         CRYPT_X509_EXTENSIONS,
                         CRYPT_X509_NAME,
                         X509_PUBLIC_KEY_INFO,
                         szOID_KEY_ATTRIBUTES,
                         szOID_SUBJECT_ALT_NAME2,
                         szOID_KEY_USAGE,
                         szOID_BASIC_CONSTRAINTS2,
                         szOID_CERT_POLICIES,
                         RSA_CSP_PUBLICKEYBLOB,
                         PKCS_ATTRIBUTE,
                         szOID_SUBJECT_KEY_IDENTIFIER,
                         X509_BITS,
                         X509_INTEGER,
                         X509_MULTI_BYTE_INTEGER,
                         szOID_AUTHORITY_KEY_IDENTIFIER2,
                         szOID_AUTHORITY_INFO_ACCESS,
                         X509_SEQUENCE_OF_ANY,
                         szOID_CRL_DIST_POINTS,
                         szOID_ENHANCED_KEY_USAGE,
                         X509_OBJECT_IDENTIFIER,
                         szOID_POLICY_MAPPINGS,
                         szOID_POLICY_CONSTRAINTS,
                         szOID_SUBJECT_INFO_ACCESS,
                         szOID_ENROLL_CERTTYPE_EXTENSION,
                         szOID_CERTIFICATE_TEMPLATE,
                         szOID_RSA_SMIMECapabilities};
constexpr size_t kCount = sizeof kTypes / sizeof kTypes[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const LPCSTR type = kTypes[data[0] % kCount];
  const DWORD flags = (data[0] & 0x80) ? CRYPT_DECODE_TO_BE_SIGNED_FLAG : 0;
  std::vector<BYTE> der(data + 1, data + size);
  DWORD n = 0;
  if (!CryptDecodeObject(X509_ASN_ENCODING, type, der.empty() ? nullptr : der.data(), static_cast<DWORD>(der.size()),
                         flags, nullptr, &n))
    return 0;
  std::vector<void*> rec(n / sizeof(void*) + 1);
  if (!CryptDecodeObject(X509_ASN_ENCODING, type, der.data(), static_cast<DWORD>(der.size()), flags, rec.data(), &n))
    __builtin_trap();  // measured but would not fill
  // RSA blobs are trusted by their header, as CryptoAPI's callers vouch for
  // them; the one decoded here is whole.
  DWORD m = 0;
  if (CryptEncodeObject(X509_ASN_ENCODING, type, rec.data(), nullptr, &m)) {
    std::vector<BYTE> again(m);
    if (!CryptEncodeObject(X509_ASN_ENCODING, type, rec.data(), again.data(), &m)) __builtin_trap();
  }
  return 0;
}
