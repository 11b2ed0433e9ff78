// Signed messages against the openssl program in both directions.
#include <cstring>

#include "crypt32/msg_fixture.h"

using namespace msgfix;
using certfix::run;

namespace {

// The suite shares one certificate with its key, signer_, while each test object owns its
// scratch_. Tests borrow signer_, and a test that passes it to code that frees contexts has to
// hand over a duplicate, or the release at the end of the suite would be one too many.
class SignedMessages : public ::testing::Test {
 protected:
  // The certificate path named here appears again in SignedHereVerifyWithOpensslAndHere, which
  // gives the same file to openssl for messages that carry no certificate. Change both together.
  static void SetUpTestSuite() { signer_ = certWithKey("piv-golden/key-mgmt.crt", "piv-golden/key-mgmt.p12", "msg"); }
  static void TearDownTestSuite() { CertFreeCertificateContext(signer_); }

  // A repeatable pattern: byte 0 is 7, byte 1 is 38, byte 8 is 255, and byte 9 wraps to 30. As 31
  // is odd, any 256 bytes in a row hold every byte value once, so changes to line ends or zero
  // bytes would show.
  static Bytes sample(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(i * 31 + 7);
    return b;
  }

  // Signs data as a single block by calling CryptSignMessage twice, first for the size and then
  // for the bytes. Failures are reported with EXPECT, so the caller still gets a buffer back and
  // its own checks go on.
  static Bytes sign(const Bytes& data, const char* hashOid, bool detached, bool withCert, bool withAttrs) {
    CRYPT_SIGN_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    para.pSigningCert = signer_;
    para.HashAlgorithm.pszObjId = const_cast<char*>(hashOid);
    // The count alone decides whether the certificate travels in the message; the array pointer is
    // set in both cases and is not read when the count is zero.
    para.cMsgCert = withCert ? 1 : 0;
    para.rgpMsgCert = &signer_;
    // An extra signed attribute: signing time 2024-01-02 03:04:05Z.
    static BYTE time[] = {0x17, 0x0d, '2', '4', '0', '1', '0', '2', '0', '3', '0', '4', '0', '5', 'Z'};
    // value and attr are static like the bytes they point to, so the chain of pointers in para
    // stays valid through both signing calls.
    static CRYPT_ATTR_BLOB value = {sizeof time, time};
    static CRYPT_ATTRIBUTE attr = {const_cast<char*>("1.2.840.113549.1.9.5"), 1, &value};
    // The signer adds content type and message digest attributes when there is at least one of the
    // caller's, so one here makes three in the message.
    para.cAuthAttr = withAttrs ? 1 : 0;
    para.rgAuthAttr = &attr;
    const BYTE* blocks[] = {data.data()};
    DWORD lengths[] = {static_cast<DWORD>(data.size())};
    DWORD len = 0;
    // With a null output the call stores the needed size in len. That may be an upper bound, so
    // the buffer is cut to the length the second call reports.
    EXPECT_TRUE(CryptSignMessage(&para, detached, 1, blocks, lengths, nullptr, &len)) << std::hex << GetLastError();
    Bytes out(len);
    EXPECT_TRUE(CryptSignMessage(&para, detached, 1, blocks, lengths, out.data(), &len)) << std::hex << GetLastError();
    out.resize(len);
    return out;
  }

  // The zeroed structure leaves the signer callback null, so verification has to find the signer's
  // certificate inside the message. A test that wants another source sets pfnGetSignerCertificate
  // itself.
  static CRYPT_VERIFY_MESSAGE_PARA verifyPara() {
    CRYPT_VERIFY_MESSAGE_PARA p{};
    p.cbSize = sizeof p;
    p.dwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    return p;
  }

