// The Symmetric key menu's Encrypt and Decrypt and the RSA menu: keys from
// the SYMKEY, PUBKEY and PRIVKEY boxes, data from IN_DAT (and OUT_DAT for a
// signature), results into OUT_DAT, the key boxes or the status bar.
#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

#include "app/vekt.h"
#include "engine/bignum/bignum.h"

namespace {

// Results of key exports, RSA operations and signatures.
constexpr DWORD kResultCapacity = 9999;
// The shortest public key blob the plaintext recovery takes.
constexpr std::size_t kShortestPublicKey = 128;
// Room the provider's padding may add behind symmetric data.
constexpr std::size_t kPaddingRoom = 64;

// One cipher with the key length it demands in bytes, and the text shown in OUT_DAT when the box
// holds another length.
struct KeyLength {
  vekt::AlgId algorithm;
  int bytes;
  const char* message;
};
// A cipher without a row here is accepted with a key of any length, so a new entry in the cipher
// menu needs a row too.
constexpr KeyLength kKeyLengths[] = {
    {alg::des, 8, "Needs a 8 byte key for DES"},
    {alg::tripleDes112, 16, "Needs a 16 byte key for Triple DES"},
    {alg::tripleDes, 24, "Needs a 24 byte key for Triple DES"},
    {alg::aes128, 16, "Needs a 16 byte key for AES 128"},
    {alg::aes256, 32, "Needs a 32 byte key for AES 256"},
};

}  // namespace

// Only a row for the same algorithm with a different length refuses. For aes128 and 24 bytes the
// des rows are skipped, the aes128 row wants 16, and its message goes to OUT_DAT. Callers then
// return without adding a message of their own.
bool vekt::checkKeyLength(AlgId algorithm, int length) {
  for (const KeyLength& k : kKeyLengths) {
    if (k.algorithm != algorithm || k.bytes == length) continue;
    box(kOutDat)->AspectText<TextBox>::setText(k.message);
    return false;
  }
  return true;
}

// The two AES choices have 16-byte blocks, the DES family 8. So 24 bytes pass under DES, but under
// AES 24 % 16 leaves 8 and the command stops. Empty data passes, as 0 is a multiple of either.
bool vekt::checkNoPadLength(AlgId algorithm, int length) {
  const int block = algorithm == alg::aes128 || algorithm == alg::aes256 ? 16 : 8;
  if (length % block == 0) return true;
  box(kOutDat)->AspectText<TextBox>::setText("Data must be a multiple of " + std::to_string(block) + " in length.");
  return false;
}

// On false the reason already stands in OUT_DAT, so the caller just returns. The algorithm is
// handed back because the block length check needs it as well.
bool vekt::createSymmetricKey(qv::CryptKey& key, AlgId& algorithm) {
  algorithm = cipherAlg;
  // Checked before the key is read, so that a missing exchange key is reported by its setting and
  // not as a bad symmetric key.
  if (!qv::SharedCryptProvider::isReady()) {
    showSystemError(kOutDat, "The plain-key exchange key (setting crypto.exchange_key) is not loaded.");
    return false;
  }
  const qv::ByteVector raw = boxBytes(kSymKey);
  if (!checkKeyLength(algorithm, static_cast<int>(raw.size()))) return false;
  if (!key.importPlainKey(algorithm, CRYPT_EXPORTABLE, raw.data(), static_cast<DWORD>(raw.size()))) {
    showSystemError(kOutDat, "Could not create symmetric key");
    return false;
  }
  return true;
}

