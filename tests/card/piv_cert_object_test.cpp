/*
 * Checks how a certificate container from a card is turned into a certificate, from the CertInfo
 * byte that marks compression to the printed listing. The constructor receives the certificate
 * bytes, CertInfo and a stream, and sets built; print then writes to a stream as well. Tests pass
 * the same stream to both, so the expected text is their joined output.
 */
#include "engine/card/piv_cert_object.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "card/fixture_data.h"
#include "engine/card/signer_trust.h"
#include "support/scratch_dir.h"

namespace qv {
namespace {

using Bytes = std::vector<unsigned char>;

// Gives the first certificate of a PEM file, or an empty result when the file is missing or holds
// none, which callers must check.
Bytes certificateOf(const std::string& relative) {
  const Bytes file = test::fixtureBytes(relative);
  const std::vector<Bytes> certs = pemCertificates(std::string(file.begin(), file.end()));
  return certs.empty() ? Bytes{} : certs[0];
}

// Compression needs exactly one byte whose low two bits are 01. So 0x05 counts, 0x03 does not, and
// 0x01 followed by another byte does not either.
TEST(PivCertificateObjectTest, CertInfoCompressionBits) {
  const struct {
    Bytes certInfo;
    bool compressed;
  } cases[] = {
      {{}, false},    {{0x00}, false},       {{0x01}, true},  {{0x03}, false},
      {{0x05}, true}, {{0x01, 0x00}, false}, {{0x02}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(certInfoMarksCompressed(c.certInfo), c.compressed) << (c.certInfo.empty() ? -1 : c.certInfo[0]);
}

TEST(PivCertificateObjectTest, GoldenCertificatesBuildAndList) {
  for (const char* name :
       {"piv-golden/piv-auth.crt", "piv-golden/card-auth.crt", "piv-golden/dig-sig.crt", "piv-golden/key-mgmt.crt"}) {
    const Bytes der = certificateOf(name);
    ASSERT_FALSE(der.empty()) << name;
    std::ostringstream out;
    PivCertificateObject object(der, {0x00}, out);
    EXPECT_TRUE(object.built) << name;
    object.print(out);
    EXPECT_NE(out.str().find("ICAM Test Card Signing CA"), std::string::npos) << name << "\n" << out.str();
  }
}

TEST(PivCertificateObjectTest, WhatCannotBeBuilt) {
  // The gzip bridge leaves its exchange files in the current directory.
  const qvtest::ScratchDir dir("qv-card-");
  ASSERT_TRUE(dir.ok()) << dir.error();
  const qvtest::CurrentDirectory inDir(dir.path());
  ASSERT_TRUE(inDir.ok()) << inDir.error();
  // A failed decompression adds its own message without a newline, so the build failure follows on
  // the same line.
  const struct {
    const char* name;
    Bytes bytes;
    Bytes certInfo;
    std::string listing;
  } cases[] = {
      {"not DER", {1, 2, 3}, {0x00}, "Certificate could not be built.\n"},
      {"empty", {}, {0x00}, "Certificate could not be built.\n"},
      {"not gzip", {1, 2, 3}, {0x01}, "Certificate could not be uncompressed.Certificate could not be built.\n"},
      {"8000 bytes", Bytes(8000, 0x30), {0x00}, "Certificate could not be built.\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    PivCertificateObject object(c.bytes, c.certInfo, out);
    EXPECT_FALSE(object.built) << c.name;
    object.print(out);
    EXPECT_EQ(out.str(), c.listing) << c.name;
  }
}

}  // namespace
}  // namespace qv
