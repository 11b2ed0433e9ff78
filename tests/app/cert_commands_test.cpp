#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/command_ids.h"
#include "key_fixture.h"

namespace {

const std::string kGolden = QV_FIXTURES_DIR "/piv-golden/";

class CertCommandsTest : public KeyWindowTest {
 protected:
  // DER of a PEM certificate file (text before the block allowed).
  qv::ByteVector derOf(const std::string& pemPath) {
    return asBytes(openssl({"x509", "-in", pemPath, "-outform", "DER"}));
  }
  std::string pemFile(const std::string& name, const qv::ByteVector& der) {
    const std::string path = (dir / name).string();
    openssl({"x509", "-inform", "DER", "-in", file(name + ".der", der), "-out", path});
    return path;
  }
  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // OpenSSL's check of a certificate that is its own trust anchor, its
  // self-signature included.
  std::string verifySelfSigned(const qv::ByteVector& der) {
    const std::string pem = pemFile("self.pem", der);
    return openssl({"verify", "-partial_chain", "-check_ss_sig", "-CAfile", pem, pem});
  }
};

TEST_F(CertCommandsTest, GeneratedSelfSignedCertificateIsOneOpensslAccepts) {
  command(cmd::generateSelfSignedCert);
  EXPECT_EQ(bytes(vekt::kPubKey).size(), 148u);
  EXPECT_EQ(bytes(vekt::kPrivKey).size(), 596u);
  const qv::ByteVector der = bytes(vekt::kCert);
  ASSERT_FALSE(der.empty()) << text(vekt::kOutDat);
  EXPECT_EQ(asString(der), contents((dir / "newcert.cer").string()));
  EXPECT_EQ(std::filesystem::status(dir / "newcert.cer").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const std::string listing = text(vekt::kOutDat);
  EXPECT_NE(listing.find(" Cert ver 3, serial= 12 34 56 78 \r\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" 1024 bit key length.\r\n"), std::string::npos) << listing;

  EXPECT_EQ(verifySelfSigned(der), (dir / "self.pem").string() + ": OK\n");
  const std::string names = openssl(
      {"x509", "-inform", "DER", "-in", file("c.der", der), "-noout", "-subject", "-issuer", "-nameopt", "compat"});
  EXPECT_NE(names.find("CN=FirstName LastName"), std::string::npos) << names;
  const std::string issuer = names.substr(names.find("issuer="));
  for (const char* part : {"CN=CertIssuer", "OU=PKI", "OU=Org", "O=Division", "C=US"})
    EXPECT_NE(issuer.find(part), std::string::npos) << part << " in " << issuer;
  // The public key in PUBKEY is the certificate's.
  EXPECT_EQ(openssl({"x509", "-inform", "DER", "-in", file("c.der", der), "-noout", "-modulus"}),
            openssl({"rsa", "-pubin", "-inform", "MSBLOB", "-in", file("pub.blob", bytes(vekt::kPubKey)), "-noout",
                     "-modulus"}));
}

TEST_F(CertCommandsTest, CertificateFromAPeerMadeKeyPair) {
  openssl({"genrsa", "-out", (dir / "k.pem").string(), "1024"});
  setBytes(vekt::kPrivKey, asBytes(openssl({"rsa", "-in", (dir / "k.pem").string(), "-outform", "MSBLOB"})));
  setBytes(vekt::kPubKey, asBytes(openssl({"rsa", "-in", (dir / "k.pem").string(), "-pubout", "-outform", "MSBLOB"})));
  command(cmd::generateCertFromKeys);
  const qv::ByteVector der = bytes(vekt::kCert);
  ASSERT_FALSE(der.empty()) << text(vekt::kOutDat);
  EXPECT_EQ(verifySelfSigned(der), (dir / "self.pem").string() + ": OK\n");

  setText(vekt::kPubKey, "");
  command(cmd::generateCertFromKeys);
  EXPECT_EQ(text(vekt::kOutDat).rfind("Error fetching public key: ", 0), 0u) << text(vekt::kOutDat);
}

TEST_F(CertCommandsTest, VerifyOneCertificateWithAnother) {
  command(cmd::generateSelfSignedCert);
  setBytes(vekt::kInDat, bytes(vekt::kCert));
  command(cmd::verifyCert);
  EXPECT_EQ(text(vekt::kOutDat), "Cert in [CERT] signed the cert in [IN].\r\n");

  setBytes(vekt::kInDat, derOf(kGolden + "piv-auth.crt"));
  command(cmd::verifyCert);
  EXPECT_EQ(text(vekt::kOutDat), "Cert in [CERT] did not sign the cert in [IN].\r\n");

  // The PIV signing CA did sign the card's certificate.
  setBytes(vekt::kCert, derOf(QV_FIXTURES_DIR "/piv-ca/signing-ca.crt"));
  command(cmd::verifyCert);
  EXPECT_EQ(text(vekt::kOutDat), "Cert in [CERT] signed the cert in [IN].\r\n");

  setText(vekt::kInDat, "");
  command(cmd::verifyCert);
  EXPECT_EQ(text(vekt::kOutDat).rfind("Invalid certificate format in [IN].\r\n", 0), 0u);
  EXPECT_GT(text(vekt::kOutDat).size(), 40u) << "the system's report follows";
  // The system's text keeps one line end: no CR shown before it.
  EXPECT_EQ(text(vekt::kOutDat).find('\r', text(vekt::kOutDat).size() - 2), text(vekt::kOutDat).size() - 2);
  EXPECT_EQ(text(vekt::kOutDat).find("\r\r"), std::string::npos) << text(vekt::kOutDat);

  setText(vekt::kCert, "not hex");
  command(cmd::verifyCert);
  EXPECT_EQ(text(vekt::kOutDat).rfind("Invalid certificate format in [CERT].\r\n", 0), 0u);
}

// A certificate file that cannot be written is named, with the reason; the
// certificate is in CERT all the same.
TEST_F(CertCommandsTest, ANewCertFileThatCannotBeWrittenSaysWhy) {
  std::filesystem::create_directory(dir / "newcert.cer");
  command(cmd::generateSelfSignedCert);
  EXPECT_FALSE(bytes(vekt::kCert).empty());
  EXPECT_NE(text(vekt::kOutDat).find("Could not write newcert.cer in the current folder: Is a directory\r\n"),
            std::string::npos)
      << text(vekt::kOutDat);
}

TEST_F(CertCommandsTest, DecodeFromTheBoxAndFromAFile) {
  const qv::ByteVector der = derOf(kGolden + "piv-auth.crt");
  setBytes(vekt::kInDat, der);
  command(cmd::decodeCertBox);
  const std::string listing = text(vekt::kOutDat);
  EXPECT_EQ(listing.rfind(" IssuerName= ", 0), 0u) << listing;
  EXPECT_NE(listing.find("SubjectName= "), std::string::npos);
  EXPECT_NE(listing.find(" 2048 bit key length."), std::string::npos);

  qv::ui::test::answerNextFileDialog(file("auth.cer", der));
  command(cmd::decodeCertFile);
  EXPECT_EQ(text(vekt::kOutDat), listing);
  const auto shown = qv::ui::test::shownDialogs();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().kind, "open");

  const struct {
    std::string in, out;
  } cases[] = {{"", "No Certificate in [IN]."}, {"30 03 02 01 05", "Invalid certificate format.\r\n"}};
  for (const auto& c : cases) {
    setText(vekt::kInDat, c.in);
    command(cmd::decodeCertBox);
    EXPECT_EQ(text(vekt::kOutDat), c.out);
  }

  qv::ui::test::answerNextFileDialog(std::nullopt);
  command(cmd::decodeCertFile);
  EXPECT_EQ(text(vekt::kOutDat), ".cer file selection canceled.");

  const std::string missing = (dir / "missing.cer").string();
  qv::ui::test::answerNextFileDialog(missing);
  command(cmd::decodeCertFile);
  EXPECT_EQ(text(vekt::kOutDat), "Could not fetch any data from " + missing + "\r\nInvalid certificate format.\r\n");
}

TEST_F(CertCommandsTest, PublicKeyOfACertificateAsOpensslSeesIt) {
  const qv::ByteVector der = derOf(kGolden + "key-mgmt.crt");
  const std::string expected = openssl({"rsa", "-pubin", "-outform", "MSBLOB"},
                                       openssl({"x509", "-in", kGolden + "key-mgmt.crt", "-pubkey", "-noout"}));
  setBytes(vekt::kCert, der);
  command(cmd::publicKeyFromCert);
  // The blob's key material agrees, whatever its key algorithm id says.
  EXPECT_EQ(asString(bytes(vekt::kPubKey)).substr(8), expected.substr(8));

  setText(vekt::kPubKey, "");
  qv::ui::test::answerNextFileDialog(file("km.cer", der));
  command(cmd::publicKeyFromCertFile);
  EXPECT_EQ(asString(bytes(vekt::kPubKey)).substr(8), expected.substr(8)) << text(vekt::kOutDat);

  setText(vekt::kPubKey, "kept");
  qv::ui::test::answerNextFileDialog(file("junk.cer", qv::ByteVector{1, 2, 3}));
  command(cmd::publicKeyFromCertFile);
  EXPECT_EQ(text(vekt::kPubKey), "kept");
  EXPECT_NE(text(vekt::kOutDat).find("CertCreateCertificateContext() failed "), std::string::npos)
      << text(vekt::kOutDat);
}

TEST_F(CertCommandsTest, CmsEncryptionOpensslDecrypts) {
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir / "k.pem").string(), "-subj",
           "/CN=Recipient", "-days", "2", "-out", (dir / "c.pem").string()});
  setBytes(vekt::kCert, derOf((dir / "c.pem").string()));
  const qv::ByteVector data = patternBytes(5000);
  setBytes(vekt::kInDat, data);
  command(cmd::cmsEncrypt);
  const qv::ByteVector message = bytes(vekt::kOutDat);
  ASSERT_GT(message.size(), data.size()) << text(vekt::kOutDat);
  EXPECT_EQ(openssl({"cms", "-decrypt", "-inform", "DER", "-in", file("m.der", message), "-recip",
                     (dir / "c.pem").string(), "-inkey", (dir / "k.pem").string()}),
            asString(data));

  setText(vekt::kCert, "");
  command(cmd::cmsEncrypt);
  EXPECT_EQ(text(vekt::kOutDat).rfind("Invalid certificate format in [CERT].\r\n", 0), 0u);
}

TEST_F(CertCommandsTest, CertificateBoxesPastTheBufferAreRefused) {
  setBytes(vekt::kCert, qv::ByteVector(10001, 0x30));
  command(cmd::publicKeyFromCert);
  EXPECT_EQ(text(vekt::kOutDat),
            "CERT holds 10001 bytes, more than the 10000 bytes this command takes; nothing was done.");
}

}  // namespace