void vekt::onSymmetricCipher(bool encrypt) {
  // Everything the work reads or writes lives here and not in the window. Both this method and the
  // lambda hold the shared pointer, so the key and buffers last as long as either still needs
  // them.
  struct Work {
    qv::CryptKey key;
    qv::ByteVector data;
    DWORD length = 0;
    bool ok = false;
    DWORD error = 0;
    std::string hex;
  };
  auto w = std::make_shared<Work>();
  AlgId algorithm = 0;
  if (!createSymmetricKey(w->key, algorithm)) return;
  // The whole box, with room behind it for the padding.
  w->data = boxBytes(kInDat);
  // Runs before the buffer grows, while its size is still the true data length. It applies to
  // decryption as well as encryption.
  if (padMode == qv::NoPadEcb && !checkNoPadLength(algorithm, static_cast<int>(w->data.size()))) return;
  // The length must be taken before the resize. With 100 bytes in the box, length is 100 and the
  // buffer 164; PKCS 5 padding under AES then brings the result to 112, which fits.
  w->length = static_cast<DWORD>(w->data.size());
  w->data.resize(w->data.size() + kPaddingRoom);
  // A copy, so the work keeps the mode chosen at the start and does not read a member of the
  // window.
  const PaddingMode mode = padMode;
  auto work = [w, encrypt, mode] {
    w->ok = encrypt ? w->key.encrypt(w->data.data(), w->length, static_cast<DWORD>(w->data.size()), mode)
                    : w->key.decrypt(w->data.data(), w->length, mode);
    // The last error belongs to the thread that made the call, so it is saved here, straight after
    // the cipher call and before the hex formatting can change it.
    w->error = GetLastError();
    // The box's text is made here too: megabytes of it take a while.
    if (w->ok) qv::formatHex(w->data.data(), static_cast<int>(w->length), w->hex);
  };
  // After a false return no box is touched, and the result stays unused in the shared Work.
  if (!runLongFor(w->length, Cost::cipher, encrypt ? "Encrypting" : "Decrypting", work)) return;
  if (!w->ok) {
    // Puts the saved error back on this thread, where showSystemError looks for it.
    SetLastError(w->error);
    showSystemError(kOutDat);
    return;
  }
  box(kOutDat)->AspectText<TextBox>::setText(std::move(w->hex));
}

// Serves both the public and the private encrypt command; keyBox says whether the key comes from
// PUBKEY or PRIVKEY.
void vekt::onRsaEncrypt(int keyBox) {
  qv::CryptKey key;
  const qv::ByteVector blob = boxBytes(keyBox);
  if (!key.importBlob(blob.data(), static_cast<DWORD>(blob.size()))) {
    showSystemError(kOutDat);
    return;
  }
  qv::ByteVector data = boxBytes(kInDat);
  DWORD length = static_cast<DWORD>(data.size());
  // An RSA result is as long as the modulus, so 10 bytes under a 1024-bit key become 128. The
  // buffer therefore grows to at least 9999 bytes, and max keeps longer input from being cut off.
  data.resize(std::max<std::size_t>(data.size(), kResultCapacity));
  if (!key.encrypt(data.data(), length, static_cast<DWORD>(data.size()), qv::PadPkcs5Cbc)) {
    showSystemError(kOutDat);
    return;
  }
  setBoxBytes(data.data(), static_cast<int>(length), kOutDat);
}

void vekt::onRsaDecrypt(int keyBox) {
  qv::CryptKey key;
  const qv::ByteVector blob = boxBytes(keyBox);
  if (!key.importBlob(blob.data(), static_cast<DWORD>(blob.size()))) {
    showSystemError(kOutDat);
    return;
  }
  qv::ByteVector data = boxBytes(kInDat);
  DWORD length = static_cast<DWORD>(data.size());
  // Works in place without extra room, since the plaintext is no longer than the ciphertext;
  // length comes back as the plaintext's size.
  if (!key.decrypt(data.data(), length, qv::PadPkcs5Cbc)) {
    showSystemError(kOutDat);
    return;
  }
  setBoxBytes(data.data(), static_cast<int>(length), kOutDat);
}

void vekt::onExportPrivateKey() {
  std::ostringstream refused;
  qv::ByteVector publicBlob, privateBlob;
  // Both sizes are checked before either key is created. The second box is not looked at once the
  // first is refused, so the message names one box.
  if (!boxBytesWithin(kPubKey, kBlobLimit, publicBlob, refused) ||
      !boxBytesWithin(kPrivKey, kBlobLimit, privateBlob, refused)) {
    box(kOutDat)->AspectText<TextBox>::setText(refused.str());
    return;
  }
  qv::CryptKey privateKey, publicKey;
  if (!privateKey.importBlob(privateBlob.data(), static_cast<DWORD>(privateBlob.size()))) {
    showSystemError(kOutDat, "Could not create Private key");
    return;
  }
  if (!publicKey.importBlob(publicBlob.data(), static_cast<DWORD>(publicBlob.size()))) {
    showSystemError(kOutDat);
    return;
  }
  BYTE buffer[kBlobLimit];
  DWORD length = kResultCapacity;
  if (!privateKey.exportBlob(publicKey.key, PRIVATEKEYBLOB, 0, buffer, length)) {
    showSystemError(kOutDat, " from ExportKey()");
    return;
  }
  setBoxBytes(buffer, static_cast<int>(length), kOutDat);
}

