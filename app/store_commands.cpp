// The Certstore menu, "Export under [CER]" and the provider's algorithm
// list: the system store "MY", named key containers and the keys in them.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/vekt.h"
#include "engine/bytes/files.h"
#include "engine/crypto/cms_builder.h"
#include "engine/crypto/crypt_provider.h"
#include "gui/indialog/in_dialog.h"
#include "qv/rsa_sizes.h"

namespace {

// Lists, fetches, adds and removes certificates of the system store, and makes, exports and
// imports keys held in named key containers. Commands that need a certificate of the store mostly
// let the user pick one through a shared chooser, which hands over a certificate context that the
// command must free. Container commands open a provider by container name and run their steps in
// order, stopping at the first one that the next depends on. Small owning structs release key
// handles and enumerated contexts on every return path. Results and failures go to OUT_DAT, while
// keys, certificates and messages go to the boxes.
const char* const kStoreName = "MY";
// Preset in the dialogs that generate, export and import, so keys made under this name are found
// by the other two commands when the user leaves the field alone.
const char* const kDefaultContainer = "key_contain_100";
const char* const kSignIssuer = "CN = QPL_SignIssuer, OU = Velm, C = US";
const char* const kKeyxSubject = "CN = QPL_KeyX, OU = Velm, C = US";
const char* const kKeyFileName = "issuer.3des";
// The content type and signer name attribute of a PIV CHUID signature.
const char* const kChuidContentType = "2.16.840.1.101.3.6.1";
const char* const kSignerNameAttribute = "2.16.840.1.101.3.6.5";
constexpr std::size_t kFascnLength = 255;
constexpr unsigned char kFascnFill = 0x19;
constexpr DWORD kKeyBlobCapacity = 1000;
constexpr DWORD kWrappedKeyCapacity = 99999;

// A key handle that is destroyed with the command.
struct KeyHandle {
  ~KeyHandle() {
    // Zero means no key was obtained, as when an earlier step failed. The struct must not be
    // copied, since both copies would destroy the same handle.
    if (key) CryptDestroyKey(key);
  }
  HCRYPTKEY key = 0;
};

// Certificate references of an enumeration, released with the command.
struct StoreCertificates {
  ~StoreCertificates() {
    for (PCCERT_CONTEXT c : contexts)
      if (c) CertFreeCertificateContext(c);
  }
  // Hands entry i over to the caller.
  PCCERT_CONTEXT take(std::size_t i) {
    PCCERT_CONTEXT c = contexts.at(i);
    // The entry is cleared rather than erased: the destructor then skips it, and the other indexes
    // still match those of `names`.
    contexts[i] = nullptr;
    return c;
  }
  // Where `names` is filled, names[i] belongs to contexts[i], and a choice made by name is used as
  // an index here.
  std::vector<PCCERT_CONTEXT> contexts;
  std::vector<std::string> names;
};

// One step of a container command: its name, then "ok" or the failure.
bool step(std::ostream& out, const char* name, bool ok) {
  out << name;
  if (ok) {
    out << "ok\n";
  } else {
    out << "Failed.\n";
    qv::printLastError(out);
  }
  // Callers join steps with &&, so a failed step is the last one listed and later steps never run
  // on a missing key.
  return ok;
}

// Whether the provider makes RSA key pairs of `bits`. Any other size is
// refused before a container is opened: the provider would take 0 for its
// default and a size past 16 bits cut short, and name neither.
bool isRsaKeySize(int bits) {
  // The casts keep the comparison signed, so a negative entry fails the first test. The upper
  // limit matters because only 16 bits carry the size: 67584 would arrive as 67584 - 65536 = 2048
  // and quietly make a 2048-bit pair.
  return bits >= static_cast<int>(qv::kRsaMinBits) && bits <= static_cast<int>(qv::kRsaMaxBits) &&
         bits % static_cast<int>(qv::kRsaBitStep) == 0;
}

}  // namespace

void vekt::onEnumerateAlgorithms() {
  qv::SharedCryptProvider provider;
  std::ostringstream out;
  out << provider.providerName() << "\n\n";
  provider.listAlgorithms(alg::aes128, 128, out);
  box(kOutDat)->setText(out.str());
}

