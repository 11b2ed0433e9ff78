// Test helpers for the certificate layer: fixture certificates as DER,
// OpenSSL views of them, and running the openssl program.
#pragma once

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "win32/crypt32.h"
#include "win32/kernel32.h"

namespace certfix {

using Bytes = std::vector<BYTE>;

inline std::string fixture(const std::string& rel) { return std::string(QV_FIXTURES_DIR) + "/" + rel; }

inline std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The first PEM certificate of a fixture file (text before the block is
// skipped), as DER; a missing or unreadable file fails the test.
inline Bytes pemDer(const std::string& rel) {
  const std::string text = readText(fixture(rel));
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EXPECT_NE(x, nullptr) << "fixture " << rel;
  if (!x) return {};
  int n = i2d_X509(x, nullptr);
  Bytes der(static_cast<size_t>(n));
  BYTE* p = der.data();
  i2d_X509(x, &p);
  X509_free(x);
  return der;
}

inline X509* x509Of(const Bytes& der) {
  const BYTE* p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

inline void writeFile(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Runs a command line (fixed by the test, never from data) and returns its
// output and exit status.
inline int run(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline const char* const kGoldenCerts[] = {
    "piv-golden/piv-auth.crt",     "piv-golden/card-auth.crt",  "piv-golden/dig-sig.crt", "piv-golden/key-mgmt.crt",
    "piv-golden/chuid-signer.crt", "piv-ca/content-signer.crt", "piv-ca/root-ca.crt",     "piv-ca/signing-ca.crt"};

}  // namespace certfix