  static PCCERT_CONTEXT signer_;
  Scratch scratch_;
};
PCCERT_CONTEXT SignedMessages::signer_ = nullptr;

// hashOid is both what the signer is given and what the decoded signer info must show, so an
// identifier that gets mapped to a related one on the way makes the test fail.
struct SignCase {
  const char* hashOid;
  bool detached, withCert, withAttrs;
};

TEST_F(SignedMessages, SignedHereVerifyWithOpensslAndHere) {
  ASSERT_NE(signer_, nullptr);
  const Bytes data = sample(1500);
  const std::string dataFile = scratch_.write("data.bin", data);
  const std::string certFile = certfix::fixture("piv-golden/key-mgmt.crt");
  // The identifiers come in two kinds: plain digests (MD5, SHA-256) and RSA signature algorithms
  // that imply a digest (SHA-1, SHA-256 with RSA). The flags vary alongside, so attached and
  // detached content, carried and absent certificates, and signed attributes present or not all
  // occur.
  const SignCase cases[] = {
      {"1.2.840.113549.1.1.5", false, true, true},     {"1.2.840.113549.1.1.11", false, true, false},
      {"1.2.840.113549.2.5", true, true, true},        {"1.2.840.113549.1.1.11", true, false, true},
      {"2.16.840.1.101.3.4.2.1", false, false, false},
  };
  for (const SignCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hashOid << (c.detached ? " detached" : "") << (c.withCert ? " cert" : "")
                                    << (c.withAttrs ? " attrs" : ""));
    const Bytes msg = sign(data, c.hashOid, c.detached, c.withCert, c.withAttrs);
    const std::string msgFile = scratch_.write("signed.p7", msg);
    const std::string outFile = scratch_.path("out.bin");
    // Each case signs the same data and reuses this path. Without the removal, output left from an
    // earlier case would still equal data after a failed openssl run.
    std::remove(outFile.c_str());
    // -noverify skips the check of the signer's certificate chain but not that of the signature,
    // and -binary keeps openssl from translating line ends in the content.
    std::string cmd = "openssl cms -verify -noverify -binary -inform DER -in '" + msgFile + "' -out '" + outFile + "'";
    // A detached message holds no content to digest, so openssl has to be given the file that was
    // signed.
    if (c.detached) cmd += " -content '" + dataFile + "'";
    // Without an embedded certificate the message merely identifies its signer, and openssl needs
    // the certificate from outside to get the public key.
    if (!c.withCert) cmd += " -certfile '" + certFile + "'";
    std::string log;
    EXPECT_EQ(run(cmd, &log), 0) << log;
    EXPECT_EQ(readFile(outFile), data);

    // The digest algorithm stands in the message as given.
    HCRYPTMSG h = CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING | X509_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(CryptMsgUpdate(h, msg.data(), static_cast<DWORD>(msg.size()), TRUE));
    DWORD len = 0;
    ASSERT_TRUE(CryptMsgGetParam(h, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &len));
    // The structure holds pointers, so its storage is made of pointers to get their alignment. The
    // extra element makes up for the rounded-down division: with 8-byte pointers, 100 bytes give
    // 12 + 1 elements, which is 104 bytes.
    std::vector<void*> room(len / sizeof(void*) + 1);
    ASSERT_TRUE(CryptMsgGetParam(h, CMSG_SIGNER_INFO_PARAM, 0, room.data(), &len));
    // The structure's pointers lead into the same buffer, so room must outlive si.
    auto* si = reinterpret_cast<CMSG_SIGNER_INFO*>(room.data());
    EXPECT_STREQ(si->HashAlgorithm.pszObjId, c.hashOid);
    // Three are the content type, the message digest and the signing time from sign(). With no
    // signed attributes the signature covers the content directly and the count is zero.
    EXPECT_EQ(si->AuthAttrs.cAttr, c.withAttrs ? 3u : 0u);
    CryptMsgClose(h);

    CRYPT_VERIFY_MESSAGE_PARA vp = verifyPara();
    PCCERT_CONTEXT who = nullptr;
    // vp has no callback, so messages without a certificate are left out here;
    // TamperedOrUnknownSignersAreRefused covers them with and without a callback.
    if (c.withCert) {
      if (c.detached) {
        const BYTE* blocks[] = {data.data()};
        DWORD lengths[] = {static_cast<DWORD>(data.size())};
        EXPECT_TRUE(CryptVerifyDetachedMessageSignature(&vp, 0, msg.data(), static_cast<DWORD>(msg.size()), 1, blocks,
                                                        lengths, &who))
            << std::hex << GetLastError();
      } else {
        DWORD n = 0;
        // The size query passes null for the signer as well, so there is no context to release
        // from this call.
        EXPECT_TRUE(
            CryptVerifyMessageSignature(&vp, 0, msg.data(), static_cast<DWORD>(msg.size()), nullptr, &n, nullptr));
        Bytes back(n);
        EXPECT_TRUE(
            CryptVerifyMessageSignature(&vp, 0, msg.data(), static_cast<DWORD>(msg.size()), back.data(), &n, &who))
            << std::hex << GetLastError();
        back.resize(n);
        EXPECT_EQ(back, data);
      }
      ASSERT_NE(who, nullptr);
      // The returned context need not be the same object as signer_, so the encodings are compared
      // and not the pointers.
      EXPECT_EQ(Bytes(who->pbCertEncoded, who->pbCertEncoded + who->cbCertEncoded),
                Bytes(signer_->pbCertEncoded, signer_->pbCertEncoded + signer_->cbCertEncoded));
      CertFreeCertificateContext(who);
    }
  }
}