// The public key comes first, so a bad PUBKEY is reported before the symmetric key is looked at.
// The SIMPLEBLOB holds the symmetric key encrypted under that public key, and onImportSymmetricKey
// takes such a blob from IN_DAT.
void vekt::onExportSymmetricKey() {
  qv::CryptKey publicKey;
  std::ostringstream messages;
  if (!importPublicKey(publicKey, messages)) {
    box(kOutDat)->AspectText<TextBox>::setText(messages.str());
    return;
  }
  const qv::ByteVector raw = boxBytes(kSymKey);
  if (!checkKeyLength(cipherAlg, static_cast<int>(raw.size()))) return;
  qv::CryptKey symmetricKey;
  if (!symmetricKey.importPlainKey(cipherAlg, CRYPT_EXPORTABLE, raw.data(), static_cast<DWORD>(raw.size()))) {
    showSystemError(kOutDat, "Could not create DES key");
    return;
  }
  BYTE buffer[kBlobLimit];
  DWORD length = kResultCapacity;
  if (!symmetricKey.exportBlob(publicKey.key, SIMPLEBLOB, 0, buffer, length)) {
    showSystemError(kOutDat);
    return;
  }
  setBoxBytes(buffer, static_cast<int>(length), kOutDat);
}

void vekt::onImportSymmetricKey() {
  qv::CryptKey privateKey;
  std::ostringstream messages;
  // A failed import says so rather than leaving OUT_DAT empty.
  if (!importPrivateKey(privateKey, messages)) {
    box(kOutDat)->AspectText<TextBox>::setText(messages.str());
    return;
  }
  qv::ByteVector blob;
  // The stream can be used again here, because importPrivateKey writes to it only when it fails.
  if (!boxBytesWithin(kInDat, kBlobLimit, blob, messages)) {
    box(kOutDat)->AspectText<TextBox>::setText(messages.str());
    return;
  }
  qv::CryptKey wrapped;
  HCRYPTKEY handle = 0;
  // CRYPT_EXPORTABLE is needed because showPlainKey exports the key again to read its bytes. The
  // handle is attached only if the import succeeded; a failure of either step ends in the same
  // message.
  if (!wrapped.importKey(blob.data(), static_cast<DWORD>(blob.size()), privateKey.key, CRYPT_EXPORTABLE, handle) ||
      !wrapped.attach(handle)) {
    showSystemError(kOutDat);
    return;
  }
  std::string text;
  showPlainKey(wrapped, text);
  box(kOutDat)->AspectText<TextBox>::setText(text);
}

// On true, text is the key in hex; on false it is a message, and the caller shows it either way.
// The key is exported as a SIMPLEBLOB and its bytes are picked out of the padded block.
bool vekt::showPlainKey(qv::CryptKey& key, std::string& text) {
  DWORD bits = 0;
  // This text remains the answer if the export works but the block does not have the expected
  // form.
  text = key.keyLength(bits) ? "GetKeyBitLen worked" : "Import key worked";
  BYTE blob[kBlobLimit];
  DWORD length = kResultCapacity;
  if (!key.exportBlob(0, SIMPLEBLOB, 0, blob, length)) {
    systemErrorText(text);
    text += " Export key";
    return false;
  }
  // Behind the 12-byte header: the key reversed, a zero, the padding, 02 00.
  if (length < 15 || blob[length - 1] != 0x00 || blob[length - 2] != 0x02) return false;
  // Searches down from just below 02 00. The padding has no zero bytes, so the first zero met ends
  // the key even if the key itself contains zeros. With 140 bytes and a 16-byte key the search
  // starts at 137 and stops at 28, leaving the key in 12 to 27.
  DWORD zero = length - 3;
  while (zero >= 13 && blob[zero] != 0) --zero;
  // A zero at 12 would mean an empty key, so at least one key byte is required.
  if (zero < 13) return false;
  std::reverse(blob + 12, blob + zero);
  text.clear();
  qv::formatHex(blob + 12, static_cast<int>(zero - 12), text);
  return true;
}

// Signs the whole of IN_DAT through signHashSha1; the choice in the Hash menu plays no part. A key
// that cannot be imported is reported in the status bar alone, a failed signature in OUT_DAT too.
void vekt::onSignWithPadding(std::uint32_t flags) {
  qv::CryptKey key;
  const qv::ByteVector blob = boxBytes(kPrivKey);
  std::string error;
  if (!key.importBlob(blob.data(), static_cast<DWORD>(blob.size()))) {
    systemErrorText(error);
    statusBar()->setText(error);
    return;
  }
  DWORD spec = 0;
  const qv::ByteVector data = boxBytes(kInDat);
  BYTE signature[kBlobLimit];
  DWORD length = kResultCapacity;
  // The signing call gets the key's spec and not the key, so the spec has to be fetched first; if
  // that fails, no signing is tried.
  if (!key.keySpec(spec) ||
      !qv::signHashSha1(spec, flags, data.data(), static_cast<DWORD>(data.size()), signature, length)) {
    systemErrorText(error);
    box(kOutDat)->AspectText<TextBox>::setText(error);
    statusBar()->setText(error);
    return;
  }
  setBoxBytes(signature, static_cast<int>(length), kOutDat);
  statusBar()->setText("Signed with " + signPaddingName());
}

