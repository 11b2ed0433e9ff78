#include <cstdint>

#include "app/vekt.h"

namespace {

enum class Kind { plain, check, separator };

struct Entry {
  Kind kind;
  unsigned id;
  const char* text;
};

constexpr Entry item(unsigned id, const char* text) { return {Kind::plain, id, text}; }
constexpr Entry check(unsigned id, const char* text) { return {Kind::check, id, text}; }
constexpr Entry separator() { return {Kind::separator, 0, nullptr}; }

}  // namespace

void vekt::buildMenus() {
  menu = createMenu();
  const auto cmd = &vekt::onMenuCommand;
  auto fill = [&](const MenuPtr& m, std::initializer_list<Entry> entries) {
    for (const Entry& e : entries) {
      switch (e.kind) {
        case Kind::plain:
          m->appendItem(e.id, e.text, cmd);
          break;
        case Kind::check:
          m->appendCheckedItem(e.id, e.text, cmd);
          break;
        case Kind::separator:
          m->appendSeparator();
          break;
      }
    }
  };

  MenuPtr file = menu->appendPopup("&File");
  fill(file, {item(1, "&Open"), item(2, "Save &As"), item(3, "&Insert"), separator(), check(4, "&Hex editing")});
  file->checkItem(4, true);
  hexEditing = true;
  fill(file, {separator(), item(5, "&Print"), item(6, "&Email"), item(7, "&Font"),
              check(8, "&Show/Hide SYMKEY CERT boxes"), check(9, "&Show/Hide PRIV/PUB KEY boxes")});

  fill(menu->appendPopup("&Selection"),
       {item(10, "Cu&t to clipboard"), item(11, "&Copy to clipboard"), item(12, "&Paste from clipboard"), separator(),
        item(14, "&Forward find"), item(15, "&Reverse find")});

  fill(menu->appendPopup("&PIV Data Objects"), {item(16, "&Fascn decode"), item(17, "&Chuid decode"),
                                                item(18, "&Security object"), item(19, "&Certificate object")});

  fill(menu->appendPopup("&Biometrics"),
       {item(20, "&Cbeff decode"), item(21, "&Biometric (FMR, FAC) decode"), item(22, "&EFTS decode")});

  MenuPtr symmetric = menu->appendPopup("&Symmetric key");
  fill(symmetric, {item(23, "&Encrypt"), item(24, "&Decrypt"), item(25, "Export under [CER]"), separator(),
                   check(26, "&Single DES mode"), check(27, "&Triple DES (2 key) mode"),
                   check(28, "&Triple DES (3 key) mode"), check(29, "&AES 128"), check(30, "&AES 256")});
  setCipher(27);
  fill(symmetric,
       {separator(), check(31, "PKCS 5 pad, CBC"), check(33, "Pad 80 00 .., CBC"), check(34, "Pad 00 00 .., CBC"),
        check(32, "PKCS 5 Pad, ECB"), check(35, "No pad, CBC"), check(36, "No pad, ECB")});
  setPadding(31);
  fill(symmetric, {separator(), item(37, "&Enumerate available algorithms")});

  fill(menu->appendPopup("&Certstore"),
       {item(38, "MY certstore view"), item(39, "Fetch a certificate from MY certstore"),
        item(40, "Fetch a pub from cert in MY certstore"), item(41, "Add certificate to MY certstore"),
        item(42, "Remove a certificate from MY certstore"), item(43, "Generate a RSA keypair in a new container"),
        item(44, "Generate and export deskey to file"), item(45, "Use key for V3 SignedMsg"),
        item(46, "Import key under certificate"), item(79, "&CMS decrypt")});

  fill(menu->appendPopup("&Cert"),
       {item(47, "&Decode .cer [IN]"), item(48, "&Decode .cer file"), item(50, "Generate a cert [PRIV,PUB]"),
        item(49, "Generate a keypair and self-signed cert"), item(51, "Verify [IN] cert with [CERT]"),
        item(52, "Cert generate and sign message"), item(53, "Cert verify message with cert inside"),
        item(54, "Cert verify detached message"), item(66, "&Cert CMS encrypt"), item(59, "&Cert OCSP verify [test]")});

  MenuPtr signedMessage = menu->appendPopup("&SignedMessage");
  fill(signedMessage, {check(55, "Cert inside"), check(56, "Msg inside")});
  signedMessage->checkItem(55, true);
  signedMessage->checkItem(56, true);
  certInside = true;
  msgInside = true;
  fill(signedMessage, {item(57, "Sign message"), item(58, "Verify Signed Message"), item(60, "Decode Signed message")});

  MenuPtr rsa = menu->appendPopup("&RSA");
  fill(rsa->appendPopup("&Public key"),
       {item(76, "&Verify padded signature"), item(78, "&public get plaintext"), item(61, "&public encrypt"),
        item(62, "&public decrypt"), item(65, "&Public key decode"), item(67, "&Public key export of DES key"),
        item(68, "&Public key export of private key"), item(71, "&Public key fetch from [CERT]"),
        item(70, "&Public key fetch from Certificate in file"),
        item(74, "&Generate a certificate request from PUB_KEY")});
  fill(rsa->appendPopup("&Private key"), {item(75, "&Sign with padding"), item(63, "&private encrypt"),
                                          item(64, "&private decrypt"), item(69, "&private import des key")});
  fill(rsa, {separator(), item(77, "&Generate a RSA keypair"), separator(), check(80, "Use key exchange key KEYX"),
             check(81, "Use Sign key")});
  setKeyUsage(80);
  fill(rsa, {separator(), check(82, "512 bit key"), check(83, "1024 bit key"), check(84, "2048 bit key")});
  setKeyBits(1024);
  fill(rsa, {separator(), check(85, "SignPad with &PKCS-1 format(0)"), check(86, "SignPad with CRYPT_NOHASHOID"),
             check(87, "&SignPad with CRYPT_X931_FORMAT")});
  setSignPadding(85);

  fill(menu->appendPopup("&Hash"), {item(88, "Hash data [in->out]"), item(89, "Hash a file"), check(90, "&SHA-1"),
                                    check(91, "&SHA-256"), check(92, "&MD5")});
  setHashAlgorithm(90);

  MenuPtr transform = menu->appendPopup("&Transform");
  fill(transform->appendPopup("&Reverses"), {item(93, "Reverse data [in->out]"), item(94, "Reverse data [out->in]")});
  fill(transform, {item(95, "Swap data [in<->out]"), item(101, "DER decode [in->out]"),
                   item(102, "BER format of [in->out]"), item(103, "To C++ code [in->out]"),
                   item(104, "To Java code [in->out]"), item(105, "Cleanup hex format  [in->out]"),
                   item(106, "Hex format to ascii [in->out]"), item(107, "Ascii chars to hex  [in->out]"),
                   item(108, "Hex to decimal [in->out]"), item(109, "Decimal to hex [in->out]")});
  fill(transform->appendPopup("&Xors"),
       {item(96, "Xor all input"), item(97, "out= in xor out"), item(98, "out= CRC16(in)")});

  fill(menu->appendPopup("&Compress"),
       {item(99, "decode base64 [in->out]"), item(100, "encode base64 [in->out]"), item(110, "gzip compress [in->out]"),
        item(111, "gzip uncompress [in->out]"), item(112, "Base8192 compress [in->out]"),
        item(113, "Base8192 uncompress [in->out]")});

  menu->attach(this);
}