// On true the caller owns `context` and must free it. On false both outputs are untouched; an
// empty store is reported in OUT_DAT, while a cancelled dialog changes nothing.
bool vekt::chooseMyCertificate(PCCERT_CONTEXT& context, std::string& name) {
  StoreCertificates store;
  store.names = qv::enumerateStore(store.contexts, kStoreName);
  if (store.contexts.empty()) {
    box(kOutDat)->AspectText<TextBox>::setText("No certificates available.");
    return false;
  }
  SmartWin::ChoiceString choice(store.names, 0);
  SmartWin::InDialog dialog("Choose a Certificate");
  dialog.addField("Fetch this:", &choice);
  if (dialog.showModal() != 1) return false;
  // A negative index, should nothing be selected, becomes a huge unsigned number, so the single
  // bound check below catches it too.
  const std::size_t chosen = static_cast<std::size_t>(choice.index);
  if (chosen >= store.contexts.size()) return false;
  name = store.names[chosen];
  context = store.take(chosen);
  return true;
}

void vekt::onViewMyStore() {
  qv::SharedCryptProvider provider;
  std::ostringstream out;
  if (!qv::SharedCryptProvider::isReady()) {
    std::string error;
    systemErrorText(error);
    box(kOutDat)->setText("The provider is not ready: " + error);
    return;
  }
  std::string list;
  qv::listMyStore(list);
  out << list << "\n--------\n";
  StoreCertificates store;
  qv::enumerateStore(store.contexts, kStoreName);
  for (PCCERT_CONTEXT c : store.contexts) {
    qv::Certificate cert;
    // The key information is printed even when no certificate object could be made, because it is
    // read from the context itself.
    if (cert.createFromContext(c)) cert.printAll(out);
    qv::printKeyProvInfo(c, out);
  }
  setListing(kOutDat, out.str());
}

void vekt::onFetchFromMyStore() {
  PCCERT_CONTEXT context = nullptr;
  std::string name;
  if (!chooseMyCertificate(context, name)) return;
  setBoxBytes(context->pbCertEncoded, static_cast<int>(context->cbCertEncoded), kCert);
  // pbCertEncoded points into the context, so the context is freed only after the box has been
  // filled. `name` is a separate string and can still be used.
  CertFreeCertificateContext(context);
  setListing(kOutDat, name + " placed in [CERT].\n");
}

void vekt::onFetchPublicKeyFromMyStore() {
  PCCERT_CONTEXT context = nullptr;
  std::string name;
  if (!chooseMyCertificate(context, name)) return;
  DWORD spec = 0;
  qv::ByteVector blob;
  std::ostringstream why;
  {
    // The constructor also fills in `spec`. The enclosing block makes sure the provider is gone
    // before the context it was opened from is freed.
    qv::CryptProvider provider(context, spec);
    // The certificate's own key, of the kind it is.
    if (spec != AT_KEYEXCHANGE) spec = AT_SIGNATURE;
    DWORD error = 0;
    if (!provider.valid) {
      error = GetLastError();
      why << "The key container named by " << name << " could not be opened: ";
    } else {
      qv::ProviderKey key(provider, spec);
      if (key.valid) blob = key.exportPublicKeyBlob();
      // Saved here because the key's and the provider's destructors, and the text written
      // meanwhile, may change the thread's last error. It is put back just before printLastError
      // reads it.
      error = GetLastError();
      if (blob.empty()) why << "The key of " << name << " could not be read from its container: ";
    }
    // One test covers each failure: a container that would not open, a key that was not there and
    // an export that gave nothing all leave the blob empty.
    if (blob.empty()) {
      SetLastError(error);
      qv::printLastError(why);
    }
  }
  CertFreeCertificateContext(context);
  if (blob.empty()) {
    why << "[PUBKEY] is left as it was.\n";
    setListing(kOutDat, why.str());
    return;
  }
  setBoxBytes(blob, kPubKey);
  setListing(kOutDat,
             name + (spec == AT_KEYEXCHANGE ? " AT_KEYEXCHANGE" : " AT_SIGNATURE") + " public placed in [PUBKEY].\n");
}

