// Hash objects and RSA signatures (PKCS #1 v1.5 and X9.31), little-endian
// as CryptoAPI hands signatures out.
#include <cstring>

#include "crypt_internal.h"
#include "qv/hash_algorithms.h"

namespace qv::crypt {

// The digest context can be finalised only once, so the result is stored and later calls return
// it. The buffer starts at EVP_MAX_MD_SIZE and is cut to the real length, 20 for SHA-1; if
// finalising fails, the value is empty and the hash still counts as finished.
const Bytes& hashValue(Hash& h) {
  if (!h.finished) {
    unsigned int len = 0;
    h.value.resize(EVP_MAX_MD_SIZE);
    if (EVP_DigestFinal_ex(h.ctx.get(), h.value.data(), &len) != 1) len = 0;
    h.value.resize(len);
    h.finished = true;
  }
  return h.value;
}

// Zero bytes with a null pointer is a valid call that changes nothing.
BOOL hashBytes(Hash& h, const BYTE* data, DWORD len) {
  if (h.finished) return fail(NTE_BAD_HASH_STATE);
  if (len && !data) return fail(ERROR_INVALID_PARAMETER);
  if (len && EVP_DigestUpdate(h.ctx.get(), data, len) != 1) return fail(NTE_FAIL);
  return TRUE;
}

namespace {

// The padded block a signature of this hash must open to.
DWORD encodedBlock(Hash& hash, DWORD flags, size_t k, Bytes* block) {
  // Finishes the hash, so after a signature is made or checked, CryptHashData() fails with
  // NTE_BAD_HASH_STATE.
  const Bytes& value = hashValue(hash);
  // Dereferenced unchecked because CryptCreateHash() admits only algorithms found by this same
  // lookup.
  const HashAlgorithm& algorithm = *hashAlgorithm(hash.alg);
  block->assign(k, 0);
  if (flags & CRYPT_X931_FORMAT) {
    const BYTE trailer = algorithm.x931Trailer;
    // A zero trailer marks a hash that can't be used in this format.
    if (!trailer) return NTE_BAD_ALGID;
    // The four are 6B, BA, the trailer and CC. When the hash just fits, `fill` is 1 and there are
    // no BB bytes.
    if (value.size() + 4 > k) return NTE_BAD_LEN;
    BYTE* b = block->data();
    // With k = 128 and a 20-byte hash, `fill` is 105: BB fills 1 to 104, BA is at 105, the hash at
    // 106 to 125, the trailer at 126 and CC at 127.
    const size_t fill = k - value.size() - 3;  // 6B, fill..., BA, hash, trailer, CC
    b[0] = 0x6B;
    std::memset(b + 1, 0xBB, fill - 1);
    b[fill] = 0xBA;
    std::memcpy(b + fill + 1, value.data(), value.size());
    b[k - 2] = trailer;
    b[k - 1] = 0xCC;
    return 0;
  }
  Bytes t;
  // With CRYPT_NOHASHOID the bare hash is padded, so signer and verifier must pass the same flag.
  if (!(flags & CRYPT_NOHASHOID)) t.assign(algorithm.digestInfo.begin(), algorithm.digestInfo.end());
  t.insert(t.end(), value.begin(), value.end());
  return pkcs1Type1(t.data(), t.size(), k, block->data()) ? 0 : NTE_BAD_LEN;
}

struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// X9.31 gives the smaller of s and n - s.
bool x931Fold(const RsaKey& key, BYTE* s) {
  const int k = static_cast<int>(key.bytes());
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn v(BN_bin2bn(s, k, nullptr)), alt(BN_new());
  if (!v || !alt || !BN_sub(alt.get(), key.n.get(), v.get())) return false;
  // In small numbers, n = 55 and s = 40 give 15, which replaces s; s = 15 gives 40 and stays. For
  // an odd exponent, n - s opens to n minus the block, which verify() can undo. The padded write
  // keeps leading zeros, so the result still fills k bytes.
  if (BN_cmp(alt.get(), v.get()) < 0) return BN_bn2binpad(alt.get(), s, k) == k;
  return true;
}

BOOL sign(HCRYPTHASH hHash, DWORD dwKeySpec, DWORD dwFlags, BYTE* pbSignature, DWORD* pdwSigLen) {
  HashPtr hash = findHash(hHash);
  if (!hash) return fail(NTE_BAD_HASH);
  if (!pdwSigLen) return fail(ERROR_INVALID_PARAMETER);
  if (dwFlags & ~static_cast<DWORD>(CRYPT_NOHASHOID | CRYPT_X931_FORMAT)) return fail(NTE_BAD_FLAGS);
  Slot slot;
  // The private key comes from the provider the hash was created with; the caller gives only the
  // slot.
  if (DWORD r = loadSlot(*hash->prov, dwKeySpec, &slot)) return fail(r);
  if (!slot.key) return fail(NTE_NO_KEY);
  const DWORD k = slot.key->bytes();
  // The size query and the short-buffer case return before encodedBlock(), so neither finishes the
  // hash.
  if (!pbSignature) return copyOut(nullptr, k, nullptr, pdwSigLen);
  if (*pdwSigLen < k) {
    *pdwSigLen = k;
    return fail(ERROR_MORE_DATA);
  }
  Bytes block, sig(k);
  if (DWORD r = encodedBlock(*hash, dwFlags, k, &block)) return fail(r);
  if (!rsaPrivateOp(*slot.key, block.data(), sig.data())) return fail(NTE_FAIL);
  if ((dwFlags & CRYPT_X931_FORMAT) && !x931Fold(*slot.key, sig.data())) return fail(NTE_FAIL);
  // OpenSSL's numbers are big-endian and CryptoAPI's signatures little-endian, so the last byte
  // goes first. The caller's buffer is written only here, after every step has worked.
  for (DWORD i = 0; i < k; ++i) pbSignature[i] = sig[k - 1 - i];
  *pdwSigLen = k;
  return TRUE;
}

// Builds the block the signature should open to and compares it whole, instead of parsing the
// padding found in the signature.
BOOL verify(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey, DWORD dwFlags) {
  HashPtr hash = findHash(hHash);
  if (!hash) return fail(NTE_BAD_HASH);
  KeyPtr key = findKey(hPubKey);
  if (!key) return fail(NTE_BAD_KEY);
  if (!key->rsa) return fail(NTE_BAD_KEY);
  if (dwFlags & ~static_cast<DWORD>(CRYPT_NOHASHOID | CRYPT_X931_FORMAT)) return fail(NTE_BAD_FLAGS);
  const DWORD k = key->rsa->bytes();
  if (!pbSignature || dwSigLen != k) return fail(NTE_BAD_SIGNATURE);
  Bytes expect, sig(k), block(k);
  // Finishes the hash even if the signature then proves wrong.
  if (DWORD r = encodedBlock(*hash, dwFlags, k, &expect)) return fail(r);
  for (DWORD i = 0; i < k; ++i) sig[i] = pbSignature[k - 1 - i];
  if (!rsaPublicOp(*key->rsa, sig.data(), block.data())) return fail(NTE_BAD_SIGNATURE);
  // A proper block ends in CC. The modulus is odd and the block even, so n - block is odd and its
  // low four bits can't be C. This only picks the form; the comparison below decides.
  if ((dwFlags & CRYPT_X931_FORMAT) && (block[k - 1] & 0x0F) != 0x0C) {
    // The representative was n - block: undo the fold.
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
    Bn v(BN_bin2bn(block.data(), static_cast<int>(k), nullptr)), alt(BN_new());
    if (!v || !alt || !BN_sub(alt.get(), key->rsa->n.get(), v.get()) ||
        BN_bn2binpad(alt.get(), block.data(), static_cast<int>(k)) != static_cast<int>(k))
      return fail(NTE_BAD_SIGNATURE);
  }
  // Looks at all k bytes, so the time taken doesn't tell where the first difference is.
  if (CRYPTO_memcmp(block.data(), expect.data(), k) != 0) return fail(NTE_BAD_SIGNATURE);
  return TRUE;
}

}  // namespace
}  // namespace qv::crypt