// The opposite direction: openssl signs, and the message is read piecemeal through the decode
// handle and then verified in one call.
TEST_F(SignedMessages, OpensslSignedListAndVerifyHere) {
  const Bytes data = sample(2000);
  const std::string dataFile = scratch_.write("data.bin", data);
  const std::string key = scratch_.keyPem();
  // -stream makes openssl write indefinite lengths, which are BER but not DER, and -keyid names
  // the signer by subject key identifier in place of issuer and serial number. With no flags
  // openssl leaves the content out, hence detached.
  struct Case {
    const char* flags;
    bool detached;
  } cases[] = {{"-nodetach", false},
               {"-nodetach -stream", false},
               {"", true},
               {"-nodetach -md sha1", false},
               {"-nodetach -keyid", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    const std::string msgFile = scratch_.path("peer.p7");
    std::string log;
    // No separate key option is passed, so the file behind key must hold the private key along
    // with the certificate. ASSERT stops the test here because msgFile could otherwise still be
    // the previous case's message.
    ASSERT_EQ(run(std::string("openssl cms -sign -binary -outform DER ") + c.flags + " -in '" + dataFile +
                      "' -signer '" + key + "' -out '" + msgFile + "'",
                  &log),
              0)
        << log;
    const Bytes msg = readFile(msgFile);
    HCRYPTMSG h = CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING | X509_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
    // Fed in two pieces: nothing is parsed before the final one.
    const DWORD half = static_cast<DWORD>(msg.size() / 2);
    ASSERT_TRUE(CryptMsgUpdate(h, msg.data(), half, FALSE));
    DWORD v = 0, len = 4;
    EXPECT_FALSE(CryptMsgGetParam(h, CMSG_TYPE_PARAM, 0, &v, &len));
    ASSERT_TRUE(CryptMsgUpdate(h, msg.data() + half, static_cast<DWORD>(msg.size()) - half, TRUE))
        << std::hex << GetLastError();
    // len is both input and output, so it is set back to the size of v before each query and does
    // not rely on what the last call left there.
    len = 4;
    ASSERT_TRUE(CryptMsgGetParam(h, CMSG_TYPE_PARAM, 0, &v, &len));
    EXPECT_EQ(v, static_cast<DWORD>(CMSG_SIGNED));
    len = 4;
    ASSERT_TRUE(CryptMsgGetParam(h, CMSG_CERT_COUNT_PARAM, 0, &v, &len));
    EXPECT_EQ(v, 1u);
    len = 0;
    ASSERT_TRUE(CryptMsgGetParam(h, CMSG_CONTENT_PARAM, 0, nullptr, &len));
    Bytes content(len);
    ASSERT_TRUE(CryptMsgGetParam(h, CMSG_CONTENT_PARAM, 0, content.data(), &len));
    content.resize(len);
    // A detached message has no content of its own, so the query succeeds with length zero.
    EXPECT_EQ(content, c.detached ? Bytes() : data);
    len = 0;
    ASSERT_TRUE(CryptMsgGetParam(h, CMSG_SIGNER_AUTH_ATTR_PARAM, 0, nullptr, &len));
    std::vector<void*> room(len / sizeof(void*) + 1);
    ASSERT_TRUE(CryptMsgGetParam(h, CMSG_SIGNER_AUTH_ATTR_PARAM, 0, room.data(), &len));
    auto* attrs = reinterpret_cast<CRYPT_ATTRIBUTES*>(room.data());
    std::vector<std::string> oids;
    // Copying into std::string makes the search below compare text and not pointers.
    for (DWORD i = 0; i < attrs->cAttr; ++i) oids.push_back(attrs->rgAttr[i].pszObjId);
    // This is the message digest attribute, which must be present whenever attributes are signed,
    // since it ties them to the content.
    EXPECT_NE(std::find(oids.begin(), oids.end(), "1.2.840.113549.1.9.4"), oids.end());
    CryptMsgClose(h);

    CRYPT_VERIFY_MESSAGE_PARA vp = verifyPara();
    PCCERT_CONTEXT who = nullptr;
    if (c.detached) {
      const BYTE* blocks[] = {data.data()};
      DWORD lengths[] = {static_cast<DWORD>(data.size())};
      EXPECT_TRUE(CryptVerifyDetachedMessageSignature(&vp, 0, msg.data(), static_cast<DWORD>(msg.size()), 1, blocks,
                                                      lengths, &who))
          << std::hex << GetLastError();
    } else {
      // The content size is known, so one call with a buffer of exactly that size is enough and
      // the size query is skipped.
      DWORD n = static_cast<DWORD>(data.size());
      Bytes back(n);
      EXPECT_TRUE(
          CryptVerifyMessageSignature(&vp, 0, msg.data(), static_cast<DWORD>(msg.size()), back.data(), &n, &who))
          << std::hex << GetLastError();
      back.resize(n);
      EXPECT_EQ(back, data);
    }
    EXPECT_NE(who, nullptr);
    CertFreeCertificateContext(who);
  }
}

// Each fault gets its own error, and a failure hands out no signer.
TEST_F(SignedMessages, TamperedOrUnknownSignersAreRefused) {
  const Bytes data = sample(300);
  const Bytes good = sign(data, "1.2.840.113549.1.1.11", false, true, true);
  const Bytes bare = sign(data, "1.2.840.113549.1.1.11", false, false, false);
  // Gives the offset of needle, or hay.size() when it is absent. The use below needs a hit, which
  // an attached message provides because it holds the content unbroken.
  auto find = [](const Bytes& hay, const Bytes& needle) {
    return static_cast<size_t>(std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) - hay.begin());
  };
  Bytes badContent = good;
  // Changing one bit leaves every length intact, so the message still parses and fails at the
  // comparison with the signed digest.
  badContent[find(good, data) + 10] ^= 1;
  Bytes badSignature = good;
  // The signature is the last field of the signer info, which itself ends the message, so the
  // fifth byte from the end lies inside it.
  badSignature[good.size() - 5] ^= 1;
  struct Case {
    const char* what;
    Bytes msg;
    DWORD error;
  } cases[] = {
      {"content changed", badContent, CRYPT_E_HASH_VALUE},
      {"signature changed", badSignature, NTE_BAD_SIGNATURE},
      {"no certificate", bare, CRYPT_E_SIGNER_NOT_FOUND},
      {"not a message", Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, CRYPT_E_ASN1_BADTAG},
  };
  for (const Case& c : cases) {
    CRYPT_VERIFY_MESSAGE_PARA vp = verifyPara();
    // Starts as a non-null pointer that is never followed, so the check for null below shows that
    // the failing call cleared it.
    PCCERT_CONTEXT who = reinterpret_cast<PCCERT_CONTEXT>(&vp);
    DWORD n = 0;
    EXPECT_FALSE(CryptVerifyMessageSignature(&vp, 0, c.msg.data(), static_cast<DWORD>(c.msg.size()), nullptr, &n, &who))
        << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    EXPECT_EQ(who, nullptr) << c.what;
  }
  // The callback supplies a signer that the message does not carry.
  CRYPT_VERIFY_MESSAGE_PARA vp = verifyPara();
  // A lambda without captures converts to the plain function pointer needed here, which is why the
  // certificate arrives through pvGetArg. The verifier releases the context it is given, so the
  // callback returns a new reference.
  vp.pfnGetSignerCertificate = [](void* arg, DWORD, PCERT_INFO id, HCERTSTORE) -> PCCERT_CONTEXT {
    auto c = static_cast<PCCERT_CONTEXT>(arg);
    EXPECT_EQ(id->Issuer.cbData, c->pCertInfo->Issuer.cbData);
    return CertDuplicateCertificateContext(c);
  };
  vp.pvGetArg = const_cast<CERT_CONTEXT*>(signer_);
  DWORD n = 0;
  EXPECT_TRUE(CryptVerifyMessageSignature(&vp, 0, bare.data(), static_cast<DWORD>(bare.size()), nullptr, &n, nullptr));
  EXPECT_EQ(n, data.size());
  // Signer indexes start at zero and the message has one signer, so index 1 asks for a signer
  // beyond the end.
  EXPECT_FALSE(CryptVerifyMessageSignature(&vp, 1, bare.data(), static_cast<DWORD>(bare.size()), nullptr, &n, nullptr));
  EXPECT_EQ(GetLastError(), CRYPT_E_NO_SIGNER);
}

