// The SignedMessage menu and the Cert menu's message commands: CMS signed
// messages made from the boxes and checked, attached and detached.

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "generated_cert.h"
#include "app/vekt.h"
#include "engine/card/signer_trust.h"
#include "engine/crypto/cert_extensions.h"
#include "engine/crypto/certificate.h"
#include "engine/crypto/sign_message.h"
#include "engine/crypto/signed_message_reader.h"

namespace {

// What a message holds besides its content: signer certificate, attributes,
// signature. The output room is the content plus this.
constexpr std::size_t kMessageOverhead = 16384;
// Data signed by "Cert generate and sign message" when IN_DAT is empty.
constexpr std::size_t kSampleDataLength = 99;
constexpr unsigned char kSampleDataByte = 0x37;
const char* const kIssuerFile = "pivca.cer";
// Room for an exported RSA public key blob (keys of up to 16384 bits).
constexpr std::size_t kPublicBlobRoom = 4096;
// A signer certificate given in CERT may be large (long extensions): it is
// read through a buffer of its own, not the key and certificate one.
constexpr std::size_t kGivenSignerLimit = 100000;

// A line end unless the text already ends one.
void endLine(std::ostringstream& out) {
  const std::string& text = out.str();
  if (!text.empty() && text.back() != '\n') out << '\n';
}

// Whether `key` is the private half of the certificate's public key: the
// same RSA modulus and exponent (the blobs' headers name the key's use,
// which may differ).
bool signsFor(qv::CryptKey& key, const qv::Certificate& cert) {
  constexpr std::size_t kHeader = 8;
  BYTE own[kPublicBlobRoom];
  DWORD length = sizeof own;
  if (!key.exportPublicKeyBlob(own, length)) return false;
  const qv::ByteVector certs = cert.publicKeyBlob();
  return length > kHeader && certs.size() == length && std::equal(own + kHeader, own + length, certs.begin() + kHeader);
}

// Why a check failed: which signer, when the message has more than one,
// and the reason in the user's words where the system's text would not say
// it.
void printSignerFailure(const qv::SignerReport& signers, std::ostream& out) {
  using Cause = qv::SignerReport::Cause;
  switch (signers.cause) {
    case Cause::givenSignedNone:
      out << "The certificate in CERT signed none of the " << signers.count << " signers.\n";
      return;
    case Cause::endsEarly:
      out << "The message ends early: its last part is missing.\n";
      return;
    case Cause::certificatesOnly:
      out << "The message has no content and no signer: it carries only certificates.\n";
      return;
    case Cause::noSigner:
      out << "The message has no signer.\n";
      return;
    case Cause::givenNotIts:
      out << "The signer was not checked: the certificate in CERT is not its.\n";
      return;
    case Cause::attributeMissing:
    case Cause::signerNotFound:
    case Cause::error:
      break;
  }
  if (signers.count > 1) out << "Signer " << signers.failed << " of " << signers.count << " did not verify: ";
  if (signers.cause == Cause::attributeMissing)
    out << (signers.count > 1 ? "its" : "The signer's") << " signed attributes have no " << signers.missingAttribute
        << " attribute, which signed attributes must always have (RFC 5652): the message is refused.\n";
  else if (signers.cause == Cause::signerNotFound)
    out << "its certificate was not found: the message does not carry it, and the certificate in CERT is not its.\n";
  else
    qv::printLastError(out);
}

// The signed message of `data` by `signer`, or false with the failure in `log`.
bool sign(qv::Certificate& signer, const qv::ByteVector& data, qv::SignedAttributeList& attributes,
          bool includeCertificate, bool includeContent, ALG_ID hash, qv::ByteVector& message, std::ostream& log) {
  const BYTE* blocks[] = {data.data()};
  DWORD lengths[] = {static_cast<DWORD>(data.size())};
  message.assign(data.size() + kMessageOverhead, 0);
  DWORD length = static_cast<DWORD>(message.size());
  if (!qv::signMessage(signer.context, blocks, lengths, 1, attributes, message.data(), length, includeCertificate,
                       includeContent, hash)) {
    log << "error in SignMessage()\n";
    qv::printLastError(log);
    return false;
  }
  message.resize(length);
  return true;
}

}  // namespace

