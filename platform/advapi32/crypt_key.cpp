// Keys: generation, container keys, blob import and export, parameters and
// the ciphers (DES, triple DES and AES with CBC or ECB; RSA with PKCS #1).
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

#include "crypt_internal.h"
#include "qv/byte_reader.h"
#include "qv/rsa_oaep.h"

namespace qv::crypt {
namespace {

bool isDesFamily(ALG_ID a) { return a == CALG_DES || a == CALG_3DES_112 || a == CALG_3DES; }

// DES keys are held with odd parity in every byte, as the provider keeps them.
void setParity(Bytes& k) {
  for (BYTE& b : k) {
    // The low bit is cleared first, so the count covers the seven key bits and parity is added
    // when that count is even: 0x00 becomes 0x01, while 0xFF keeps seven ones and becomes 0xFE.
    BYTE v = b & 0xFE;
    int ones = __builtin_popcount(v);
    b = static_cast<BYTE>(v | ((ones & 1) ? 0 : 1));
  }
}

KeyPtr newSymKey(const ProvPtr& prov, ALG_ID alg, Bytes secret, bool exportable) {
  // symInfo leaves info alone for an identifier it does not know, and its result is not looked at
  // here. Callers must have checked alg and sized the secret to keyBytes beforehand; otherwise the
  // IV would have length zero, and CryptEncrypt and CryptDecrypt divide by that length.
  SymInfo info{};
  symInfo(alg, &info);
  auto k = std::make_shared<Key>();
  k->prov = prov;
  k->alg = alg;
  k->exportable = exportable;
  if (isDesFamily(alg)) setParity(secret);
  k->secret = std::move(secret);
  k->iv.assign(info.blockBytes, 0);
  // chain is the running CBC block that blockCipher starts from, while iv is the value it goes
  // back to after a final call. Both begin as one block of zeros, 8 bytes for DES and 16 for AES.
  k->chain = k->iv;
  return k;
}

KeyPtr newRsaKey(const ProvPtr& prov, ALG_ID alg, RsaPtr rsa, bool exportable) {
  auto k = std::make_shared<Key>();
  k->prov = prov;
  k->alg = alg;
  k->exportable = exportable;
  k->rsa = std::move(rsa);
  return k;
}

DWORD specOf(ALG_ID alg) { return alg == CALG_RSA_SIGN ? AT_SIGNATURE : AT_KEYEXCHANGE; }

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One pass of the block cipher over whole blocks, chaining from key.chain in
// CBC; single and two-key DES run as three-key triple DES with repeated keys.
bool blockCipher(const Key& key, bool encrypt, const BYTE* in, size_t n, BYTE* out) {
  // The key is const here, so chain is read but not advanced. CryptEncrypt and CryptDecrypt move
  // it on after the pass has succeeded, which means a failed pass leaves the chain where it was.
  const bool cbc = key.mode == CRYPT_MODE_CBC;
  const EVP_CIPHER* c = nullptr;
  Bytes material;
  switch (key.alg) {
    case CALG_DES:
      material = key.secret;
      // With three equal keys the encrypt-decrypt-encrypt sequence of triple DES cancels down to
      // one DES encryption, so repeating the 8-byte secret to 24 bytes gives plain DES results.
      material.insert(material.end(), key.secret.begin(), key.secret.end());
      material.insert(material.end(), key.secret.begin(), key.secret.end());
      c = cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
      break;
    case CALG_3DES_112:
      material = key.secret;
      material.insert(material.end(), key.secret.begin(), key.secret.begin() + 8);
      c = cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
      break;
    case CALG_3DES:
      material = key.secret;
      c = cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
      break;
    case CALG_AES_128:
      material = key.secret, c = cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
      break;
    case CALG_AES_192:
      material = key.secret, c = cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
      break;
    case CALG_AES_256:
      material = key.secret, c = cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
      break;
    default:
      return false;
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  int outl = 0;
  // Padding is switched off because the callers add and strip it themselves; with it on, a
  // decrypting update would hold back the last block and outl would fall short of n. An n that is
  // not a multiple of the block size fails the last comparison, since the tail stays in the
  // context. For n == 0 the update is skipped and outl stays 0, which counts as success.
  bool ok = ctx &&
            EVP_CipherInit_ex(ctx.get(), c, nullptr, material.data(), cbc ? key.chain.data() : nullptr,
                              encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            (n == 0 || EVP_CipherUpdate(ctx.get(), out, &outl, in, static_cast<int>(n)) == 1) &&
            static_cast<size_t>(outl) == n;
  OPENSSL_cleanse(material.data(), material.size());
  return ok;
}

// Converts between the little-endian numbers in blobs and ciphertexts and the big-endian buffers
// that rsaPublicOp and rsaPrivateOp take. The two ranges must not overlap, since writing out[0]
// would destroy a byte still to be read.
void reverseInto(const BYTE* in, size_t n, BYTE* out) {
  for (size_t i = 0; i < n; ++i) out[i] = in[n - 1 - i];
}

// Unwraps a session key. The blob is the 8-byte header, the wrapping algorithm in 4 bytes, then k
// bytes of little-endian RSA ciphertext from offset 12; bytes after that are ignored. Despite its
// name, hPubKey must refer to a key with its private half, as it does the decrypting.
BOOL importSimple(const ProvPtr& prov, const BYTE* blob, DWORD len, HCRYPTKEY hPubKey, DWORD flags, HCRYPTKEY* out) {
  ByteReader in(blob, len);  // the caller checked the 8-byte header
  ALG_ID alg = 0, wrapAlg = 0;
  in.skip(4);
  in.u32le(alg);
  SymInfo info{};
  if (!symInfo(alg, &info) || !prov->hasAlg(alg)) return fail(NTE_BAD_ALGID);
  if (len < 12) return fail(NTE_BAD_DATA);
  KeyPtr wrap = findKey(hPubKey);
  if (!wrap || !wrap->rsa || !wrap->rsa->hasPrivate()) return fail(NTE_BAD_KEY);
  if (!in.u32le(wrapAlg) || wrapAlg != wrap->alg) return fail(NTE_BAD_ALGID);
  const size_t k = wrap->rsa->bytes();
  if (len - 12 < k) return fail(NTE_BAD_DATA);
  Bytes cipher(k), block(k), secret;
  reverseInto(blob + 12, k, cipher.data());
  // The length test ties the unwrapped secret to the algorithm in the header: a CALG_AES_128 blob
  // must open to exactly 16 bytes. newSymKey relies on this, as it does not check the size.
  bool ok = rsaPrivateOp(*wrap->rsa, cipher.data(), block.data()) && pkcs1Type2Open(block.data(), k, &secret) &&
            secret.size() == info.keyBytes;
  OPENSSL_cleanse(block.data(), block.size());
  if (!ok) {
    OPENSSL_cleanse(secret.data(), secret.size());
    return fail(NTE_BAD_DATA);
  }
  *out = addKey(newSymKey(prov, alg, std::move(secret), flags & CRYPT_EXPORTABLE));
  return TRUE;
}

BOOL importPlain(const ProvPtr& prov, const BYTE* blob, DWORD len, DWORD flags, HCRYPTKEY* out) {
  ByteReader in(blob, len);  // the caller checked the 8-byte header
  ALG_ID alg = 0;
  in.skip(4);
  in.u32le(alg);
  SymInfo info{};
  if (!symInfo(alg, &info) || !prov->hasAlg(alg)) return fail(NTE_BAD_ALGID);
  if (len < 12) return fail(NTE_BAD_DATA);
  DWORD size = 0;
  in.u32le(size);
  if (size != info.keyBytes || len - 12 < size) return fail(NTE_BAD_DATA);
  *out = addKey(newSymKey(prov, alg, Bytes(blob + 12, blob + 12 + size), flags & CRYPT_EXPORTABLE));
  return TRUE;
}

}  // namespace
}  // namespace qv::crypt

using namespace qv::crypt;

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

// The private key as OpenSSL's, for the paddings it checks in constant time.
std::unique_ptr<EVP_PKEY, PkeyFree> opensslPrivateKey(const qv::crypt::RsaKey& k) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> b(OSSL_PARAM_BLD_new());
  // Passing n, e and d is enough, because OpenSSL treats the primes and CRT values as optional and
  // then computes with d. The builder refers to these BIGNUMs until OSSL_PARAM_BLD_to_param copies
  // them, so k must stay alive until then.
  if (!b || !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_RSA_N, k.n.get()) ||
      !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_RSA_E, k.e.get()) ||
      !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_RSA_D, k.d.get()))
    return nullptr;
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(b.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return nullptr;
  return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

// Opens one OAEP block in place for CryptDecrypt and qvRsaDecryptOaep. On entry pbData holds
// exactly k little-endian ciphertext bytes; on success it holds the message and *pdwDataLen its
// length. On failure both are left as they were. The callers check key and pdwDataLen before
// coming here.
BOOL decryptOaep(const qv::crypt::KeyPtr& key, const char* digest, const char* mgfDigest, const BYTE* label,
                 DWORD labelLength, BYTE* pbData, DWORD* pdwDataLen) {
  using qv::crypt::fail;
  if (!key->rsa || !key->rsa->hasPrivate()) return fail(NTE_BAD_KEY);
  const DWORD k = key->rsa->bytes();
  if (*pdwDataLen != k) return fail(NTE_BAD_LEN);
  if (!pbData) return fail(ERROR_INVALID_PARAMETER);
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey = opensslPrivateKey(*key->rsa);
  EVP_MD* md = EVP_MD_fetch(nullptr, digest, nullptr);
  EVP_MD* mgf = EVP_MD_fetch(nullptr, mgfDigest, nullptr);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(pkey ? EVP_PKEY_CTX_new(pkey.get(), nullptr) : nullptr);
  Bytes cipher(k), plain(k);
  std::reverse_copy(pbData, pbData + k, cipher.begin());
  size_t n = plain.size();
  unsigned char* labelCopy = nullptr;
  if (labelLength) {
    // EVP_PKEY_CTX_set0_rsa_oaep_label takes ownership and frees the label with OPENSSL_free
    // later, so it gets a heap copy instead of the caller's pointer. With a zero length no label
    // is set and OpenSSL uses the empty one.
    labelCopy = static_cast<unsigned char*>(OPENSSL_memdup(label, labelLength));
    if (!labelCopy) return fail(NTE_NO_MEMORY);
  }
  bool setUp = md && mgf && ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
               EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
               EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), mgf) == 1;
  // The context owns the label once it took it.
  if (setUp && labelCopy) setUp = EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), labelCopy, labelLength) == 1;
  // When setUp is false the context has not taken the label, because either an earlier step or the
  // set0 call itself failed, so the copy still has to be freed here. OPENSSL_free accepts null.
  if (!setUp) OPENSSL_free(labelCopy);
  const bool opened = setUp && EVP_PKEY_decrypt(ctx.get(), plain.data(), &n, cipher.data(), cipher.size()) == 1;
  EVP_MD_free(md);
  EVP_MD_free(mgf);
  if (!setUp) return fail(NTE_BAD_ALGID);
  if (!opened) return fail(NTE_BAD_DATA);
  if (n) std::memcpy(pbData, plain.data(), n);
  *pdwDataLen = static_cast<DWORD>(n);
  OPENSSL_cleanse(plain.data(), plain.size());
  return TRUE;
}

}  // namespace

