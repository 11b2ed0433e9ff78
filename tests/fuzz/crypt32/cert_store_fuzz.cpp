// Bytes as the file of a system store: open, walk, read properties, close.
// A damaged file must fail to open and stay as it is.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "win32/crypt32.h"
#include "win32/kernel32.h"

namespace {
std::string gFile;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static qvtest::ScratchDir dir("qv-store-fuzz-");
  if (!dir.ok()) {
    std::fprintf(stderr, "%s\n", dir.error().c_str());
    abort();
  }
  setenv("QV_SETTING_CRYPTO_STORE_DIR", dir.str().c_str(), 1);
  gFile = dir.str() + "/FUZZ.store";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(gFile.c_str(), "wb");
  if (!f) abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  HCERTSTORE s = CertOpenSystemStoreA(0, "fuzz");
  if (!s) return 0;
  PCCERT_CONTEXT c = nullptr;
  std::vector<BYTE> buf(4096);
  while ((c = CertEnumCertificatesInStore(s, c)) != nullptr) {
    for (DWORD prop : {CERT_KEY_PROV_INFO_PROP_ID, CERT_FRIENDLY_NAME_PROP_ID, CERT_KEY_SPEC_PROP_ID}) {
      DWORD n = static_cast<DWORD>(buf.size());
      CertGetCertificateContextProperty(c, prop, buf.data(), &n);
    }
  }
  CertCloseStore(s, 0);
  return 0;
}