void vekt::onMenuCommand(MenuPtr from, unsigned id) {
  const HWND focus = GetFocus();
  for (int i = 0; i < kBoxCount; ++i) {
    if (box(i) && box(i)->handle() == focus) {
      widgets[kCurrentBox] = box(i);
      break;
    }
  }
  if (id < 1 || id > 113) return;

  switch (id) {
    case 1:
      onOpen();
      break;
    case 2:
      onSaveAs();
      break;
    case 3:
      onInsert();
      break;
    case 5:
      onPrint();
      break;
    case 6:
      onMail();
      break;
    case 7:
      onFont();
      break;
    case 10:
      onCut();
      break;
    case 11:
      onCopy();
      break;
    case 12:
      onPaste();
      break;
    case 14:
      onForwardFind();
      break;
    case 15:
      onReverseFind();
      break;
    case 4:
      hexEditing = !hexEditing;
      if (from) from->checkItem(4, hexEditing);
      break;
    case 8:
    case 9:
      togglePair(from, id);
      break;
    case 26:
    case 27:
    case 28:
    case 29:
    case 30:
      setCipher(id);
      break;
    case 31:
    case 32:
    case 33:
    case 34:
    case 35:
    case 36:
      setPadding(id);
      break;
    case 55:
      certInside = !certInside;
      if (from) from->checkItem(55, certInside);
      break;
    case 56:
      msgInside = !msgInside;
      if (from) from->checkItem(56, msgInside);
      break;
    case 80:
    case 81:
      setKeyUsage(static_cast<int>(id));
      break;
    case 82:
      setKeyBits(512);
      break;
    case 83:
      setKeyBits(1024);
      break;
    case 84:
      setKeyBits(2048);
      break;
    case 85:
    case 86:
    case 87:
      setSignPadding(static_cast<int>(id));
      break;
    case 90:
    case 91:
    case 92:
      setHashAlgorithm(static_cast<int>(id));
      break;
    default:  // the commands are wired as their handlers arrive
      break;
  }
}

