// RSA as the blobs carry it, PKCS #1 v1.5 blocks and the algorithm tables.
// The arithmetic is done on BIGNUMs directly so that keys OpenSSL's RSA
// checks would refuse (public exponent 1) still work.
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/core_names.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "crypt_internal.h"
#include "qv/byte_reader.h"
#include "qv/hash_algorithms.h"
#include "qv/utf8.h"

namespace qv::crypt {

// Returns FALSE so that a BOOL function can set the error and leave in one statement.
BOOL fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

namespace {

// A little-endian number of n bytes.
Bn leNumber(const BYTE* p, size_t n) { return Bn(BN_lebin2bn(p, static_cast<int>(n), nullptr)); }

// Appends v in exactly n bytes, zero-filled at the high end. v must fit in n bytes: BN_bn2lebinpad
// reports an error otherwise, and that result is not looked at here.
void putLe(Bytes& b, const BIGNUM* v, size_t n) {
  size_t at = b.size();
  b.resize(at + n);
  BN_bn2lebinpad(v, b.data() + at, static_cast<int>(n));
}

struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

}  // namespace

size_t primeBytes(DWORD bits) { return (bits + 15) / 16; }

DWORD parseRsaBlob(const BYTE* blob, DWORD len, ALG_ID* alg, RsaPtr* out) {
  if (!blob || len < sizeof(BLOBHEADER) + sizeof(RSAPUBKEY)) return NTE_BAD_DATA;
  const BYTE type = blob[0];
  if (type != PUBLICKEYBLOB && type != PRIVATEKEYBLOB) return NTE_BAD_TYPE;
  if (blob[1] != CUR_BLOB_VERSION) return NTE_BAD_VER;
  ByteReader in(blob, len);
  ALG_ID a = 0;
  DWORD magic = 0, bits = 0, pubexp = 0;
  in.skip(4);
  in.u32le(a);
  if (a != CALG_RSA_KEYX && a != CALG_RSA_SIGN) return NTE_BAD_ALGID;
  const bool priv = type == PRIVATEKEYBLOB;
  in.u32le(magic);
  if (magic != (priv ? kRsaPrivateMagic : kRsaPublicMagic)) return NTE_BAD_DATA;
  in.u32le(bits);
  in.u32le(pubexp);
  // Whole bytes of modulus; each prime and CRT value takes half of them,
  // rounded up (a 1000-bit key has 63-byte primes).
  if (bits < kRsaMinBits || bits > kRsaMaxBits || bits % 8 != 0 || pubexp == 0) return NTE_BAD_DATA;
  const size_t k = bits / 8, h = primeBytes(bits);
  // The 20 bytes are the 8-byte header plus magic, bit length and exponent. At 1024 bits k is 128
  // and h is 64, so a public blob needs 148 bytes and a private one 20 + 256 + 320 = 596.
  const size_t need = 20 + (priv ? 2 * k + 5 * h : k);
  if (len < need) return NTE_BAD_DATA;

  auto key = std::make_shared<RsaKey>();
  key->bits = bits;
  key->e.reset(BN_new());
  const BYTE* p = blob + 20;
  key->n = leNumber(p, k);
  if (!key->e || !key->n || !BN_set_word(key->e.get(), pubexp)) return NTE_NO_MEMORY;
  // A modulus shorter than the blob says would not hold the padded blocks.
  if (static_cast<DWORD>(BN_num_bits(key->n.get())) + 8 <= bits || !BN_is_odd(key->n.get())) return NTE_BAD_DATA;
  if (priv) {
    p += k;
    key->p = leNumber(p, h), p += h;
    key->q = leNumber(p, h), p += h;
    key->dp = leNumber(p, h), p += h;
    key->dq = leNumber(p, h), p += h;
    key->qinv = leNumber(p, h), p += h;
    key->d = leNumber(p, k);
    if (!key->p || !key->q || !key->dp || !key->dq || !key->qinv || !key->d) return NTE_NO_MEMORY;
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
    Bn pq(BN_new());
    if (!ctx || !pq || !BN_mul(pq.get(), key->p.get(), key->q.get(), ctx.get())) return NTE_NO_MEMORY;
    // Checks that the primes really multiply to n, since rsaCrt depends on it. The CRT exponents
    // and coefficient are not compared with d here; rsaPrivateOp verifies its result instead.
    if (BN_cmp(pq.get(), key->n.get()) != 0 || BN_is_zero(key->d.get())) return NTE_BAD_DATA;
    BN_set_flags(key->d.get(), BN_FLG_CONSTTIME);
  }
  *alg = a;
  *out = std::move(key);
  return 0;
}

Bytes rsaPublicBlob(const RsaKey& key, ALG_ID alg) {
  Bytes b = {PUBLICKEYBLOB, CUR_BLOB_VERSION, 0, 0};
  ByteWriter w(b);
  w.u32le(alg);
  w.u32le(kRsaPublicMagic);
  w.u32le(key.bits);
  w.u32le(static_cast<DWORD>(BN_get_word(key.e.get())));
  putLe(b, key.n.get(), key.bytes());
  return b;
}

Bytes rsaPrivateBlob(const RsaKey& key, ALG_ID alg) {
  const size_t k = key.bytes(), h = primeBytes(key.bits);
  Bytes b = {PRIVATEKEYBLOB, CUR_BLOB_VERSION, 0, 0};
  ByteWriter w(b);
  w.u32le(alg);
  w.u32le(kRsaPrivateMagic);
  w.u32le(key.bits);
  w.u32le(static_cast<DWORD>(BN_get_word(key.e.get())));
  putLe(b, key.n.get(), k);
  putLe(b, key.p.get(), h);
  putLe(b, key.q.get(), h);
  putLe(b, key.dp.get(), h);
  putLe(b, key.dq.get(), h);
  putLe(b, key.qinv.get(), h);
  putLe(b, key.d.get(), k);
  return b;
}

namespace {

// OpenSSL's key generation stops at 512 bits; the smaller sizes the blobs
// allow are made here from two primes of half the length each.
bool generateSmallRsa(RsaKey& key, DWORD bits) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p(BN_new()), q(BN_new()), p1(BN_new()), q1(BN_new()), phi(BN_new()), g(BN_new());
  key.n.reset(BN_new());
  key.e.reset(BN_new());
  key.d.reset(BN_new());
  key.dp.reset(BN_new());
  key.dq.reset(BN_new());
  key.qinv.reset(BN_new());
  if (!ctx || !p || !q || !p1 || !q1 || !phi || !g || !key.n || !key.e || !key.d || !key.dp || !key.dq || !key.qinv ||
      !BN_set_word(key.e.get(), RSA_F4))
    return false;
  for (int tries = 0; tries < 100; ++tries) {
    // Primes with their top two bits set, so the product has all `bits`.
    if (!BN_generate_prime_ex2(p.get(), static_cast<int>(bits / 2), 0, nullptr, nullptr, nullptr, ctx.get()) ||
        !BN_generate_prime_ex2(q.get(), static_cast<int>(bits / 2), 0, nullptr, nullptr, nullptr, ctx.get()))
      return false;
    if (BN_cmp(p.get(), q.get()) == 0) continue;
    // Puts the larger prime in p before the derived values are computed, because dp, dq and qinv
    // depend on which prime is which. Equal primes were dropped above, as q would have no inverse
    // modulo p.
    if (BN_cmp(p.get(), q.get()) < 0) BN_swap(p.get(), q.get());
    if (!BN_mul(key.n.get(), p.get(), q.get(), ctx.get()) || !BN_sub(p1.get(), p.get(), BN_value_one()) ||
        !BN_sub(q1.get(), q.get(), BN_value_one()) || !BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) ||
        !BN_gcd(g.get(), key.e.get(), phi.get(), ctx.get()))
      return false;
    // If e shares a factor with phi, it has no inverse and d cannot exist, so a new pair of primes
    // is drawn. After 100 unlucky rounds the function gives up.
    if (static_cast<DWORD>(BN_num_bits(key.n.get())) != bits || !BN_is_one(g.get())) continue;
    if (!BN_mod_inverse(key.d.get(), key.e.get(), phi.get(), ctx.get()) ||
        !BN_mod(key.dp.get(), key.d.get(), p1.get(), ctx.get()) ||
        !BN_mod(key.dq.get(), key.d.get(), q1.get(), ctx.get()) ||
        !BN_mod_inverse(key.qinv.get(), q.get(), p.get(), ctx.get()))
      return false;
    key.p = std::move(p);
    key.q = std::move(q);
    return true;
  }
  return false;
}