extern "C" {

BOOL WINAPI CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  ProvPtr prov = findProvider(hProv);
  if (!prov) return fail(NTE_BAD_UID);
  if (!phKey) return fail(ERROR_INVALID_PARAMETER);
  if (Algid == AT_KEYEXCHANGE) Algid = CALG_RSA_KEYX;
  if (Algid == AT_SIGNATURE) Algid = CALG_RSA_SIGN;
  if (!prov->hasAlg(Algid)) return fail(NTE_BAD_ALGID);
  // The upper 16 bits of dwFlags carry the wanted key length and 0 means the default: 0x08000001
  // asks for 2048 bits with CRYPT_EXPORTABLE set.
  const DWORD bits = dwFlags >> 16;
  const bool exportable = dwFlags & CRYPT_EXPORTABLE;
  if (Algid == CALG_RSA_KEYX || Algid == CALG_RSA_SIGN) {
    const DWORD want = bits ? bits : 1024;
    if (want < kRsaMinBits || want > kRsaMaxBits || want % 8 != 0) return fail(NTE_BAD_FLAGS);
    RsaPtr rsa;
    // Nothing is stored until generation has succeeded, so a failure here keeps the container's
    // old pair. Afterwards the slot and the new handle share one RsaKey.
    if (DWORD r = generateRsa(want, &rsa)) return fail(r);
    // A new pair replaces the container's pair of that kind.
    if (DWORD r = storeSlot(*prov, specOf(Algid), Slot{rsa, exportable})) return fail(r);
    *phKey = addKey(newRsaKey(prov, Algid, rsa, exportable));
    return TRUE;
  }
  SymInfo info{};
  // hasAlg also accepts the hash algorithms, which have no symmetric parameters and are turned
  // away here.
  if (!symInfo(Algid, &info)) return fail(NTE_BAD_ALGID);
  // Two lengths pass because the tables count differently: symInfo includes the DES parity bits
  // and findAlg does not. For CALG_3DES both 192 and 168 are accepted, and both produce 24 bytes.
  if (bits && bits != info.keyBits && bits != findAlg(Algid)->defaultBits) return fail(NTE_BAD_FLAGS);
  Bytes secret(info.keyBytes);
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) return fail(NTE_FAIL);
  *phKey = addKey(newSymKey(prov, Algid, std::move(secret), exportable));
  return TRUE;
}