using namespace qv::crypt;

extern "C" {

BOOL WINAPI CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
  ProvPtr prov = findProvider(hProv);
  if (!prov) return fail(NTE_BAD_UID);
  if (!phHash) return fail(ERROR_INVALID_PARAMETER);
  if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
  const qv::HashAlgorithm* algorithm = qv::hashAlgorithm(Algid);
  if (!algorithm || !prov->hasAlg(Algid)) return fail(NTE_BAD_ALGID);
  if (hKey) return fail(NTE_BAD_KEY);  // keyed hashes are not offered
  auto h = std::make_shared<Hash>();
  // Keeps the provider alive for sign(), even after its handle is released.
  h->prov = prov;
  h->alg = Algid;
  h->ctx.reset(EVP_MD_CTX_new());
  if (!h->ctx || EVP_DigestInit_ex(h->ctx.get(), algorithm->digest(), nullptr) != 1) return fail(NTE_NO_MEMORY);
  *phHash = addHash(std::move(h));
  return TRUE;
}

BOOL WINAPI CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
  HashPtr hash = findHash(hHash);
  if (!hash) return fail(NTE_BAD_HASH);
  if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
  return hashBytes(*hash, pbData, dwDataLen);
}

BOOL WINAPI CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  HashPtr hash = findHash(hHash);
  if (!hash) return fail(NTE_BAD_HASH);
  if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
  if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
  // Taken from the algorithm and not from the stored value, so the size is known before the hash
  // is finished.
  const DWORD size = static_cast<DWORD>(EVP_MD_get_size(qv::hashAlgorithm(hash->alg)->digest()));
  switch (dwParam) {
    case HP_ALGID:
      return copyOut(&hash->alg, 4, pbData, pdwDataLen);
    case HP_HASHSIZE:
      return copyOut(&size, 4, pbData, pdwDataLen);
    case HP_HASHVAL:
      // A size query must not finish the hash.
      if (!pbData) return copyOut(nullptr, size, nullptr, pdwDataLen);
      // Also checked before hashValue(), so a caller with a short buffer can still add data.
      if (*pdwDataLen < size) {
        *pdwDataLen = size;
        return fail(ERROR_MORE_DATA);
      }
      // Reading the value finishes the hash; no more data can be added afterwards.
      return copyOut(hashValue(*hash).data(), size, pbData, pdwDataLen);
    default:
      return fail(NTE_BAD_TYPE);
  }
}

