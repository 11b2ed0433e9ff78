// Key blobs between the PUBKEY and PRIVKEY boxes and key objects.
#include <ostream>
#include <sstream>

#include "app/vekt.h"

namespace {

// An export is offered one byte less than the blob buffer.
constexpr DWORD kExportCapacity = vekt::kBlobLimit - 1;

}  // namespace

// Exactly limit bytes still pass. A larger box leaves out untouched and puts the refusal in
// messages, which the caller has to show.
bool vekt::boxBytesWithin(int i, std::size_t limit, qv::ByteVector& out, std::ostream& messages) const {
  qv::ByteVector bytes = boxBytes(i);
  if (bytes.size() > limit) {
    messages << kBoxNames[i] << " holds " << bytes.size() << " bytes, more than the " << limit
             << " bytes this command takes; nothing was done.";
    return false;
  }
  out = std::move(bytes);
  return true;
}

// Replaces the box's text, so call it right after the failing call, before another system call
// changes the last error.
void vekt::showSystemError(int i, const std::string& after) {
  std::string text;
  systemErrorText(text);
  box(i)->AspectText<TextBox>::setText(text + after);
}

// Reports its own failure in the same box, so a caller may ignore the result.
bool vekt::exportPrivateKeyToBox(qv::CryptKey& key, int i) {
  BYTE buffer[kBlobLimit];
  // Goes in as the capacity and comes back as the blob's real length.
  DWORD length = kExportCapacity;
  if (!key.exportPrivateKeyBlob(buffer, length)) {
    showSystemError(i);
    return false;
  }
  setBoxBytes(buffer, static_cast<int>(length), i);
  return true;
}

// Unlike exportPrivateKeyToBox it shows nothing on failure; onGenerateRsaKeyPair does that.
bool vekt::exportPublicKeyToBox(qv::CryptKey& key, int i) {
  BYTE buffer[kBlobLimit];
  DWORD length = kExportCapacity;
  if (!key.exportPublicKeyBlob(buffer, length)) return false;
  setBoxBytes(buffer, static_cast<int>(length), i);
  return true;
}

bool vekt::importPrivateKey(qv::CryptKey& key, std::ostream& messages) {
  qv::ByteVector blob;
  // The size limit is checked before the size is narrowed to a DWORD.
  if (!boxBytesWithin(kPrivKey, kBlobLimit, blob, messages)) return false;
  if (key.importBlob(blob.data(), static_cast<DWORD>(blob.size()))) return true;
  messages << kKeyImportFailure;
  return false;
}

// Writes to messages only on failure, so onPublicKeyDecode can go on using the same stream.
bool vekt::importPublicKey(qv::CryptKey& key, std::ostream& messages) {
  qv::ByteVector blob;
  if (!boxBytesWithin(kPubKey, kBlobLimit, blob, messages)) return false;
  if (key.importBlob(blob.data(), static_cast<DWORD>(blob.size()))) return true;
  std::string error;
  systemErrorText(error);
  messages << "Error fetching public key: " << error << "\n";
  return false;
}
