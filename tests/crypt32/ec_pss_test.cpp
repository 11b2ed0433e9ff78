// Elliptic-curve keys, ECDSA and RSA-PSS signatures made by the openssl
// program, checked here: key sizes, certificate and CMS signatures.
#include <algorithm>
#include <cstring>

#include "crypt32/msg_fixture.h"

using namespace msgfix;
using certfix::run;

namespace {

Bytes sample(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(i * 13 + 5);
  return b;
}

size_t find(const Bytes& hay, const Bytes& needle) {
  return static_cast<size_t>(std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) - hay.begin());
}

// A self-signed signer of one key kind, made once per suite.
struct Signer {
  const char* name;
  const char* newkey;   // openssl req -newkey ... arguments
  const char* keyopts;  // extra openssl cms -sign options for the key
};

const Signer kSigners[] = {
    {"p256", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", ""},
    {"p384", "-newkey ec -pkeyopt ec_paramgen_curve:P-384", ""},
    {"p521", "-newkey ec -pkeyopt ec_paramgen_curve:P-521", ""},
    {"pss", "-newkey rsa:2048", "-keyopt rsa_padding_mode:pss"},
    {"pss32", "-newkey rsa:2048", "-keyopt rsa_padding_mode:pss -keyopt rsa_pss_saltlen:32"},
};

class EcPss : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new Scratch;
    for (const Signer& s : kSigners) {
      std::string log;
      const std::string base = scratch_->path(s.name);
      ASSERT_EQ(run(std::string("openssl req -x509 -nodes -days 2 -subj /CN=") + s.name + " " + s.newkey +
                        " -keyout '" + base + ".key' -out '" + base + ".crt'",
                    &log),
                0)
          << log;
    }
  }
  static void TearDownTestSuite() { delete scratch_; }

  static std::string crt(const Signer& s) { return scratch_->path(std::string(s.name) + ".crt"); }
  static std::string key(const Signer& s) { return scratch_->path(std::string(s.name) + ".key"); }
  static Bytes der(const Signer& s) {
    const std::string out = scratch_->path(std::string(s.name) + ".der");
    EXPECT_EQ(run("openssl x509 -outform DER -in '" + crt(s) + "' -out '" + out + "'"), 0);
    return readFile(out);
  }

  // openssl cms -sign with the signer; `flags` picks detached, digest, attributes.
  static Bytes cmsSign(const Signer& s, const Bytes& data, const std::string& flags) {
    const std::string in = scratch_->write("data.bin", data), out = scratch_->path("signed.p7");
    std::string log;
    // -keyopt applies to the -signer before it.
    EXPECT_EQ(run("openssl cms -sign -binary -outform DER " + flags + " -in '" + in + "' -signer '" + crt(s) +
                      "' -inkey '" + key(s) + "' " + s.keyopts + " -out '" + out + "'",
                  &log),
              0)
        << log;
    return readFile(out);
  }

  // 0 when the message verifies, else the error.
  static DWORD verify(const Bytes& msg, const Bytes* detachedContent, Bytes* content = nullptr) {
    CRYPT_VERIFY_MESSAGE_PARA vp{};
    vp.cbSize = sizeof vp;
    vp.dwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    PCCERT_CONTEXT who = nullptr;
    BOOL ok;
    if (detachedContent) {
      const BYTE* blocks[] = {detachedContent->data()};
      DWORD lengths[] = {static_cast<DWORD>(detachedContent->size())};
      ok = CryptVerifyDetachedMessageSignature(&vp, 0, msg.data(), static_cast<DWORD>(msg.size()), 1, blocks, lengths,
                                               &who);
    } else {
      DWORD n = static_cast<DWORD>(msg.size());
      Bytes back(n);
      ok = CryptVerifyMessageSignature(&vp, 0, msg.data(), static_cast<DWORD>(msg.size()), back.data(), &n, &who);
      back.resize(ok ? n : 0);
      if (content) *content = back;
    }
    const DWORD e = ok ? 0 : GetLastError();
    EXPECT_EQ(ok != FALSE, who != nullptr);
    CertFreeCertificateContext(who);
    return e;
  }

  static Scratch* scratch_;
};
Scratch* EcPss::scratch_ = nullptr;

