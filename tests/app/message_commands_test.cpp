/*
 * Runs the window's commands for signing, verifying and decoding signed messages, and holds their
 * results against the openssl program, in both directions. A test puts bytes or hex text into the
 * IN_DAT, SYMKEY, CERT and PRIVKEY boxes, sets the two options for certificate and content inside
 * the message, issues a command and reads the OUT_DAT box. The options are toggles that keep their
 * state between commands of a test, and some commands write to CERT or IN_DAT themselves, so boxes
 * are often filled again before the next step. Environment settings and the system's last error
 * are further state that tests set on purpose.
 */
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "app/command_ids.h"
#include "key_fixture.h"
#include "qv/ui.h"

namespace {

class MessageCommandsTest : public KeyWindowTest {
 protected:
  void SetUp() override {
    KeyWindowTest::SetUp();
    // A signer certificate in CERT with its key pair in PRIVKEY.
    command(cmd::generateSelfSignedCert);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // certificate.
    ASSERT_FALSE(bytes(vekt::kCert).empty()) << text(vekt::kOutDat);
    certPem = (dir / "signer.pem").string();
    // The certificate leaves the box as DER, but openssl's -CAfile reads PEM, so it is converted
    // once here for use as an anchor.
    openssl({"x509", "-inform", "DER", "-in", file("signer.der", bytes(vekt::kCert)), "-out", certPem});
  }
  // The command only flips an option, so it is issued just when the present state differs from the
  // wanted one. An item other than cmd::certInside is taken for the msgInside option.
  void toggle(unsigned item, bool on) {
    const bool now = item == cmd::certInside ? main->certInside : main->msgInside;
    if (now != on) command(item);
  }
  // OpenSSL's check of a message, the signer's certificate as trust anchor;
  // `content` for a detached signature. The content, or the failure.
  std::string opensslVerify(const qv::ByteVector& message, const std::string& anchor, const std::string& content = {}) {
    // With -partial_chain the signer's own certificate may end the chain, even if it is no root.
    // The purpose "any" drops the demand that the certificate be meant for mail signing.
    std::vector<std::string> args = {
        "openssl", "cms",  "-verify",        "-inform",  "DER", "-in", file("m.der", message),
        "-CAfile", anchor, "-partial_chain", "-purpose", "any"};
    // A detached signature needs its content from a file; -binary keeps openssl from turning line
    // ends into CR LF, which would change the digest of arbitrary bytes.
    if (!content.empty()) args.insert(args.end(), {"-content", content, "-binary"});
    const PeerRun run = runPeer(args);
    // A failed run gives a fixed text instead of the output, so comparing with the expected
    // content fails in the same way for a bad signature as for wrong content.
    return run.exitCode == 0 ? run.out : "openssl failed";
  }

  std::string certPem;
};

TEST_F(MessageCommandsTest, SignedMessagesVerifyHereAndWithOpenssl) {
  // 1500 bytes, all of them signed.
  const qv::ByteVector data = patternBytes(1500);
  setBytes(vekt::kInDat, data);
  command(cmd::signMessage);
  const qv::ByteVector message = bytes(vekt::kOutDat);
  ASSERT_GT(message.size(), data.size()) << text(vekt::kOutDat);
  EXPECT_EQ(opensslVerify(message, certPem), asString(data));

  setBytes(vekt::kInDat, message);
  // CERT is emptied first, so a certificate found there afterwards can only have been put there by
  // the command that verified the message.
  setText(vekt::kCert, "");
  command(cmd::verifyMessageCertInside);
  const std::string out = text(vekt::kOutDat);
  // rfind with position 0 can match only at the very start, so a result of 0 means "starts with".
  // This form is used for output whose later lines aren't pinned down.
  EXPECT_EQ(out.rfind("\r\nVerifyMessage() gave true.\r\n", 0), 0u) << out;
  EXPECT_NE(out.find(qv::vectorToHex(data)), std::string::npos);
  EXPECT_FALSE(bytes(vekt::kCert).empty()) << "the signer goes to CERT";

  command(cmd::verifySignedMessage);
  EXPECT_EQ(text(vekt::kOutDat).rfind("\r\nVerifyMessage() gave true.\r\n", 0), 0u) << text(vekt::kOutDat);

  // With the signer given in CERT instead.
  toggle(cmd::certInside, false);
  // CERT needs no filling here: the signer's certificate is in it since the cert-inside command
  // above.
  command(cmd::verifySignedMessage);
  EXPECT_EQ(text(vekt::kOutDat).rfind("\r\nVerifyMessage() gave true.\r\n", 0), 0u) << text(vekt::kOutDat);

  command(cmd::decodeSignedMessage);
  const std::string listing = text(vekt::kOutDat);
  EXPECT_EQ(listing.rfind("The version 1 message is a signed message.\r\n", 0), 0u) << listing;
  EXPECT_EQ(listing.substr(listing.size() - 3), " ok");
}

TEST_F(MessageCommandsTest, DetachedSignaturesVerifyHereAndWithOpenssl) {
  // With this option off, signing gives a signature without its content, so the checks below must
  // supply the data separately.
  toggle(cmd::msgInside, false);
  const qv::ByteVector data = patternBytes(300);
  setBytes(vekt::kInDat, data);
  command(cmd::signMessage);
  const qv::ByteVector signature = bytes(vekt::kOutDat);
  ASSERT_FALSE(signature.empty()) << text(vekt::kOutDat);
  EXPECT_EQ(opensslVerify(signature, certPem, file("content.bin", data)), asString(data));

  setBytes(vekt::kInDat, signature);
  // For a detached signature IN_DAT holds the signature and SYMKEY the signed content.
  setBytes(vekt::kSymKey, data);
  command(cmd::verifySignedMessage);
  EXPECT_EQ(text(vekt::kOutDat).rfind("\r\nVerifyDetachedMessage() gave true.\r\n", 0), 0u) << text(vekt::kOutDat);
  toggle(cmd::certInside, false);
  command(cmd::verifySignedMessage);
  // With the certificate taken from CERT the output is this one line and nothing more, hence the
  // comparison of the whole text; the check above, with the certificate inside, looks only at the
  // start.
  EXPECT_EQ(text(vekt::kOutDat), "\r\nVerifyDetachedMessage() gave true.\r\n");

  qv::ByteVector changed = data;
  // Flipping one bit of the content is enough to change its digest, while signature and
  // certificate stay good; the failure can come only from the content.
  changed[0] ^= 1;
  setBytes(vekt::kSymKey, changed);
  command(cmd::verifySignedMessage);
  EXPECT_EQ(text(vekt::kOutDat).rfind("error in VerifyDetachedMessage(). (SYMKEY has message, CERT has cert)\r\n", 0),
            0u)
      << text(vekt::kOutDat);
}

TEST_F(MessageCommandsTest, OpensslMessagesVerifyHere) {
  const std::string keyPem = (dir / "k.pem").string();
  const std::string peerCert = (dir / "peer.pem").string();
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", keyPem, "-subj", "/CN=Peer Signer", "-days", "2",
           "-out", peerCert});
  const std::string data = "signed by the peer";
  const std::string message =
      openssl({"cms", "-sign", "-nodetach", "-binary", "-outform", "DER", "-signer", peerCert, "-inkey", keyPem}, data);
  setBytes(vekt::kInDat, asBytes(message));
  command(cmd::verifyMessageCertInside);
  EXPECT_EQ(text(vekt::kOutDat).rfind("\r\nVerifyMessage() gave true.\r\n", 0), 0u) << text(vekt::kOutDat);
  EXPECT_NE(text(vekt::kOutDat).find(qv::vectorToHex(asBytes(data))), std::string::npos);

  // Changed content no longer verifies.
  qv::ByteVector tampered = asBytes(message);
  // With -nodetach and -binary the content stands unchanged inside the DER, so its plain text can
  // be searched for. The assertion on the next line keeps a missing match from being used as an
  // index.
  const std::size_t at = message.find(data);
  ASSERT_NE(at, std::string::npos);
  // Flips a bit without changing any length, so the DER still parses and it is the signature check
  // that has to fail.
  tampered[at] ^= 1;
  setBytes(vekt::kInDat, tampered);
  command(cmd::verifyMessageCertInside);
  EXPECT_EQ(text(vekt::kOutDat).rfind("error in VerifyMessage()\r\n", 0), 0u) << text(vekt::kOutDat);
}