bool generateWithOpenSsl(RsaKey& key, DWORD bits) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  bool ok = ctx && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) > 0 &&
            EVP_PKEY_keygen(ctx, &pkey) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return false;
  // names and slots are matched by index and must keep the same order. EVP_PKEY_get_bn_param
  // allocates a new BIGNUM when v is null, and the slot takes ownership of it.
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,           OSSL_PKEY_PARAM_RSA_D,
                         OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,     OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  Bn* slots[] = {&key.n, &key.e, &key.d, &key.p, &key.q, &key.dp, &key.dq, &key.qinv};
  for (size_t i = 0; i < 8; ++i) {
    BIGNUM* v = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, names[i], &v) <= 0) ok = false;
    slots[i]->reset(v);
  }
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace

DWORD generateRsa(DWORD bits, RsaPtr* out) {
  auto key = std::make_shared<RsaKey>();
  key->bits = bits;
  if (!(bits < 512 ? generateSmallRsa(*key, bits) : generateWithOpenSsl(*key, bits))) return NTE_FAIL;
  // Each prime must fit the blob's half of the modulus.
  const int h = static_cast<int>(primeBytes(bits));
  // The blob writers lay out p and q in h bytes, so a larger prime could not be exported. The CRT
  // values are smaller than the primes and fit as well.
  if (static_cast<DWORD>(BN_num_bits(key->n.get())) != bits || BN_num_bytes(key->p.get()) > h ||
      BN_num_bytes(key->q.get()) > h)
    return NTE_FAIL;
  BN_set_flags(key->d.get(), BN_FLG_CONSTTIME);
  *out = std::move(key);
  return 0;
}