TEST_F(EcPss, KeyLengthIsTheCurvesOrTheModulus) {
  const DWORD expected[] = {256, 384, 521, 2048, 2048};
  for (size_t i = 0; i < std::size(kSigners); ++i) {
    SCOPED_TRACE(kSigners[i].name);
    const Bytes d = der(kSigners[i]);
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, d.data(), static_cast<DWORD>(d.size()));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(CertGetPublicKeyLength(X509_ASN_ENCODING, &c->pCertInfo->SubjectPublicKeyInfo), expected[i]);
    CertFreeCertificateContext(c);
  }
  // The golden card's RSA certificates: the same as openssl says.
  for (const char* rel : certfix::kGoldenCerts) {
    const Bytes d = certfix::pemDer(rel);
    X509* x = certfix::x509Of(d);
    ASSERT_NE(x, nullptr);
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, d.data(), static_cast<DWORD>(d.size()));
    EXPECT_EQ(CertGetPublicKeyLength(X509_ASN_ENCODING, &c->pCertInfo->SubjectPublicKeyInfo),
              static_cast<DWORD>(EVP_PKEY_get_bits(X509_get0_pubkey(x))))
        << rel;
    CertFreeCertificateContext(c);
    X509_free(x);
  }
}

// A point that is not on its curve is a clear failure, not a size.
TEST_F(EcPss, MalformedPointHasNoLength) {
  Bytes d = der(kSigners[0]);
  // The uncompressed point follows its BIT STRING header: 03 42 00 04.
  const size_t at = find(d, Bytes{0x03, 0x42, 0x00, 0x04});
  ASSERT_LT(at, d.size());
  d[at + 10] ^= 0x01;
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, d.data(), static_cast<DWORD>(d.size()));
  ASSERT_NE(c, nullptr);
  SetLastError(0);
  EXPECT_EQ(CertGetPublicKeyLength(X509_ASN_ENCODING, &c->pCertInfo->SubjectPublicKeyInfo), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_PUBLIC_KEY));
  CertFreeCertificateContext(c);
}

// The same for a signer that a message carries: its signature can't be
// checked, and the error says it is the key.
TEST_F(EcPss, SignerWithAMalformedPointIsRefused) {
  const Bytes data = sample(80);
  Bytes msg = cmsSign(kSigners[0], data, "-nodetach -md sha256");
  const size_t at = find(msg, Bytes{0x03, 0x42, 0x00, 0x04});
  ASSERT_LT(at, msg.size());
  msg[at + 10] ^= 0x01;
  EXPECT_EQ(verify(msg, nullptr), static_cast<DWORD>(NTE_BAD_PUBLIC_KEY));
}

TEST_F(EcPss, SelfSignedCertificatesVerifyAndTamperedOnesDoNot) {
  for (const Signer& s : kSigners) {
    SCOPED_TRACE(s.name);
    const Bytes d = der(s);
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, d.data(), static_cast<DWORD>(d.size()));
    DWORD flags = CERT_STORE_SIGNATURE_FLAG;
    ASSERT_TRUE(CertVerifySubjectCertificateContext(c, c, &flags));
    EXPECT_EQ(flags, 0u);
    // The subject's common name changed: the signature no longer covers it.
    Bytes bad = d;
    const size_t at = find(bad, Bytes(s.name, s.name + std::strlen(s.name)));
    ASSERT_LT(at, bad.size());
    bad[at] ^= 0x20;
    PCCERT_CONTEXT t = CertCreateCertificateContext(X509_ASN_ENCODING, bad.data(), static_cast<DWORD>(bad.size()));
    flags = CERT_STORE_SIGNATURE_FLAG;
    ASSERT_TRUE(CertVerifySubjectCertificateContext(t, c, &flags));
    EXPECT_EQ(flags, static_cast<DWORD>(CERT_STORE_SIGNATURE_FLAG));
    CertFreeCertificateContext(t);
    CertFreeCertificateContext(c);
  }
}

