// Shared pieces of the cryptographic provider: objects behind the handles,
// RSA in the numbers CryptoAPI blobs carry, and the key-container files.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "qv/rsa_sizes.h"
#include "win32/kernel32.h"
#include "win32/wincrypt.h"

namespace qv::crypt {

using Bytes = std::vector<BYTE>;

// Sets the thread's last error and returns FALSE, the shape of every failure.
BOOL fail(DWORD code);

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// An RSA key as the blobs hold it. Public exponent 1 is allowed on purpose:
// such a key carries symmetric keys in the clear.
struct RsaKey {
  DWORD bits = 0;  // the blob's bit length; the modulus fills bits/8 bytes
  Bn n, e;
  Bn d, p, q, dp, dq, qinv;  // empty for a public key
  bool hasPrivate() const { return d != nullptr; }
  DWORD bytes() const { return bits / 8; }
};
using RsaPtr = std::shared_ptr<const RsaKey>;

constexpr DWORD kRsaPublicMagic = 0x31415352;   // "RSA1"
constexpr DWORD kRsaPrivateMagic = 0x32415352;  // "RSA2"
using qv::kRsaMaxBits;
using qv::kRsaMinBits;

// Blob codecs; the parsers return 0 or the NTE_ code of the fault and never
// read past `len`.
DWORD parseRsaBlob(const BYTE* blob, DWORD len, ALG_ID* alg, RsaPtr* out);
Bytes rsaPublicBlob(const RsaKey& key, ALG_ID alg);
Bytes rsaPrivateBlob(const RsaKey& key, ALG_ID alg);
DWORD generateRsa(DWORD bits, RsaPtr* out);
// Bytes of each prime, CRT exponent and coefficient in a private blob.
size_t primeBytes(DWORD bits);

// Raw RSA on big-endian blocks of exactly key.bytes(); false when the input
// is not below the modulus.
bool rsaPublicOp(const RsaKey& key, const BYTE* in, BYTE* out);
bool rsaPrivateOp(const RsaKey& key, const BYTE* in, BYTE* out);

// PKCS #1 v1.5 blocks of k bytes: type 2 (random non-zero fill) and type 1 (FF fill).
bool pkcs1Type2(const BYTE* data, size_t n, size_t k, BYTE* block);
bool pkcs1Type2Open(const BYTE* block, size_t k, Bytes* data);
bool pkcs1Type1(const BYTE* data, size_t n, size_t k, BYTE* block);

// ---------------------------------------------------------------- algorithms
struct AlgInfo {
  ALG_ID id;
  DWORD defaultBits;
  const char* name;
  bool aesProviderOnly;  // SHA-2 and AES belong to the AES provider type
};
// What the provider offers, in the order it lists them: hashes, then ciphers and key pairs.
std::span<const AlgInfo> providerAlgs();
const AlgInfo* findAlg(ALG_ID id);

// Symmetric ciphers: raw key bytes, block bytes, key bits as KP_KEYLEN gives them.
struct SymInfo {
  DWORD keyBytes;
  DWORD blockBytes;
  DWORD keyBits;
};
bool symInfo(ALG_ID id, SymInfo* info);

// ---------------------------------------------------------------- objects
struct Slot {
  RsaPtr key;
  bool exportable = false;
};

struct Provider {
  std::string name;
  DWORD type = 0;
  std::string container;
  std::string file;  // the container's file; empty for a verification context
  bool verify = false;
  size_t enumIndex = 0;
  Slot memory[2];  // key pairs of a verification context
  bool hasAlg(ALG_ID id) const;
};
using ProvPtr = std::shared_ptr<Provider>;

// Container slots by key spec (AT_KEYEXCHANGE or AT_SIGNATURE).
DWORD loadSlot(Provider& prov, DWORD spec, Slot* out);
DWORD storeSlot(Provider& prov, DWORD spec, const Slot& slot);

struct Key {
  ProvPtr prov;
  ALG_ID alg = 0;
  bool exportable = false;
  RsaPtr rsa;
  Bytes secret;
  DWORD mode = CRYPT_MODE_CBC;
  DWORD padding = PKCS5_PADDING;
  Bytes iv, chain;  // the set IV and the running chain value
};
using KeyPtr = std::shared_ptr<Key>;

struct HashFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct Hash {
  ProvPtr prov;
  ALG_ID alg = 0;
  std::unique_ptr<EVP_MD_CTX, HashFree> ctx;
  Bytes value;
  bool finished = false;
};
using HashPtr = std::shared_ptr<Hash>;

// Handle tables; the values never repeat within a process.
HCRYPTPROV addProvider(ProvPtr p);
ProvPtr findProvider(HCRYPTPROV h);
bool removeProvider(HCRYPTPROV h);
HCRYPTKEY addKey(KeyPtr k);
KeyPtr findKey(HCRYPTKEY h);
bool removeKey(HCRYPTKEY h);
HCRYPTHASH addHash(HashPtr h);
HashPtr findHash(HCRYPTHASH h);
bool removeHash(HCRYPTHASH h);

// Finishes a hash (once) and returns its value.
const Bytes& hashValue(Hash& h);
// Feeds bytes into an unfinished hash.
BOOL hashBytes(Hash& h, const BYTE* data, DWORD len);

// Copies a result out the CryptoAPI way: size query with a null buffer,
// ERROR_MORE_DATA with the size when the buffer is short.
BOOL copyOut(const void* src, DWORD n, BYTE* dst, DWORD* len);

std::string narrowName(LPCWSTR s);

}  // namespace qv::crypt