// Messages may come in BER: a length in more bytes than it needs is read as
// its DER form.
TEST_F(SignedMessages, ALongerLengthFormIsReadAsBer) {
  const Bytes data = sample(300);
  const Bytes der = sign(data, "1.2.840.113549.1.1.11", false, true, true);
  // 0x82 says that two length bytes follow, and the rewrite below depends on it. For example 30 82
  // 05 DC becomes 30 83 00 05 DC: both mean 1500 bytes, the second with a needless leading zero.
  ASSERT_EQ(der[1], 0x82);
  Bytes ber{0x30, 0x83, 0x00};
  ber.insert(ber.end(), der.begin() + 2, der.end());
  CRYPT_VERIFY_MESSAGE_PARA vp = verifyPara();
  DWORD n = static_cast<DWORD>(data.size());
  Bytes back(n);
  ASSERT_TRUE(CryptVerifyMessageSignature(&vp, 0, ber.data(), static_cast<DWORD>(ber.size()), back.data(), &n, nullptr))
      << std::hex << GetLastError();
  back.resize(n);
  EXPECT_EQ(back, data);
}

// The certificate is created from its encoding alone, so no key is linked to it. The second call
// shows the order of the checks: an unknown algorithm is reported although the key is missing too.
TEST_F(SignedMessages, SigningWithoutAKeyFails) {
  const Bytes der = certfix::pemDer("piv-golden/dig-sig.crt");
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(c, nullptr);
  CRYPT_SIGN_MESSAGE_PARA para{};
  para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  para.pSigningCert = c;
  para.HashAlgorithm.pszObjId = const_cast<char*>("1.2.840.113549.1.1.5");
  const BYTE* blocks[] = {der.data()};
  // Any bytes would do as content; the first ten of the certificate are used.
  DWORD lengths[] = {10};
  Bytes out(4000);
  DWORD len = static_cast<DWORD>(out.size());
  EXPECT_FALSE(CryptSignMessage(&para, FALSE, 1, blocks, lengths, out.data(), &len));
  EXPECT_EQ(GetLastError(), CRYPT_E_NO_KEY_PROPERTY);
  para.HashAlgorithm.pszObjId = const_cast<char*>("1.2.3.4");
  EXPECT_FALSE(CryptSignMessage(&para, FALSE, 1, blocks, lengths, out.data(), &len));
  EXPECT_EQ(GetLastError(), CRYPT_E_UNKNOWN_ALGO);
  CertFreeCertificateContext(c);
}

}  // namespace

