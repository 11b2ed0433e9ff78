/*
 * Holds one CryptoAPI key handle and imports, exports, encrypts and decrypts with it on the
 * provider context of its base class. New handles pass through take, which frees the key held
 * before, and the destructor frees the last one while `valid` is set. The provider knows only its
 * own padding, so the other modes work on a scratch copy with an extra block and cut off or supply
 * that padding themselves. The ECB modes switch the key for one call and then set CBC, whatever
 * mode it had before, so calls on one key must not overlap.
 */
#include "engine/crypto/crypt_key.h"

#include <openssl/crypto.h>

#include <cstring>
#include <ostream>

namespace qv {

namespace {
constexpr DWORD kBlobCapacity = 9999;
constexpr size_t kPlainBlobSize = 1024;
// The key bytes and later their RSA ciphertext sit behind a 12-byte header, and 12 + 999 = 1011
// still fits the 1024 bytes of the blob.
constexpr DWORD kPlainCapacity = 999;

bool failWith(DWORD code) {
  SetLastError(code);
  return false;
}
}  // namespace

CryptKey::~CryptKey() {
  if (valid) CryptDestroyKey(key);
}

bool CryptKey::take(bool ok, HCRYPTKEY handle) {
  // A key this object held before is let go rather than leaked.
  if (valid) {
    // CryptDestroyKey may change the last error, while callers still need the code of the failure
    // that led here.
    DWORD e = GetLastError();
    CryptDestroyKey(key);
    SetLastError(e);
  }
  valid = ok;
  // After a failure the old key is gone as well: the object holds handle 0 and is not valid.
  key = ok ? handle : 0;
  return ok;
}

// On success this object owns `handle` and will destroy it; when the context is not ready,
// ownership stays with the caller.
bool CryptKey::attach(HCRYPTKEY handle) {
  if (!isReady()) return false;
  return take(true, handle);
}

bool CryptKey::importBlob(const BYTE* blob, DWORD length) {
  if (!isReady()) return false;
  HCRYPTKEY h = 0;
  // Without this flag a symmetric or private key could not be exported again later.
  bool ok = importKey(blob, length, 0, CRYPT_EXPORTABLE, h);
  return take(ok, h);
}

bool CryptKey::generate(ALG_ID alg, DWORD flags) {
  if (!isReady()) return false;
  HCRYPTKEY h = 0;
  bool ok = generateKey(alg, flags, h);
  return take(ok, h);
}

// The public half travels as a blob that is exported here and imported by `target`. If either step
// fails, the container key just taken is dropped too, so this object never keeps a key from a
// half-finished copy.
bool CryptKey::copyPublicKeyTo(DWORD keySpec, CryptKey& target) {
  if (!isReady()) return false;
  HCRYPTKEY h = 0;
  const bool got = getUserKey(keySpec, h);
  if (!take(got, h)) return false;
  ByteVector blob(kBlobCapacity);
  DWORD len = kBlobCapacity;
  bool ok = exportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), len) && target.importBlob(blob.data(), len);
  if (!ok) take(false, 0);
  return ok;
}