BOOL WINAPI CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  ProvPtr prov = findProvider(hProv);
  if (!prov) return fail(NTE_BAD_UID);
  if (!phUserKey) return fail(ERROR_INVALID_PARAMETER);
  Slot slot;
  if (DWORD r = loadSlot(*prov, dwKeySpec, &slot)) return fail(r);
  if (!slot.key) return fail(NTE_NO_KEY);
  *phUserKey =
      addKey(newRsaKey(prov, dwKeySpec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX, slot.key, slot.exportable));
  return TRUE;
}

BOOL WINAPI CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                           HCRYPTKEY* phKey) {
  ProvPtr prov = findProvider(hProv);
  if (!prov) return fail(NTE_BAD_UID);
  if (!phKey) return fail(ERROR_INVALID_PARAMETER);
  if (!pbData || dwDataLen < sizeof(BLOBHEADER)) return fail(NTE_BAD_DATA);
  const BYTE type = pbData[0];
  if (type != SIMPLEBLOB && type != PUBLICKEYBLOB && type != PRIVATEKEYBLOB && type != PLAINTEXTKEYBLOB)
    return fail(NTE_BAD_TYPE);
  if (pbData[1] != CUR_BLOB_VERSION) return fail(NTE_BAD_VER);
  if (type == SIMPLEBLOB) return importSimple(prov, pbData, dwDataLen, hPubKey, dwFlags, phKey);
  if (type == PLAINTEXTKEYBLOB) return importPlain(prov, pbData, dwDataLen, dwFlags, phKey);

  ALG_ID alg = 0;
  RsaPtr rsa;
  if (DWORD r = parseRsaBlob(pbData, dwDataLen, &alg, &rsa)) return fail(r);
  const bool exportable = dwFlags & CRYPT_EXPORTABLE;
  if (type == PRIVATEKEYBLOB) {
    // Encrypted private blobs are not offered.
    if (hPubKey) return fail(NTE_BAD_KEY);
    // A private blob also replaces the container's pair of that kind, and it does so before the
    // handle is made, so a storage failure returns no handle. A public blob yields a handle
    // without touching the container.
    if (DWORD r = storeSlot(*prov, specOf(alg), Slot{rsa, exportable})) return fail(r);
  }
  *phKey = addKey(newRsaKey(prov, alg, std::move(rsa), exportable));
  return TRUE;
}