// Messages signed with ECDSA and RSA-PSS, attached, with and without signed
// attributes: id 58 verifies them, the listing names the algorithms, and a
// changed byte of the content fails.
TEST_F(MessageCommandsTest, EcdsaAndPssMessagesVerify) {
  const struct {
    const char* name;
    // newkey goes to the openssl call that makes the certificate, keyopts to the one that signs;
    // PSS needs the second because its key is an ordinary RSA key and the padding is chosen at
    // signing.
    std::vector<std::string> newkey, keyopts;
    const char* md;
    const char* sigName;
  } signers[] = {
      {"p256",
       {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"},
       {},
       "sha256",
       "1.2.840.10045.4.3.2 (sha256ECDSA)"},
      {"p384",
       {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384"},
       {},
       "sha384",
       "1.2.840.10045.4.3.3 (sha384ECDSA)"},
      {"pss",
       {"-newkey", "rsa:2048"},
       {"-keyopt", "rsa_padding_mode:pss"},
       "sha256",
       "1.2.840.113549.1.1.10 (RSASSA-PSS)"},
  };
  const std::string data = "content signed by a peer with a key of another kind";
  toggle(cmd::certInside, true);
  for (const auto& s : signers) {
    const std::string key = (dir / (std::string(s.name) + ".key")).string();
    const std::string cert = (dir / (std::string(s.name) + ".pem")).string();
    std::vector<std::string> req = {"req", "-x509",   "-nodes", "-subj", "/CN=Peer", "-days",
                                    "2",   "-keyout", key,      "-out",  cert};
    req.insert(req.end(), s.newkey.begin(), s.newkey.end());
    openssl(req);
    for (bool attrs : {true, false}) {
      SCOPED_TRACE(std::string(s.name) + (attrs ? " with attributes" : " without attributes"));
      std::vector<std::string> sign = {"cms", "-sign", "-nodetach", "-binary", "-outform", "DER",
                                       "-md", s.md,    "-signer",   cert,      "-inkey",   key};
      // openssl applies -keyopt to the signer named before it, so these options have to come after
      // -signer and -inkey.
      sign.insert(sign.end(), s.keyopts.begin(), s.keyopts.end());
      // Without signed attributes the signature is made over the content itself; with them it
      // covers the attributes, one of which holds the content's digest. The two cases take
      // different paths through verification.
      if (!attrs) sign.push_back("-noattr");
      const std::string message = openssl(sign, data);
      ASSERT_FALSE(message.empty());
      setBytes(vekt::kInDat, asBytes(message));
      command(cmd::verifySignedMessage);
      EXPECT_EQ(text(vekt::kOutDat).rfind("\r\nVerifyMessage() gave true.\r\n", 0), 0u) << text(vekt::kOutDat);

      command(cmd::decodeSignedMessage);
      // The listing must name the signature algorithm by OID and by name. For PSS that is the
      // scheme's own OID, not one that also names a hash.
      EXPECT_NE(text(vekt::kOutDat).find(std::string("Hash Encryption Algorithm used is ") + s.sigName),
                std::string::npos)
          << text(vekt::kOutDat);

      qv::ByteVector tampered = asBytes(message);
      // Changes the fourth byte of the content. With attributes this breaks the match with the
      // digest attribute, without them the signature itself, and both must be reported as the same
      // kind of failure.
      tampered[message.find(data) + 3] ^= 1;
      setBytes(vekt::kInDat, tampered);
      command(cmd::verifySignedMessage);
      EXPECT_EQ(text(vekt::kOutDat).rfind("error in VerifyMessage()\r\n", 0), 0u) << text(vekt::kOutDat);
    }
  }
}

// An exchange key in PRIVKEY signs as itself, never as whatever signature
// key the container holds.
TEST_F(MessageCommandsTest, AnExchangeKeySignsAsItself) {
  const std::string keyPem = (dir / "x.pem").string();
  openssl({"genrsa", "-out", keyPem, "1024"});
  // These two lines replace the key pair made in SetUp, so the boxes and the earlier certificate
  // no longer belong together until a new certificate is made from the keys.
  setBytes(vekt::kPrivKey, asBytes(openssl({"rsa", "-in", keyPem, "-outform", "MSBLOB"})));
  setBytes(vekt::kPubKey, asBytes(openssl({"rsa", "-in", keyPem, "-pubout", "-outform", "MSBLOB"})));
  command(cmd::generateCertFromKeys);
  const std::string pem = (dir / "x-cert.pem").string();
  // The new certificate is the only anchor given to openssl below. A message signed with the key
  // from SetUp would not verify against it, which is how a mixed-up key would be noticed.
  openssl({"x509", "-inform", "DER", "-in", file("x.der", bytes(vekt::kCert)), "-out", pem});

  const qv::ByteVector data = asBytes("exchange key signature");
  setBytes(vekt::kInDat, data);
  command(cmd::signMessage);
  EXPECT_EQ(opensslVerify(bytes(vekt::kOutDat), pem), asString(data)) << text(vekt::kOutDat);
}

TEST_F(MessageCommandsTest, GenerateAndSignThenVerifyDetached) {
  // Both keys are remembered because the command treats them differently: PRIVKEY must stay as it
  // was and PUBKEY must change.
  const qv::ByteVector privateBefore = bytes(vekt::kPrivKey);
  const qv::ByteVector publicBefore = bytes(vekt::kPubKey);
  // Emptied so that the bytes read from IN_DAT after the command are surely the signature it
  // wrote.
  setText(vekt::kInDat, "");
  command(cmd::generateCertAndSign);
  const qv::ByteVector signature = bytes(vekt::kInDat);
  ASSERT_FALSE(signature.empty()) << text(vekt::kOutDat);
  EXPECT_NE(text(vekt::kOutDat).find("1.2.840.113549.1.7.2"), std::string::npos) << "the DER listing of IN_DAT";
  EXPECT_EQ(bytes(vekt::kPrivKey), privateBefore);
  EXPECT_NE(bytes(vekt::kPubKey), publicBefore);

  // The signature made above covers exactly these 99 bytes of 0x37, as the checks here and by
  // openssl confirm; another length or value would not verify.
  const qv::ByteVector sample(99, 0x37);
  setBytes(vekt::kSymKey, sample);
  SetLastError(NTE_BAD_SIGNATURE);  // an earlier failure is not this one's
  // The first run happens while pivca.cer does not exist yet, so it must tell of the missing file
  // with the system's error 2 and not with the error set just before.
  command(cmd::verifyDetachedMessage);
  EXPECT_EQ(
      text(vekt::kOutDat)
          .rfind("Using certificate from filename.\r\nCould not fetch any data from pivca.cer\r\n"
                 "error in reading certificate from pivca.cer\r\nThe system cannot find the file specified.\r\n(2)",
                 0),
      0u)
      << text(vekt::kOutDat);

  std::filesystem::copy_file(QV_FIXTURES_DIR "/piv-golden/piv-auth.crt", dir / "pivca.cer");
  // Rewrites the copied certificate as DER in place, under the file name the command looks for.
  openssl({"x509", "-in", (dir / "pivca.cer").string(), "-outform", "DER", "-out", (dir / "pivca.cer").string()});
  command(cmd::verifyDetachedMessage);
  EXPECT_EQ(
      text(vekt::kOutDat).rfind("Using certificate from filename.\r\n\r\nVerifyDetachedMessage() gave true.\r\n", 0),
      0u)
      << text(vekt::kOutDat);

  // OpenSSL agrees, the certificate the message carries as anchor.
  const std::string carried = openssl({"pkcs7", "-print_certs", "-inform", "DER", "-in", file("s.der", signature)});
  // The output of -print_certs has subject lines around the PEM blocks; a PEM reader skips text
  // outside the markers, so the file can serve as an anchor as it is.
  std::ofstream((dir / "carried.pem").string()) << carried;
  EXPECT_EQ(opensslVerify(signature, (dir / "carried.pem").string(), file("sample.bin", sample)), asString(sample));
}

TEST_F(MessageCommandsTest, AFailedGenerateAndSignLeavesInDat) {
  // The test relies on the command failing once this setting is gone. IN_DAT must then keep the
  // user's text, so the command may write there only after it has succeeded.
  unsetenv("QV_SETTING_CRYPTO_EXCHANGE_KEY");
  setText(vekt::kInDat, "01 02 03");
  command(cmd::generateCertAndSign);
  EXPECT_EQ(text(vekt::kInDat), "01 02 03");
  EXPECT_FALSE(text(vekt::kOutDat).empty());
}

TEST_F(MessageCommandsTest, MissingInputsAreNamed) {
  setText(vekt::kInDat, "");
  command(cmd::verifySignedMessage);
  EXPECT_EQ(text(vekt::kOutDat), "No SignedMessage to verify.");
  command(cmd::verifyDetachedMessage);
  EXPECT_EQ(text(vekt::kOutDat), "No SignedMessage to verify.");

  // An empty DER sequence is no signed message, but it makes IN_DAT non-empty, which gets the
  // command past its first check and on to the next missing input.
  setText(vekt::kInDat, "30 00");
  setText(vekt::kSymKey, "");
  toggle(cmd::msgInside, false);
  command(cmd::verifySignedMessage);
  EXPECT_EQ(text(vekt::kOutDat), "No Detached message in [SYMKEY] to verify.");

  toggle(cmd::certInside, false);
  setText(vekt::kCert, "");
  // SYMKEY is still empty here, yet the certificate is what gets named: the command looks at CERT
  // before it looks for the detached content.
  command(cmd::verifySignedMessage);
  EXPECT_EQ(text(vekt::kOutDat).rfind("Certificate not found in CERT field.", 0), 0u);

  setText(vekt::kCert, "");
  command(cmd::signMessage);
  EXPECT_NE(text(vekt::kOutDat).find("Bad cert"), std::string::npos);
}

// Bytes that are no signed message are listed as such, each failure told
// once in the system's words, no word doubled where two texts meet.
TEST_F(MessageCommandsTest, DecodingGarbageSaysWhatFailed) {
  // A lambda called on the spot makes a real signed message through the window, so one of the
  // cases below can be cut from genuine bytes.
  const qv::ByteVector message = [this] {
    setBytes(vekt::kInDat, patternBytes(40));
    command(cmd::signMessage);
    return bytes(vekt::kOutDat);
  }();
  // Guards the case that takes the first 60 bytes; a shorter output, such as an error text, would
  // make that range meaningless.
  ASSERT_GT(message.size(), 100u);
  const std::string notReady = "The streamed cryptographic message is not ready to return data.\r\n(80091010)\r\n";
  const std::string notSigned = "Invalid cryptographic message type.\r\n(80091004)\r\n";
  // What follows the message's type when it has no signer.
  const auto noSigner = [](const std::string& why) {
    return why + "\r\n\r\nComputed Hash of original message\r\n" + why +
           "\r\n\r\nCMSG_ENCRYPTED_DIGEST of original message\r\n" + why + "\r\n\r\nSignature\r\n" + why + "\r\n\r\n";
  };
  // An input that can't be parsed gets one more line in front, about the failed update, and an
  // empty message type. All inputs the decoder can't read must give this same listing, the empty
  // box included.
  const std::string unreadable = "CryptMsgUpdate failed while reading Signed Message\r\n" + notReady +
                                 "\r\nThe message is \r\n\r\n" + noSigner(notReady);
  const struct {
    const char* name;
    std::string box;
    std::string listing;
  } cases[] = {
      {"nothing", "", unreadable},
      {"three bytes", "01 02 03", unreadable},
      {"an empty sequence", "30 00", unreadable},
      {"a sequence of an integer", "30 03 02 01 05", unreadable},
      {"a signed message cut short", qv::vectorToHex(qv::ByteVector(message.begin(), message.begin() + 60)),
       unreadable},
      {"a data message", "30 11 06 09 2a 86 48 86 f7 0d 01 07 01 a0 04 04 02 41 42",
       notSigned + "\r\nThe message is encoded data.\r\n\r\nOriginal message 1\r\n41 42 \r\n\r\n" +
           noSigner(notSigned)},
  };
  // The data message parses, unlike the others. Its outer length 0x11 is 17: 11 bytes of OID and 6
  // of content, which wrap the two bytes 41 42. So its type and content are listed, and only the
  // signer's parts fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setText(vekt::kInDat, c.box);
    SetLastError(NTE_BAD_PUBLIC_KEY);  // an earlier command's failure is not told again
    command(cmd::decodeSignedMessage);
    // Compares the whole listing, so a repeated error text or a doubled line end fails as well as
    // a missing part.
    EXPECT_EQ(text(vekt::kOutDat), c.listing);
  }
}

}  // namespace

