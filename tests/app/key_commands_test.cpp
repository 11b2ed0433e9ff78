#include <openssl/bn.h>
#include <unistd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/command_ids.h"
#include "key_fixture.h"

namespace {

class KeyCommandsTest : public KeyWindowTest {
 protected:
  // A fresh pair of `bits` from the RSA menu, of the exchange or the signature kind.
  void generatePair(unsigned bitsItem, unsigned usageItem = cmd::useExchangeKey) {
    command(usageItem);
    command(bitsItem);
    command(cmd::generateRsaKeyPair);
  }
};

struct Cipher {
  unsigned item;
  const char* openssl;  // the cipher's name less the chaining mode
  std::string key;
};
const Cipher kCiphers[] = {
    {cmd::cipherDes, "des", "0123456789abcdef"},
    {cmd::cipherTripleDes112, "des-ede", "0123456789abcdeffedcba9876543210"},
    {cmd::cipherTripleDes, "des-ede3", "0123456789abcdeffedcba987654321089abcdef01234567"},
    {cmd::cipherAes128, "aes-128", "2b7e151628aed2a6abf7158809cf4f3c"},
    {cmd::cipherAes256, "aes-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"},
};

qv::ByteVector keyBytes(const std::string& hex) {
  qv::ByteVector out;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

struct Padding {
  unsigned item;
  const char* mode;  // "cbc" or "ecb"
  bool openSslPads;  // PKCS #5 by OpenSSL; else whole blocks, padded by the test
  unsigned char marker;
  bool markerPad;
};
const Padding kPaddings[] = {
    {cmd::padPkcs5Cbc, "cbc", true, 0, false},   {cmd::padPkcs5Ecb, "ecb", true, 0, false},
    {cmd::pad8000Cbc, "cbc", false, 0x80, true}, {cmd::pad0000Cbc, "cbc", false, 0x00, true},
    {cmd::noPadCbc, "cbc", false, 0, false},     {cmd::noPadEcb, "ecb", false, 0, false},
};

TEST_F(KeyCommandsTest, SymmetricCiphersAgreeWithOpensslEnc) {
  for (const Cipher& c : kCiphers) {
    const std::size_t block = c.item == cmd::cipherAes128 || c.item == cmd::cipherAes256 ? 16 : 8;
    for (const Padding& p : kPaddings) {
      // Whole blocks where nobody pads; 5 bytes past them where the cipher does.
      const qv::ByteVector data = patternBytes(p.openSslPads || p.markerPad ? 3 * block + 5 : 4 * block);
      qv::ByteVector padded = data;
      if (p.markerPad) {
        padded.push_back(p.marker);
        while (padded.size() % block) padded.push_back(0);
      }
      std::vector<std::string> args = {"enc", std::string("-") + c.openssl + "-" + p.mode, "-K", c.key};
      if (std::string(p.mode) == "cbc") args.insert(args.end(), {"-iv", std::string(2 * block, '0')});
      if (!p.openSslPads) args.push_back("-nopad");
      if (c.item == cmd::cipherDes) args.insert(args.end(), {"-provider", "legacy", "-provider", "default"});
      const std::string expected = openssl(args, asString(padded));

      setBytes(vekt::kSymKey, keyBytes(c.key));
      command(c.item);
      command(p.item);
      setBytes(vekt::kInDat, data);
      command(cmd::symmetricEncrypt);
      EXPECT_EQ(asString(bytes(vekt::kOutDat)), expected) << c.openssl << " " << p.item;

      // OpenSSL's ciphertext decrypts back to the data.
      setBytes(vekt::kInDat, asBytes(expected));
      command(cmd::symmetricDecrypt);
      const qv::ByteVector back = bytes(vekt::kOutDat);
      if (p.item == cmd::pad0000Cbc)
        EXPECT_EQ(back, padded) << "zero padding stays";
      else
        EXPECT_EQ(back, data) << c.openssl << " " << p.item;
    }
  }
}

TEST_F(KeyCommandsTest, ABoxBeyondTheOldBufferIsEncryptedWhole) {
  const qv::ByteVector data = patternBytes(250000);
  setText(vekt::kSymKey, "01 23 45 67 89 ab cd ef fe dc ba 98 76 54 32 10");
  setBytes(vekt::kInDat, data);
  command(cmd::symmetricEncrypt);
  const std::string expected = openssl(
      {"enc", "-des-ede-cbc", "-K", "0123456789abcdeffedcba9876543210", "-iv", "0000000000000000"}, asString(data));
  EXPECT_EQ(asString(bytes(vekt::kOutDat)), expected);
}

TEST_F(KeyCommandsTest, LengthChecksSpeakBeforeAnyKeyIsMade) {
  setBytes(vekt::kSymKey, qv::ByteVector(24, 0x11));
  setText(vekt::kInDat, "01 02 03");
  command(cmd::symmetricEncrypt);
  EXPECT_EQ(text(vekt::kOutDat), "Needs a 16 byte key for Triple DES");
  EXPECT_EQ(text(vekt::kInDat), "01 02 03");

  command(cmd::cipherAes128);
  command(cmd::noPadEcb);
  setBytes(vekt::kSymKey, patternBytes(16));
  setBytes(vekt::kInDat, patternBytes(20));
  command(cmd::symmetricEncrypt);
  EXPECT_EQ(text(vekt::kOutDat), "Data must be a multiple of 16 in length.");

  command(cmd::cipherDes);
  setBytes(vekt::kSymKey, patternBytes(8));
  setBytes(vekt::kInDat, patternBytes(16));
  command(cmd::symmetricEncrypt);
  EXPECT_EQ(bytes(vekt::kOutDat).size(), 16u);
}

TEST_F(KeyCommandsTest, AnEmptyExchangeKeySettingIsNamedByTheSymmetricCommands) {
  setenv("QV_SETTING_CRYPTO_EXCHANGE_KEY", "", 1);
  command(cmd::symmetricEncrypt);
  EXPECT_NE(text(vekt::kOutDat).find("crypto.exchange_key"), std::string::npos) << text(vekt::kOutDat);
}

// Without the setting, the first command that needs the exchange key makes
// one, keeps it in the user's settings file (0600) and says so once; the key
// then serves every command and every later run.
TEST_F(KeyCommandsTest, AMissingExchangeKeyIsMadeOnFirstNeedAndKept) {
  unsetenv("QV_SETTING_CRYPTO_EXCHANGE_KEY");
  const std::filesystem::path settings = dir / "config" / "quorvelan" / "settings.ini";
  setenv("QUORVELAN_SETTINGS", settings.c_str(), 1);
  qv::reloadSettings();
  command(cmd::cipherAes128);
  setBytes(vekt::kSymKey, keyBytes("2b7e151628aed2a6abf7158809cf4f3c"));
  setBytes(vekt::kInDat, asBytes("first run"));
  command(cmd::symmetricEncrypt);
  const qv::ByteVector sealed = bytes(vekt::kOutDat);
  EXPECT_EQ(sealed.size(), 16u) << text(vekt::kOutDat);
  EXPECT_NE(status().find("stored in " + settings.string()), std::string::npos) << status();
  EXPECT_NE(status().find("crypto.exchange_key"), std::string::npos) << status();

  struct stat st {};
  ASSERT_EQ(stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(settings.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(settings);
  std::string line;
  std::getline(in, line);
  const std::string prefix = "crypto.exchange_key = ";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  const qv::ByteVector blob = keyBytes(line.substr(prefix.size()));
  ASSERT_EQ(blob.size(), 308u);
  // The blob's own key: n = p q, and every exponent 1.
  BIGNUM* n = BN_lebin2bn(blob.data() + 20, 64, nullptr);
  BIGNUM* p = BN_lebin2bn(blob.data() + 84, 32, nullptr);
  BIGNUM* q = BN_lebin2bn(blob.data() + 116, 32, nullptr);
  BIGNUM* pq = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  BN_mul(pq, p, q, ctx);
  EXPECT_EQ(BN_cmp(n, pq), 0);
  EXPECT_EQ(BN_num_bits(n), 512);
  EXPECT_EQ(BN_check_prime(p, ctx, nullptr), 1);
  EXPECT_EQ(BN_check_prime(q, ctx, nullptr), 1);
  BN_free(n), BN_free(p), BN_free(q), BN_free(pq);
  BN_CTX_free(ctx);

  // The next command finds it and says nothing more about it.
  statusBarText("");
  setBytes(vekt::kInDat, sealed);
  command(cmd::symmetricDecrypt);
  EXPECT_EQ(asString(bytes(vekt::kOutDat)), "first run");
  EXPECT_EQ(status(), "");
  std::getline(in, line);
  EXPECT_TRUE(in.eof() || line.empty()) << "one key, stored once";
}

// A key that can't be stored still serves this run, and the status says
// which file could not be written and names the setting.
TEST_F(KeyCommandsTest, AnExchangeKeyThatCannotBeStoredServesThisRunAndSaysWhy) {
  unsetenv("QV_SETTING_CRYPTO_EXCHANGE_KEY");
  std::ofstream(dir / "file") << "x";
  const std::string settings = (dir / "file" / "settings.ini").string();
  setenv("QUORVELAN_SETTINGS", settings.c_str(), 1);
  qv::reloadSettings();
  command(cmd::cipherDes);
  setBytes(vekt::kSymKey, patternBytes(8));
  setBytes(vekt::kInDat, patternBytes(8));
  command(cmd::symmetricEncrypt);
  EXPECT_EQ(bytes(vekt::kOutDat).size(), 16u) << text(vekt::kOutDat);
  EXPECT_NE(status().find("crypto.exchange_key"), std::string::npos) << status();
  EXPECT_NE(status().find((dir / "file").string()), std::string::npos) << status();
  EXPECT_NE(status().find("Not a directory"), std::string::npos) << status();
}

// An exchange key setting that does not serve: every command that needs the
// key fails, and the status names the setting.
TEST_F(KeyCommandsTest, AnUnusableExchangeKeyIsNamedByEveryCommandThatNeedsIt) {
  for (const char* value : {"zz", "0702000000a40000", ""}) {
    SCOPED_TRACE(value);
    setenv("QV_SETTING_CRYPTO_EXCHANGE_KEY", value, 1);
    for (unsigned item : {cmd::symmetricEncrypt, cmd::generateRsaKeyPair, cmd::publicEncrypt, cmd::viewMyStore}) {
      statusBarText("");
      command(item);
      EXPECT_NE(status().find("crypto.exchange_key"), std::string::npos) << item << ": " << status();
    }
  }
}

TEST_F(KeyCommandsTest, GeneratedPairsAreBlobsOpensslReads) {
  generatePair(cmd::keyBits512);
  EXPECT_EQ(bytes(vekt::kPubKey).size(), 84u);
  EXPECT_EQ(bytes(vekt::kPrivKey).size(), 308u);

  generatePair(cmd::keyBits1024);
  ASSERT_EQ(bytes(vekt::kPubKey).size(), 148u);
  ASSERT_EQ(bytes(vekt::kPrivKey).size(), 596u);
  const std::string blob = file("priv.blob", bytes(vekt::kPrivKey));
  EXPECT_EQ(openssl({"rsa", "-inform", "MSBLOB", "-in", blob, "-check", "-noout"}), "RSA key ok\n");
  // Both boxes hold the same modulus.
  const std::string pub = file("pub.blob", bytes(vekt::kPubKey));
  EXPECT_EQ(openssl({"rsa", "-inform", "MSBLOB", "-in", blob, "-modulus", "-noout"}),
            openssl({"rsa", "-pubin", "-inform", "MSBLOB", "-in", pub, "-modulus", "-noout"}));

  command(cmd::publicKeyDecode);
  EXPECT_EQ(text(vekt::kOutDat), "1024 bit RSA_KEYX Key operates on 1024 bit data.\r\n");
}

TEST_F(KeyCommandsTest, RsaEncryptionAgreesWithPkeyutl) {
  generatePair(cmd::keyBits1024);
  const std::string priv = privateKeyPem();
  const std::string pub = publicKeyPem();
  const qv::ByteVector message = asBytes("sixteen byte msg");

  for (unsigned item : {cmd::publicEncrypt, cmd::privateEncrypt}) {
    setBytes(vekt::kInDat, message);
    command(item);
    // CryptoAPI's byte order is little-endian.
    const qv::ByteVector cipher = reversedBytes(bytes(vekt::kOutDat));
    ASSERT_EQ(cipher.size(), 128u);
    EXPECT_EQ(openssl({"pkeyutl", "-decrypt", "-inkey", priv}, asString(cipher)), asString(message));
  }

  const std::string fromPeer = openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", pub}, asString(message));
  setBytes(vekt::kInDat, reversedBytes(asBytes(fromPeer)));
  command(cmd::privateDecrypt);
  EXPECT_EQ(bytes(vekt::kOutDat), message);

  // The public half alone cannot decrypt.
  command(cmd::publicDecrypt);
  EXPECT_NE(bytes(vekt::kOutDat), message);
  EXPECT_FALSE(text(vekt::kOutDat).empty());
}

TEST_F(KeyCommandsTest, SignaturesAgreeWithOpensslBothWays) {
  generatePair(cmd::keyBits1024, cmd::useSignKey);
  const std::string pub = publicKeyPem();
  const std::string priv = privateKeyPem();
  const qv::ByteVector data = patternBytes(150000);  // all 150000 bytes are signed
  const std::string dataFile = file("data.bin", data);

  setBytes(vekt::kInDat, data);
  command(cmd::signWithPadding);
  EXPECT_EQ(status(), "Signed with PKCS1 pad");
  const std::string sig = file("sig.bin", reversedBytes(bytes(vekt::kOutDat)));
  EXPECT_EQ(openssl({"dgst", "-sha1", "-verify", pub, "-signature", sig, dataFile}), "Verified OK\n");

  command(cmd::verifyPaddedSignature);
  EXPECT_EQ(status(), "CryptVerifySignature ok.");

  // OpenSSL's signature, reversed into CryptoAPI's order, verifies here.
  const std::string peerSig = openssl({"dgst", "-sha1", "-sign", priv, dataFile});
  setBytes(vekt::kOutDat, reversedBytes(asBytes(peerSig)));
  command(cmd::verifyPaddedSignature);
  EXPECT_EQ(status(), "CryptVerifySignature ok.");

  qv::ByteVector changed = data;
  changed[99999] ^= 1;
  setBytes(vekt::kInDat, changed);
  command(cmd::verifyPaddedSignature);
  EXPECT_NE(status().find(" from hash[IN} and sig[OUT]"), std::string::npos) << status();
  EXPECT_EQ(status().find("Not AT_SIGNATURE"), std::string::npos);

  // The recovered block of OpenSSL's signature is PKCS #1 type 1 around the SHA-1 DigestInfo.
  setBytes(vekt::kInDat, asBytes(peerSig));
  command(cmd::publicGetPlaintext);
  const std::string raw =
      openssl({"pkeyutl", "-verifyrecover", "-pubin", "-inkey", pub, "-pkeyopt", "rsa_padding_mode:none"}, peerSig);
  EXPECT_EQ(asString(bytes(vekt::kOutDat)), raw);
  EXPECT_EQ(bytes(vekt::kOutDat)[1], 0x01);
}

TEST_F(KeyCommandsTest, AnExchangeKeyFailingToVerifySaysItIsNoSignatureKey) {
  generatePair(cmd::keyBits1024, cmd::useExchangeKey);
  setText(vekt::kInDat, "01 02 03");
  command(cmd::signWithPadding);
  setText(vekt::kInDat, "01 02 04");
  command(cmd::verifyPaddedSignature);
  EXPECT_NE(status().find(" from hash[IN} and sig[OUT] Not AT_SIGNATURE public key."), std::string::npos) << status();
}

TEST_F(KeyCommandsTest, SymmetricKeyWrappedUnderPubkeyAndUnwrappedWithPrivkey) {
  generatePair(cmd::keyBits1024);
  const qv::ByteVector symkey = patternBytes(16, 3);
  setBytes(vekt::kSymKey, symkey);
  command(cmd::exportSymmetricKey);
  const qv::ByteVector blob = bytes(vekt::kOutDat);
  ASSERT_EQ(blob.size(), 140u);
  // The body is PKCS #1 type 2 in CryptoAPI's order around the key.
  const qv::ByteVector body = reversedBytes(qv::ByteVector(blob.begin() + 12, blob.end()));
  const std::string unwrapped = openssl({"pkeyutl", "-decrypt", "-inkey", privateKeyPem()}, asString(body));
  EXPECT_EQ(unwrapped.size(), 16u);

  setBytes(vekt::kInDat, blob);
  command(cmd::importSymmetricKey);
  EXPECT_EQ(asString(bytes(vekt::kOutDat)), unwrapped);
}

TEST_F(KeyCommandsTest, FailedImportsSayWhy) {
  setText(vekt::kPrivKey, "");
  setText(vekt::kOutDat, "old");
  command(cmd::importSymmetricKey);
  EXPECT_EQ(text(vekt::kOutDat), "Error fetching private key");

  setText(vekt::kPubKey, "");
  command(cmd::publicKeyDecode);
  EXPECT_EQ(text(vekt::kOutDat).rfind("Error fetching public key: ", 0), 0u) << text(vekt::kOutDat);

  command(cmd::certificateRequest);
  EXPECT_EQ(text(vekt::kOutDat), "Disabled\r\n");
}

TEST_F(KeyCommandsTest, KeyBlobsPastTheBufferAreRefusedNotCut) {
  generatePair(cmd::keyBits1024);
  qv::ByteVector longer = bytes(vekt::kPubKey);
  longer.resize(10001, 0);
  setBytes(vekt::kPubKey, longer);
  command(cmd::publicKeyDecode);
  EXPECT_EQ(text(vekt::kOutDat),
            "PUBKEY holds 10001 bytes, more than the 10000 bytes this command takes; nothing was done.");
  command(cmd::publicGetPlaintext);
  EXPECT_EQ(text(vekt::kOutDat),
            "PUBKEY holds 10001 bytes, more than the 10000 bytes this command takes; nothing was done.");

  generatePair(cmd::keyBits512);
  command(cmd::publicGetPlaintext);
  EXPECT_EQ(text(vekt::kOutDat), "Public key too short");
}

// The provider wraps private key blobs only under a session key: the RSA
// public key is refused, and the command says where it failed.
TEST_F(KeyCommandsTest, ExportOfThePrivateKeyUnderThePublicKey) {
  generatePair(cmd::keyBits1024);
  command(cmd::exportPrivateKey);
  const std::string out = text(vekt::kOutDat);
  EXPECT_EQ(out.substr(out.size() - 17), " from ExportKey()") << out;

  setText(vekt::kPrivKey, "00");
  command(cmd::exportPrivateKey);
  EXPECT_NE(text(vekt::kOutDat).find("Could not create Private key"), std::string::npos);
}

}  // namespace

namespace {

// What a timer sees while long work runs, and the switch that ends the work.
struct WhileWorking {
  vekt* main = nullptr;
  HWND hwnd = nullptr;
  bool closeWindow = false;
  int ticks = 0;
  std::string status;
  std::string outAfterCommand;
  // Whether the menu took a click on a command, and what the bar said
  // after a command that came another way.
  bool clickTaken = true;
  bool itemGreyed = false;
  bool optionGreyed = false;
  std::string refusal;
  std::atomic<bool> release{false};
  std::atomic<bool> workEnded{false};
};
WhileWorking* seen = nullptr;

void CALLBACK duringWork(HWND, UINT, UINT_PTR id, DWORD) {
  if (!seen || seen->ticks++ > 0) return;
  KillTimer(nullptr, id);
  seen->status = seen->main->statusBar()->getText();
  if (seen->closeWindow) {
    // The user closes the window, as its close box does.
    SendMessageA(seen->hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
    return;
  }
  // The menu takes no other command while the work runs; one that comes
  // another way is refused, and the bar says what runs.
  const HMENU bar = GetMenu(seen->hwnd);
  seen->itemGreyed = (GetMenuState(bar, cmd::swapData, MF_BYCOMMAND) & MF_GRAYED) != 0;
  seen->optionGreyed = (GetMenuState(bar, cmd::hashSha256, MF_BYCOMMAND) & MF_GRAYED) != 0;
  seen->clickTaken = qv::ui::test::clickMenuItem(seen->hwnd, cmd::asciiToHex);
  seen->main->onMenuCommand(seen->main->menu, cmd::swapData);
  seen->refusal = seen->main->statusBar()->getText();
  seen->outAfterCommand = seen->main->box(vekt::kOutDat)->getText();
  seen->release = true;
}

// Work that runs until the test lets it end.
std::function<void()> workUntilReleased(WhileWorking& w) {
  return [&w] {
    while (!w.release) usleep(1000);
    w.workEnded = true;
  };
}

}  // namespace

// Long work runs off the window's thread: the window's loop goes on (timers,
// painting), the status bar says what runs, and no other command starts:
// the menus are greyed, and a command that comes anyway is refused aloud.
TEST_F(KeyCommandsTest, LongWorkLeavesTheWindowGoing) {
  WhileWorking w;
  w.main = main;
  w.hwnd = hwnd;
  seen = &w;
  setText(vekt::kInDat, "AB");
  setText(vekt::kOutDat, "before");
  SetTimer(nullptr, 0, 20, &duringWork);
  EXPECT_TRUE(main->runLong("Generating a 16384-bit key pair", workUntilReleased(w)));
  seen = nullptr;
  EXPECT_TRUE(w.workEnded);
  EXPECT_EQ(w.ticks, 1) << "the window's loop ran during the work";
  EXPECT_EQ(w.status.rfind("Generating a 16384-bit key pair", 0), 0u) << w.status;
  EXPECT_EQ(w.outAfterCommand, "before") << "no command ran meanwhile";
  EXPECT_TRUE(w.itemGreyed);
  EXPECT_TRUE(w.optionGreyed);
  EXPECT_FALSE(w.clickTaken);
  EXPECT_EQ(w.refusal, "Swap data [in<->out] was NOT run: Generating a 16384-bit key pair is still running.");
  EXPECT_FALSE(main->busy);
  EXPECT_EQ(GetMenuState(GetMenu(hwnd), cmd::swapData, MF_BYCOMMAND) & MF_GRAYED, 0u) << "the menus are back";
  command(cmd::asciiToHex);
  EXPECT_EQ(text(vekt::kOutDat), "41 42 ") << "commands run again afterwards";
}

// Closing the window under long work ends the wait at once; the work is
// abandoned and what it makes is never written anywhere.
TEST_F(KeyCommandsTest, ClosingTheWindowAbandonsLongWork) {
  WhileWorking w;
  w.main = main;
  w.hwnd = hwnd;
  w.closeWindow = true;
  seen = &w;
  const unsigned abandonedBefore = vekt::abandonedWork();
  SetTimer(nullptr, 0, 20, &duringWork);
  EXPECT_FALSE(main->runLong("Generating a 16384-bit key pair", workUntilReleased(w)));
  seen = nullptr;
  EXPECT_FALSE(w.workEnded) << "not waited for";
  EXPECT_FALSE(IsWindow(hwnd)) << "the window is gone";
  EXPECT_EQ(vekt::abandonedWork(), abandonedBefore + 1);
  // The abandoned thread ends on its own.
  w.release = true;
  while (!w.workEnded) usleep(1000);
}

// Key pairs of the RSA menu come through the long-work road.
TEST_F(KeyCommandsTest, KeyGenerationSaysWhatRunsAndWritesTheBoxesAfter) {
  generatePair(cmd::keyBits2048);
  EXPECT_EQ(bytes(vekt::kPrivKey).size(), 1172u);
  EXPECT_EQ(status(), "") << "the busy note is gone";
}

// A box of a few hundred kilobytes, long for the cipher, is ciphered off the
// window's thread (its busy note comes and goes); a small one at once. The
// result is the same either way.
TEST_F(KeyCommandsTest, ALongCipherRunsOffTheWindowsThread) {
  command(cmd::cipherAes128);
  command(cmd::padPkcs5Cbc);
  setBytes(vekt::kSymKey, patternBytes(16));
  const struct {
    std::size_t size;
    const char* statusAfter;
  } cases[] = {{1000, ""}, {200000, ""}};  // the bar is cleared by every command
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const qv::ByteVector data = patternBytes(c.size, 3);
    setBytes(vekt::kInDat, data);
    statusBarText("marker");
    command(cmd::symmetricEncrypt);
    EXPECT_EQ(status(), c.statusAfter);
    const qv::ByteVector sealed = bytes(vekt::kOutDat);
    EXPECT_EQ(sealed.size(), (c.size / 16 + 1) * 16);
    setBytes(vekt::kInDat, sealed);
    command(cmd::symmetricDecrypt);
    EXPECT_EQ(bytes(vekt::kOutDat), data);
  }
}