// Reads the signature from OUT_DAT, where onSignWithPadding leaves it, and reports only in the
// status bar, so both boxes keep their contents. The flags must be the ones used for signing, or a
// good signature fails.
void vekt::onVerifyPaddedSignature(std::uint32_t flags) {
  qv::CryptKey key;
  std::ostringstream refused;
  qv::ByteVector blob;
  if (!boxBytesWithin(kPubKey, kBlobLimit, blob, refused)) {
    statusBar()->setText(refused.str());
    return;
  }
  std::string error;
  if (!key.importBlob(blob.data(), static_cast<DWORD>(blob.size()))) {
    systemErrorText(error);
    statusBar()->setText(error);
    return;
  }
  // The whole of IN_DAT is what the signature must cover.
  const qv::ByteVector data = boxBytes(kInDat);
  const qv::ByteVector signature = boxBytes(kOutDat);
  if (key.verifySignatureSha1(data.data(), static_cast<DWORD>(data.size()), signature.data(),
                              static_cast<DWORD>(signature.size()), flags)) {
    statusBar()->setText("CryptVerifySignature ok.");
    return;
  }
  // The error text is fetched before keySpec is called, which could replace the last error.
  systemErrorText(error);
  error += " from hash[IN} and sig[OUT]";
  DWORD spec = 0;
  if (!key.keySpec(spec) || spec != AT_SIGNATURE) error += " Not AT_SIGNATURE public key.";
  statusBar()->setText(error);
}

void vekt::onGenerateRsaKeyPair(AlgId algorithm, int bits) {
  // Made off the window's thread; the boxes are written after.
  struct Made {
    qv::CryptKey key;
    bool ok = false;
    DWORD error = 0;
  };
  auto made = std::make_shared<Made>();
  // CryptGenKey takes the key size in the upper 16 bits of the flags: 1024 gives 0x04000000, and
  // CRYPT_EXPORTABLE makes it 0x04000001. Without that bit the private key could not be exported
  // to its box.
  const DWORD flags = (static_cast<DWORD>(bits) << 16) | CRYPT_EXPORTABLE;
  auto work = [made, algorithm, flags] {
    made->ok = made->key.generate(algorithm, flags);
    made->error = GetLastError();
  };
  if (!runLong("Generating a " + std::to_string(bits) + "-bit RSA key pair", work)) return;
  qv::CryptKey& key = made->key;
  if (!made->ok) {
    SetLastError(made->error);
    showSystemError(kPubKey);
    // Set again because showing the first message may have changed the last error, and both boxes
    // should give the same reason.
    SetLastError(made->error);
    showSystemError(kPrivKey);
    return;
  }
  if (!exportPublicKeyToBox(key, kPubKey)) {
    showSystemError(kPubKey);
    return;
  }
  // The result is not needed, as a failure is written into PRIVKEY by the call itself.
  exportPrivateKeyToBox(key, kPrivKey);
}

void vekt::onPublicKeyDecode() {
  qv::CryptKey key;
  std::ostringstream out;
  // The stream ends up with either the import error or the key's description, so one setText
  // serves both.
  if (importPublicKey(key, out)) key.describe(out);
  box(kOutDat)->setText(out.str());
}

void vekt::onCertificateRequest() { box(kOutDat)->setText("Disabled\n"); }

void vekt::onPublicGetPlaintext() {
  std::ostringstream refused;
  qv::ByteVector blob, signature;
  if (!boxBytesWithin(kPubKey, kBlobLimit, blob, refused) || !boxBytesWithin(kInDat, kBlobLimit, signature, refused)) {
    box(kOutDat)->AspectText<TextBox>::setText(refused.str());
    return;
  }
  // A public key blob is 20 bytes of headers plus the modulus. A 512-bit key makes 84 bytes and is
  // refused, a 1024-bit key makes 148 and passes; an empty box is refused here too.
  if (blob.size() < kShortestPublicKey) {
    box(kOutDat)->AspectText<TextBox>::setText("Public key too short");
    return;
  }
  qv::ByteVector plain;
  if (!qv::rsaPublicRaw(blob, signature, plain)) {
    box(kOutDat)->AspectText<TextBox>::setText("GetPlaintextOfSignature failed.");
    return;
  }
  setBoxBytes(plain, kOutDat);
}
