/*
 * Builds the window's menu bar and turns a chosen item into a handler call or a changed option.
 * buildMenus fills the popups from short entry lists, wires the items to onMenuCommand and sets
 * the starting options. onMenuCommand decides whether a command may run, passes it to runCommand
 * for dispatch by id, and then settles what the status bar says. Radio groups are tables pairing a
 * command id with an option value; a setter stores the value in a member that later commands use
 * and moves the check mark. A group's items must be in the menu before its setter runs.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/command_ids.h"
#include "app/vekt.h"
#include "engine/crypto/shared_provider.h"

namespace {

// Decides which append call buildMenus makes. Items that will show a check mark are added as
// check, both on/off switches and members of radio groups.
enum class Kind { plain, check, separator };

// Describes one line of a popup. The text is a pointer to a string literal and is not owned; a
// separator has id 0 and a null text, neither of which is read.
struct Entry {
  Kind kind;
  unsigned id;
  const char* text;
};

constexpr Entry item(unsigned id, const char* text) { return {Kind::plain, id, text}; }
constexpr Entry check(unsigned id, const char* text) { return {Kind::check, id, text}; }
constexpr Entry separator() { return {Kind::separator, 0, nullptr}; }

// One item of a radio group and the option value it stands for.
template <typename T>
struct Choice {
  // The command id as it is used in the menu and in runCommand's case labels.
  unsigned id;
  T value;
};

// Rows are found by id, so their order is free. A new cipher needs a row here, a menu item, a case
// label in runCommand and a row in kKeyLengths.
constexpr Choice<vekt::AlgId> kCipherChoices[] = {{cmd::cipherDes, alg::des},
                                                  {cmd::cipherTripleDes112, alg::tripleDes112},
                                                  {cmd::cipherTripleDes, alg::tripleDes},
                                                  {cmd::cipherAes128, alg::aes128},
                                                  {cmd::cipherAes256, alg::aes256}};
// The values go into padMode, which onSymmetricCipher hands to the encrypt and decrypt calls.
constexpr Choice<vekt::PaddingMode> kPaddingChoices[] = {
    {cmd::padPkcs5Cbc, qv::PadPkcs5Cbc}, {cmd::padPkcs5Ecb, qv::PadPkcs5Ecb}, {cmd::pad8000Cbc, qv::Pad8000Cbc},
    {cmd::pad0000Cbc, qv::Pad0000Cbc},   {cmd::noPadCbc, qv::NoPadCbc},       {cmd::noPadEcb, qv::NoPadEcb}};
// Decides whether the next generated RSA pair is a key exchange pair or a signature pair.
// onVerifyPaddedSignature mentions it when a verification fails with a key that is not a signature
// key.
constexpr Choice<vekt::AlgId> kKeyUsageChoices[] = {{cmd::useExchangeKey, alg::rsaKeyx},
                                                    {cmd::useSignKey, alg::rsaSign}};
constexpr Choice<int> kKeyBitsChoices[] = {{cmd::keyBits512, 512}, {cmd::keyBits1024, 1024}, {cmd::keyBits2048, 2048}};
// The values are passed on as flags when signing and verifying; 0 asks for the ordinary PKCS #1
// form. signPaddingName needs a case for each value listed here.
constexpr Choice<std::uint32_t> kSignPaddingChoices[] = {
    {cmd::signPadPkcs1, 0}, {cmd::signPadNoHashOid, alg::noHashOid}, {cmd::signPadX931, alg::x931Format}};
constexpr Choice<vekt::AlgId> kHashChoices[] = {
    {cmd::hashSha1, alg::sha1}, {cmd::hashSha256, alg::sha256}, {cmd::hashMd5, alg::md5}};

// Taking the array by reference keeps its length N, so a table can grow without a count to update.
// The result points into the table, and is null for an id that is not in the group.
template <typename T, std::size_t N>
const Choice<T>* findChoice(const Choice<T> (&group)[N], unsigned id) {
  for (const auto& c : group)
    if (c.id == id) return &c;
  return nullptr;
}

// Leaves only `id` checked in the group (none when it is not one of them).
template <typename T, std::size_t N>
void checkOnly(vekt::Menu& bar, const Choice<T> (&group)[N], unsigned id) {
  // Each item of the group is set, not just the new one, so the former choice loses its mark. With
  // hashSha256 chosen, SHA-1 and MD5 are cleared and SHA-256 is checked.
  for (const auto& c : group) bar.checkItem(c.id, c.id == id);
}

}  // namespace

// Order matters here: the menu must exist before a setter uses it, and a group's items must be
// appended before the setter marks one of them. That is why the setter calls stand between the
// fill calls.
void vekt::buildMenus() {
  menu = createMenu();
  // All items share this one handler, which tells them apart by id.
  const auto handler = &vekt::onMenuCommand;
  // Appends to what the popup already holds, so a popup can be filled in several steps with
  // setters or nested popups in between.
  auto fill = [&](const MenuPtr& m, std::initializer_list<Entry> entries) {
    for (const Entry& e : entries) {
      switch (e.kind) {
        case Kind::plain:
          m->appendItem(e.id, e.text, handler);
          break;
        case Kind::check:
          m->appendCheckedItem(e.id, e.text, handler);
          break;
        case Kind::separator:
          m->appendSeparator();
          break;
      }
    }
  };

  MenuPtr file = menu->appendPopup("&File");
  fill(file, {item(cmd::open, "&Open"), item(cmd::saveAs, "Save &As"), item(cmd::insert, "&Insert"), separator(),
              check(cmd::hexEditing, "&Hex editing")});
  // The mark and the member are set together. runCommand later flips the member and copies it to
  // the mark, so they have to start out equal.
  file->checkItem(cmd::hexEditing, true);
  hexEditing = true;
  // The two show/hide items get no mark here; togglePair sets it when they are used.
  fill(file, {separator(), item(cmd::print, "&Print"), item(cmd::email, "&Email"), item(cmd::font, "&Font"),
              check(cmd::showSymkeyCert, "&Show/Hide SYMKEY CERT boxes"),
              check(cmd::showPubPriv, "&Show/Hide PRIV/PUB KEY boxes")});

  fill(menu->appendPopup("&Selection"),
       {item(cmd::cut, "Cu&t to clipboard"), item(cmd::copy, "&Copy to clipboard"),
        item(cmd::paste, "&Paste from clipboard"), separator(), item(cmd::forwardFind, "&Forward find"),
        item(cmd::reverseFind, "&Reverse find")});

  fill(menu->appendPopup("&PIV Data Objects"),
       {item(cmd::fascnDecode, "&Fascn decode"), item(cmd::chuidDecode, "&Chuid decode"),
        item(cmd::securityObject, "&Security object"), item(cmd::certificateObject, "&Certificate object")});

  fill(menu->appendPopup("&Biometrics"),
       {item(cmd::cbeffDecode, "&Cbeff decode"), item(cmd::biometricDecode, "&Biometric (FMR, FAC) decode"),
        item(cmd::eftsDecode, "&EFTS decode")});

  MenuPtr symmetric = menu->appendPopup("&Symmetric key");
  fill(symmetric,
       {item(cmd::symmetricEncrypt, "&Encrypt"), item(cmd::symmetricDecrypt, "&Decrypt"),
        item(cmd::exportUnderCertificate, "Export under [CER]"), separator(), check(cmd::cipherDes, "&Single DES mode"),
        check(cmd::cipherTripleDes112, "&Triple DES (2 key) mode"),
        check(cmd::cipherTripleDes, "&Triple DES (3 key) mode"), check(cmd::cipherAes128, "&AES 128"),
        check(cmd::cipherAes256, "&AES 256")});
  // Two-key Triple DES is the starting cipher, so until another is chosen SYMKEY must hold 16
  // bytes.
  setCipher(cmd::cipherTripleDes112);
  fill(symmetric, {separator(), check(cmd::padPkcs5Cbc, "PKCS 5 pad, CBC"), check(cmd::pad8000Cbc, "Pad 80 00 .., CBC"),
                   check(cmd::pad0000Cbc, "Pad 00 00 .., CBC"), check(cmd::padPkcs5Ecb, "PKCS 5 Pad, ECB"),
                   check(cmd::noPadCbc, "No pad, CBC"), check(cmd::noPadEcb, "No pad, ECB")});
  // With this starting mode the data may have any length; the block check in onSymmetricCipher
  // applies to NoPadEcb.
  setPadding(cmd::padPkcs5Cbc);
  fill(symmetric, {separator(), item(cmd::enumerateAlgorithms, "&Enumerate available algorithms")});

  fill(menu->appendPopup("&Certstore"),
       {item(cmd::viewMyStore, "MY certstore view"),
        item(cmd::fetchFromMyStore, "Fetch a certificate from MY certstore"),
        item(cmd::fetchPublicKeyFromMyStore, "Fetch a pub from cert in MY certstore"),
        item(cmd::addToMyStore, "Add certificate to MY certstore"),
        item(cmd::removeFromMyStore, "Remove a certificate from MY certstore"),
        item(cmd::generateContainerKeyPairs, "Generate a RSA keypair in a new container"),
        item(cmd::exportSymmetricKeyToFile, "Generate and export deskey to file"),
        item(cmd::signedMessageWithStoreKey, "Use key for V3 SignedMsg"),
        item(cmd::importKeyUnderCertificate, "Import key under certificate"), item(cmd::cmsDecrypt, "&CMS decrypt")});

  fill(menu->appendPopup("&Cert"),
       {item(cmd::decodeCertBox, "&Decode .cer [IN]"), item(cmd::decodeCertFile, "&Decode .cer file"),
        item(cmd::generateCertFromKeys, "Generate a cert [PRIV,PUB]"),
        item(cmd::generateSelfSignedCert, "Generate a keypair and self-signed cert"),
        item(cmd::verifyCert, "Verify [IN] cert with [CERT]"),
        item(cmd::generateCertAndSign, "Cert generate and sign message"),
        item(cmd::verifyMessageCertInside, "Cert verify message with cert inside"),
        item(cmd::verifyDetachedMessage, "Cert verify detached message"), item(cmd::cmsEncrypt, "&Cert CMS encrypt"),
        item(cmd::ocspVerify, "&Cert OCSP verify [test]")});

  MenuPtr signedMessage = menu->appendPopup("&SignedMessage");
  fill(signedMessage, {check(cmd::certInside, "Cert inside"), check(cmd::msgInside, "Msg inside")});
  // Both switches start on, and the two members below must agree with the marks.
  signedMessage->checkItem(cmd::certInside, true);
  signedMessage->checkItem(cmd::msgInside, true);
  certInside = true;
  msgInside = true;
  fill(signedMessage, {item(cmd::signMessage, "Sign message"), item(cmd::verifySignedMessage, "Verify Signed Message"),
                       item(cmd::decodeSignedMessage, "Decode Signed message")});

  // The nested popups are appended first and so stand above the option groups that follow in the
  // same popup.
  MenuPtr rsa = menu->appendPopup("&RSA");
  fill(rsa->appendPopup("&Public key"),
       {item(cmd::verifyPaddedSignature, "&Verify padded signature"),
        item(cmd::publicGetPlaintext, "&public get plaintext"), item(cmd::publicEncrypt, "&public encrypt"),
        item(cmd::publicDecrypt, "&public decrypt"), item(cmd::publicKeyDecode, "&Public key decode"),
        item(cmd::exportSymmetricKey, "&Public key export of DES key"),
        item(cmd::exportPrivateKey, "&Public key export of private key"),
        item(cmd::publicKeyFromCert, "&Public key fetch from [CERT]"),
        item(cmd::publicKeyFromCertFile, "&Public key fetch from Certificate in file"),
        item(cmd::certificateRequest, "&Generate a certificate request from PUB_KEY")});
  fill(rsa->appendPopup("&Private key"),
       {item(cmd::signWithPadding, "&Sign with padding"), item(cmd::privateEncrypt, "&private encrypt"),
        item(cmd::privateDecrypt, "&private decrypt"), item(cmd::importSymmetricKey, "&private import des key")});
  fill(rsa, {separator(), item(cmd::generateRsaKeyPair, "&Generate a RSA keypair"), separator(),
             check(cmd::useExchangeKey, "Use key exchange key KEYX"), check(cmd::useSignKey, "Use Sign key")});
  // Takes a command id, unlike setKeyBits below, which takes the key size itself.
  setKeyUsage(cmd::useExchangeKey);
  fill(rsa, {separator(), check(cmd::keyBits512, "512 bit key"), check(cmd::keyBits1024, "1024 bit key"),
             check(cmd::keyBits2048, "2048 bit key")});
  // The value must be one of the sizes in kKeyBitsChoices, or no item of the group would be
  // marked.
  setKeyBits(1024);
  fill(rsa, {separator(), check(cmd::signPadPkcs1, "SignPad with &PKCS-1 format(0)"),
             check(cmd::signPadNoHashOid, "SignPad with CRYPT_NOHASHOID"),
             check(cmd::signPadX931, "&SignPad with CRYPT_X931_FORMAT")});
  // Stores the flag value 0, so signing starts out with the PKCS #1 form.
  setSignPadding(cmd::signPadPkcs1);

  fill(menu->appendPopup("&Hash"),
       {item(cmd::hashData, "Hash data [in->out]"), item(cmd::hashFile, "Hash a file"), check(cmd::hashSha1, "&SHA-1"),
        check(cmd::hashSha256, "&SHA-256"), check(cmd::hashMd5, "&MD5")});
  // The starting hash for the hash commands and for Sign message; the padded RSA signature does
  // not use it.
  setHashAlgorithm(cmd::hashSha1);

  MenuPtr transform = menu->appendPopup("&Transform");
  fill(transform->appendPopup("&Reverses"),
       {item(cmd::reverseInToOut, "Reverse data [in->out]"), item(cmd::reverseOutToIn, "Reverse data [out->in]")});
  fill(transform,
       {item(cmd::swapData, "Swap data [in<->out]"), item(cmd::derDecode, "DER decode [in->out]"),
        item(cmd::berFormat, "BER format of [in->out]"), item(cmd::toCppCode, "To C++ code [in->out]"),
        item(cmd::toJavaCode, "To Java code [in->out]"), item(cmd::cleanupHex, "Cleanup hex format  [in->out]"),
        item(cmd::hexToAscii, "Hex format to ascii [in->out]"), item(cmd::asciiToHex, "Ascii chars to hex  [in->out]"),
        item(cmd::hexToDecimal, "Hex to decimal [in->out]"), item(cmd::decimalToHex, "Decimal to hex [in->out]")});
  fill(transform->appendPopup("&Xors"), {item(cmd::xorAll, "Xor all input"), item(cmd::xorInOut, "out= in xor out"),
                                         item(cmd::crc16, "out= CRC16(in)")});

  fill(menu->appendPopup("&Compress"),
       {item(cmd::base64Decode, "decode base64 [in->out]"), item(cmd::base64Encode, "encode base64 [in->out]"),
        item(cmd::gzipCompress, "gzip compress [in->out]"), item(cmd::gzipUncompress, "gzip uncompress [in->out]"),
        item(cmd::base8192Compress, "Base8192 compress [in->out]"),
        item(cmd::base8192Uncompress, "Base8192 uncompress [in->out]")});

  // The bar goes onto the window last, when its popups are complete and the starting marks are
  // set.
  menu->attach(this);
}

// The entry point for the menu items. It notes the box in use, turns away a command while another
// is running, runs the rest, and then adds what is to be said about the exchange key.
void vekt::onMenuCommand(MenuPtr from, unsigned id) {
  // Opening a menu does not move the keyboard focus, so this is still the box the user was working
  // in.
  const HWND focus = GetFocus();
  for (int i = 0; i < kBoxCount; ++i) {
    if (box(i) && box(i)->handle() == focus) {
      // If no box has the focus, the one noted earlier stays. This happens before the checks
      // below, so a refused command updates it too.
      widgets[kCurrentBox] = box(i);
      break;
    }
  }
  // Both ends of the range are valid commands; an id outside it is dropped without a message.
  if (id < cmd::first || id > cmd::last) return;
  if (busy) {
    // One command at a time: the long one still works.
    refuseWhileBusy(id);
    return;
  }
  // Both counters are read before the command runs. Comparing them afterwards shows whether this
  // command tried to load the exchange key, and whether its work was abandoned.
  const unsigned keyAttempts = qv::SharedCryptProvider::exchangeKeyAttempts();
  const unsigned abandonedBefore = abandonedWork();
  // What an earlier command said is not left standing as if this one said it.
  if (statusBar()) statusBar()->setText("");
  // Read back after the clearing, so that a text set by the command shows up as a difference.
  const std::string statusBefore = statusBar() ? statusBar()->getText() : std::string();
  runCommand(from, id);
  // The window was closed under long work: nothing of it is left to touch.
  if (abandonedWork() != abandonedBefore || !statusBar()) return;
  // A key made for the user is said once, after what the command said; a
  // command that could not load the exchange key and said nothing in the
  // bar says why there, naming the setting.
  const std::string statusAfter = statusBar()->getText();
  // Compares texts, so a command that leaves the bar as it found it counts as silent, even if it
  // wrote to a box.
  const bool commandSpoke = statusAfter != statusBefore;
  // Fetched on each run that gets this far, whether or not the command spoke, because a notice
  // takes precedence over the problem text below.
  const std::string notice = qv::SharedCryptProvider::takeExchangeKeyNotice();
  // A notice is put behind the command's own words, as in "Signed with PKCS1 pad", two spaces,
  // then the notice; alone it fills the bar. Without a notice, the problem is shown only if the
  // command was silent, the attempt count changed and there is a problem to name.
  if (!notice.empty())
    statusBar()->setText(commandSpoke && !statusAfter.empty() ? statusAfter + "  " + notice : notice);
  else if (!commandSpoke && qv::SharedCryptProvider::exchangeKeyAttempts() != keyAttempts &&
           !qv::SharedCryptProvider::exchangeKeyProblem().empty())
    statusBar()->setText(qv::SharedCryptProvider::exchangeKeyProblem());
}

// Walks the whole id range. MF_BYCOMMAND also finds items in nested popups, and an id that no item
// has is simply not found. Does nothing until the menu has been created.
void vekt::enableCommands(bool enabled) {
  if (!menu) return;
  // The upper end is included, matching the range test in onMenuCommand.
  for (unsigned id = cmd::first; id <= cmd::last; ++id)
    EnableMenuItem(menu->menuHandle(), id, MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
}

// Says in the status bar which command was refused and which one is in the way. The name is read
// from the menu itself, so it needs no second list of names.
void vekt::refuseWhileBusy(unsigned id) {
  std::string name(
      static_cast<std::size_t>(std::max(0, GetMenuStringA(menu->menuHandle(), id, nullptr, 0, MF_BYCOMMAND))), '\0');
  // The first call, without a buffer, gave the length without the terminator; this one is told one
  // more, so the last character is not cut off. max keeps a negative result from turning into a
  // huge string size.
  if (!name.empty())
    GetMenuStringA(menu->menuHandle(), id, name.data(), static_cast<int>(name.size()) + 1, MF_BYCOMMAND);
  // Shown as the menu shows it, without the mnemonic marks.
  std::erase(name, '&');
  // An id without a menu text is named by its number. With a text, "&Encrypt" loses its mark and
  // the message begins "Encrypt was NOT run".
  if (name.empty()) name = "Command " + std::to_string(id);
  if (statusBar()) statusBar()->setText(name + " was NOT run: " + busyWith + " is still running.");
}

// Options are handed over as they stand at the moment of the call, so a later change in the menu
// does not reach arguments already passed. The popup in from may be null; then a switch still
// changes but its mark is not updated.
void vekt::runCommand(MenuPtr from, unsigned id) {
  switch (id) {
    case cmd::open:
      onOpen();
      break;
    case cmd::saveAs:
      onSaveAs();
      break;
    case cmd::insert:
      onInsert();
      break;
    case cmd::print:
      onPrint();
      break;
    case cmd::email:
      onMail();
      break;
    case cmd::font:
      onFont();
      break;
    case cmd::cut:
      onCut();
      break;
    case cmd::copy:
      onCopy();
      break;
    case cmd::paste:
      onPaste();
      break;
    case cmd::forwardFind:
      onForwardFind();
      break;
    case cmd::reverseFind:
      onReverseFind();
      break;
    case cmd::hexEditing:
      // The member is flipped first and the mark follows it, so the member decides.
      hexEditing = !hexEditing;
      if (from) from->checkItem(cmd::hexEditing, hexEditing);
      break;
    case cmd::showSymkeyCert:
    case cmd::showPubPriv:
      togglePair(from, id);
      break;
    // The labels must list the same ids as kCipherChoices; an id with a row but no label would
    // never reach the setter.
    case cmd::cipherDes:
    case cmd::cipherTripleDes112:
    case cmd::cipherTripleDes:
    case cmd::cipherAes128:
    case cmd::cipherAes256:
      setCipher(id);
      break;
    case cmd::padPkcs5Cbc:
    case cmd::padPkcs5Ecb:
    case cmd::pad8000Cbc:
    case cmd::pad0000Cbc:
    case cmd::noPadCbc:
    case cmd::noPadEcb:
      setPadding(id);
      break;
    case cmd::certInside:
      certInside = !certInside;
      if (from) from->checkItem(cmd::certInside, certInside);
      break;
    case cmd::msgInside:
      msgInside = !msgInside;
      if (from) from->checkItem(cmd::msgInside, msgInside);
      break;
    case cmd::useExchangeKey:
    case cmd::useSignKey:
      setKeyUsage(static_cast<int>(id));
      break;
    case cmd::keyBits512:
    case cmd::keyBits1024:
    case cmd::keyBits2048:
      // The three labels are exactly the ids in kKeyBitsChoices, so the lookup finds a row and the
      // pointer is not null. A new size needs its label and its row together.
      setKeyBits(findChoice(kKeyBitsChoices, id)->value);
      break;
    case cmd::signPadPkcs1:
    case cmd::signPadNoHashOid:
    case cmd::signPadX931:
      setSignPadding(static_cast<int>(id));
      break;
    case cmd::hashSha1:
    case cmd::hashSha256:
    case cmd::hashMd5:
      setHashAlgorithm(static_cast<int>(id));
      break;
    case cmd::fascnDecode:
      onFascnDecode();
      break;
    case cmd::chuidDecode:
      onChuidDecode();
      break;
    case cmd::securityObject:
      onSecurityObject();
      break;
    case cmd::certificateObject:
      onCertificateObject();
      break;
    case cmd::cbeffDecode:
      onCbeffDecode();
      break;
    case cmd::biometricDecode:
      onBiometricDecode();
      break;
    case cmd::eftsDecode:
      onEftsDecode();
      break;
    case cmd::symmetricEncrypt:
      // Encrypt and decrypt share one handler, and the flag alone decides the direction.
      onSymmetricCipher(true);
      break;
    case cmd::symmetricDecrypt:
      onSymmetricCipher(false);
      break;
    case cmd::publicEncrypt:
      // The four RSA encrypt and decrypt commands use two handlers; the argument names the box the
      // key is read from.
      onRsaEncrypt(kPubKey);
      break;
    case cmd::privateEncrypt:
      onRsaEncrypt(kPrivKey);
      break;
    case cmd::publicDecrypt:
      onRsaDecrypt(kPubKey);
      break;
    case cmd::privateDecrypt:
      onRsaDecrypt(kPrivKey);
      break;
    case cmd::publicKeyDecode:
      onPublicKeyDecode();
      break;
    case cmd::exportSymmetricKey:
      onExportSymmetricKey();
      break;
    case cmd::exportPrivateKey:
      onExportPrivateKey();
      break;
    case cmd::importSymmetricKey:
      onImportSymmetricKey();
      break;
    case cmd::certificateRequest:
      onCertificateRequest();
      break;
    case cmd::signWithPadding:
      onSignWithPadding(signPadFlags);
      break;
    case cmd::verifyPaddedSignature:
      // Gets the same member as signing does, so a signature made earlier verifies only while the
      // same padding is chosen.
      onVerifyPaddedSignature(signPadFlags);
      break;
    case cmd::generateRsaKeyPair:
      // keyAlg comes from the key usage group and keyBits from the size group, both in the RSA
      // menu.
      onGenerateRsaKeyPair(keyAlg, keyBits);
      break;
    case cmd::publicGetPlaintext:
      onPublicGetPlaintext();
      break;
    case cmd::enumerateAlgorithms:
      onEnumerateAlgorithms();
      break;
    case cmd::exportUnderCertificate:
      onExportUnderCertificate();
      break;
    case cmd::viewMyStore:
      onViewMyStore();
      break;
    case cmd::fetchFromMyStore:
      onFetchFromMyStore();
      break;
    case cmd::fetchPublicKeyFromMyStore:
      onFetchPublicKeyFromMyStore();
      break;
    case cmd::addToMyStore:
      onAddToMyStore();
      break;
    case cmd::removeFromMyStore:
      onRemoveFromMyStore();
      break;
    case cmd::generateContainerKeyPairs:
      // The size chosen in the RSA menu also applies here and to the two certificate commands that
      // are given keyBits.
      onGenerateContainerKeyPairs(keyBits);
      break;
    case cmd::exportSymmetricKeyToFile:
      onExportSymmetricKeyToFile();
      break;
    case cmd::signedMessageWithStoreKey:
      // The message flag comes first, then the certificate flag. Both are switches of the same
      // kind, so a swap would go unnoticed by the compiler.
      onSignedMessageWithStoreKey(msgInside, certInside);
      break;
    case cmd::importKeyUnderCertificate:
      onImportKeyUnderCertificate();
      break;
    case cmd::ocspVerify:
      onOcspVerify();
      break;
    case cmd::decodeCertBox:
      onDecodeCertBox();
      break;
    case cmd::decodeCertFile:
      onDecodeCertFile();
      break;
    case cmd::generateSelfSignedCert:
      onGenerateSelfSignedCert(keyBits);
      break;
    case cmd::generateCertFromKeys:
      onGenerateCertFromKeys();
      break;
    case cmd::verifyCert:
      onVerifyCert();
      break;
    case cmd::signMessage:
      // Uses the algorithm chosen in the Hash menu, as Hash data and Hash a file do.
      onSignMessage(hashAlg);
      break;
    case cmd::generateCertAndSign:
      onGenerateCertAndSign(keyBits);
      break;
    case cmd::verifyMessageCertInside:
      onVerifyMessageCertInside();
      break;
    case cmd::verifySignedMessage:
      onVerifySignedMessage();
      break;
    case cmd::verifyDetachedMessage:
      onVerifyDetachedMessage();
      break;
    case cmd::decodeSignedMessage:
      onDecodeSignedMessage();
      break;
    case cmd::cmsEncrypt:
      onCmsEncrypt();
      break;
    case cmd::cmsDecrypt:
      onCmsDecrypt();
      break;
    case cmd::publicKeyFromCert:
      onPublicKeyFromCert();
      break;
    case cmd::publicKeyFromCertFile:
      onPublicKeyFromCertFile();
      break;
    case cmd::hashData:
      onHashData(hashAlg);
      break;
    case cmd::hashFile:
      onHashFile(hashAlg);
      break;
    case cmd::reverseInToOut:
      onReverseInToOut();
      break;
    case cmd::reverseOutToIn:
      onReverseOutToIn();
      break;
    case cmd::swapData:
      onSwapData();
      break;
    case cmd::xorAll:
      onXorAll();
      break;
    case cmd::xorInOut:
      onXorInOut();
      break;
    case cmd::crc16:
      onCrc16();
      break;
    case cmd::base64Decode:
      onBase64Decode();
      break;
    case cmd::base64Encode:
      onBase64Encode();
      break;
    case cmd::derDecode:
      onDerDecode();
      break;
    case cmd::berFormat:
      onBerFormat();
      break;
    case cmd::toCppCode:
      onToCppCode();
      break;
    case cmd::toJavaCode:
      onToJavaCode();
      break;
    case cmd::cleanupHex:
      onCleanupHex();
      break;
    case cmd::hexToAscii:
      onHexToAscii();
      break;
    case cmd::asciiToHex:
      onAsciiToHex();
      break;
    case cmd::hexToDecimal:
      onHexToDecimal();
      break;
    case cmd::decimalToHex:
      onDecimalToHex();
      break;
    case cmd::gzipCompress:
      onGzipCompress();
      break;
    case cmd::gzipUncompress:
      onGzipUncompress();
      break;
    case cmd::base8192Compress:
      onBase8192Compress();
      break;
    case cmd::base8192Uncompress:
      onBase8192Uncompress();
      break;
    default:  // the commands are wired as their handlers arrive
      break;
  }
}

// Shows or hides two neighbouring boxes with their labels. One method serves both menu items, and
// the id picks the member and the boxes.
void vekt::togglePair(MenuPtr from, unsigned id) {
  const bool symkeyCert = id == cmd::showSymkeyCert;
  // A reference, so flipping it changes the window's own member.
  bool& shown = symkeyCert ? showSymkeyCert : showPubPriv;
  // The pair is this index and the next: 2 and 3 for the SYMKEY and CERT item, 4 and 5 for the key
  // pair item. The order of the boxes must keep each pair together.
  const int first = symkeyCert ? 2 : 4;
  shown = !shown;
  if (from) from->checkItem(id, shown);
  for (int i = first; i < first + 2; ++i) {
    // Label and box are tested separately, so one that does not exist is passed over while the
    // other still changes.
    if (label(i)) label(i)->setVisible(shown);
    if (box(i)) box(i)->setVisible(shown);
  }
  // Runs once, after both boxes have their new visibility.
  layoutBoxes(SmartWin::SizeEvent());
}

// The member is read by createSymmetricKey and onExportSymmetricKey. An id outside the group
// leaves it unchanged, though the group's marks are then cleared.
void vekt::setCipher(unsigned id) {
  if (const auto* c = findChoice(kCipherChoices, id)) cipherAlg = c->value;
  checkOnly(*menu, kCipherChoices, id);
}

void vekt::setPadding(unsigned id) {
  const auto* c = findChoice(kPaddingChoices, id);
  // An unknown id changes neither the mode nor the marks, so the two stay in step.
  if (!c) return;
  padMode = c->value;
  checkOnly(*menu, kPaddingChoices, id);
}

// Takes an int while menu ids are unsigned, hence the casts here and in runCommand.
void vekt::setKeyUsage(int id) {
  const auto* c = findChoice(kKeyUsageChoices, static_cast<unsigned>(id));
  if (!c) return;
  keyAlg = c->value;
  checkOnly(*menu, kKeyUsageChoices, static_cast<unsigned>(id));
}

// Marks by value and not by id, so buildMenus can pass 1024 directly. The size is stored without a
// check and ends up in the upper half of the flags in onGenerateRsaKeyPair.
void vekt::setKeyBits(int bits) {
  keyBits = bits;
  for (const auto& c : kKeyBitsChoices) menu->checkItem(c.id, c.value == bits);
}

// Stores the flag value from the table and not the command id, since the signing and verifying
// calls receive the member unchanged.
void vekt::setSignPadding(int id) {
  const auto* c = findChoice(kSignPaddingChoices, static_cast<unsigned>(id));
  if (!c) return;
  signPadFlags = c->value;
  checkOnly(*menu, kSignPaddingChoices, static_cast<unsigned>(id));
}

// Stores the table's algorithm value, which runCommand passes to the hash commands and to
// onSignMessage.
void vekt::setHashAlgorithm(int id) {
  if (const auto* c = findChoice(kHashChoices, static_cast<unsigned>(id))) hashAlg = c->value;
  checkOnly(*menu, kHashChoices, static_cast<unsigned>(id));
}

// Names the current padding for the status bar after a signature. It reads the member and not the
// flags given to onSignWithPadding; the two agree because runCommand passes that same member.
std::string vekt::signPaddingName() const {
  switch (signPadFlags) {
    case 0:
      return "PKCS1 pad";
    case alg::noHashOid:
      return "NO HASH OID pad";
    case alg::x931Format:
      return "X931 pad";
    // Reached by a value without a case above, so a new row in kSignPaddingChoices needs a name
    // here as well.
    default:
      return "Unknown pad";
  }
}