void vekt::onAddToMyStore() {
  const qv::ByteVector bytes = certBoxBytes();
  if (bytes.empty()) {
    box(kOutDat)->AspectText<TextBox>::setText("No Certificate in [CERT].");
    return;
  }
  std::ostringstream out;
  qv::Certificate cert;
  if (!cert.createFromBytes(bytes)) {
    out << "Invalid certificate format in [CERT]\n";
  } else {
    // Done before the add, since CryptoAPI copies a context's properties into the store along with
    // it; a property set afterwards would stay on this context only.
    cert.setKeyProvInfo(AT_SIGNATURE, cert.providerName(), kStoreName, PROV_RSA_FULL);
    cert.printAll(out);
    qv::CertStore store(kStoreName);
    if (!store.add(cert.context)) {
      out << "Could not add the certificate to the store " << kStoreName << "\n";
      qv::printLastError(out);
    }
  }
  setListing(kOutDat, out.str());
}

void vekt::onRemoveFromMyStore() {
  // Held open across the enumeration, so that the enumerated certificates
  // are still the store's when one of them is deleted.
  qv::CertStore my(kStoreName);
  // Declared after `my`, so the contexts are released before the store is closed.
  StoreCertificates store;
  store.names = qv::enumerateStore(store.contexts, kStoreName);
  if (store.contexts.empty()) {
    box(kOutDat)->setText("No certificates to remove\n");
    return;
  }
  SmartWin::ChoiceString choice(store.names, 0);
  SmartWin::InDialog dialog("Choose a Certificate");
  dialog.addField("Delete:", &choice);
  if (dialog.showModal() != 1) return;
  const std::size_t chosen = static_cast<std::size_t>(choice.index);
  if (chosen >= store.contexts.size()) return;
  std::ostringstream out;
  // take() gives the context up because CryptoAPI's delete frees the context it is given even when
  // it fails; left in the list, it would be freed a second time. The name stays in `names` for the
  // message.
  if (my.remove(store.take(chosen))) {
    out << store.names[chosen] << " was removed.\n";
  } else {
    out << store.names[chosen] << " could not be removed: ";
    qv::printLastError(out);
  }
  setListing(kOutDat, out.str());
}

