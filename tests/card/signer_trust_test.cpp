/*
 * Tests how a card signer's certificate is traced to a configured trust anchor, and the one line
 * of text that reports the outcome. Each test points the settings at anchor and intermediate
 * files, passes DER certificates to checkSignerTrust, and compares the result, often with the
 * printed line too. Certificates come from fixture files or are built in memory; a built root must
 * first go to a temporary file, because anchors are configured by path. The settings live in
 * environment variables shared by the whole process, so the test fixture resets them around each
 * test.
 */
#include "engine/card/signer_trust.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "card/fixture_data.h"
#include "card/openssl_check.h"
#include "qv/settings.h"

namespace qv {
namespace {

using Bytes = std::vector<unsigned char>;
using test::fixtureBytes;

std::string fixturePath(const std::string& relative) { return std::string(QV_FIXTURES_DIR) + "/" + relative; }

// Gives an empty result unless the file holds exactly one certificate, so a fixture with none or
// several shows up as empty instead of a test quietly using the first one.
Bytes onlyCertificate(const std::string& relative) {
  const Bytes file = fixtureBytes(relative);
  const std::vector<Bytes> certs = pemCertificates(std::string(file.begin(), file.end()));
  return certs.size() == 1 ? certs[0] : Bytes{};
}

// A certificate named `cn`, valid from `from` to `to` (seconds since 1970),
// signed by `issuerKey` under `issuerName` (itself when null).
X509* makeCertificate(const char* cn, EVP_PKEY* key, time_t from, time_t to, bool ca, X509* issuer,
                      EVP_PKEY* issuerKey) {
  X509* x = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that allows the extension
  // added below.
  X509_set_version(x, 2);
  // The serial comes from the start time, so 978307200 gives 7200. Certificates that start at the
  // same second share a serial.
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(from % 100000));
  ASN1_TIME_set(X509_getm_notBefore(x), from);
  ASN1_TIME_set(X509_getm_notAfter(x), to);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // The subject must be filled in before this step, because a self-signed certificate takes its
  // issuer name from it.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  // Without this extension the certificate is no CA. OnlyDerBasicConstraintsMakeACa passes false
  // for its middle certificate, to add constraints of its own.
  if (ca) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  // Signing comes last because the signature covers all the fields set above. A caller that
  // changes the certificate afterwards has to sign it again.
  X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256());
  return x;
}

// With a null pointer passed in, i2d_X509 allocates the buffer itself, and it must be released
// with OPENSSL_free. A failed encoding returns a negative length, which becomes an empty result.
Bytes derOf(X509* x) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

// A file holding one trust anchor, for the settings; empty when it could
// not be written. The caller removes it.
std::string writeAnchor(X509* root) {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/qv-anchors-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  // The stream takes over the descriptor, so the fclose below closes both and fd needs no close of
  // its own.
  FILE* f = fdopen(fd, "w");
  PEM_write_X509(f, root);
  fclose(f);
  return path;
}

class SignerTrustTest : public ::testing::Test {
 protected:
  void SetUp() override { configure("", ""); }
  void TearDown() override { configure("", ""); }
  // Both variables are overwritten on every call: passing an empty string for the intermediates
  // also drops those that an earlier call in the same test had set.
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
  // 0x30 is the DER tag of a SEQUENCE, with which a certificate begins; it shows that the PEM text
  // was decoded and not just copied.
  EXPECT_EQ(signer[0], 0x30);
  EXPECT_EQ(signer, onlyCertificate("piv-ca/content-signer.crt"));

  const Bytes root = fixtureBytes("piv-ca/root-ca.crt"), ca = fixtureBytes("piv-ca/signing-ca.crt");
  // Two files joined end to end must give two certificates, as in a bundle of anchors.
  std::string both(root.begin(), root.end());
  both.append(ca.begin(), ca.end());
  EXPECT_EQ(pemCertificates(both).size(), 2u);
  // A begin line without its end line counts as no certificate, not as a partial one.
  EXPECT_TRUE(pemCertificates("-----BEGIN CERTIFICATE-----\nMIIB").empty());
  EXPECT_TRUE(pemCertificates("no certificate here").empty());
}

TEST_F(SignerTrustTest, GoldenSignerChainsToTheTestRoot) {
  const Bytes signer = onlyCertificate("piv-golden/chuid-signer.crt");
  // The signer is issued by the signing CA and not by the root, so the path needs both files: root
  // as anchor, signing CA as intermediate.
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
  // The right root is configured, but the signing CA between it and the signer is given neither in
  // the settings nor with the message, so the path has a gap.
  configure(fixturePath("piv-ca/root-ca.crt"), "");
  const SignerTrust trust = checkSignerTrust(signer, {});
  EXPECT_EQ(trust.result, SignerTrust::Result::doesNotChain);
  EXPECT_EQ(line(trust), "Signer does NOT chain to any trust anchor of " + fixturePath("piv-ca/root-ca.crt") + ".\n");

  // A certificate of a card is no CA: it cannot issue the signer.
  configure(fixturePath("piv-golden/piv-auth.crt"), "");
  EXPECT_EQ(checkSignerTrust(signer, {}).result, SignerTrust::Result::doesNotChain);
}