void vekt::togglePair(MenuPtr from, unsigned id) {
  bool& shown = id == 8 ? showSymkeyCert : showPubPriv;
  const int first = id == 8 ? 2 : 4;
  shown = !shown;
  if (from) from->checkItem(id, shown);
  for (int i = first; i < first + 2; ++i) {
    if (label(i)) label(i)->setVisible(shown);
    if (box(i)) box(i)->setVisible(shown);
  }
  layoutBoxes(SmartWin::SizeEvent());
}

void vekt::setCipher(unsigned id) {
  static constexpr AlgId kCiphers[] = {alg::des, alg::tripleDes112, alg::tripleDes, alg::aes128, alg::aes256};
  if (id >= 26 && id <= 30) cipherAlg = kCiphers[id - 26];
  for (unsigned k = 26; k <= 30; ++k) menu->checkItem(k, k == id);
}

void vekt::setPadding(unsigned id) {
  if (id < 31 || id > 36) return;
  padMode = static_cast<PaddingMode>(id) - 20;
  for (unsigned k = 31; k <= 36; ++k) menu->checkItem(k, k == id);
}

void vekt::setKeyUsage(int id) {
  if (id != 80 && id != 81) return;
  keyAlg = id == 80 ? alg::rsaKeyx : alg::rsaSign;
  menu->checkItem(80, id == 80);
  menu->checkItem(81, id == 81);
}

void vekt::setKeyBits(int bits) {
  keyBits = bits;
  menu->checkItem(82, bits == 512);
  menu->checkItem(83, bits == 1024);
  menu->checkItem(84, bits == 2048);
}

void vekt::setSignPadding(int id) {
  if (id < 85 || id > 87) return;
  static constexpr std::uint32_t kFlags[] = {0, alg::noHashOid, alg::x931Format};
  signPadFlags = kFlags[id - 85];
  for (int k = 85; k <= 87; ++k) menu->checkItem(static_cast<unsigned>(k), k == id);
}

void vekt::setHashAlgorithm(int id) {
  static constexpr AlgId kHashes[] = {alg::sha1, alg::sha256, alg::md5};
  if (id >= 90 && id <= 92) hashAlg = kHashes[id - 90];
  for (int k = 0; k < 3; ++k) menu->checkItem(static_cast<unsigned>(90 + k), 90 + k == id);
}

std::string vekt::signPaddingName() const {
  switch (signPadFlags) {
    case 0:
      return "PKCS1 pad";
    case 1:
      return "NO HASH OID pad";
    case 4:
      return "X931 pad";
    default:
      return "Unknown pad";
  }
}