namespace {
bool rsaOp(const RsaKey& key, const BIGNUM* exp, const BYTE* in, BYTE* out, bool secret) {
  const int k = static_cast<int>(key.bytes());
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn m(BN_bin2bn(in, k, nullptr)), r(BN_new());
  // RSA is defined for inputs below the modulus; a larger one would be reduced silently and come
  // back as a different number, so it is refused.
  if (!ctx || !m || !r || BN_cmp(m.get(), key.n.get()) >= 0) return false;
  int ok = secret ? BN_mod_exp_mont_consttime(r.get(), m.get(), exp, key.n.get(), ctx.get(), nullptr)
                  : BN_mod_exp(r.get(), m.get(), exp, key.n.get(), ctx.get());
  // Pads with leading zeros to k bytes, because a small result would otherwise shift the block and
  // break its fixed offsets.
  return ok && BN_bn2binpad(r.get(), out, k) == k;
}
}  // namespace

bool rsaPublicOp(const RsaKey& key, const BYTE* in, BYTE* out) { return rsaOp(key, key.e.get(), in, out, false); }

namespace {
// The CRT form, about three times quicker; false when any step fails.
bool rsaCrt(const RsaKey& key, const BIGNUM* c, BIGNUM* m, BN_CTX* ctx) {
  Bn cp(BN_new()), cq(BN_new()), m1(BN_new()), m2(BN_new()), h(BN_new());
  if (!cp || !cq || !m1 || !m2 || !h) return false;
  BN_set_flags(key.dp.get(), BN_FLG_CONSTTIME);
  BN_set_flags(key.dq.get(), BN_FLG_CONSTTIME);
  // Works modulo p and q separately, then joins the halves as m = m2 + q * (qinv * (m1 - m2) mod
  // p). With p = 11, q = 5, dp = 7, dq = 3, qinv = 9 and c = 52: m1 = 2, m2 = 3, the difference is
  // 10 modulo 11, times 9 gives 2, and m = 3 + 5 * 2 = 13.
  return BN_mod(cp.get(), c, key.p.get(), ctx) && BN_mod(cq.get(), c, key.q.get(), ctx) &&
         BN_mod_exp_mont_consttime(m1.get(), cp.get(), key.dp.get(), key.p.get(), ctx, nullptr) &&
         BN_mod_exp_mont_consttime(m2.get(), cq.get(), key.dq.get(), key.q.get(), ctx, nullptr) &&
         BN_mod_sub(h.get(), m1.get(), m2.get(), key.p.get(), ctx) &&
         BN_mod_mul(h.get(), h.get(), key.qinv.get(), key.p.get(), ctx) && BN_mul(m, h.get(), key.q.get(), ctx) &&
         BN_add(m, m, m2.get());
}
}  // namespace