namespace {

// "gave true" names a signer the message brings along: the line after it
// tells whether that signer chains to a configured anchor.
TEST_F(MessageCommandsTest, VerifiedSignersAreCheckedAgainstTheTrustAnchors) {
  const std::string ca = (dir / "ca.pem").string(), caKey = (dir / "ca.key").string();
  const std::string leaf = (dir / "leaf.pem").string(), leafKey = (dir / "leaf.key").string();
  // The anchor has to be marked as a CA with the right to sign certificates, or the leaf's chain
  // to it would be refused.
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-subj", "/CN=Test Anchor", "-days", "2",
           "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign", "-out", ca});
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", leafKey, "-subj", "/CN=Test Leaf", "-out",
           (dir / "leaf.csr").string()});
  // The leaf is issued by the CA, not self-signed, so it can chain only through the CA; the
  // certificate from SetUp is unrelated to both and serves as the anchor that doesn't fit.
  openssl({"x509", "-req", "-in", (dir / "leaf.csr").string(), "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-days",
           "2", "-out", leaf});
  const std::string message = openssl(
      {"cms", "-sign", "-nodetach", "-binary", "-outform", "DER", "-signer", leaf, "-inkey", leafKey}, "content");
  setBytes(vekt::kInDat, asBytes(message));

  const struct {
    // line may be just the beginning of the expected text, as for the CA, where what follows the
    // words is left open.
    std::string anchors, line;
  } cases[] = {
      {"", "Signer not checked against a trust anchor: none is configured (piv.trust_anchors).\r\n"},
      {ca, "Signer chains to trust anchor "},
      {certPem, "Signer does NOT chain to any trust anchor of " + certPem + ".\r\n"},
  };
  for (const auto& c : cases) {
    // No anchors means the variable is absent, not set to an empty value; the null-terminated path
    // is what setenv needs in the other cases.
    if (c.anchors.empty())
      unsetenv("QV_SETTING_PIV_TRUST_ANCHORS");
    else
      setenv("QV_SETTING_PIV_TRUST_ANCHORS", c.anchors.c_str(), 1);
    for (unsigned item : {cmd::verifyMessageCertInside, cmd::verifySignedMessage}) {
      command(item);
      const std::string head = "\r\nVerifyMessage() gave true.\r\n";
      const std::string out = text(vekt::kOutDat);
      // Fatal on purpose: with output shorter than the head, the substr on the next line would
      // throw instead of reporting the text.
      ASSERT_EQ(out.rfind(head, 0), 0u) << out;
      EXPECT_EQ(out.substr(head.size(), c.line.size()), c.line) << item;
    }
  }
  // The environment belongs to the whole process, so a setting left behind would change what later
  // tests see.
  unsetenv("QV_SETTING_PIV_TRUST_ANCHORS");
}

