// The Cert and SignedMessage menus, "CMS decrypt" and the RSA menu's public
// key fetches: certificates and CMS messages between the boxes and the
// certificate and message layer.
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "generated_cert.h"
#include "app/vekt.h"
#include "engine/crypto/cert_extensions.h"
#include "engine/crypto/certificate.h"

namespace {

// Moves certificates, RSA keys and CMS messages between the hex text of the boxes and the
// certificate and key objects. A typical handler decodes a box with boxBytes or
// certificateFromCertBox, or asks for a file, runs the crypto call and gathers results and error
// text in one string stream. That stream then replaces the output box through setListing, so
// success and failure share one path. The two handlers that make certificates differ in where
// their keys come from and meet in createAndShowCertificate. CMS encryption is the one job handed
// to runLongFor, as its input can be large.
const char* const kNewCertFile = "newcert.cer";
// Public key blobs of generated pairs pass through this much room.
constexpr DWORD kPublicBlobCapacity = 3999;

}  // namespace

bool generateSignaturePair(qv::CryptKey& pair, qv::CryptKey& publicKey, int bits, std::ostream& listing,
                           bool& generated) {
  // The upper 16 bits of the flags carry the key length: 2048 gives 0x08000000, and 0x08000001
  // with CRYPT_EXPORTABLE. Without that flag the private key could not be exported to its box
  // afterwards.
  generated = pair.generate(CALG_RSA_SIGN, (static_cast<DWORD>(bits) << 16) | CRYPT_EXPORTABLE);
  if (!generated) {
    qv::printLastError(listing);
    return false;
  }
  BYTE blob[kPublicBlobCapacity + 1];
  DWORD length = kPublicBlobCapacity;
  // The public half is made by a round trip through a blob. `length` goes in as the room in `blob`
  // and comes back as the size used, which the import needs; a failed export skips the import.
  return pair.exportPublicKeyBlob(blob, length) && publicKey.importBlob(blob, length);
}

// Returns false only when the certificate could not be made. A failed save just adds a line to
// `listing`, since the certificate is in its box by then. Both callers ignore the result and show
// `listing` either way.
bool vekt::createAndShowCertificate(qv::CryptKey& publicKey, qv::CertExtensionList& extensions, DWORD keySpec,
                                    std::ostream& listing) {
  qv::Certificate cert;
  if (!cert.createSelfSigned(publicKey, kCertSerialNumber, kCertValidityYears, kCertIssuer, kCertIssuerUniqueId,
                             kCertSubject, kCertSubjectUniqueId, extensions, keySpec)) {
    qv::printLastError(listing);
    return false;
  }
  certificateToBox(cert, kCert);
  cert.printAll(listing);
  if (!cert.buildNotes.empty()) listing << cert.buildNotes;
  if (!cert.saveToFile(kNewCertFile))
    listing << "Could not write " << kNewCertFile << " in the current folder: " << std::strerror(errno) << "\n";
  return true;
}

// Decodes the certificate in [IN], not the one in [CERT]. Reading stops at the first character
// that is no hex, so a box with text but no leading hex also ends in the "No Certificate" message.
void vekt::onDecodeCertBox() {
  const qv::ByteVector bytes = boxBytes(kInDat);
  if (bytes.empty()) {
    box(kOutDat)->AspectText<TextBox>::setText("No Certificate in [IN].");
    return;
  }
  std::ostringstream listing;
  qv::Certificate cert;
  if (cert.createFromEncoded(bytes.data(), static_cast<DWORD>(bytes.size())))
    cert.printAll(listing);
  else
    listing << "Invalid certificate format.\n";
  setListing(kOutDat, listing.str());
}

void vekt::onDecodeCertFile() {
  SmartWin::WidgetLoadFile dialog = createLoadFile();
  dialog.addFilter("Certificate files (*.cer)", "*.cer");
  dialog.addFilter("All files (*.*)", "*.*");
  const std::string path = dialog.showDialog();
  if (path.empty()) {
    box(kOutDat)->setText(".cer file selection canceled.");
    return;
  }
  std::ostringstream listing;
  qv::Certificate cert;
  if (cert.loadFromFile(listing, path))
    cert.printAll(listing);
  else
    listing << "Invalid certificate format.\n";
  setListing(kOutDat, listing.str());
}

void vekt::onGenerateSelfSignedCert(int bits) {
  std::ostringstream listing;
  qv::CryptKey pair, publicKey;
  bool generated = false;
  if (!generateSignaturePair(pair, publicKey, bits, listing, generated)) {
    // Only a failed generation has put its error in `listing`, so `generated` decides whether
    // there is something to show.
    if (!generated) setListing(kOutDat, listing.str());
    return;
  }
  // The key boxes are filled before the certificate is built, so they hold the new pair even if
  // createAndShowCertificate then fails.
  exportPublicKeyToBox(pair, kPubKey);
  exportPrivateKeyToBox(pair, kPrivKey);
  qv::CertExtensionList extensions;
  extensions.addKeyAttributes(0x123456, 0x8C);
  extensions.addNaciIndicator(true, true);
  extensions.addAccessAndPolicy("SomeOid");
  // AT_SIGNATURE has to match the CALG_RSA_SIGN pair made above.
  createAndShowCertificate(publicKey, extensions, AT_SIGNATURE, listing);
  setListing(kOutDat, listing.str());
}