namespace {

// A content type attribute of the caller's (as the PIV objects carry) is the
// message's one content type and names the encapsulated content.
TEST_F(SignedMessages, CallersContentTypeNamesTheContent) {
  const Bytes data = sample(64);
  // The attribute value is a complete DER element, tag and length included, ten bytes in all. The
  // decoded message must give the same identifier in dotted form as its inner type.
  BYTE pivChuid[] = {0x06, 0x08, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x06, 0x01};
  CRYPT_ATTR_BLOB value = {sizeof pivChuid, pivChuid};
  CRYPT_ATTRIBUTE attr = {const_cast<char*>("1.2.840.113549.1.9.3"), 1, &value};
  CRYPT_SIGN_MESSAGE_PARA para{};
  para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  para.pSigningCert = signer_;
  para.HashAlgorithm.pszObjId = const_cast<char*>("1.2.840.113549.1.1.11");
  para.cMsgCert = 1;
  para.rgpMsgCert = &signer_;
  para.cAuthAttr = 1;
  para.rgAuthAttr = &attr;
  const BYTE* blocks[] = {data.data()};
  DWORD lengths[] = {static_cast<DWORD>(data.size())};
  Bytes msg(6000);
  DWORD len = static_cast<DWORD>(msg.size());
  ASSERT_TRUE(CryptSignMessage(&para, FALSE, 1, blocks, lengths, msg.data(), &len)) << std::hex << GetLastError();
  msg.resize(len);

  HCRYPTMSG h = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(CryptMsgUpdate(h, msg.data(), static_cast<DWORD>(msg.size()), TRUE));
  char inner[64] = {};
  len = sizeof inner;
  ASSERT_TRUE(CryptMsgGetParam(h, CMSG_INNER_CONTENT_TYPE_PARAM, 0, inner, &len));
  EXPECT_STREQ(inner, "2.16.840.1.101.3.6.1");
  len = 0;
  ASSERT_TRUE(CryptMsgGetParam(h, CMSG_SIGNER_AUTH_ATTR_PARAM, 0, nullptr, &len));
  std::vector<void*> room(len / sizeof(void*) + 1);
  ASSERT_TRUE(CryptMsgGetParam(h, CMSG_SIGNER_AUTH_ATTR_PARAM, 0, room.data(), &len));
  auto* attrs = reinterpret_cast<CRYPT_ATTRIBUTES*>(room.data());
  // The caller's content type and the added message digest make two. A third would mean that the
  // signer had added a content type of its own beside the caller's.
  ASSERT_EQ(attrs->cAttr, 2u);
  // DER sorts the members of a set by their encoded bytes, which puts the shorter content type
  // attribute before the digest, so index 0 is dependable.
  EXPECT_STREQ(attrs->rgAttr[0].pszObjId, "1.2.840.113549.1.9.3");
  EXPECT_EQ(Bytes(attrs->rgAttr[0].rgValue[0].pbData, attrs->rgAttr[0].rgValue[0].pbData + 10),
            Bytes(pivChuid, pivChuid + 10));
  CryptMsgClose(h);

  const std::string outFile = scratch_.path("out.bin");
  std::string log;
  const std::string in = scratch_.write("piv.p7", msg);
  EXPECT_EQ(run("openssl cms -verify -noverify -binary -inform DER -in '" + in + "' -out '" + outFile + "'", &log), 0)
      << log;
  EXPECT_EQ(readFile(outFile), data);
}

}  // namespace
