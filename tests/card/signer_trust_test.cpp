#include "engine/card/signer_trust.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>

#include "card/fixture_data.h"
#include "card/openssl_check.h"
#include "qv/settings.h"

namespace qv {
namespace {

using Bytes = std::vector<unsigned char>;
using test::fixtureBytes;

std::string fixturePath(const std::string& relative) { return std::string(QV_FIXTURES_DIR) + "/" + relative; }

Bytes onlyCertificate(const std::string& relative) {
  const Bytes file = fixtureBytes(relative);
  const std::vector<Bytes> certs = pemCertificates(std::string(file.begin(), file.end()));
  return certs.size() == 1 ? certs[0] : Bytes{};
}

class SignerTrustTest : public ::testing::Test {
 protected:
  void SetUp() override { configure("", ""); }
  void TearDown() override { configure("", ""); }
  static void configure(const std::string& anchors, const std::string& intermediates) {
    setenv(settingEnvName(kTrustAnchorsSetting).c_str(), anchors.c_str(), 1);
    setenv(settingEnvName(kIntermediateCertsSetting).c_str(), intermediates.c_str(), 1);
  }
  static std::string line(const SignerTrust& trust) {
    std::ostringstream out;
    printSignerTrust(out, trust);
    return out.str();
  }
};

TEST_F(SignerTrustTest, PemBlocksAfterOtherText) {
  const Bytes signer = onlyCertificate("piv-golden/chuid-signer.crt");
  ASSERT_FALSE(signer.empty()) << "fixture piv-golden/chuid-signer.crt";
  EXPECT_EQ(signer[0], 0x30);
  EXPECT_EQ(signer, onlyCertificate("piv-ca/content-signer.crt"));

  const Bytes root = fixtureBytes("piv-ca/root-ca.crt"), ca = fixtureBytes("piv-ca/signing-ca.crt");
  std::string both(root.begin(), root.end());
  both.append(ca.begin(), ca.end());
  EXPECT_EQ(pemCertificates(both).size(), 2u);
  EXPECT_TRUE(pemCertificates("-----BEGIN CERTIFICATE-----\nMIIB").empty());
  EXPECT_TRUE(pemCertificates("no certificate here").empty());
}

TEST_F(SignerTrustTest, GoldenSignerChainsToTheTestRoot) {
  const Bytes signer = onlyCertificate("piv-golden/chuid-signer.crt");
  configure(fixturePath("piv-ca/root-ca.crt"), fixturePath("piv-ca/signing-ca.crt"));
  const SignerTrust trust = checkSignerTrust(signer, {});
  EXPECT_EQ(trust.result, SignerTrust::Result::chains);
  EXPECT_EQ(line(trust),
            "Signer chains to trust anchor C=US, O=U.S. Government, OU=ICAM Test Cards, "
            "CN=ICAM Test Card Root CA.\n");

  // The intermediate may also come with the message.
  configure(fixturePath("piv-ca/root-ca.crt"), "");
  EXPECT_EQ(checkSignerTrust(signer, {onlyCertificate("piv-ca/signing-ca.crt")}).result, SignerTrust::Result::chains);
}

TEST_F(SignerTrustTest, NoPathToTheAnchor) {
  const Bytes signer = onlyCertificate("piv-golden/chuid-signer.crt");
  configure(fixturePath("piv-ca/root-ca.crt"), "");
  const SignerTrust trust = checkSignerTrust(signer, {});
  EXPECT_EQ(trust.result, SignerTrust::Result::doesNotChain);
  EXPECT_EQ(line(trust), "Signer does NOT chain to any trust anchor of " + fixturePath("piv-ca/root-ca.crt") + ".\n");

  // A certificate of a card is no CA: it cannot issue the signer.
  configure(fixturePath("piv-golden/piv-auth.crt"), "");
  EXPECT_EQ(checkSignerTrust(signer, {}).result, SignerTrust::Result::doesNotChain);
}

TEST_F(SignerTrustTest, ForgedSignerWithTheIssuersNameDoesNotChain) {
  const Bytes forged = test::forgedCertificate(onlyCertificate("piv-ca/signing-ca.crt"));
  configure(fixturePath("piv-ca/root-ca.crt"), fixturePath("piv-ca/signing-ca.crt"));
  EXPECT_EQ(checkSignerTrust(forged, {}).result, SignerTrust::Result::doesNotChain);
  configure(fixturePath("piv-ca/signing-ca.crt"), "");
  EXPECT_EQ(checkSignerTrust(forged, {}).result, SignerTrust::Result::doesNotChain);
}

TEST_F(SignerTrustTest, AnchorsNotConfiguredOrUnreadable) {
  const Bytes signer = onlyCertificate("piv-golden/chuid-signer.crt");
  const SignerTrust none = checkSignerTrust(signer, {});
  EXPECT_EQ(none.result, SignerTrust::Result::noAnchorConfigured);
  EXPECT_EQ(line(none), "Signer not checked against a trust anchor: none is configured (piv.trust_anchors).\n");

  for (const std::string& path : {fixturePath("no-such-file.pem"), fixturePath("piv-golden/chuid.bin")}) {
    configure(path, "");
    const SignerTrust bad = checkSignerTrust(signer, {});
    EXPECT_EQ(bad.result, SignerTrust::Result::anchorsUnreadable) << path;
    EXPECT_EQ(line(bad),
              "Signer not checked against a trust anchor: no certificate could be read from " + path + ".\n");
  }
}

TEST_F(SignerTrustTest, SignerThatIsItselfAnAnchor) {
  configure(fixturePath("piv-golden/chuid-signer.crt"), "");
  const SignerTrust trust = checkSignerTrust(onlyCertificate("piv-golden/chuid-signer.crt"), {});
  EXPECT_EQ(trust.result, SignerTrust::Result::chains);
  EXPECT_NE(trust.anchorName.find("CN=ICAM PIV Content Signer"), std::string::npos);
}

// Certificates that all issue each other give millions of paths; the search
// stops after a bounded number of signature checks instead of running on.
TEST_F(SignerTrustTest, SearchThroughMutuallyIssuingCertificatesIsBounded) {
  std::vector<Bytes> loop = test::loopCertificates(12);
  const Bytes signer = loop.back();
  loop.pop_back();
  configure(fixturePath("piv-ca/root-ca.crt"), "");
  EXPECT_EQ(checkSignerTrust(signer, loop).result, SignerTrust::Result::doesNotChain);
}

}  // namespace
}  // namespace qv
