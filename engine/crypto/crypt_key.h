// One CryptoAPI key on the shared provider context: symmetric keys and RSA
// pairs, their blobs and parameters, and the padding modes of the
// Symmetric key menu.
#pragma once

#include <iosfwd>

#include "engine/crypto/shared_provider.h"

namespace qv {

// The Symmetric key menu's command id less 20.
using PaddingMode = int;
constexpr PaddingMode PadPkcs5Cbc = 11;
constexpr PaddingMode PadPkcs5Ecb = 12;
constexpr PaddingMode Pad8000Cbc = 13;
constexpr PaddingMode Pad0000Cbc = 14;
constexpr PaddingMode NoPadCbc = 15;
constexpr PaddingMode NoPadEcb = 16;

class CryptKey : public SharedCryptProvider {
 public:
  CryptKey() = default;
  ~CryptKey() override;

  // Each of these stores its result in `valid`; when the shared context is
  // not ready they fail at once and leave `valid` as it was.
  bool attach(HCRYPTKEY handle);
  bool importBlob(const BYTE* blob, DWORD length);
  // Raw symmetric key bytes, wrapped under the container's exchange pair.
  bool importPlainKey(ALG_ID alg, DWORD flags, const BYTE* keyBytes, DWORD length);
  // RSA pairs take the bit length in the upper 16 bits of `flags`.
  bool generate(ALG_ID alg, DWORD flags);
  // The container's key of `keySpec` into this object, its public half into
  // `target`.
  bool copyPublicKeyTo(DWORD keySpec, CryptKey& target);

  // `length` is the capacity on entry and the blob's length on return.
  bool exportBlob(HCRYPTKEY exportKey, DWORD blobType, DWORD flags, BYTE* buffer, DWORD& length);
  bool exportPublicKeyBlob(BYTE* buffer, DWORD& length);
  bool exportPrivateKeyBlob(BYTE* buffer, DWORD& length);

  // In place; `length` is the data's length in and the result's out.
  bool encrypt(BYTE* data, DWORD& length, DWORD capacity, PaddingMode mode);
  bool decrypt(BYTE* data, DWORD& length, PaddingMode mode);
  bool setMode(DWORD mode);

  bool verifySignatureSha1(const BYTE* data, DWORD length, const BYTE* signature, DWORD signatureLength, DWORD flags);

  bool blockLength(DWORD& bits);
  bool keyLength(DWORD& bits);
  bool algorithmId(ALG_ID& alg);
  bool keySpec(DWORD& spec);
  bool describe(std::ostream& out);

  HCRYPTKEY key = 0;
  bool valid = false;

 private:
  bool take(bool ok, HCRYPTKEY handle);
  bool readParam(DWORD param, DWORD& value);
  bool blockBytes(DWORD& b);
  bool encryptOwnPadding(BYTE* data, DWORD& length, DWORD capacity, DWORD b, BYTE marker);
  bool decryptThroughPadBlock(BYTE* data, DWORD& length, DWORD b, ByteVector& plain);
};

}  // namespace qv
