// The CHUID, security object and certificate object commands end to end on
// the golden card: hex into IN_DAT, the command through the dispatcher, the
// listing read back from OUT_DAT.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/command_ids.h"
#include "app/vekt.h"
#include "gui_support/drain.h"
#include "engine/asn1/tlv.h"
#include "engine/bytes/bytes.h"
#include "engine/codec/base64.h"
#include "qv/settings.h"
#include "qv/ui.h"
#include "support/scratch_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Also used for the trust settings, whose path the CHUID listing repeats word for word.
std::string fixturePath(const std::string& relative) { return std::string(QV_FIXTURES_DIR) + "/" + relative; }

// A missing file gives an empty vector, so the tests assert a size or non-emptiness and name the
// fixture in the message.
Bytes fixture(const std::string& relative) {
  std::ifstream in(fixturePath(relative), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The DER of the one PEM certificate in a fixture.
Bytes pemFixture(const std::string& relative) {
  // Without both marker lines the result is empty, which callers assert against.
  const Bytes file = fixture(relative);
  const std::string text(file.begin(), file.end());
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  const std::size_t from = text.find(begin), to = text.find(end);
  if (from == std::string::npos || to == std::string::npos) return {};
  std::string body;
  // Only the text between the markers is taken, joined into one unbroken line of base64 for the
  // decoder.
  for (char c : text.substr(from + begin.size(), to - from - begin.size()))
    if (c != '\n' && c != '\r') body += c;
  Bytes der;
  qv::base64Decode(body, der);
  return der;
}

Bytes tlv(unsigned char tag, const Bytes& value) {
  Bytes out;
  qv::appendTlv(out, tag, value);
  return out;
}

// Puts content into the 0x53 container, the tag a card's data objects come back in.
Bytes wrapped(const Bytes& content, unsigned char tag = 0x53) { return tlv(tag, content); }

Bytes join(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The bytes compressed by the gzip program.
Bytes gzipped(const Bytes& data) {
  // An empty result means that the directory or the gzip run failed; the caller asserts on it.
  const qvtest::ScratchDir dir("qv-piv-gzip-");
  if (!dir.ok()) return {};
  const std::string plain = dir.str() + "/cert";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // gzip opens the file.
  std::ofstream(plain, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // -n leaves name and time out of the gzip header, so equal input gives equal bytes. gzip
  // replaces "cert" by "cert.gz", which is read back below.
  const std::string command = "/bin/gzip -n -f '" + plain + "'";
  Bytes out;
  if (std::system(command.c_str()) == 0) {
    std::ifstream in(plain + ".gz", std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

Bytes sha256(const Bytes& data) {
  Bytes out(32);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr);
  return out;
}

// Hex as the hash lines show it: 24 bytes to the line.
std::string hashLine(const Bytes& hash) {
  std::string text;
  // Two hex digits, a space and the terminating NUL.
  char two[4];
  for (std::size_t i = 0; i < hash.size(); ++i) {
    std::snprintf(two, sizeof two, "%02x ", hash[i]);
    text += two;
    // A 32-byte hash breaks once, after byte 24 (i = 23), and its last eight bytes end without a
    // line end; the caller adds that one.
    if (i % 24 == 23) text += "\r\n";
  }
  return text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class PivSignedCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Root and intermediate are both set for a start; tests that need another trust setup call
    // trustAnchors again before they run the command.
    trustAnchors(fixturePath("piv-ca/root-ca.crt"), fixturePath("piv-ca/signing-ca.crt"));
    SmartWin::Application::instance();
    main = new vekt;
    main->createMainWindow();
  }
  void TearDown() override {
    // The environment belongs to the whole process, so the paths are emptied again for the tests
    // that follow.
    trustAnchors("", "");
    if (IsWindow(main->handle())) DestroyWindow(main->handle());
    qv::ui::processEvents();
    drainQuit();
  }
  // The last argument of setenv makes it replace a value already there. The command reads the
  // settings when it runs, so a change works on a window that is already open.
  static void trustAnchors(const std::string& anchors, const std::string& intermediates) {
    setenv(qv::settingEnvName("piv.trust_anchors").c_str(), anchors.c_str(), 1);
    setenv(qv::settingEnvName("piv.intermediate_certs").c_str(), intermediates.c_str(), 1);
  }

  std::string run(unsigned id, const Bytes& in) {
    main->setBoxBytes(in.data(), static_cast<int>(in.size()), 0);
    main->onMenuCommand(nullptr, id);
    return main->box(1)->getText();
  }

  vekt* main = nullptr;
};

TEST_F(PivSignedCommandsTest, GoldenChuidIsValidAndChainsToTheTestRoot) {
  const Bytes chuid = fixture("piv-golden/chuid.bin");
  // A fixture that is missing or was replaced stops here under its name, before the listing
  // comparisons fail one after another.
  ASSERT_EQ(chuid.size(), 2147u) << "fixture piv-golden/chuid.bin";
  const std::string bare = run(cmd::chuidDecode, chuid);
  EXPECT_EQ(bare.find("FASC_N fields are\r\n  agency 4700     system 256     credential_number 1337\r\n"), 0u)
      << bare.substr(0, 300);
  EXPECT_TRUE(contains(bare,
                       "Organize id = \"1234\" \r\nGUID        = 7b 13 d0 e6 1f 6e 47 8e a0 aa be 0f 9a d6 4a 6c "
                       "\r\n\r\nExpires= \"20321202\" \r\n\r\n"));
  EXPECT_TRUE(contains(bare,
                       "\r\n\r\nEdc present.\r\n\r\n\r\nissuer AsymmetricSignature is valid.\r\n"
                       "Signer chains to trust anchor C=US, O=U.S. Government, OU=ICAM Test Cards, "
                       "CN=ICAM Test Card Root CA.\r\n\r\nIncluded certificate\r\n"))
      << bare.substr(bare.find("issuer Asym"), 400);
  EXPECT_TRUE(contains(bare, "CN=ICAM PIV Content Signer"));
  // "is valid." isn't part of "is invalid.", so the check above can't be met by a bad signature;
  // this one excludes that "invalid" turns up anywhere else.
  EXPECT_FALSE(contains(bare, "invalid"));

  EXPECT_EQ(run(cmd::chuidDecode, wrapped(chuid)), bare) << "the 0x53 container changes nothing";
}

TEST_F(PivSignedCommandsTest, ChuidTrustLineFollowsTheSetting) {
  const Bytes chuid = fixture("piv-golden/chuid.bin");
  // No anchor configured is told apart from a failed chain: the signature is still reported as
  // valid and the trust line only says that nothing was compared.
  trustAnchors("", "");
  EXPECT_TRUE(contains(run(cmd::chuidDecode, chuid),
                       "is valid.\r\nSigner not checked against a trust anchor: none is configured "
                       "(piv.trust_anchors).\r\n\r\nIncluded certificate\r\n"));
  // The root alone isn't enough. Without the intermediate certificate the path from signer to root
  // has a gap, though the same CHUID chains in the test above with both set.
  trustAnchors(fixturePath("piv-ca/root-ca.crt"), "");
  EXPECT_TRUE(contains(run(cmd::chuidDecode, chuid), "is valid.\r\nSigner does NOT chain to any trust anchor of " +
                                                         fixturePath("piv-ca/root-ca.crt") + ".\r\n"));
}

TEST_F(PivSignedCommandsTest, TamperedChuidIsInvalid) {
  const Bytes chuid = fixture("piv-tampered-chuid/chuid.bin");
  ASSERT_FALSE(chuid.empty()) << "fixture piv-tampered-chuid/chuid.bin";
  const std::string text = run(cmd::chuidDecode, chuid);
  EXPECT_EQ(text.find("Bad checksum from unpacked fasc\r\n"), 0u) << text.substr(0, 200);
  EXPECT_TRUE(contains(text, "issuer AsymmetricSignature is invalid. ")) << text;
  // Guards against a listing that gives both verdicts. No trust line may appear either, since a
  // chain says nothing about data whose signature fails.
  EXPECT_FALSE(contains(text, "is valid."));
  EXPECT_FALSE(contains(text, "Signer chains"));
  // The data that was checked: the stored elements up to the signature.
  EXPECT_TRUE(contains(text, "Signature checked against this data:\r\n30 19 d1 37 14 22 28 ab"));
  EXPECT_EQ(run(cmd::chuidDecode, wrapped(chuid)), text);
}

TEST_F(PivSignedCommandsTest, ChuidOfFewerThanTenBytesChangesNothing) {
  // A known text in OUT_DAT shows that the command left it alone; an empty box could also mean
  // that it was cleared.
  main->setBoxText(1, "before");
  EXPECT_EQ(run(cmd::chuidDecode, Bytes(9, 0x30)), "before");
}

TEST_F(PivSignedCommandsTest, ChuidWithoutSignature) {
  const Bytes chuid = fixture("piv-golden/chuid.bin");
  // Keeps the first 79 bytes of the golden CHUID, then adds the signature element 3E and the
  // closing element FE, both of length zero. The signature's tag is thus present but holds no
  // message.
  Bytes fields(chuid.begin(), chuid.begin() + 79);
  fields = join(join(fields, {0x3E, 0x00}), {0xFE, 0x00});
  EXPECT_TRUE(contains(run(cmd::chuidDecode, fields),
                       "issuer AsymmetricSignature can't be checked- no signed message in the chuid.\r\n"));
}

TEST_F(PivSignedCommandsTest, GoldenSecurityObjectHashesAreTheCardsObjects) {
  const Bytes object = fixture("piv-golden/security-object.bin");
  ASSERT_EQ(object.size(), 778u) << "fixture piv-golden/security-object.bin";
  const std::string text = run(cmd::securityObject, wrapped(object));
  // 758 counts the value of tag bb alone. Before it stand 14 bytes of group mapping and four of
  // tag and length; two bytes follow, which makes the 778 of the file.
  EXPECT_EQ(text.find("Security Object of size 758 = \r\nPIV security object\r\n"), 0u) << text.substr(0, 200);
  // 0xb1 is 177: 3 bytes of version, 15 of hash algorithm, 3 of list header and four groups of 39,
  // each 7 bytes of headers and number and 32 of SHA-256.
  EXPECT_TRUE(contains(text, "LDS Security Object\r\n30 81 b1 02 01 00 30 0d"));
  const struct {
    int group;
    const char* file;
    const char* container;
  } groups[] = {{1, "chuid.bin", "3000 Chuid"},
                {2, "fingerprints.bin", "6010 Fingerprints 378"},
                {3, "face.bin", "6030 Facial image"},
                {4, "printed-information.bin", "3001 Printed Info"}};
  for (const auto& g : groups) {
    // The expected hash is computed from the card's own file, taken whole and without the 0x53
    // container, so object and files must agree.
    const Bytes file = fixture(std::string("piv-golden/") + g.file);
    // An empty input has a SHA-256 as well, so a missing file is caught here under its name.
    ASSERT_FALSE(file.empty()) << g.file;
    const std::string group = "Group " + std::to_string(g.group);
    EXPECT_TRUE(contains(text, group + " has hash of " + hashLine(sha256(file)) + "\r\n")) << g.file;
    EXPECT_TRUE(contains(text, group + " is " + g.container + "\r\n")) << g.container;
  }
}

TEST_F(PivSignedCommandsTest, SecurityObjectWithOrWithoutItsContainer) {
  const Bytes object = fixture("piv-golden/security-object.bin");
  const std::string bare = run(cmd::securityObject, object);
  EXPECT_EQ(bare.find("Security Object of size 758 = \r\nPIV security object\r\n"), 0u) << bare.substr(0, 200);
  EXPECT_EQ(run(cmd::securityObject, wrapped(object)), bare);
  // A container without the signed object is still refused.
  EXPECT_EQ(run(cmd::securityObject, Bytes(object.begin(), object.begin() + 14)),
            "Could not find tag bb in security object.\r\n"
            "Failure to decode the PIV security object with wrapping BER tag\r\n\r\n\r\n");
  EXPECT_EQ(run(cmd::securityObject, Bytes{}), "No Security object in [IN].");
}

TEST_F(PivSignedCommandsTest, CertificateObjectPlainAndCompressed) {
  // The gzip bridge leaves its exchange files in the current directory.
  const qvtest::ScratchDir dir("qv-card-");
  ASSERT_TRUE(dir.ok()) << dir.error();
  // Locals go in reverse order, so inDir is destroyed before the directory it points to. The
  // fixtures are read after this change of directory, so QV_FIXTURES_DIR has to be an absolute
  // path.
  const qvtest::CurrentDirectory inDir(dir.path());
  ASSERT_TRUE(inDir.ok()) << inDir.error();
  const Bytes der = pemFixture("piv-golden/piv-auth.crt");
  ASSERT_FALSE(der.empty()) << "fixture piv-golden/piv-auth.crt";
  const Bytes compressed = gzipped(der);
  ASSERT_FALSE(compressed.empty()) << "gzip";
  std::string expectedCert;
  qv::formatHex(der.data(), static_cast<int>(der.size()), expectedCert);

  const struct {
    const char* name;
    Bytes in;
  } cases[] = {
      {"plain, CertInfo 00", join(tlv(0x70, der), tlv(0x71, {0x00}))},
      {"plain, no CertInfo", tlv(0x70, der)},
      {"gzip, CertInfo 01", join(join(tlv(0x70, compressed), tlv(0x71, {0x01})), {0xFE, 0x00})},
  };
  std::string first;
  for (const auto& c : cases) {
    // Emptied each time, so that the certificate found in box 3 comes from this case and not from
    // the one before.
    main->setBoxText(3, "");
    const std::string text = run(cmd::certificateObject, c.in);
    EXPECT_TRUE(contains(text, "CN=ICAM PIV Authentication")) << c.name << "\n" << text.substr(0, 300);
    EXPECT_FALSE(contains(text, "could not")) << c.name;
    EXPECT_EQ(main->box(3)->getText(), expectedCert) << c.name;
    // The first case sets the listing that the others must repeat exactly: compression and
    // CertInfo may leave no trace in it.
    if (first.empty()) first = text;
    EXPECT_EQ(text, first) << c.name;
  }
}

TEST_F(PivSignedCommandsTest, CertificateObjectFailures) {
  // The gzip bridge leaves its exchange files in the current directory.
  const qvtest::ScratchDir dir("qv-card-");
  ASSERT_TRUE(dir.ok()) << dir.error();
  const qvtest::CurrentDirectory inDir(dir.path());
  ASSERT_TRUE(inDir.ok()) << inDir.error();
  const Bytes der = pemFixture("piv-golden/piv-auth.crt");
  main->setBoxText(3, "kept");
  // Unlike the CHUID and security object commands, this one takes no 0x53 container: tag 70 has to
  // come first.
  EXPECT_EQ(run(cmd::certificateObject, wrapped(join(tlv(0x70, der), tlv(0x71, {0x00})))),
            "\r\nExpected 70 len cert  71 len certinfo\r\n\r\n\r\n");
  // Three bytes that are neither gzip nor a certificate fail twice, and both messages come out on
  // one line.
  EXPECT_EQ(run(cmd::certificateObject, join(tlv(0x70, {1, 2, 3}), tlv(0x71, {0x01}))),
            "Certificate could not be uncompressed.Certificate could not be built.\r\n\r\n\r\n");
  // Neither failure above may touch box 3, where a good certificate would go.
  EXPECT_EQ(main->box(3)->getText(), "kept");
  EXPECT_EQ(run(cmd::certificateObject, Bytes{}), "No PIV cert object in [IN].");

  // Marked compressed but plain: the bytes left behind are still the certificate.
  const std::string text = run(cmd::certificateObject, join(tlv(0x70, der), tlv(0x71, {0x01})));
  EXPECT_EQ(text.find("Certificate could not be uncompressed."), 0u) << text.substr(0, 200);
  EXPECT_TRUE(contains(text, "CN=ICAM PIV Authentication"));
}

}  // namespace
