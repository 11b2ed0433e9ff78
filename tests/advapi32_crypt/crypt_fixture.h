// Test helpers for the provider layer: a private key-container directory per
// test process, the exponent-one exchange key, and OpenSSL views of blobs.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/hex.h"
#include "support/key_blob.h"
#include "support/scratch_dir.h"
#include "win32/kernel32.h"
#include "win32/wincrypt.h"

namespace cryptfix {

using Bytes = std::vector<BYTE>;

using qv::test::exponentOneBlob;
using qv::test::fromHex;
using qv::test::put32;
using qv::test::putLe;
using qv::test::toHex;

// CryptoAPI blobs and signatures are little-endian while OpenSSL takes and returns big-endian
// bytes, so a value crossing between the two goes through here.
inline Bytes reversed(Bytes b) { return Bytes(b.rbegin(), b.rend()); }

inline BIGNUM* leNum(const Bytes& b, size_t at, size_t n) {
  return BN_lebin2bn(b.data() + at, static_cast<int>(n), nullptr);
}

// OpenSSL key from a PUBLICKEYBLOB or PRIVATEKEYBLOB (RSA).
inline EVP_PKEY* pkeyFromBlob(const Bytes& blob) {
  // The bit length sits little-endian at offset 12 and the exponent at 16; three bytes of each are
  // read. A 1024-bit key has 00 04 00 at offset 12.
  DWORD bits = blob[12] | (blob[13] << 8) | (blob[14] << 16);
  DWORD e = blob[16] | (blob[17] << 8) | (blob[18] << 16);
  // The modulus takes k bytes and each prime-sized field h, rounded up for sizes that are not a
  // multiple of 16. For 1000 bits, k is 125 and h is 1015 / 16 = 63.
  size_t k = bits / 8, h = (bits + 15) / 16;
  bool priv = blob[0] == PRIVATEKEYBLOB;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The builder holds only pointers to pushed numbers until OSSL_PARAM_BLD_to_param copies them,
  // so the numbers are kept here and freed at the end.
  std::vector<BIGNUM*> keep;
  auto push = [&](const char* name, size_t at, size_t len) {
    BIGNUM* v = leNum(blob, at, len);
    keep.push_back(v);
    OSSL_PARAM_BLD_push_BN(bld, name, v);
  };
  push(OSSL_PKEY_PARAM_RSA_N, 20, k);
  BIGNUM* ebn = BN_new();
  BN_set_word(ebn, e);
  keep.push_back(ebn);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, ebn);
  if (priv) {
    // The private fields follow the modulus in fixed order, five of h bytes and then the private
    // exponent of k bytes, so each offset is a multiple of h past this point.
    size_t at = 20 + k;
    push(OSSL_PKEY_PARAM_RSA_FACTOR1, at, h);
    push(OSSL_PKEY_PARAM_RSA_FACTOR2, at + h, h);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT1, at + 2 * h, h);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT2, at + 3 * h, h);
    push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, at + 4 * h, h);
    push(OSSL_PKEY_PARAM_RSA_D, at + 5 * h, k);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &pkey, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  for (BIGNUM* v : keep) BN_free(v);
  // The caller owns the key and frees it; it is null if OpenSSL refused the numbers.
  return pkey;
}

// Every test process gets its own container directory and the installed
// providers; the tests that change settings put them back.
class ContainerDirEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_.emplace("qv-crypt-");
    ASSERT_TRUE(dir_->ok()) << dir_->error();
    setenv("QV_SETTING_CRYPTO_CONTAINER_DIR", (dir_->str() + "/containers").c_str(), 1);
    // A provider list inherited from the caller's shell would otherwise change which providers the
    // tests see.
    unsetenv("QV_SETTING_CRYPTO_PROVIDERS");
  }
  void TearDown() override { dir_.reset(); }
  static std::string containerDir() { return std::string(getenv("QV_SETTING_CRYPTO_CONTAINER_DIR")); }

 private:
  std::optional<qvtest::ScratchDir> dir_;
};

// Scoped environment override of one setting.
class ScopedSetting {
 public:
  ScopedSetting(const char* var, const std::string& value) : var_(var) {
    const char* old = getenv(var);
    had_ = old != nullptr;
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (had_) old_ = old;
    setenv(var, value.c_str(), 1);
  }
  // A variable that was unset is removed again rather than left as an empty string.
  ~ScopedSetting() {
    if (had_)
      setenv(var_, old_.c_str(), 1);
    else
      unsetenv(var_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; a string literal does.
  const char* var_;
  bool had_ = false;
  std::string old_;
};

}  // namespace cryptfix