void vekt::onGenerateContainerKeyPairs(int bits) {
  std::string container = kDefaultContainer;
  // The dialog edits this copy: `bits` is only the preset, and the user may type any number, which
  // is why the size is checked after the dialog closes.
  int size = bits;
  std::string storeName = kStoreName;
  SmartWin::InDialog dialog("Create a key pair and certificate");
  dialog.addField("Container:", &container).addField("Key bit size:", &size).addField("Certificate store:", &storeName);
  if (dialog.showModal() != 1) return;
  if (!isRsaKeySize(size)) {
    std::ostringstream why;
    why << "A key bit size of " << size << " can't be made: RSA key pairs are " << qv::kRsaMinBits << " to "
        << qv::kRsaMaxBits << " bits, in steps of " << qv::kRsaBitStep << ". Nothing was generated.\n";
    setListing(kOutDat, why.str());
    return;
  }

  // Key pairs of many thousand bits take minutes: made off the window's
  // thread, into data of the work's own; the boxes are written after.
  struct Made {
    // Shared by the work and this method, so the results live until both are done with them.
    // `signCert` stays null unless the signing certificate was made, and null means CERT is left
    // alone.
    std::ostringstream out;
    std::shared_ptr<qv::Certificate> signCert;
  };
  auto made = std::make_shared<Made>();
  // The strings and the size are captured by value, so the work does not depend on this method's
  // locals.
  auto work = [made, container, size, storeName] {
    std::ostringstream& out = made->out;
    qv::CryptProvider provider(container.c_str());
    bool ok = true;
    // Both pairs must exist before the certificates are made: one certificate is for the signature
    // key, the other for the exchange key. The first failure ends the loop and skips both
    // certificates.
    for (ALG_ID pairAlg : {static_cast<ALG_ID>(CALG_RSA_KEYX), static_cast<ALG_ID>(CALG_RSA_SIGN)}) {
      out << "Creating a " << qv::keySpecName(pairAlg) << " key pair of size " << size << " in Key Container "
          << container << ": ";
      // Closed at the end of each pass. Destroying the handle does not delete the pair, which
      // stays in the container for the certificates below and for later commands.
      KeyHandle pair;
      // An invalid provider is caught here before it is used, and so is listed as a failure of the
      // first pair.
      if (!provider.valid || !provider.generateKeyPair(pairAlg, pair.key, static_cast<DWORD>(size))) {
        out << "Failed.\n";
        qv::printLastError(out);
        ok = false;
        break;
      }
      out << "Ok.\n";
    }
    if (ok) {
      qv::CertExtensionList noExtensions;
      auto signCert = std::make_shared<qv::Certificate>();
      // Issuer and subject are the same here, while the exchange certificate below has the same
      // issuer and a subject of its own. Their serial numbers, 0x12345678 and 0x12345679, must
      // differ, as issuer and serial number together identify a certificate.
      if (provider.createCertificate(*signCert, storeName, container, out, 0x12345678, 1, kSignIssuer, 0x3001,
                                     kSignIssuer, 0x11007001, noExtensions, AT_SIGNATURE, AT_SIGNATURE))
        made->signCert = signCert;
      qv::Certificate keyxCert;
      provider.createCertificate(keyxCert, storeName, container, out, 0x12345679, 1, kSignIssuer, 0x3001, kKeyxSubject,
                                 0x11007002, noExtensions, AT_KEYEXCHANGE, AT_SIGNATURE);
    }
  };
  // On false neither CERT nor OUT_DAT is touched.
  if (!runLong("Creating " + std::to_string(size) + "-bit key pairs in " + container, work)) return;
  if (made->signCert) certificateToBox(*made->signCert, kCert);
  setListing(kOutDat, made->out.str());
}

void vekt::onExportSymmetricKeyToFile() {
  std::string container = kDefaultContainer;
  SmartWin::DirString folder(::currentDirectory(), false);
  SmartWin::InDialog dialog("Create symmetric keys");
  dialog.addField("Container:", &container).addField("Directory with .ef files:", &folder);
  if (dialog.showModal() != 1) return;

  std::ostringstream out;
  out << "Creating a DES3 key encrypted by KEYX of Key Container " << container << ": ";
  qv::CryptProvider provider(container.c_str());
  // Declared after the provider, so the handles are destroyed before it is released.
  KeyHandle exchange, key, imported;
  BYTE blob[kKeyBlobCapacity];
  // Holds the buffer's capacity going in and the blob's real size coming out. A SIMPLEBLOB is 12
  // header bytes and one block as long as the RSA modulus: under a 2048-bit exchange key, 12 + 256
  // = 268 bytes.
  DWORD length = kKeyBlobCapacity;
  if (step(out, "GetUserKey ", provider.valid && provider.getUserKey(AT_KEYEXCHANGE, exchange.key)) &&
      step(out, "GenKey ", provider.generateKeyPair(CALG_3DES_112, key.key, 112)) &&
      step(out, "ExportKey ", provider.exportKey(key.key, exchange.key, SIMPLEBLOB, 0, blob, length))) {
    // Filled before the file is tried, so the wrapped key is still in SYMKEY if the write fails.
    setBoxBytes(blob, static_cast<int>(length), kSymKey);
    // The file is issuer.3des inside the chosen folder.
    const std::string path = (std::filesystem::path(folder.getPath()) / kKeyFileName).string();
    // The status bar names the file, as the listing names only the steps.
    if (qv::writeFileReplacing(path, qv::ByteVector(blob, blob + length))) {
      statusBar()->setText("The key was written to " + path + ".");
    } else {
      // Copied at once, because the output and string building that follow may change errno.
      const std::string why = std::strerror(errno);
      out << "Could not write the key to " << path << ": " << why << "\n";
      statusBar()->setText("The key could NOT be written to " + path + ": " + why + ".");
    }
    out << "ImportKey ";
    // Reads the blob back under the same exchange key to show that it can be unwrapped. This runs
    // whether or not the file was written, and the imported key is dropped at the end of the
    // command.
    if (provider.importKey(blob, length, exchange.key, 0, imported.key)) out << "ok\n";
  }
  box(kOutDat)->setText(out.str());
}