void vekt::onSignMessage(AlgId hash) {
  std::ostringstream listing;
  qv::Certificate signer;
  qv::CryptKey key;
  DWORD spec = 0;
  if (!certificateFromCertBox(signer, listing)) {
    // The reason, with the system's text, is already told.
    endLine(listing);
    listing << "Bad cert";
  } else if (std::ostringstream why; !importPrivateKey(key, why)) {
    listing << why.str();
    if (why.str() == kKeyImportFailure) {
      listing << ": ";
      qv::printLastError(listing);
    } else {
      endLine(listing);
    }
    listing << " Bad private key";
  } else if (!signsFor(key, signer)) {
    // A message signed by another key than the certificate's would name a
    // signer that did not sign it.
    listing << "The private key in [PRIVKEY] is not the key of the certificate in [CERT]";
    if (const std::string other = signer.otherKeyAlgorithm(); !other.empty())
      listing << " (its key is " << other << ")";
    listing << ": nothing was signed.\n";
  } else if (!key.keySpec(spec) || !signer.setKeyProvInfoFrom(spec, key)) {
    // The key signs as what it is: an exchange key as an exchange key.
    listing << "error in CertSetCertificateContextProperty()\n";
    qv::printLastError(listing);
  } else {
    qv::SignedAttributeList noAttributes;
    qv::ByteVector message;
    if (sign(signer, boxBytes(kInDat), noAttributes, certInside, msgInside, hash, message, listing))
      listing << qv::vectorToHex(message);
  }
  setListing(kOutDat, listing.str());
}

void vekt::onGenerateCertAndSign(int bits) {
  std::ostringstream listing;
  qv::CryptKey pair, publicKey;
  bool generated = false;
  if (!generateSignaturePair(pair, publicKey, bits, listing, generated)) {
    if (!generated) setListing(kOutDat, listing.str());
    return;
  }
  exportPublicKeyToBox(pair, kPubKey);
  qv::Certificate cert;
  qv::CertExtensionList noExtensions;
  qv::ByteVector message;
  if (!cert.createSelfSigned(publicKey, kCertSerialNumber, kCertValidityYears, kCertIssuer, kCertIssuerUniqueId,
                             kCertSubject, kCertSubjectUniqueId, noExtensions, AT_SIGNATURE)) {
    listing << "error constructing certificate\n";
    qv::printLastError(listing);
  } else {
    qv::ByteVector data = boxBytes(kInDat);
    if (data.empty()) data.assign(kSampleDataLength, kSampleDataByte);
    qv::SignedAttributeList attributes;
    attributes.addPivContentType();
    if (!cert.setKeyProvInfoFrom(AT_SIGNATURE, cert)) {
      listing << "error in CertSetCertificateContextProperty()\n";
      qv::printLastError(listing);
    } else {
      sign(cert, data, attributes, true, false, CALG_SHA1, message, listing);
    }
  }
  if (message.empty()) {
    // IN_DAT is the user's: a failure is told in OUT_DAT only.
    setListing(kOutDat, listing.str());
    return;
  }
  setBoxBytes(message, kInDat);
  onDerDecode();
}

namespace {

// An attached message checked with the signer it carries, off the window's
// thread when it is long: the listing and what goes into the boxes after.
struct AttachedCheck {
  qv::ByteVector message;
  // Checked with this certificate instead of one the message carries.
  bool withGiven = false;
  qv::Certificate given;
  qv::ByteVector content;
  qv::Certificate signer;
  bool ok = false;
  // OUT_DAT's text: the listing (its NUL bytes shown as kNulShownAs), then
  // the content's hex when it checked out. Made off the window's thread
  // too: the content may run to megabytes.
  vekt::ShownText shown;
};

void checkAttached(AttachedCheck& c) {
  std::ostringstream out;
  qv::SignerReport signers;
  if (c.withGiven) {
    c.ok = c.given.verifySignedMessage(c.message, c.content, &signers);
    if (c.ok) out << "\r\nVerifyMessage() gave true.\r\n";
  } else {
    qv::SignedMessageReader reader(std::move(c.message), out);
    c.ok = reader.verifyAttached(c.content, c.signer);
    signers = reader.signers;
    if (c.ok) {
      out << "\r\nVerifyMessage() gave true.\r\n";
      vekt::reportSignerTrust(c.signer, qv::messageCertificates(reader.message), out);
    }
  }
  if (!c.ok) {
    out << "error in VerifyMessage()\r\n";
    printSignerFailure(signers, out);
  }
  c.shown = vekt::withNulsShown(out.str());
  // The message is checked: its bytes go before the text is made.
  qv::ByteVector().swap(c.message);
  // The content in place: a conditional with an empty vector would copy it.
  c.shown.text = c.ok ? vekt::withHexAfter(c.shown.text, c.content) : vekt::withCrLf(c.shown.text);
  qv::ByteVector().swap(c.content);
}

}  // namespace

void vekt::onVerifyMessageCertInside() {
  auto c = std::make_shared<AttachedCheck>();
  c->message = boxBytes(kInDat);
  if (!runLongFor(c->message.size(), Cost::verify, "Verifying a message of", [c] { checkAttached(*c); })) return;
  if (c->ok) certificateToBox(c->signer, kCert);
  setShownText(kOutDat, std::move(c->shown));
}

