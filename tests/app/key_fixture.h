// The window with the plain-key exchange key installed, and the OpenSSL
// command line as the peer for keys, ciphers and signatures.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "advapi32_crypt/crypt_fixture.h"
#include "peer.h"
#include "window_fixture.h"

class KeyWindowTest : public WindowTest {
 protected:
  void SetUp() override {
    static const std::string exchangeKey = cryptfix::toHex(cryptfix::exponentOneBlob());
    setenv("QV_SETTING_CRYPTO_EXCHANGE_KEY", exchangeKey.c_str(), 1);
    WindowTest::SetUp();
  }
  void TearDown() override {
    WindowTest::TearDown();
    unsetenv("QV_SETTING_CRYPTO_EXCHANGE_KEY");
  }

  // A file of the test's folder holding the bytes; its path.
  std::string file(const std::string& name, const qv::ByteVector& content) const {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << asString(content);
    return path;
  }
  // openssl with the arguments; its output, failing the test when it fails.
  static std::string openssl(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), "openssl");
    const PeerRun run = runPeer(args, input);
    EXPECT_EQ(run.exitCode, 0) << args[1] << " " << (args.size() > 2 ? args[2] : "");
    return run.out;
  }
  // PEM private key of the PRIVKEY box's blob, as OpenSSL reads it.
  std::string privateKeyPem() {
    const std::string blob = file("priv.blob", bytes(vekt::kPrivKey));
    openssl({"rsa", "-inform", "MSBLOB", "-in", blob, "-out", (dir / "priv.pem").string()});
    return (dir / "priv.pem").string();
  }
  std::string publicKeyPem() {
    const std::string blob = file("pub.blob", bytes(vekt::kPubKey));
    openssl({"rsa", "-pubin", "-inform", "MSBLOB", "-in", blob, "-pubout", "-out", (dir / "pub.pem").string()});
    return (dir / "pub.pem").string();
  }
};

inline qv::ByteVector reversedBytes(qv::ByteVector v) { return qv::ByteVector(v.rbegin(), v.rend()); }

inline std::string hexArg(const qv::ByteVector& v) { return plainHex(v); }