// Builds a SIMPLEBLOB by hand: the raw key is encrypted with the container's public exchange key,
// and the provider decrypts it with the private half on import. The container therefore needs an
// AT_KEYEXCHANGE pair. A 16-byte key under a 2048-bit pair wraps to 256 bytes and gives a blob of
// 268.
bool CryptKey::importPlainKey(ALG_ID alg, DWORD flags, const BYTE* keyBytes, DWORD length) {
  if (!isReady()) return false;
  if (length > kPlainCapacity || (length && !keyBytes)) {
    take(false, 0);
    return failWith(NTE_BAD_LEN);
  }
  BYTE blob[kPlainBlobSize] = {SIMPLEBLOB, CUR_BLOB_VERSION, 0, 0};
  // Both algorithm ids are little-endian, the key's own at offset 4 and the wrapping key's at 8.
  // CALG_RSA_KEYX, 0xA400, becomes 00 A4 00 00.
  for (int i = 0; i < 4; ++i) {
    blob[4 + i] = static_cast<BYTE>(alg >> (8 * i));
    blob[8 + i] = static_cast<BYTE>(static_cast<DWORD>(CALG_RSA_KEYX) >> (8 * i));
  }
  CryptKey pair, publicHalf;
  bool ok = pair.copyPublicKeyTo(AT_KEYEXCHANGE, publicHalf);
  DWORD wrapped = length;
  if (ok) {
    if (length) std::memcpy(blob + 12, keyBytes, length);
    // `wrapped` goes in as the key's length and comes back as the ciphertext's, which is the size
    // of the RSA modulus.
    ok = publicHalf.encrypt(blob + 12, wrapped, kPlainCapacity, PadPkcs5Cbc);
  }
  HCRYPTKEY h = 0;
  if (ok) ok = importKey(blob, 12 + wrapped, pair.key, flags, h);
  // If the encryption did not happen, the buffer can still hold the raw key. Unlike a plain
  // memset, this wipe is not optimised away.
  OPENSSL_cleanse(blob, sizeof blob);
  return take(ok, h);
}

bool CryptKey::exportBlob(HCRYPTKEY exportWith, DWORD blobType, DWORD flags, BYTE* buffer, DWORD& length) {
  // RSA keys are longer than 192 bits, so public and private key blobs go on without a wrapping
  // key.
  if (!exportWith) {
    DWORD bits = 0;
    if (!keyLength(bits)) return false;
    // Short symmetric keys travel under the exponent-one key, in the clear.
    if (bits <= 192) exportWith = exchangeKey;
  }
  return exportKey(key, exportWith, blobType, flags, buffer, length);
}

bool CryptKey::exportPublicKeyBlob(BYTE* buffer, DWORD& length) {
  return exportBlob(0, PUBLICKEYBLOB, 0, buffer, length);
}

bool CryptKey::exportPrivateKeyBlob(BYTE* buffer, DWORD& length) {
  return exportBlob(0, PRIVATEKEYBLOB, 0, buffer, length);
}

bool CryptKey::setMode(DWORD mode) {
  return CryptSetKeyParam(key, KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0) != FALSE;
}

// `value` is written only on success, so a caller's default survives a failure.
bool CryptKey::readParam(DWORD param, DWORD& value) {
  DWORD v = 0, len = 4;
  if (!CryptGetKeyParam(key, param, reinterpret_cast<BYTE*>(&v), &len, 0)) return false;
  value = v;
  return true;
}

bool CryptKey::blockLength(DWORD& bits) { return readParam(KP_BLOCKLEN, bits); }
bool CryptKey::keyLength(DWORD& bits) { return readParam(KP_KEYLEN, bits); }
bool CryptKey::algorithmId(ALG_ID& alg) { return readParam(KP_ALGID, alg); }

bool CryptKey::keySpec(DWORD& spec) {
  ALG_ID alg = 0;
  if (!algorithmId(alg)) return false;
  if (alg == CALG_RSA_SIGN) {
    spec = AT_SIGNATURE;
    return true;
  }
  if (alg == CALG_RSA_KEYX) {
    spec = AT_KEYEXCHANGE;
    return true;
  }
  return false;
}

bool CryptKey::blockBytes(DWORD& b) {
  DWORD bits = 0;
  if (!blockLength(bits)) return false;
  b = bits / 8;
  // Stream ciphers such as RC4 report a block length of 0, which would make the callers' n % b
  // divide by zero.
  if (b == 0) return failWith(NTE_BAD_KEY);
  return true;
}