void vekt::onVerifySignedMessage() {
  auto c = std::make_shared<AttachedCheck>();
  c->message = boxBytes(kInDat);
  const qv::ByteVector& bytes = c->message;
  if (bytes.empty()) {
    box(kOutDat)->AspectText<TextBox>::setText("No SignedMessage to verify.");
    return;
  }
  std::ostringstream out;
  qv::Certificate& given = c->given;
  if (!certInside) {
    // The signer is the certificate in CERT, not one the message carries.
    qv::ByteVector der;
    if (!boxBytesWithin(kCert, kGivenSignerLimit, der, out)) {
      box(kOutDat)->AspectText<TextBox>::setText(out.str());
      return;
    }
    if (!given.createFromEncoded(der.data(), static_cast<DWORD>(der.size()))) {
      out << "Certificate not found in CERT field.";
      qv::printLastError(out);
      setListing(kOutDat, out.str());
      return;
    }
  }
  if (msgInside) {
    c->withGiven = !certInside;
    if (!runLongFor(bytes.size(), Cost::verify, "Verifying a message of", [c] { checkAttached(*c); })) return;
    if (c->ok && certInside) certificateToBox(c->signer, kCert);
    setShownText(kOutDat, std::move(c->shown));
    return;
  } else {
    const qv::ByteVector content = boxBytes(kSymKey);
    if (content.empty()) {
      box(kOutDat)->AspectText<TextBox>::setText("No Detached message in [SYMKEY] to verify.");
      return;
    }
    if (certInside) {
      qv::SignedMessageReader reader(bytes, out);
      qv::Certificate signer;
      if (reader.verifyDetached(content, signer)) {
        certificateToBox(signer, kCert);
        out << "\r\nVerifyDetachedMessage() gave true.\r\n";
        reportSignerTrust(signer, qv::messageCertificates(reader.message), out);
      } else {
        out << "error in VerifyDetachedMessage(). (SYMKEY has the detached message)\r\n";
        printSignerFailure(reader.signers, out);
      }
    } else if (qv::SignerReport signers; given.verifyDetachedSignature(bytes, content, &signers)) {
      out << "\r\nVerifyDetachedMessage() gave true.\r\n";
    } else {
      out << "error in VerifyDetachedMessage(). (SYMKEY has message, CERT has cert)\r\n";
      printSignerFailure(signers, out);
    }
  }
  setListing(kOutDat, out.str());
}

void vekt::onVerifyDetachedMessage() {
  const qv::ByteVector signature = boxBytes(kInDat);
  if (signature.empty()) {
    box(kOutDat)->AspectText<TextBox>::setText("No SignedMessage to verify.");
    return;
  }
  const qv::ByteVector content = boxBytes(kSymKey);
  if (content.empty()) {
    box(kOutDat)->AspectText<TextBox>::setText("No Detached message in [SYMKEY] to verify.");
    return;
  }
  std::ostringstream out;
  out << "Using certificate from filename.\r\n";
  qv::Certificate issuer;
  if (!issuer.loadFromFile(out, kIssuerFile)) {
    out << "error in reading certificate from pivca.cer\r\n";
    qv::printLastError(out);
  } else {
    qv::SignedMessageReader reader(signature, out);
    qv::Certificate signer;
    if (reader.verifyDetached(content, signer)) {
      out << "\r\nVerifyDetachedMessage() gave true.\r\n";
      reportSignerTrust(signer, qv::messageCertificates(reader.message), out);
    } else {
      out << "error in VerifyDetachedMessage()\r\n";
      printSignerFailure(reader.signers, out);
    }
  }
  setListing(kOutDat, out.str());
}

void vekt::onDecodeSignedMessage() {
  qv::ByteVector message = boxBytes(kInDat);
  const std::size_t size = message.size();
  auto shown = makeLongFor(size, Cost::asn1Listing, "Decoding a message of", [message = std::move(message)]() mutable {
    std::ostringstream listing;
    qv::SignedMessageReader reader(std::move(message), listing);
    DWORD type = 0;
    qv::Certificate first;
    qv::ByteVector content, hash;
    if (reader.dump(type, first, content, hash)) listing << " ok";
    return shownForm(listing.str());
  });
  if (shown) setShownText(kOutDat, std::move(*shown));
}

void vekt::reportSignerTrust(const qv::Certificate& signer, const std::vector<qv::ByteVector>& carried,
                             std::ostream& out) {
  // "true" says only that the message's own certificate fits its signature.
  qv::ByteVector der;
  if (signer.context)
    der.assign(signer.context->pbCertEncoded, signer.context->pbCertEncoded + signer.context->cbCertEncoded);
  qv::printSignerTrust(out, qv::checkSignerTrust(der, carried));
}