bool rsaPrivateOp(const RsaKey& key, const BYTE* in, BYTE* out) {
  if (!key.hasPrivate()) return false;
  const int k = static_cast<int>(key.bytes());
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn c(BN_bin2bn(in, k, nullptr)), m(BN_new()), check(BN_new());
  if (!ctx || !c || !m || !check || BN_cmp(c.get(), key.n.get()) >= 0) return false;
  // A blob's CRT values are not trusted: a result that does not map back to
  // the input (wrong exponents or coefficient) is redone with d, so that a
  // faulty result never leaves and gives the factors away.
  bool ok = BN_is_odd(key.p.get()) && BN_is_odd(key.q.get()) && rsaCrt(key, c.get(), m.get(), ctx.get()) &&
            BN_mod_exp(check.get(), m.get(), key.e.get(), key.n.get(), ctx.get()) && BN_cmp(check.get(), c.get()) == 0;
  // Also reached when p or q is even, which Montgomery arithmetic in rsaCrt cannot handle. This
  // path uses n and d alone.
  if (!ok) return rsaOp(key, key.d.get(), in, out, true);
  return BN_bn2binpad(m.get(), out, k) == k;
}

bool pkcs1Type2(const BYTE* data, size_t n, size_t k, BYTE* block) {
  if (k < 11 || n > k - 11) return false;
  // The block is 00 02, the fill, 00, then the data. With k = 128 and n = 16 the fill is 109
  // bytes; the limit above keeps it at 8 or more.
  const size_t fill = k - 3 - n;
  block[0] = 0;
  block[1] = 2;
  if (RAND_bytes(block + 2, static_cast<int>(fill)) != 1) return false;
  // A zero ends the fill when pkcs1Type2Open scans the block, so zero bytes are drawn again one at
  // a time until they are nonzero.
  for (size_t i = 0; i < fill; ++i)
    while (block[2 + i] == 0)
      if (RAND_bytes(block + 2 + i, 1) != 1) return false;
  block[2 + fill] = 0;
  if (n) std::memcpy(block + 3 + fill, data, n);
  return true;
}

bool pkcs1Type2Open(const BYTE* block, size_t k, Bytes* data) {
  if (k < 11 || block[0] != 0 || block[1] != 2) return false;
  size_t i = 2;
  while (i < k && block[i] != 0) ++i;
  // i is the index of the zero that ends the fill, so the fill is i - 2 bytes long. A zero in the
  // last byte is valid and gives empty data.
  if (i >= k || i < 10) return false;  // at least 8 bytes of fill
  data->assign(block + i + 1, block + k);
  return true;
}