bool CryptKey::encryptOwnPadding(BYTE* data, DWORD& length, DWORD capacity, DWORD b, BYTE marker) {
  // p runs from 1 to b, so the marker always has a place: with b = 16, 20 bytes get 12 more and 16
  // bytes get a whole block.
  const DWORD n = length, p = b - n % b;
  // The second test catches a DWORD sum that wrapped round to a small number.
  if (n + p > capacity || n + p < n) return failWith(NTE_BAD_LEN);
  ByteVector work(n + 2 * b, 0);
  if (n) std::memcpy(work.data(), data, n);
  work[n] = marker;
  // The provider adds a pad block of its own behind ours; it is cut off.
  DWORD len = n + p;
  // For 20 bytes, 32 go in and 48 must come out. The first 32 do not depend on the block cut off,
  // since CBC chains forwards only.
  if (!encryptFinal(key, work.data(), len, static_cast<DWORD>(work.size()), 0) || len != n + p + b) return false;
  length = n + p;
  std::memcpy(data, work.data(), length);
  return true;
}

bool CryptKey::encrypt(BYTE* data, DWORD& length, DWORD capacity, PaddingMode mode) {
  DWORD b = 0;
  if (!blockBytes(b)) return false;
  const DWORD n = length;
  switch (mode) {
    case PadPkcs5Cbc:
      return encryptFinal(key, data, length, capacity, 0);
    case PadPkcs5Ecb: {
      if (!setMode(CRYPT_MODE_ECB)) return false;
      bool ok = encryptFinal(key, data, length, capacity, 0);
      // setMode stands on the left so that CBC is set again even when the encryption failed.
      return setMode(CRYPT_MODE_CBC) && ok;
    }
    case Pad8000Cbc:
      return encryptOwnPadding(data, length, capacity, b, 0x80);
    case Pad0000Cbc:
      return encryptOwnPadding(data, length, capacity, b, 0x00);
    case NoPadCbc:
    case NoPadEcb: {
      // Whole blocks only; the provider's pad block is encrypted and cut off.
      if (n % b != 0) return failWith(NTE_BAD_LEN);
      ByteVector work(n + b, 0);
      if (n) std::memcpy(work.data(), data, n);
      if (mode == NoPadEcb && !setMode(CRYPT_MODE_ECB)) return false;
      DWORD len = n;
      bool ok = encryptFinal(key, work.data(), len, n + b, 0) && len == n + b;
      if (mode == NoPadEcb) ok = setMode(CRYPT_MODE_CBC) && ok;
      if (!ok) return false;
      if (n) std::memcpy(data, work.data(), n);
      length = n;
      return true;
    }
    default:
      return failWith(NTE_BAD_FLAGS);
  }
}

// CBC ciphertext without a valid pad block: one block is appended that
// decrypts to a full pad block (b bytes of value b) behind the last
// ciphertext block, so the provider removes it and checks nothing else.
bool CryptKey::decryptThroughPadBlock(BYTE* data, DWORD& length, DWORD b, ByteVector& plain) {
  const DWORD n = length;
  if (n == 0 || n % b != 0) return failWith(NTE_BAD_DATA);
  ByteVector work(n + 2 * b, 0);
  std::memcpy(work.data(), data, n);
  // This needs encryption to start from a zero IV. With b = 16 and a last ciphertext byte of 0x3C,
  // 0x2C is encrypted; decryption gives 0x2C back, and chaining with 0x3C turns it into 0x10, a
  // valid pad byte.
  for (DWORD i = 0; i < b; ++i) work[n + i] = static_cast<BYTE>(data[n - b + i] ^ b);
  DWORD len = b;
  // The provider's own pad block lands in the spare last b bytes of `work` and is left out of the
  // decryption below.
  if (!encryptFinal(key, work.data() + n, len, 2 * b, 0)) return false;
  len = n + b;
  if (!decryptFinal(key, work.data(), len, 0)) return false;
  plain.assign(work.begin(), work.begin() + len);
  return true;
}