// Builds the blob in memory and lets copyOut handle the sizes: a null pbData asks for the length,
// and a short buffer gives ERROR_MORE_DATA with the length needed. A nonzero hExpKey must be a
// valid handle even for a public blob, which makes no use of it.
BOOL WINAPI CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
                           DWORD* pdwDataLen) {
  KeyPtr key = findKey(hKey);
  if (!key) return fail(NTE_BAD_KEY);
  if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
  if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
  KeyPtr exp;
  if (hExpKey && !(exp = findKey(hExpKey))) return fail(NTE_BAD_KEY);
  Bytes blob;
  switch (dwBlobType) {
    case PUBLICKEYBLOB:
      if (!key->rsa) return fail(NTE_BAD_KEY);
      blob = rsaPublicBlob(*key->rsa, key->alg);
      break;
    case PRIVATEKEYBLOB:
      if (!key->rsa || !key->rsa->hasPrivate() || exp) return fail(NTE_BAD_KEY);
      if (!key->exportable) return fail(NTE_BAD_KEY_STATE);
      blob = rsaPrivateBlob(*key->rsa, key->alg);
      break;
    case SIMPLEBLOB: {
      if (key->rsa) return fail(NTE_BAD_KEY);
      if (!exp || !exp->rsa) return fail(NTE_BAD_KEY);
      if (!key->exportable) return fail(NTE_BAD_KEY_STATE);
      const size_t k = exp->rsa->bytes();
      // The type 2 block needs 3 fixed bytes and at least 8 of fill, which leaves k - 11 for the
      // secret. A 32-byte AES key therefore needs a modulus of 43 bytes or more.
      if (key->secret.size() + 11 > k) return fail(NTE_BAD_LEN);
      if (!pbData) return copyOut(nullptr, static_cast<DWORD>(12 + k), nullptr, pdwDataLen);
      blob = {SIMPLEBLOB, CUR_BLOB_VERSION, 0, 0};
      qv::ByteWriter(blob).u32le(key->alg);
      qv::ByteWriter(blob).u32le(exp->alg);
      Bytes block(k), cipher(k);
      bool ok = pkcs1Type2(key->secret.data(), key->secret.size(), k, block.data()) &&
                rsaPublicOp(*exp->rsa, block.data(), cipher.data());
      OPENSSL_cleanse(block.data(), block.size());
      if (!ok) return fail(NTE_FAIL);
      blob.resize(12 + k);
      reverseInto(cipher.data(), k, blob.data() + 12);
      break;
    }
    case PLAINTEXTKEYBLOB:
      if (key->rsa || exp) return fail(NTE_BAD_KEY);
      if (!key->exportable) return fail(NTE_BAD_KEY_STATE);
      blob = {PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, 0};
      qv::ByteWriter(blob).u32le(key->alg);
      qv::ByteWriter(blob).u32le(static_cast<DWORD>(key->secret.size()));
      blob.insert(blob.end(), key->secret.begin(), key->secret.end());
      break;
    default:
      return fail(NTE_BAD_TYPE);
  }
  BOOL ok = copyOut(blob.data(), static_cast<DWORD>(blob.size()), pbData, pdwDataLen);
  OPENSSL_cleanse(blob.data(), blob.size());
  return ok;
}

