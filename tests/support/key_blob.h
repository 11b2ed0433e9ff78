// Key blobs built for tests, benchmarks and fuzz targets: the exchange key
// with public exponent 1 that lets a SIMPLEBLOB carry its key in the clear.
#pragma once

#include <openssl/bn.h>

#include <cstddef>
#include <vector>

#include "win32/wincrypt.h"

namespace qv::test {

inline void put32(std::vector<BYTE>& b, DWORD v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
}

inline void putLe(std::vector<BYTE>& b, const BIGNUM* v, std::size_t n) {
  const std::size_t at = b.size();
  b.resize(at + n);
  BN_bn2lebinpad(v, b.data() + at, static_cast<int>(n));
}

// A 512-bit PRIVATEKEYBLOB with public exponent 1: two 256-bit primes,
// d = 1 and CRT exponents 1, so that "encryption" leaves blocks unchanged.
inline std::vector<BYTE> exponentOneBlob() {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *p = BN_new(), *q = BN_new(), *n = BN_new(), *one = BN_new(), *qinv = BN_new();
  BN_one(one);
  do {
    BN_generate_prime_ex(p, 256, 0, nullptr, nullptr, nullptr);
    BN_generate_prime_ex(q, 256, 0, nullptr, nullptr, nullptr);
    BN_mul(n, p, q, ctx);
  } while (BN_num_bits(n) != 512 || BN_cmp(p, q) == 0);
  BN_mod_inverse(qinv, q, p, ctx);
  std::vector<BYTE> b = {PRIVATEKEYBLOB, CUR_BLOB_VERSION, 0, 0};
  put32(b, CALG_RSA_KEYX);
  put32(b, 0x32415352);
  put32(b, 512);
  put32(b, 1);
  putLe(b, n, 64);
  putLe(b, p, 32);
  putLe(b, q, 32);
  putLe(b, one, 32);
  putLe(b, one, 32);
  putLe(b, qinv, 32);
  putLe(b, one, 64);
  BN_free(p), BN_free(q), BN_free(n), BN_free(one), BN_free(qinv);
  BN_CTX_free(ctx);
  return b;
}

}  // namespace qv::test