BOOL WINAPI CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  HashPtr hash = findHash(hHash);
  if (!hash) return fail(NTE_BAD_HASH);
  if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
  if (dwParam != HP_HASHVAL) return fail(NTE_BAD_TYPE);
  if (!pbData) return fail(ERROR_INVALID_PARAMETER);
  const size_t size = static_cast<size_t>(EVP_MD_get_size(qv::hashAlgorithm(hash->alg)->digest()));
  // There is no length parameter: `pbData` must hold the algorithm's full digest, 20 bytes for
  // SHA-1.
  hash->value.assign(pbData, pbData + size);
  // Makes hashValue() return the given bytes without touching the digest context, and hashBytes()
  // refuse more data. This lets a digest computed elsewhere be signed or verified.
  hash->finished = true;
  return TRUE;
}

BOOL WINAPI CryptDestroyHash(HCRYPTHASH hHash) { return removeHash(hHash) ? TRUE : fail(NTE_BAD_HASH); }

// The description string is unnamed and ignored, here and in the three functions below, so the A
// and W forms behave alike.
BOOL WINAPI CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR, DWORD dwFlags, BYTE* pbSignature,
                           DWORD* pdwSigLen) {
  return sign(hHash, dwKeySpec, dwFlags, pbSignature, pdwSigLen);
}

BOOL WINAPI CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR, DWORD dwFlags, BYTE* pbSignature,
                           DWORD* pdwSigLen) {
  return sign(hHash, dwKeySpec, dwFlags, pbSignature, pdwSigLen);
}

BOOL WINAPI CryptVerifySignatureA(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey, LPCSTR,
                                  DWORD dwFlags) {
  return verify(hHash, pbSignature, dwSigLen, hPubKey, dwFlags);
}

BOOL WINAPI CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey, LPCWSTR,
                                  DWORD dwFlags) {
  return verify(hHash, pbSignature, dwSigLen, hPubKey, dwFlags);
}

}  // extern "C"