TEST_F(EcPss, CmsSignaturesVerifyAndTamperedOnesFail) {
  const Bytes data = sample(1500);
  struct Case {
    const char* flags;
    bool detached;
  } cases[] = {{"-nodetach -md sha256", false}, {"-md sha256", true},          {"-nodetach -noattr -md sha384", false},
               {"-noattr -md sha512", true},    {"-nodetach -md sha1", false}, {"-nodetach -md sha224", false}};
  for (const Signer& s : kSigners) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(s.name) + " " + c.flags);
      const Bytes msg = cmsSign(s, data, c.flags);
      ASSERT_FALSE(msg.empty());
      Bytes content;
      EXPECT_EQ(verify(msg, c.detached ? &data : nullptr, &content), 0u) << std::hex << GetLastError();
      if (!c.detached) {
        EXPECT_EQ(content, data);
      }

      Bytes badData = data;
      badData[700] ^= 0x01;
      Bytes badMsg = msg;
      if (c.detached) {
        EXPECT_NE(verify(msg, &badData), 0u);
      } else {
        badMsg[find(msg, data) + 700] ^= 0x01;
        EXPECT_NE(verify(badMsg, nullptr), 0u);
      }
      // The signature value ends the message: its last bytes changed.
      Bytes badSig = msg;
      badSig[msg.size() - 3] ^= 0x01;
      EXPECT_EQ(verify(badSig, c.detached ? &data : nullptr), static_cast<DWORD>(NTE_BAD_SIGNATURE));
    }
  }
}

// PSS parameters the signature does not match, or that are not DER, fail
// with their own error.
TEST_F(EcPss, BrokenPssParametersAreRefused) {
  const Signer& s = kSigners[4];
  const Bytes data = sample(100);
  const Bytes msg = cmsSign(s, data, "-nodetach -md sha256");
  // saltLength [2] INTEGER 32
  const Bytes salt = {0xA2, 0x03, 0x02, 0x01, 0x20};
  const size_t at = find(msg, salt);
  ASSERT_LT(at, msg.size());
  struct Case {
    size_t offset;
    BYTE value;
    DWORD error;
  } cases[] = {
      {4, 0x21, NTE_BAD_SIGNATURE},    // another salt length
      {2, 0x04, CRYPT_E_ASN1_BADTAG},  // the length is not an INTEGER
      {4, 0x90, CRYPT_E_ASN1_BADTAG},  // a negative salt length
  };
  for (const Case& c : cases) {
    Bytes bad = msg;
    bad[at + c.offset] = c.value;
    EXPECT_EQ(verify(bad, nullptr), c.error) << c.offset << " " << int{c.value};
  }
}

// A signature algorithm that is not known is named as such.
TEST_F(EcPss, UnknownSignatureAlgorithmIsNamed) {
  const Bytes data = sample(64);
  const Bytes msg = cmsSign(kSigners[0], data, "-nodetach -md sha256");
  // The signer's ecdsa-with-SHA256, the last one in the message (the
  // certificate names it too), becomes 1.2.840.10045.4.3.9.
  const Bytes ecdsa = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
  const auto at = std::find_end(msg.begin(), msg.end(), ecdsa.begin(), ecdsa.end());
  ASSERT_NE(at, msg.end());
  Bytes unknown = msg;
  unknown[static_cast<size_t>(at - msg.begin()) + ecdsa.size() - 1] = 0x09;
  EXPECT_EQ(verify(unknown, nullptr), static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO));
}

}  // namespace