BOOL WINAPI CryptDestroyKey(HCRYPTKEY hKey) { return removeKey(hKey) ? TRUE : fail(NTE_BAD_KEY); }

BOOL WINAPI CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  KeyPtr key = findKey(hKey);
  if (!key) return fail(NTE_BAD_KEY);
  if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
  if (!pbData) return fail(ERROR_INVALID_PARAMETER);
  if (key->rsa) return fail(NTE_BAD_TYPE);
  DWORD v;
  switch (dwParam) {
    case KP_IV:
      // The IV is one block long; the caller's buffer must hold that much.
      key->iv.assign(pbData, pbData + key->iv.size());
      // A new IV restarts the chain; otherwise the next CBC call would carry on from the last
      // block of earlier data.
      key->chain = key->iv;
      return TRUE;
    case KP_MODE:
      std::memcpy(&v, pbData, 4);
      if (v != CRYPT_MODE_CBC && v != CRYPT_MODE_ECB) return fail(NTE_BAD_DATA);
      key->mode = v;
      key->chain = key->iv;
      return TRUE;
    case KP_PADDING:
      std::memcpy(&v, pbData, 4);
      if (v != PKCS5_PADDING) return fail(NTE_BAD_DATA);
      key->padding = v;
      return TRUE;
    default:
      return fail(NTE_BAD_TYPE);
  }
}