// What the status bar said while the window's loop ran, and how often.
std::vector<std::string>* busyNotes = nullptr;
// Read by the timer callback only while busyNotes is set, so the test sets both before it starts
// the timer.
vekt* noted = nullptr;
// Atomic because the window's thread counts in noteBusy while the worker thread waits for the
// count to leave zero.
std::atomic<int> busyNoteCount{0};

void CALLBACK noteBusy(HWND, UINT, UINT_PTR id, DWORD) {
  // With no list to write to, the timer outlived its test; it ends itself and touches neither the
  // list nor the window.
  if (!busyNotes) {
    KillTimer(nullptr, id);
    return;
  }
  const std::string said = noted->statusBar()->getText();
  if (said.find("(working; closing the window abandons it)") != std::string::npos) {
    busyNotes->push_back(said);
    ++busyNoteCount;
  }
}

// The commands whose work on a box is long for its size run it off the
// window's thread (the loop goes on and the bar says what runs), a small box
// at once; the boxes get the same results either way.
TEST_F(MessageCommandsTest, LongCommandsRunOffTheWindowsThreadByTheirCost) {
  toggle(cmd::certInside, true);
  toggle(cmd::msgInside, true);
  auto startsWith = [](const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; };
  // The length is compared first, since the subtraction would wrap around for a text shorter than
  // the ending.
  auto endsWith = [](const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
  };
  const struct {
    const char* name;
    // prepare may be null, which leaves the raw pattern in IN_DAT; the verify cases use it to
    // replace the pattern with a signed message of it.
    unsigned id;
    // IN_DAT of about `size` bytes is made ready, the result checked.
    std::function<void(const qv::ByteVector&)> prepare;
    std::function<void(const qv::ByteVector&)> check;
  } cases[] = {
      {"crc", cmd::crc16, nullptr,
       [&](const qv::ByteVector&) {
         const std::string out = text(vekt::kOutDat);
         EXPECT_TRUE(startsWith(out, "  Crc is = ")) << out;
         EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 34) << out;
       }},
      {"c++", cmd::toCppCode, nullptr,
       [&](const qv::ByteVector& data) {
         const std::string out = text(vekt::kOutDat);
         EXPECT_TRUE(startsWith(out, " unsigned char data[]= { 0x")) << out.substr(0, 80);
         EXPECT_TRUE(endsWith(out, " }; \r\n"));
         // Commas stand between the bytes and not after the last: 1000 bytes give 999 commas, so a
         // lost or repeated byte shows up.
         EXPECT_EQ(std::count(out.begin(), out.end(), ','), static_cast<long>(data.size() - 1));
       }},
      {"java", cmd::toJavaCode, nullptr,
       [&](const qv::ByteVector& data) {
         const std::string out = text(vekt::kOutDat);
         EXPECT_TRUE(startsWith(out, " byte[] data= { (byte)0x")) << out.substr(0, 80);
         EXPECT_EQ(std::count(out.begin(), out.end(), ','), static_cast<long>(data.size() - 1));
       }},
      {"gzip", cmd::gzipCompress, nullptr,
       [&](const qv::ByteVector& data) {
         // Back through gunzip, which runs the same road.
         setText(vekt::kInDat, text(vekt::kOutDat));
         // This second command is started after the notes were checked, so what the status bar
         // says during it doesn't count.
         command(cmd::gzipUncompress);
         EXPECT_EQ(bytes(vekt::kOutDat), data);
       }},
      {"base8192", cmd::base8192Compress, nullptr,
       [&](const qv::ByteVector& data) {
         const std::string out = text(vekt::kOutDat);
         // The compressed digits, then the text they give back.
         const std::size_t lineEnd = out.find("\r\n");
         ASSERT_NE(lineEnd, std::string::npos);
         EXPECT_GT(out.size(), data.size());
         // The first character that is neither a hex digit nor a space must be the line end, which
         // proves the whole first line is hex output.
         EXPECT_EQ(out.find_first_not_of("0123456789abcdef "), lineEnd);
       }},
      {"cms encrypt", cmd::cmsEncrypt, nullptr,
       [&](const qv::ByteVector& data) {
         const qv::ByteVector message = bytes(vekt::kOutDat);
         EXPECT_GT(message.size(), data.size());
         // A DER message starts with 0x30, the tag of a SEQUENCE.
         EXPECT_EQ(message.at(0), 0x30);
       }},
      {"verify", cmd::verifySignedMessage,
       [&](const qv::ByteVector&) {
         // The message is made by the window itself, so for the large size signing can be a long
         // command too; its notes are dropped before the measured command starts.
         command(cmd::signMessage);
         setText(vekt::kInDat, text(vekt::kOutDat));
       },
       [&](const qv::ByteVector& data) {
         const std::string out = text(vekt::kOutDat);
         EXPECT_TRUE(startsWith(out, "\r\nVerifyMessage() gave true.\r\n")) << out.substr(0, 200);
         EXPECT_TRUE(endsWith(out, qv::vectorToHex(data)));
       }},
      {"verify, cert inside", cmd::verifyMessageCertInside,
       [&](const qv::ByteVector&) {
         command(cmd::signMessage);
         setText(vekt::kInDat, text(vekt::kOutDat));
       },
       [&](const qv::ByteVector& data) {
         const std::string out = text(vekt::kOutDat);
         EXPECT_TRUE(startsWith(out, "\r\nVerifyMessage() gave true.\r\n")) << out.substr(0, 200);
         EXPECT_TRUE(endsWith(out, qv::vectorToHex(data)));
       }},
  };
  std::vector<std::string> notes;
  busyNotes = &notes;
  noted = main;
  // Work off the window's thread waits until the window's loop has turned
  // and noted it, however quick the work and however busy the machine; only
  // a loop that never turns is waited for this long.
  vekt::longWorkStarts = [] {
    // A steady clock is used, so a change of the system time can't shorten or stretch the wait.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (busyNoteCount.load() == 0 && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  // The timer's callback runs only when the window's thread handles messages. If a command did its
  // work on that thread, no note could be taken before it was done.
  const UINT_PTR timer = SetTimer(nullptr, 0, 1, &noteBusy);
  for (const auto& c : cases) {
    // The sizes lie on either side of the cost limit for every command listed: 1000 bytes must be
    // done at once, a million off the thread.
    for (const std::size_t size : {std::size_t{1000}, std::size_t{1000000}}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(size));
      const qv::ByteVector data = patternBytes(size, 5);
      setBytes(vekt::kInDat, data);
      if (c.prepare) c.prepare(data);
      // Cleared after prepare, so that only the command under test can leave notes.
      notes.clear();
      // Reset for each command: a count left from the round before would let the work start
      // without waiting, and quick work could end before the bar was read.
      busyNoteCount = 0;
      command(c.id);
      // A note must exist for the large size and must not for the small one. The first note is
      // printed only if there is one, since front() of an empty vector is undefined.
      EXPECT_EQ(!notes.empty(), size > 1000) << (notes.empty() ? "" : notes.front());
      // By the time the command returns, the window must be free again, so the results can be read
      // straight away.
      EXPECT_FALSE(main->busy);
      c.check(data);
    }
  }
  KillTimer(nullptr, timer);
  // The hook and the list pointer are reset because later long commands would otherwise wait for
  // notes that nobody takes, and the list is a local of this test.
  vekt::longWorkStarts = nullptr;
  busyNotes = nullptr;
}

}  // namespace