// A path root -> CA -> signer is there; the signer, or the CA, is out of
// date: the line says so and gives the dates.
TEST_F(SignerTrustTest, PathWithACertificateOutOfDateSaysWhich) {
  // A year is 31,536,000 seconds. Certificates valid from a year ago to a year ahead are current
  // whenever the test runs.
  const time_t now = time(nullptr), year = 365L * 86400;
  const time_t pastFrom = 978307200, pastTo = 1009843200;  // 2001-01-01 .. 2002-01-01
  // One key pair signs and serves all three certificates, so the signatures hold throughout and
  // only the dates differ between the cases.
  EVP_PKEY* key = EVP_RSA_gen(1024);
  ASSERT_NE(key, nullptr);
  X509* root = makeCertificate("Test Root", key, now - year, now + year, true, nullptr, nullptr);
  const std::string anchors = writeAnchor(root);
  ASSERT_FALSE(anchors.empty());
  configure(anchors, "");
  const struct {
    const char* name;
    bool caExpired, signerExpired;
    const char* says;
  } cases[] = {
      {"signer", false, true,
       " the signer CN=Signer is valid from 2001-01-01 00:00:00 UTC to 2002-01-01 00:00:00 UTC.\n"},
      {"CA", true, false, " the CA CN=Middle CA is valid from 2001-01-01 00:00:00 UTC to 2002-01-01 00:00:00 UTC.\n"},
      {"both", true, true,
       " the signer CN=Signer is valid from 2001-01-01 00:00:00 UTC to 2002-01-01 00:00:00 UTC; the CA CN=Middle CA is "
       "valid from 2001-01-01 00:00:00 UTC to 2002-01-01 00:00:00 UTC.\n"},
  };
  for (const auto& c : cases) {
    X509* middle = makeCertificate("Middle CA", key, c.caExpired ? pastFrom : now - year,
                                   c.caExpired ? pastTo : now + year, true, root, key);
    X509* signer = makeCertificate("Signer", key, c.signerExpired ? pastFrom : now - year,
                                   c.signerExpired ? pastTo : now + year, false, middle, key);
    // The CA is passed along with the signer, as if it had come in the message; only the root is
    // configured.
    const SignerTrust trust = checkSignerTrust(derOf(signer), {derOf(middle)});
    EXPECT_EQ(trust.result, SignerTrust::Result::chainsOutsideValidity) << c.name;
    const std::string text = line(trust);
    const std::string head = "Signer chains to trust anchor CN=Test Root, but is NOT valid at the time of checking (";
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    // The time of checking changes from run to run, so only its width is tested: a date of 10
    // characters, a blank and a time of 8 make 19 between the bracket and " UTC):".
    EXPECT_EQ(text.find(" UTC):", head.size()), head.size() + 19) << text;
    // Skipping the two characters of "):" leaves the blank that each expected text starts with.
    EXPECT_EQ(text.substr(text.find("):") + 2), c.says) << c.name;
    X509_free(signer);
    X509_free(middle);
  }
  X509_free(root);
  EVP_PKEY_free(key);
  std::remove(anchors.c_str());
}

// A CA is a CA by its basic constraints in DER: other encodings of the same
// constraints make no CA of it.
TEST_F(SignerTrustTest, OnlyDerBasicConstraintsMakeACa) {
  const time_t now = time(nullptr), year = 365L * 86400;
  EVP_PKEY* key = EVP_RSA_gen(1024);
  ASSERT_NE(key, nullptr);
  X509* root = makeCertificate("Test Root", key, now - year, now + year, true, nullptr, nullptr);
  const std::string anchors = writeAnchor(root);
  ASSERT_FALSE(anchors.empty());
  configure(anchors, "");
  // 30 03 opens a sequence of three bytes, and 01 01 FF is the boolean TRUE for "is a CA". The
  // second case writes the same length 3 as 81 03, which BER allows but DER does not. The third
  // leaves a byte after the end of the sequence.
  const struct {
    const char* what;
    Bytes constraints;
    SignerTrust::Result result;
  } cases[] = {
      {"DER", {0x30, 0x03, 0x01, 0x01, 0xFF}, SignerTrust::Result::chains},
      {"a long-form length", {0x30, 0x81, 0x03, 0x01, 0x01, 0xFF}, SignerTrust::Result::doesNotChain},
      {"a byte after it", {0x30, 0x03, 0x01, 0x01, 0xFF, 0x00}, SignerTrust::Result::doesNotChain},
  };
  for (const auto& c : cases) {
    X509* middle = makeCertificate("Middle CA", key, now - year, now + year, false, root, key);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, c.constraints.data(), static_cast<int>(c.constraints.size()));
    // The 1 marks the extension as critical. The value is copied into the extension, and the
    // extension into the certificate, so both are freed here.
    X509_EXTENSION* e = X509_EXTENSION_create_by_NID(nullptr, NID_basic_constraints, 1, value);
    X509_add_ext(middle, e, -1);
    X509_EXTENSION_free(e);
    ASN1_OCTET_STRING_free(value);
    // The added extension is part of the signed contents. Without a new signature the DER case
    // would fail too, and the other cases would fail for the wrong reason.
    X509_sign(middle, key, EVP_sha256());
    X509* signer = makeCertificate("Signer", key, now - year, now + year, false, middle, key);
    EXPECT_EQ(checkSignerTrust(derOf(signer), {derOf(middle)}).result, c.result) << c.what;
    X509_free(signer);
    X509_free(middle);
  }
  X509_free(root);
  EVP_PKEY_free(key);
  std::remove(anchors.c_str());
}