BOOL WINAPI CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  KeyPtr key = findKey(hKey);
  if (!key) return fail(NTE_BAD_KEY);
  if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
  SymInfo info{};
  if (!key->rsa) symInfo(key->alg, &info);
  auto dword = [&](DWORD v) { return copyOut(&v, 4, pbData, pdwDataLen); };
  switch (dwParam) {
    case KP_ALGID:
      return dword(key->alg);
    case KP_BLOCKLEN:
      return dword(key->rsa ? key->rsa->bits : info.blockBytes * 8);
    case KP_KEYLEN:
      return dword(key->rsa ? key->rsa->bits : info.keyBits);
    case KP_PERMISSIONS:
      return dword(key->exportable ? 0xFFFFFFFFu : ~4u);  // CRYPT_EXPORT is bit 2
    case KP_MODE:
      if (key->rsa) return fail(NTE_BAD_TYPE);
      return dword(key->mode);
    case KP_PADDING:
      if (key->rsa) return fail(NTE_BAD_TYPE);
      return dword(key->padding);
    case KP_IV:
      if (key->rsa) return fail(NTE_BAD_TYPE);
      return copyOut(key->iv.data(), static_cast<DWORD>(key->iv.size()), pbData, pdwDataLen);
    default:
      return fail(NTE_BAD_TYPE);
  }
}

// Encrypts pbData in place. *pdwDataLen is the plaintext length on entry and the ciphertext length
// on return, while dwBufLen is the room available. Size queries and the buffer check come before
// hashing, so a call repeated after ERROR_MORE_DATA does not feed the same plaintext to the hash
// twice.
BOOL WINAPI CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen,
                         DWORD dwBufLen) {
  KeyPtr key = findKey(hKey);
  if (!key) return fail(NTE_BAD_KEY);
  if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
  HashPtr hash;
  if (hHash && !(hash = findHash(hHash))) return fail(NTE_BAD_HASH);
  if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
  const DWORD n = *pdwDataLen;
  if (key->rsa) {
    const DWORD k = key->rsa->bytes();
    if (!Final) return fail(NTE_BAD_DATA);
    if (n > k - 11) return fail(NTE_BAD_LEN);
    if (!pbData) return copyOut(nullptr, k, nullptr, pdwDataLen);
    if (dwBufLen < k) {
      *pdwDataLen = k;
      return fail(ERROR_MORE_DATA);
    }
    if (hash && !hashBytes(*hash, pbData, n)) return FALSE;
    Bytes block(k), out(k);
    if (!pkcs1Type2(pbData, n, k, block.data()) || !rsaPublicOp(*key->rsa, block.data(), out.data()))
      return fail(NTE_FAIL);
    reverseInto(out.data(), k, pbData);
    *pdwDataLen = k;
    return TRUE;
  }
  const DWORD b = static_cast<DWORD>(key->iv.size());
  if (!Final && n % b != 0) return fail(NTE_BAD_DATA);
  // A final call pads up to the next block and adds a whole block when n is already a multiple, so
  // that decryption has a pad byte to read. With b = 8, n = 5 gives 8 and n = 8 gives 16.
  const DWORD total = Final ? n + (b - n % b) : n;
  // Near the top of the DWORD range the addition wraps: n = 0xFFFFFFFF with b = 8 gives a total of
  // 0, which is caught here.
  if (total < n) return fail(NTE_BAD_LEN);
  if (!pbData) return copyOut(nullptr, total, nullptr, pdwDataLen);
  if (dwBufLen < total) {
    *pdwDataLen = total;
    return fail(ERROR_MORE_DATA);
  }
  if (hash && !hashBytes(*hash, pbData, n)) return FALSE;
  Bytes work(pbData, pbData + n);
  // The added bytes hold the number of bytes added, so n = 5 and total = 8 append 03 03 03. In a
  // non-final call total equals n and nothing is appended.
  work.resize(total, static_cast<BYTE>(total - n));
  Bytes out(total);
  if (!blockCipher(*key, true, work.data(), total, out.data())) return fail(NTE_FAIL);
  // A non-final call may carry no bytes at all; `out` then has no storage.
  if (total) std::memcpy(pbData, out.data(), total);
  *pdwDataLen = total;
  // A final call ends the message, so the next one starts from the IV again. A non-final CBC call
  // continues from its last ciphertext block, and an empty one leaves the chain alone.
  if (Final || key->mode != CRYPT_MODE_CBC)
    key->chain = key->iv;
  else if (total)
    key->chain.assign(out.end() - b, out.end());
  OPENSSL_cleanse(work.data(), work.size());
  return TRUE;
}