namespace {

// Messages made by openssl (tests/data/messages): two signers over "two
// signers", the second signature broken in the "-second-bad" ones, and one
// signer over empty content.
class OpensslFixtureMessagesTest : public KeyWindowTest {
 protected:
  static qv::ByteVector fixture(const std::string& name) {
    std::ifstream f(std::string(QV_FIXTURES_DIR) + "/messages/" + name, std::ios::binary);
    EXPECT_TRUE(f.good()) << name;
    // The empty braces give the end-of-stream iterator, so the file is read to its end byte by
    // byte.
    return qv::ByteVector(std::istreambuf_iterator<char>(f), {});
  }
  static qv::ByteVector certificate(const std::string& name) {
    return asBytes(openssl({"x509", "-in", std::string(QV_FIXTURES_DIR) + "/messages/" + name, "-outform", "DER"}));
  }
  // Flips an option only when it differs, since each command toggles and the cases follow one
  // another in one window.
  void options(bool certInside, bool msgInside) {
    if (main->certInside != certInside) command(cmd::certInside);
    if (main->msgInside != msgInside) command(cmd::msgInside);
  }
  // The command's OUT_DAT, run after another command's failure was left as
  // the last error.
  std::string run(unsigned item) {
    SetLastError(NTE_BAD_PUBLIC_KEY);
    command(item);
    return text(vekt::kOutDat);
  }
};

TEST_F(OpensslFixtureMessagesTest, EverySignerMustVerify) {
  const std::string data = "two signers";
  // Signers are counted from 0 in the messages, so "Signer 1 of 2" is the second one, whose
  // signature is broken in these fixtures. A good first signer must not hide it.
  const std::string attachedFailure =
      "error in VerifyMessage()\r\nSigner 1 of 2 did not verify: Invalid Signature.\r\n(80090006)";
  const struct {
    const char* file;
    unsigned item;
    bool certInside, msgInside;
    std::string head;
  } cases[] = {
      {"two-signers.p7", cmd::verifySignedMessage, true, true, "\r\nVerifyMessage() gave true.\r\n"},
      {"two-signers.p7", cmd::verifyMessageCertInside, true, true, "\r\nVerifyMessage() gave true.\r\n"},
      {"two-signers.p7", cmd::verifySignedMessage, false, true, "\r\nVerifyMessage() gave true.\r\n"},
      {"two-signers-second-bad.p7", cmd::verifySignedMessage, true, true, attachedFailure},
      {"two-signers-second-bad.p7", cmd::verifyMessageCertInside, true, true, attachedFailure},
      {"two-signers-second-bad.p7", cmd::verifySignedMessage, false, true, attachedFailure},
      {"two-signers-detached.p7", cmd::verifySignedMessage, true, false, "\r\nVerifyDetachedMessage() gave true.\r\n"},
      {"two-signers-detached.p7", cmd::verifySignedMessage, false, false, "\r\nVerifyDetachedMessage() gave true.\r\n"},
      {"two-signers-detached.p7", cmd::verifyDetachedMessage, true, false,
       "Using certificate from filename.\r\n\r\nVerifyDetachedMessage() gave true.\r\n"},
      {"two-signers-detached-second-bad.p7", cmd::verifySignedMessage, true, false,
       "error in VerifyDetachedMessage(). (SYMKEY has the detached message)\r\nSigner 1 of 2 did not verify: "
       "Invalid Signature.\r\n(80090006)"},
      {"two-signers-detached-second-bad.p7", cmd::verifySignedMessage, false, false,
       "error in VerifyDetachedMessage(). (SYMKEY has message, CERT has cert)\r\nSigner 1 of 2 did not verify: "
       "Invalid Signature.\r\n(80090006)"},
      {"two-signers-detached-second-bad.p7", cmd::verifyDetachedMessage, true, false,
       "Using certificate from filename.\r\nerror in VerifyDetachedMessage()\r\nSigner 1 of 2 did not verify: "
       "Invalid Signature.\r\n(80090006)"},
  };
  const qv::ByteVector signer1 = certificate("signer1.crt");
  // The command that verifies a detached message takes its certificate from this file, not from a
  // box, so the file must exist before its cases run.
  file("pivca.cer", signer1);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " id " + std::to_string(c.item) + (c.certInside ? " cert inside" : "") +
                 (c.msgInside ? " msg inside" : ""));
    options(c.certInside, c.msgInside);
    setBytes(vekt::kInDat, fixture(c.file));
    setBytes(vekt::kSymKey, asBytes(data));
    // CERT is filled anew for each case because a command that takes the certificate from the
    // message may write to it. It holds only signer 1's certificate, so in CERT mode the second
    // signer's has to come from the message.
    setBytes(vekt::kCert, signer1);
    const std::string out = run(c.item);
    EXPECT_EQ(out.rfind(c.head, 0), 0u) << out;
  }
}