void vekt::onImportKeyUnderCertificate() {
  std::string container = kDefaultContainer;
  SmartWin::InDialog dialog("Importing an exported key under KEYX of Key Container ");
  dialog.addField("Container:", &container);
  if (dialog.showModal() != 1) return;

  std::ostringstream out;
  out << "Importing an exported key under KEYX of Key Container " << container << ": ";
  qv::CryptProvider provider(container.c_str());
  KeyHandle exchange, imported;
  // The exchange key unwraps the blob from IN_DAT, so the import is tried only once that key is
  // open. The imported key is released on return: the command tells whether the import works and
  // keeps nothing.
  if (step(out, "GetUserKey ", provider.valid && provider.getUserKey(AT_KEYEXCHANGE, exchange.key)))
    step(out, "ImportKey ", provider.importKeyBlob(boxBytes(kInDat), exchange.key, 0, imported.key));
  box(kOutDat)->setText(out.str());
}

void vekt::onExportUnderCertificate() {
  qv::CryptKey key;
  AlgId algorithm = 0;
  if (!createSymmetricKey(key, algorithm)) return;
  std::ostringstream out;
  qv::Certificate cert;
  KeyHandle publicKey;
  // The order matters: the second call uses the context that the first one sets up. Whichever
  // fails, its reason is in `out`.
  if (!certificateFromCertBox(cert, out) || !cert.importCertPublicKey(out, cert.context, publicKey.key)) {
    box(kOutDat)->setText(out.str());
    return;
  }
  std::vector<BYTE> blob(kWrappedKeyCapacity + 1);
  DWORD length = kWrappedKeyCapacity;
  if (!key.exportBlob(publicKey.key, SIMPLEBLOB, 0, blob.data(), length)) {
    // An empty box would not say that the export failed.
    showSystemError(kOutDat);
    return;
  }
  // Only the `length` bytes the export wrote are shown, not the whole buffer. OUT_DAT receives the
  // wrapped key itself here, not a listing.
  setBoxBytes(blob.data(), static_cast<int>(length), kOutDat);
}

void vekt::onSignedMessageWithStoreKey(bool includeContent, bool includeCertificate) {
  // Read before the dialog opens, so what is signed is what the box held when the command was
  // started.
  const qv::ByteVector content = boxBytes(kInDat);
  const qv::ByteVector fascn(kFascnLength, kFascnFill);
  PCCERT_CONTEXT context = nullptr;
  std::string name;
  if (!chooseMyCertificate(context, name)) return;
  qv::ByteVector message;
  {
    DWORD spec = 0;
    qv::CryptProvider provider(context, spec);
    // An invalid provider leaves `message` empty just as a failed build does, so the one test
    // below handles both.
    if (provider.valid)
      message = qv::buildCmsSignedData(content, includeContent, provider, spec, context, includeCertificate,
                                       kChuidContentType, kSignerNameAttribute, fascn);
  }
  if (message.empty()) {
    // IN_DAT stays the user's when nothing was signed.
    std::ostringstream out;
    out << "Could not sign IN_DAT with the key of " << name << ": ";
    qv::printLastError(out);
    // Freed after the error text is printed, as the call could change the last error. Each path
    // after the choice must free the context exactly once.
    CertFreeCertificateContext(context);
    setListing(kOutDat, out.str());
    return;
  }
  CertFreeCertificateContext(context);
  // The message replaces the content in IN_DAT, so running the command again signs the message.
  // When the content was not included, it is no longer in that box and is needed from elsewhere to
  // check the signature.
  setBoxBytes(message, kInDat);
  setBoxBytes(message, kPubKey);
  // Last: a long listing runs aside, and a window closed meanwhile is not touched again.
  onDerDecode();
}