void vekt::onGenerateCertFromKeys() {
  std::ostringstream listing;
  qv::CryptKey publicKey, privateKey;
  // The private key is not read once the public key has failed, so `listing` explains the first
  // problem alone.
  if (!importPublicKey(publicKey, listing) || !importPrivateKey(privateKey, listing)) {
    setListing(kOutDat, listing.str());
    return;
  }
  DWORD spec = 0;
  // The imported key tells whether it is a signature or an exchange key. Here that is not known
  // beforehand, unlike for a freshly generated pair.
  privateKey.keySpec(spec);
  qv::CertExtensionList extensions;
  createAndShowCertificate(publicKey, extensions, spec, listing);
  setListing(kOutDat, listing.str());
}

// [CERT] holds the supposed issuer and [IN] the certificate to check; swapping them asks the
// opposite question.
void vekt::onVerifyCert() {
  std::ostringstream listing;
  qv::Certificate issuer;
  if (!certificateFromCertBox(issuer, listing)) {
    setListing(kOutDat, listing.str());
    return;
  }
  const qv::ByteVector bytes = boxBytes(kInDat);
  qv::Certificate subject;
  if (!subject.createFromEncoded(bytes.data(), static_cast<DWORD>(bytes.size()))) {
    listing << "Invalid certificate format in [IN].\n";
    qv::printLastError(listing);
  } else if (issuer.verifySubject(subject)) {
    listing << "Cert in [CERT] signed the cert in [IN].\n";
  } else {
    listing << "Cert in [CERT] did not sign the cert in [IN].\n";
  }
  setListing(kOutDat, listing.str());
}

void vekt::onCmsEncrypt() {
  struct Work {
    qv::Certificate cert;
    qv::ByteVector content;
    qv::ByteVector message;
    DWORD error = 0;
    std::string hex;
  };
  // The work shares ownership of this state, so it stays valid even if the handler returns before
  // the work is done with it.
  auto w = std::make_shared<Work>();
  w->content = boxBytes(kInDat);
  std::ostringstream out;
  if (certificateFromCertBox(w->cert, out)) {
    if (!runLongFor(w->content.size(), Cost::cmsEncrypt, "Encrypting a message of", [w] {
          w->message = w->cert.encryptMessage(w->content);
          // The last error belongs to the thread that made the call, so it is saved here, right
          // after the encryption, and before later calls can change it.
          w->error = GetLastError();
          // The box's text is made here too: megabytes of it take a while.
          qv::ByteVector().swap(w->content);
          // The content has already been released by the swap, so it does not take up memory
          // beside the hex, which needs about three characters per byte.
          if (!w->message.empty()) qv::formatHex(w->message.data(), static_cast<int>(w->message.size()), w->hex);
        }))
      return;
    if (!w->message.empty()) {
      const std::string said = out.str();
      // Set directly, because setListing would copy the hex character by character. With no
      // messages the string is moved into the box without a copy.
      box(kOutDat)->AspectText<TextBox>::setText(said.empty() ? std::move(w->hex) : withCrLf(said) + w->hex);
      return;
    } else {
      // An empty box would read as an empty message.
      out << "CryptEncryptMessage failed ";
      // Puts the saved code back on this thread, where printLastError looks for it.
      SetLastError(w->error);
      qv::printLastError(out);
    }
  }
  setListing(kOutDat, out.str());
}

// Looks for the recipient's key through the "MY" store, the Windows personal certificate store, so
// [CERT] plays no part. Messages from the decryption come before the hex of the content.
void vekt::onCmsDecrypt() {
  const qv::ByteVector message = boxBytes(kInDat);
  std::ostringstream out;
  qv::CertStore store("MY");
  qv::ByteVector content;
  store.decryptMessage(content, message, out);
  out << qv::vectorToHex(content);
  setListing(kOutDat, out.str());
}

void vekt::onPublicKeyFromCert() {
  std::ostringstream messages;
  qv::Certificate cert;
  if (!certificateFromCertBox(cert, messages)) {
    setListing(kOutDat, messages.str());
    return;
  }
  const qv::ByteVector blob = cert.publicKeyBlob();
  if (const std::string other = cert.otherKeyAlgorithm(); blob.empty() && !other.empty()) {
    // A public-key blob holds RSA keys only; an empty box would read as a failure.
    box(kOutDat)->setText("The certificate's key is " + other + ", not RSA: it has no PUBLICKEYBLOB.\n");
    return;
  }
  if (blob.empty()) {
    // Reached when there is no blob and no other algorithm was named, so the raw OID is shown
    // instead. `context` is set, as certificateFromCertBox succeeded.
    const char* oid = cert.context->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
    messages << "The key of the certificate in [CERT] (" << (oid ? oid : "") << ") has no RSA public key blob: ";
    qv::printLastError(messages);
    messages << "[PUBKEY] is left as it was.\n";
    setListing(kOutDat, messages.str());
    return;
  }
  setBoxBytes(blob, kPubKey);
}

void vekt::onPublicKeyFromCertFile() {
  SmartWin::WidgetLoadFile dialog = createLoadFile();
  dialog.addFilter("Text files (*.cer)", "*.cer");
  dialog.addFilter("All files (*.*)", "*.*");
  const std::string path = dialog.showDialog();
  // Cancelling leaves the boxes untouched, whereas onDecodeCertFile writes a note to the output
  // box.
  if (path.empty()) return;
  std::ostringstream trace;
  BYTE blob[kBlobLimit];
  // Passed in as the room in `blob`, then used as the number of bytes to show.
  DWORD length = kBlobLimit;
  if (!qv::exportCertFilePublicKey(trace, path, blob, length)) {
    setListing(kOutDat, trace.str());
    return;
  }
  setBoxBytes(blob, static_cast<int>(length), kPubKey);
}

void vekt::onOcspVerify() { box(kOutDat)->setText("Not implemented for WinXP\n"); }