// Empty content verifies as openssl verifies it, and a failure shows its own
// error, not one an earlier command left.
TEST_F(OpensslFixtureMessagesTest, EmptyContentVerifiesAndFailuresNameTheirOwnError) {
  options(true, true);
  setBytes(vekt::kInDat, fixture("empty-content.p7"));
  for (unsigned item : {cmd::verifySignedMessage, cmd::verifyMessageCertInside}) {
    const std::string out = run(item);
    EXPECT_EQ(out.rfind("\r\nVerifyMessage() gave true.\r\n", 0), 0u) << item << out;
  }
  options(false, true);
  setBytes(vekt::kCert, certificate("signer1.crt"));
  EXPECT_EQ(run(cmd::verifySignedMessage).rfind("\r\nVerifyMessage() gave true.\r\n", 0), 0u);

  // A detached signature over nothing, given as an attached message.
  setBytes(vekt::kInDat, fixture("empty-content-detached.p7"));
  for (bool certInside : {true, false}) {
    options(certInside, true);
    const std::string out = run(cmd::verifySignedMessage);
    EXPECT_EQ(out.rfind("error in VerifyMessage()\r\n", 0), 0u) << out;
    // 80090015 is the code of NTE_BAD_PUBLIC_KEY, which run() leaves as the last error before each
    // command. Finding it in the output would mean that the old error was told as this command's
    // own.
    EXPECT_EQ(out.find("(80090015)"), std::string::npos) << out;
  }
  // Not a message at all.
  options(true, true);
  setText(vekt::kInDat, "30 00");
  for (unsigned item : {cmd::verifySignedMessage, cmd::verifyMessageCertInside}) {
    const std::string out = run(item);
    EXPECT_EQ(out.find("(80090015)"), std::string::npos) << item << out;
  }
}

}  // namespace

namespace {

// A certificate of over 10,000 bytes in CERT (a long comment extension)
// checks the messages it signed, attached and detached; one past the
// command's 100,000 bytes is refused by name.
TEST_F(MessageCommandsTest, ALargeCertificateInCertVerifies) {
  const std::string key = (dir / "large.key").string(), cert = (dir / "large.pem").string();
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-subj", "/CN=Large", "-days", "2",
           "-addext", "nsComment=" + std::string(12500, 'c'), "-out", cert});
  const qv::ByteVector der = asBytes(openssl({"x509", "-in", cert, "-outform", "DER"}));
  ASSERT_GT(der.size(), 10000u);
  const std::string data = "signed by a large certificate";
  toggle(cmd::certInside, false);
  for (const bool attached : {true, false}) {
    SCOPED_TRACE(attached ? "attached" : "detached");
    std::vector<std::string> sign = {"cms", "-sign", "-binary", "-outform", "DER", "-signer", cert, "-inkey", key};
    // openssl makes a detached signature unless told otherwise, so only the attached case needs an
    // option.
    if (attached) sign.push_back("-nodetach");
    const qv::ByteVector message = asBytes(openssl(sign, data));
    EXPECT_EQ(opensslVerify(message, cert, attached ? "" : file("large-content.bin", asBytes(data))), data);
    toggle(cmd::msgInside, attached);
    setBytes(vekt::kInDat, message);
    // Filled for both cases, though only the detached one needs the content from here.
    setBytes(vekt::kSymKey, asBytes(data));
    setBytes(vekt::kCert, der);
    command(cmd::verifySignedMessage);
    const std::string head =
        attached ? "\r\nVerifyMessage() gave true.\r\n" : "\r\nVerifyDetachedMessage() gave true.\r\n";
    EXPECT_EQ(text(vekt::kOutDat).rfind(head, 0), 0u) << text(vekt::kOutDat);
  }
  qv::ByteVector tooLarge = der;
  // Padded with zeros to exactly one byte over the limit. The refusal must come from the length
  // alone, before the bytes are parsed as a certificate.
  tooLarge.resize(100001, 0);
  setBytes(vekt::kCert, tooLarge);
  command(cmd::verifySignedMessage);
  EXPECT_EQ(text(vekt::kOutDat),
            "CERT holds 100001 bytes, more than the 100000 bytes this command takes; nothing was done.");
}

// "Sign message" signs only with the key of the certificate in CERT: any
// other key is refused before anything is written.
TEST_F(MessageCommandsTest, SigningRefusesAKeyThatIsNotTheCertificates) {
  const std::string otherKey = (dir / "other.key").string();
  openssl({"genrsa", "-out", otherKey, "1024"});
  const qv::ByteVector otherBlob = asBytes(openssl({"rsa", "-in", otherKey, "-outform", "MSBLOB"}));
  const std::string ecKey = (dir / "ec.key").string(), ecCert = (dir / "ec.pem").string();
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ecKey, "-subj",
           "/CN=EC Signer", "-days", "2", "-out", ecCert});
  // An EC certificate with an RSA key can't match by kind, while the other case has two RSA keys
  // that differ only in value; the command must tell both and name the EC key's kind.
  const qv::ByteVector ecDer = asBytes(openssl({"x509", "-in", ecCert, "-outform", "DER"}));
  const qv::ByteVector ownCert = bytes(vekt::kCert), ownKey = bytes(vekt::kPrivKey);
  const struct {
    const char* name;
    qv::ByteVector cert, key;
    std::string out;
  } cases[] = {
      {"the RSA key of another certificate", ownCert, otherBlob,
       "The private key in [PRIVKEY] is not the key of the certificate in [CERT]: nothing was signed.\n"},
      {"an RSA key with an EC certificate", ecDer, ownKey,
       "The private key in [PRIVKEY] is not the key of the certificate in [CERT] (its key is ECC P-256): nothing was "
       "signed.\n"},
  };
  setBytes(vekt::kInDat, asBytes("data"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool inside : {true, false}) {
      toggle(cmd::msgInside, inside);
      // Certificate and key are both set again for each run, so a command that changed a box could
      // not spoil the next one.
      setBytes(vekt::kCert, c.cert);
      setBytes(vekt::kPrivKey, c.key);
      command(cmd::signMessage);
      // The expected texts are written with a single line feed and passed through withCrLf to
      // match the box's line ends.
      EXPECT_EQ(text(vekt::kOutDat), vekt::withCrLf(c.out));
    }
  }
  // The certificate's own key still signs.
  setBytes(vekt::kCert, ownCert);
  setBytes(vekt::kPrivKey, ownKey);
  command(cmd::signMessage);
  // The loop above ends with the content option off, so this signature is detached and openssl
  // needs the content from a file.
  EXPECT_EQ(opensslVerify(bytes(vekt::kOutDat), certPem, file("data.bin", asBytes("data"))), "data")
      << text(vekt::kOutDat);
}

// A bad certificate is reported once; a bad key's message is set apart
// from the system's text.
TEST_F(MessageCommandsTest, SigningFailuresAreToldOnce) {
  setText(vekt::kCert, "01 02 03");
  command(cmd::signMessage);
  std::string out = text(vekt::kOutDat);
  EXPECT_EQ(out.rfind("Invalid certificate format in [CERT].\r\n", 0), 0u) << out;
  // The system's text ends with its code in brackets on a new line, so counting that mark counts
  // how often the text was told.
  const std::size_t code = out.find("\r\n(");
  ASSERT_NE(code, std::string::npos) << out;
  EXPECT_EQ(out.find("\r\n(", code + 1), std::string::npos) << "the system's text once: " << out;
  // "Bad cert" has 8 characters, so the message must end with it and nothing may follow.
  EXPECT_EQ(out.substr(out.size() - 8), "Bad cert") << out;

  // CERT holds garbage at this point and would be complained about first; a new certificate lets
  // the command get as far as the private key.
  command(cmd::generateSelfSignedCert);
  setText(vekt::kPrivKey, "01 02 03");
  command(cmd::signMessage);
  out = text(vekt::kOutDat);
  EXPECT_EQ(out.rfind("Error fetching private key: ", 0), 0u) << out;
  // The 16 characters include the leading space, which is what proves that the message is set
  // apart from the text in front of it.
  EXPECT_EQ(out.substr(out.size() - 16), " Bad private key") << out;
}

