// Key blobs of every type into CryptImportKey (or DER public keys into
// CryptImportPublicKeyInfo), then the calls a caller makes on whatever key
// came out. The first byte chooses the unwrapping key and the importer.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "support/key_blob.h"
#include "win32/kernel32.h"
#include "win32/wincrypt.h"

namespace {

// A 512-bit exchange key with public exponent 1, so that SIMPLEBLOB inputs
// reach the padding check with the fuzzer's own bytes.
HCRYPTKEY exponentOneKey(HCRYPTPROV prov) {
  const std::vector<BYTE> b = qv::test::exponentOneBlob();
  HCRYPTKEY k = 0;
  CryptImportKey(prov, b.data(), static_cast<DWORD>(b.size()), 0, 0, &k);
  return k;
}

HCRYPTPROV gProv = 0;
HCRYPTKEY gWrap = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!gProv) {
    CryptAcquireContextA(&gProv, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT);
    gWrap = exponentOneKey(gProv);
  }
  if (size < 1) return 0;
  const HCRYPTKEY with = (data[0] & 1) ? gWrap : 0;
  // An exact-size copy so that any read past the blob is caught.
  std::vector<BYTE> blob(data + 1, data + size);
  HCRYPTKEY k = 0;
  if (data[0] & 2) {
    // The bytes as the DER key of a SubjectPublicKeyInfo record.
    char oid[] = szOID_RSA_RSA;
    CERT_PUBLIC_KEY_INFO info{};
    info.Algorithm.pszObjId = oid;
    info.PublicKey = {static_cast<DWORD>(blob.size()), blob.empty() ? nullptr : blob.data(), 0};
    if (!CryptImportPublicKeyInfo(gProv, X509_ASN_ENCODING, &info, &k)) return 0;
  } else if (!CryptImportKey(gProv, blob.empty() ? nullptr : blob.data(), static_cast<DWORD>(blob.size()), with,
                             CRYPT_EXPORTABLE, &k)) {
    return 0;
  }
  BYTE out[4096];
  for (DWORD type : {PUBLICKEYBLOB, PRIVATEKEYBLOB, PLAINTEXTKEYBLOB}) {
    DWORD len = sizeof out;
    CryptExportKey(k, 0, type, 0, out, &len);
  }
  DWORD len = sizeof out;
  CryptExportKey(k, gWrap, SIMPLEBLOB, 0, out, &len);
  BYTE buf[4096] = {1, 2, 3};
  DWORD n = 3;
  CryptEncrypt(k, 0, TRUE, 0, buf, &n, sizeof buf);
  CryptDestroyKey(k);
  return 0;
}