TEST_F(SignerTrustTest, ForgedSignerWithTheIssuersNameDoesNotChain) {
  // The forged certificate is tried against the signing CA in both of its roles, first as an
  // intermediate below the root and then as the anchor itself. Neither may give a path.
  const Bytes forged = test::forgedCertificate(onlyCertificate("piv-ca/signing-ca.crt"));
  configure(fixturePath("piv-ca/root-ca.crt"), fixturePath("piv-ca/signing-ca.crt"));
  EXPECT_EQ(checkSignerTrust(forged, {}).result, SignerTrust::Result::doesNotChain);
  configure(fixturePath("piv-ca/signing-ca.crt"), "");
  EXPECT_EQ(checkSignerTrust(forged, {}).result, SignerTrust::Result::doesNotChain);
}

TEST_F(SignerTrustTest, AnchorsNotConfiguredOrUnreadable) {
  const Bytes signer = onlyCertificate("piv-golden/chuid-signer.crt");
  // No configure call comes first: the test relies on the reset in SetUp.
  const SignerTrust none = checkSignerTrust(signer, {});
  EXPECT_EQ(none.result, SignerTrust::Result::noAnchorConfigured);
  EXPECT_EQ(line(none), "Signer not checked against a trust anchor: none is configured (piv.trust_anchors).\n");

  // One path names no file; the other names a file that is there but holds no readable
  // certificate. Both give the same result and name the path.
  for (const std::string& path : {fixturePath("no-such-file.pem"), fixturePath("piv-golden/chuid.bin")}) {
    configure(path, "");
    const SignerTrust bad = checkSignerTrust(signer, {});
    EXPECT_EQ(bad.result, SignerTrust::Result::anchorsUnreadable) << path;
    EXPECT_EQ(line(bad),
              "Signer not checked against a trust anchor: no certificate could be read from " + path + ".\n");
  }
}

TEST_F(SignerTrustTest, SignerThatIsItselfAnAnchor) {
  // The path here is the signer alone: being listed as an anchor is enough, without its issuer and
  // without being a CA.
  configure(fixturePath("piv-golden/chuid-signer.crt"), "");
  const SignerTrust trust = checkSignerTrust(onlyCertificate("piv-golden/chuid-signer.crt"), {});
  EXPECT_EQ(trust.result, SignerTrust::Result::chains);
  EXPECT_NE(trust.anchorName.find("CN=ICAM PIV Content Signer"), std::string::npos);
}

// An anchor's name is shown on the listing's one line, whatever it holds.
TEST_F(SignerTrustTest, AnchorNameMakesNoLineOfItsOwn) {
  const time_t now = time(nullptr), year = 365L * 86400;
  EVP_PKEY* key = EVP_RSA_gen(1024);
  ASSERT_NE(key, nullptr);
  X509* root = makeCertificate("Root\r\nSigner chains to trust anchor CN=Forged", key, now - year, now + year, true,
                               nullptr, nullptr);
  const std::string anchors = writeAnchor(root);
  ASSERT_FALSE(anchors.empty());
  configure(anchors, "");
  // The root is passed as the signer as well, so its name reaches the printed line without any
  // further certificate.
  const SignerTrust trust = checkSignerTrust(derOf(root), {});
  EXPECT_EQ(trust.result, SignerTrust::Result::chains);
  // The carriage return and line feed are written out as \x0d and \x0a, and the value is put in
  // quotes, so the text after them still reads as part of the name.
  EXPECT_EQ(trust.anchorName, "CN=\"Root\\x0d\\x0aSigner chains to trust anchor CN=Forged\"");
  const std::string text = line(trust);
  // The first line feed found must also be the last character, which proves that there is just
  // one.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  X509_free(root);
  EVP_PKEY_free(key);
  std::remove(anchors.c_str());
}

// Certificates that all issue each other give millions of paths; the search
// stops after a bounded number of signature checks instead of running on.
TEST_F(SignerTrustTest, SearchThroughMutuallyIssuingCertificatesIsBounded) {
  // The last certificate acts as the signer and is taken out of the list; the rest go along as
  // possible issuers. The configured root is there so that the search really starts. A search
  // without a limit would show as a test that does not end, not as a failed comparison.
  std::vector<Bytes> loop = test::loopCertificates(12);
  const Bytes signer = loop.back();
  loop.pop_back();
  configure(fixturePath("piv-ca/root-ca.crt"), "");
  EXPECT_EQ(checkSignerTrust(signer, loop).result, SignerTrust::Result::doesNotChain);
}

}  // namespace
}  // namespace qv