// Two signers of mixed key types, checked with the certificate in CERT:
// each failure says what is wrong in the user's words.
TEST_F(MessageCommandsTest, CertModeNamesTheCauseOfAFailure) {
  const std::string rsaKey = (dir / "s0.key").string(), rsaCert = (dir / "s0.pem").string();
  const std::string ecKey = (dir / "s1.key").string(), ecCert = (dir / "s1.pem").string();
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", rsaKey, "-subj", "/CN=Signer 0", "-days", "2",
           "-out", rsaCert});
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ecKey, "-subj",
           "/CN=Signer 1", "-days", "2", "-out", ecCert});
  const qv::ByteVector signer0 = asBytes(openssl({"x509", "-in", rsaCert, "-outform", "DER"}));
  const std::string data = "two signers";
  auto sign = [&](bool attached, bool onlyRsaCarried) {
    std::vector<std::string> args = {"cms",    "-sign", "-binary", "-outform", "DER",    "-signer", rsaCert,
                                     "-inkey", rsaKey,  "-signer", ecCert,     "-inkey", ecKey};
    if (attached) args.push_back("-nodetach");
    // -nocerts leaves out both signers' certificates and -certfile puts the RSA one back, so the
    // EC signer stays in the message without its certificate.
    if (onlyRsaCarried) args.insert(args.end(), {"-nocerts", "-certfile", rsaCert});
    return asBytes(openssl(args, data));
  };
  // Given certificates but no revocation list, openssl writes a signed-data message that holds
  // certificates only, with neither content nor signer.
  const qv::ByteVector certsOnly = asBytes(openssl({"crl2pkcs7", "-nocrl", "-certfile", rsaCert, "-outform", "DER"}));
  // DER sorts the signers: the shorter EC one is signer 0.
  const std::string notFound =
      "Signer 0 of 2 did not verify: its certificate was not found: the message does not carry it, and the "
      "certificate in CERT is not its.\r\n";
  // The certificate from SetUp belongs to a key that signed nothing here. It is copied before the
  // cases overwrite the box.
  const qv::ByteVector unrelated = bytes(vekt::kCert);
  toggle(cmd::certInside, false);
  for (const bool attached : {true, false}) {
    const qv::ByteVector both = sign(attached, false);
    // Half of the bytes keep the valid start of the outer sequence while its stated length runs
    // past the end, so it can be told from bytes that were never a message.
    const qv::ByteVector halfOfBoth(both.begin(), both.begin() + static_cast<std::ptrdiff_t>(both.size() / 2));
    const struct {
      const char* name;
      qv::ByteVector message, cert;
      std::string cause;
    } cases[] = {
        {"CERT signed neither", both, unrelated, "The certificate in CERT signed none of the 2 signers.\r\n"},
        {"EC signer's certificate not carried", sign(attached, true), signer0, notFound},
        {"cut in half", halfOfBoth, signer0, "The message ends early: its last part is missing.\r\n"},
        {"certificates only", certsOnly, signer0,
         "The message has no content and no signer: it carries only certificates.\r\n"},
    };
    toggle(cmd::msgInside, attached);
    const std::string head = attached ? "error in VerifyMessage()\r\n"
                                      : "error in VerifyDetachedMessage(). (SYMKEY has message, CERT has cert)\r\n";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (attached ? ", attached" : ", detached"));
      setBytes(vekt::kInDat, c.message);
      setBytes(vekt::kSymKey, asBytes(data));
      setBytes(vekt::kCert, c.cert);
      command(cmd::verifySignedMessage);
      // The whole text is compared: the cause must stand alone, without a system text or code
      // after it.
      EXPECT_EQ(text(vekt::kOutDat), head + c.cause);
    }
  }

  // CERT is the uncarried signer's own certificate and the content changed:
  // the signature's own failure is told, not a missing certificate.
  const qv::ByteVector ecDer = asBytes(openssl({"x509", "-in", ecCert, "-outform", "DER"}));
  toggle(cmd::msgInside, false);
  setBytes(vekt::kInDat, sign(false, true));
  // Only the last letter differs from the signed content. The certificate now fits the signer, so
  // the content is all that is wrong.
  setBytes(vekt::kSymKey, asBytes("two signerS"));
  setBytes(vekt::kCert, ecDer);
  command(cmd::verifySignedMessage);
  // Here the system's text is wanted, unlike in the cases above, so only the head and the presence
  // of a code are checked.
  const std::string out = text(vekt::kOutDat);
  EXPECT_EQ(out.rfind("error in VerifyDetachedMessage(). (SYMKEY has message, CERT has cert)\r\nSigner 0 of 2 did not "
                      "verify: ",
                      0),
            0u)
      << out;
  EXPECT_EQ(out.find("not found"), std::string::npos) << out;
  EXPECT_NE(out.find(")\r\n"), std::string::npos) << "the system's text and code: " << out;
}

}  // namespace