bool CryptKey::decrypt(BYTE* data, DWORD& length, PaddingMode mode) {
  DWORD b = 0;
  if (!blockBytes(b)) return false;
  const DWORD n = length;
  ByteVector plain;
  switch (mode) {
    case PadPkcs5Cbc:
      return decryptFinal(key, data, length, 0);
    case PadPkcs5Ecb: {
      if (!setMode(CRYPT_MODE_ECB)) return false;
      bool ok = decryptFinal(key, data, length, 0);
      return setMode(CRYPT_MODE_CBC) && ok;
    }
    case Pad8000Cbc:
    case Pad0000Cbc:
    case NoPadCbc:
      // Pad0000Cbc and NoPadCbc hand back trailing zeros too, because zero padding cannot be told
      // from zero data.
      if (!decryptThroughPadBlock(data, length, b, plain)) return false;
      if (mode == Pad8000Cbc) {
        // The marker must stand within the last block, behind zero bytes
        // only; anything else was not padded this way.
        bool found = false;
        // A block ending in 41 80 00 00 loses two zeros and the marker, and 41 stays as the last
        // data byte.
        for (DWORD i = 0; i < b && !plain.empty(); ++i) {
          const BYTE last = plain.back();
          plain.pop_back();
          if (last == 0x80) {
            found = true;
            break;
          }
          if (last != 0x00) break;
        }
        if (!found) return failWith(NTE_BAD_DATA);
      }
      break;
    case NoPadEcb: {
      if (n % b != 0) return failWith(NTE_BAD_LEN);
      ByteVector work(n + 2 * b, 0);
      if (n) std::memcpy(work.data(), data, n);
      for (DWORD i = 0; i < b; ++i) work[n + i] = static_cast<BYTE>(b);
      // One block from the zero IV: the same as ECB.
      DWORD len = b;
      bool ok = encryptFinal(key, work.data() + n, len, 2 * b, 0) && setMode(CRYPT_MODE_ECB);
      if (ok) {
        len = n + b;
        ok = decryptFinal(key, work.data(), len, 0);
        ok = setMode(CRYPT_MODE_CBC) && ok;
      }
      if (!ok) return false;
      plain.assign(work.begin(), work.begin() + len);
      break;
    }
    default:
      return failWith(NTE_BAD_FLAGS);
  }
  // The plain text is no longer than the input, so it fits in place; in these modes a failure
  // before this point leaves `data` and `length` unchanged.
  if (!plain.empty()) std::memcpy(data, plain.data(), plain.size());
  length = static_cast<DWORD>(plain.size());
  return true;
}

bool CryptKey::verifySignatureSha1(const BYTE* data, DWORD length, const BYTE* signature, DWORD signatureLength,
                                   DWORD flags) {
  return verifySignature(key, data, length, signature, signatureLength, flags, CALG_SHA1);
}

bool CryptKey::describe(std::ostream& out) {
  DWORD block = 0, bits = 0;
  ALG_ID alg = 0;
  // Each query runs only if the one before it succeeded, so a failed block length leaves all three
  // values as "?". An AES-256 key prints as "256 bit Undecoded alg of 26128 Key operates on 128
  // bit data."
  const bool haveBlock = blockLength(block);
  const bool haveBits = haveBlock && keyLength(bits);
  const bool haveAlg = haveBits && algorithmId(alg);
  if (haveBits)
    out << std::dec << bits;
  else
    out << "?";
  out << " bit ";
  if (!haveAlg)
    out << "?";
  else if (alg == CALG_RSA_SIGN)
    out << "RSA_SIGN";
  else if (alg == CALG_RSA_KEYX)
    out << "RSA_KEYX";
  else
    out << "Undecoded alg of " << std::dec << alg;
  out << " Key operates on ";
  if (haveBlock)
    out << std::dec << block;
  else
    out << "?";
  out << " bit data.\n";
  return haveAlg;
}

}  // namespace qv