bool pkcs1Type1(const BYTE* data, size_t n, size_t k, BYTE* block) {
  if (k < 11 || n > k - 11) return false;
  block[0] = 0;
  block[1] = 1;
  // The data sits at the end of the block with one zero before it. With k = 128 and n = 51, 74
  // bytes of FF fill offsets 2 to 75, the zero is at 76 and the data starts at 77.
  std::memset(block + 2, 0xFF, k - 3 - n);
  block[k - n - 1] = 0;
  if (n) std::memcpy(block + k - n, data, n);
  return true;
}

// ---------------------------------------------------------------- algorithms
namespace {
// The lengths here leave out the DES parity bits (56, 112, 168), unlike those in symInfo. The last
// column marks algorithms that Provider::hasAlg grants to PROV_RSA_AES providers alone.
const AlgInfo kCiphers[] = {
    {CALG_DES, 56, "DES", false},
    {CALG_3DES_112, 112, "3DES TWO KEY", false},
    {CALG_3DES, 168, "3DES", false},
    {CALG_AES_128, 128, "AES 128", true},
    {CALG_AES_192, 192, "AES 192", true},
    {CALG_AES_256, 256, "AES 256", true},
    {CALG_RSA_SIGN, 1024, "RSA_SIGN", false},
    {CALG_RSA_KEYX, 1024, "RSA_KEYX", false},
};
}  // namespace

std::span<const AlgInfo> providerAlgs() {
  // Built once on first use and not changed afterwards, which is why findAlg can return pointers
  // into it and CryptGenKey can use them without copying.
  static const std::vector<AlgInfo> algs = [] {
    std::vector<AlgInfo> all;
    for (const HashAlgorithm& h : hashAlgorithms()) {
      const bool sha2 = h.id != CALG_MD5 && h.id != CALG_SHA1;
      all.push_back({h.id, h.bits, h.name, sha2});
    }
    all.insert(all.end(), std::begin(kCiphers), std::end(kCiphers));
    return all;
  }();
  return algs;
}

const AlgInfo* findAlg(ALG_ID id) {
  for (const auto& a : providerAlgs())
    if (a.id == id) return &a;
  return nullptr;
}

bool Provider::hasAlg(ALG_ID id) const {
  const AlgInfo* a = findAlg(id);
  return a && (!a->aesProviderOnly || type == PROV_RSA_AES);
}

// Fills in key bytes, block bytes and key bits. For an unknown, hash or RSA identifier it returns
// false and leaves *info as it was, so callers start from a zeroed structure.
bool symInfo(ALG_ID id, SymInfo* info) {
  switch (id) {
    case CALG_DES:
      *info = {8, 8, 64};
      return true;
    case CALG_3DES_112:
      *info = {16, 8, 128};
      return true;
    case CALG_3DES:
      *info = {24, 8, 192};
      return true;
    case CALG_AES_128:
      *info = {16, 16, 128};
      return true;
    case CALG_AES_192:
      *info = {24, 16, 192};
      return true;
    case CALG_AES_256:
      *info = {32, 16, 256};
      return true;
    default:
      return false;
  }
}

// The shared rule for returning variable-length data: *len goes in as the room available and comes
// out as the size of the data, also when dst is null or too small. A null dst succeeds, while a
// short buffer fails without copying anything.
BOOL copyOut(const void* src, DWORD n, BYTE* dst, DWORD* len) {
  if (!len) return fail(ERROR_INVALID_PARAMETER);
  if (!dst) {
    *len = n;
    return TRUE;
  }
  if (*len < n) {
    *len = n;
    return fail(ERROR_MORE_DATA);
  }
  if (n) std::memcpy(dst, src, n);
  *len = n;
  return TRUE;
}

std::string narrowName(LPCWSTR s) { return s ? qv::utf16ToUtf8(s) : std::string(); }

}  // namespace qv::crypt