namespace {

// A key pair made by openssl: its key and certificate files.
struct PeerSigner {
  std::string key, cert;
};

// One signer, checked with the certificate in CERT, which is not its
// certificate: the signature is good, and the cause is named as such,
// attached and detached, whatever the keys' kinds.
TEST_F(MessageCommandsTest, CertModeNamesAnotherCertificateOfTheOnlySigner) {
  auto make = [&](const std::string& name, std::vector<std::string> newkey) {
    // The name goes into the file names as well as the subject, so each call needs a different one
    // or it would overwrite an earlier pair.
    PeerSigner s{(dir / (name + ".key")).string(), (dir / (name + ".pem")).string()};
    std::vector<std::string> req = {"req", "-x509",   "-nodes", "-subj", "/CN=" + name, "-days",
                                    "2",   "-keyout", s.key,    "-out",  s.cert};
    req.insert(req.end(), newkey.begin(), newkey.end());
    openssl(req);
    return s;
  };
  const PeerSigner rsa = make("rsa", {"-newkey", "rsa:2048"});
  const PeerSigner otherRsa = make("other", {"-newkey", "rsa:2048"});
  const PeerSigner p256 = make("p256", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
  const PeerSigner p384 = make("p384", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384"});
  auto der = [](const std::string& pem) { return asBytes(openssl({"x509", "-in", pem, "-outform", "DER"})); };
  const std::string data = "one signer";
  const struct {
    const char* name;
    // signer is the pair that signs the message; cert is the PEM file of the wrong certificate put
    // into CERT.
    PeerSigner signer;
    std::string cert;
  } cases[] = {
      {"another RSA key", rsa, otherRsa.cert},
      {"a P-384 certificate on a P-256 message", p256, p384.cert},
      {"an EC certificate on an RSA message", rsa, p256.cert},
  };
  toggle(cmd::certInside, false);
  for (const bool attached : {true, false}) {
    toggle(cmd::msgInside, attached);
    const std::string head = attached ? "error in VerifyMessage()\r\n"
                                      : "error in VerifyDetachedMessage(). (SYMKEY has message, CERT has cert)\r\n";
    const std::string good =
        attached ? "\r\nVerifyMessage() gave true.\r\n" : "\r\nVerifyDetachedMessage() gave true.\r\n";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (attached ? ", attached" : ", detached"));
      std::vector<std::string> sign = {"cms",     "-sign",       "-binary", "-outform",  "DER",
                                       "-signer", c.signer.cert, "-inkey",  c.signer.key};
      if (attached) sign.push_back("-nodetach");
      setBytes(vekt::kInDat, asBytes(openssl(sign, data)));
      setBytes(vekt::kSymKey, asBytes(data));
      setBytes(vekt::kCert, der(c.cert));
      command(cmd::verifySignedMessage);
      // Neither another key of the same kind nor one of another kind may be reported as a bad
      // signature: the check never applied to this signer.
      EXPECT_EQ(text(vekt::kOutDat), head + "The signer was not checked: the certificate in CERT is not its.\r\n");
      // Its own certificate verifies it.
      setBytes(vekt::kCert, der(c.signer.cert));
      command(cmd::verifySignedMessage);
      EXPECT_EQ(text(vekt::kOutDat).rfind(good, 0), 0u) << text(vekt::kOutDat);
    }
  }
}

// The DER of `message` (one signer, whose key is in `keyPem`) with only the
// signed attributes `keep` (by NID) left, signed anew over them: a message
// openssl would not write.
qv::ByteVector withSignedAttributes(const std::string& message, const std::string& keyPem,
                                    const std::vector<int>& keep) {
  BIO* in = BIO_new_mem_buf(message.data(), static_cast<int>(message.size()));
  CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
  BIO_free(in);
  BIO* keyIn = BIO_new_file(keyPem.c_str(), "r");
  EVP_PKEY* key = keyIn ? PEM_read_bio_PrivateKey(keyIn, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(keyIn);
  EXPECT_TRUE(cms && key);
  if (!cms || !key) return {};
  // Both the signer list and its entries belong to cms, so si must not be freed and is valid only
  // until cms is.
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
  // Counts down because deleting an attribute moves the later ones up: with three attributes,
  // deleting index 2 leaves 0 and 1 where they were, but deleting 0 first would make the loop skip
  // one.
  for (int i = CMS_signed_get_attr_count(si); i-- > 0;) {
    const int nid = OBJ_obj2nid(X509_ATTRIBUTE_get0_object(CMS_signed_get_attr(si, i)));
    // Deleting hands the attribute over to the caller, so it is freed here.
    if (std::find(keep.begin(), keep.end(), nid) == keep.end()) X509_ATTRIBUTE_free(CMS_signed_delete_attr(si, i));
  }
  // What is signed: the SET of the attributes' encodings in DER order.
  std::vector<qv::ByteVector> encodings;
  std::size_t total = 0;
  for (int i = 0; i < CMS_signed_get_attr_count(si); ++i) {
    unsigned char* p = nullptr;
    const int n = i2d_X509_ATTRIBUTE(CMS_signed_get_attr(si, i), &p);
    // A failed encoding gives a negative length; taking it as 0 keeps the range valid and yields
    // an empty entry.
    encodings.emplace_back(p, p + std::max(n, 0));
    total += encodings.back().size();
    OPENSSL_free(p);
  }
  // DER orders the members of a SET by their encoded bytes. Verification hashes the attributes in
  // that order, so a signature over another order would not match.
  std::sort(encodings.begin(), encodings.end());
  // A length below 128 fits in the single length byte written next; a longer one would need the
  // multi-byte form.
  EXPECT_LT(total, 128u);
  // The signature covers the attributes under the SET tag 0x31, although the message itself stores
  // them under a context tag in its place.
  qv::ByteVector set = {0x31, static_cast<unsigned char>(total)};
  for (const qv::ByteVector& e : encodings) set.insert(set.end(), e.begin(), e.end());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t length = 0;
  // The hash must be the one the signer info names. The message is therefore made with -md sha256,
  // and a key or digest of another kind would need a change here too.
  EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
  // The first call, without a buffer, only gives the greatest length a signature can have; the
  // second writes it and sets the true length, to which the vector is then cut.
  EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &length, set.data(), set.size()), 1);
  qv::ByteVector signature(length);
  EXPECT_EQ(EVP_DigestSign(ctx, signature.data(), &length, set.data(), set.size()), 1);
  signature.resize(length);
  // Replaces the old signature inside cms with a copy of the bytes, so the local vector may go
  // away before the message is written.
  ASN1_STRING_set(CMS_SignerInfo_get0_signature(si), signature.data(), static_cast<int>(signature.size()));
  BIO* out = BIO_new(BIO_s_mem());
  EXPECT_EQ(i2d_CMS_bio(out, cms), 1);
  char* bytes = nullptr;
  const long n = BIO_get_mem_data(out, &bytes);
  // The memory belongs to the BIO, so the bytes are copied out before it is freed.
  qv::ByteVector result(bytes, bytes + n);
  BIO_free(out);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  CMS_ContentInfo_free(cms);
  return result;
}

// Signed attributes without a content type are refused, with the signer's
// certificate inside and in CERT, attached and detached; with one, the same
// message signed the same way verifies.
TEST_F(MessageCommandsTest, SignedAttributesWithoutAContentTypeAreRefused) {
  const std::string key = (dir / "attr.key").string(), cert = (dir / "attr.pem").string();
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-subj", "/CN=Attributes", "-days", "2",
           "-out", cert});
  const qv::ByteVector der = asBytes(openssl({"x509", "-in", cert, "-outform", "DER"}));
  const std::string data = "only a digest is signed";
  const std::string refused =
      "The signer's signed attributes have no content-type attribute, which signed attributes must always have (RFC "
      "5652): the message is refused.\r\n";
  for (const bool attached : {true, false}) {
    std::vector<std::string> sign = {"cms",    "-sign",   "-binary", "-outform", "DER", "-md",
                                     "sha256", "-signer", cert,      "-inkey",   key};
    if (attached) sign.push_back("-nodetach");
    const std::string made = openssl(sign, data);
    const qv::ByteVector digestOnly = withSignedAttributes(made, key, {NID_pkcs9_messageDigest});
    // The control case: it goes through the same cutting and signing and differs only in the
    // content type. If it verifies, the refusal of the other can't be blamed on the new signature.
    const qv::ByteVector withType = withSignedAttributes(made, key, {NID_pkcs9_messageDigest, NID_pkcs9_contentType});
    toggle(cmd::msgInside, attached);
    for (const bool inside : {true, false}) {
      SCOPED_TRACE(std::string(attached ? "attached" : "detached") + (inside ? ", cert inside" : ", CERT"));
      toggle(cmd::certInside, inside);
      const std::string head = attached ? "error in VerifyMessage()\r\n"
                               : inside ? "error in VerifyDetachedMessage(). (SYMKEY has the detached message)\r\n"
                                        : "error in VerifyDetachedMessage(). (SYMKEY has message, CERT has cert)\r\n";
      // SYMKEY gets the content in the attached case too, where the message already carries it;
      // only the detached runs depend on it.
      setBytes(vekt::kSymKey, asBytes(data));
      setBytes(vekt::kCert, der);
      setBytes(vekt::kInDat, digestOnly);
      command(cmd::verifySignedMessage);
      EXPECT_EQ(text(vekt::kOutDat), head + refused);
      // CERT is written again because the command before may have changed it, and the second run
      // has to start from the same boxes.
      setBytes(vekt::kCert, der);
      setBytes(vekt::kInDat, withType);
      command(cmd::verifySignedMessage);
      EXPECT_EQ(
          text(vekt::kOutDat)
              .rfind(attached ? "\r\nVerifyMessage() gave true.\r\n" : "\r\nVerifyDetachedMessage() gave true.\r\n", 0),
          0u)
          << text(vekt::kOutDat);
    }
  }
}

}  // namespace