BOOL WINAPI CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen) {
  KeyPtr key = findKey(hKey);
  if (!key) return fail(NTE_BAD_KEY);
  if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
  HashPtr hash;
  if (hHash && !(hash = findHash(hHash))) return fail(NTE_BAD_HASH);
  // Hashing happens after pbData has been overwritten, and its result is not looked at there, so a
  // finished hash has to be refused before anything changes.
  if (hash && hash->finished) return fail(NTE_BAD_HASH_STATE);
  // CRYPT_OAEP works for RSA keys without a hash. Together with a symmetric key or a hash it falls
  // through to the next check and is refused as a bad flag.
  if (dwFlags == CRYPT_OAEP && key->rsa && !hash) {
    if (!Final) return fail(NTE_BAD_DATA);
    return decryptOaep(key, "SHA1", "SHA1", nullptr, 0, pbData, pdwDataLen);
  }
  if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
  const DWORD n = *pdwDataLen;
  if (n && !pbData) return fail(ERROR_INVALID_PARAMETER);
  Bytes plain;
  if (key->rsa) {
    const DWORD k = key->rsa->bytes();
    if (!key->rsa->hasPrivate()) return fail(NTE_BAD_KEY);
    if (!Final) return fail(NTE_BAD_DATA);
    if (n != k) return fail(NTE_BAD_LEN);
    Bytes cipher(k), block(k);
    reverseInto(pbData, k, cipher.data());
    bool ok = rsaPrivateOp(*key->rsa, cipher.data(), block.data()) && pkcs1Type2Open(block.data(), k, &plain);
    OPENSSL_cleanse(block.data(), block.size());
    if (!ok) return fail(NTE_BAD_DATA);
  } else {
    const DWORD b = static_cast<DWORD>(key->iv.size());
    // Padding adds at least one byte, so a complete message cannot be empty. Refusing n == 0 here
    // also guarantees that plain.back() has a byte to read. A non-final call may be empty.
    if (n % b != 0 || (Final && n == 0)) return fail(NTE_BAD_DATA);
    plain.resize(n);
    if (!blockCipher(*key, false, pbData, n, plain.data())) return fail(NTE_FAIL);
    if (Final) {
      const BYTE pad = plain.back();
      bool ok = pad >= 1 && pad <= b;
      // pad is at most b and n is at least b, so the index stays in range. Sixteen bytes ending in
      // 03 03 03 shrink to 13; a pad of 0 or above b fails before the loop.
      for (DWORD i = 0; ok && i < pad; ++i) ok = plain[n - 1 - i] == pad;
      if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        key->chain = key->iv;
        return fail(NTE_BAD_DATA);
      }
      plain.resize(n - pad);
      key->chain = key->iv;
    } else if (key->mode == CRYPT_MODE_CBC && n) {
      // The last ciphertext block must be saved before the memcpy below overwrites pbData with
      // plaintext.
      key->chain.assign(pbData + n - b, pbData + n);
    }
  }
  if (!plain.empty()) std::memcpy(pbData, plain.data(), plain.size());
  *pdwDataLen = static_cast<DWORD>(plain.size());
  if (hash) hashBytes(*hash, plain.data(), static_cast<DWORD>(plain.size()));
  OPENSSL_cleanse(plain.data(), plain.size());
  return TRUE;
}

// Widens the OAEP path of CryptDecrypt with a choice of digest, a separate MGF1 digest and a
// label. The names go to EVP_MD_fetch, so they have to be digest names OpenSSL knows, such as
// SHA256.
BOOL qvRsaDecryptOaep(HCRYPTKEY hKey, const char* digest, const char* mgfDigest, const BYTE* label, DWORD labelLength,
                      BYTE* pbData, DWORD* pdwDataLen) {
  KeyPtr key = findKey(hKey);
  if (!key) return fail(NTE_BAD_KEY);
  if (!pdwDataLen || !digest || !mgfDigest || (labelLength && !label)) return fail(ERROR_INVALID_PARAMETER);
  return decryptOaep(key, digest, mgfDigest, label, labelLength, pbData, pdwDataLen);
}

}  // extern "C"
