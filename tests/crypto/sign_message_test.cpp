/*
 * Signs one small block with each combination in a table and checks every result in two
 * independent ways. The message is decoded through the CryptMsg functions to see its OID,
 * attributes and content, then handed to the openssl command line to verify the signature. A final
 * call with too little room must fail.
 */
#include "engine/crypto/sign_message.h"

#include "crypt32/msg_fixture.h"

using namespace msgfix;

namespace {

// Fields keep their defaults when the message lacks that part, so empty content stands for a
// detached message.
struct Decoded {
  std::string hashOid;
  DWORD authAttrs = 0;
  Bytes content;
};

Decoded decode(const Bytes& msg) {
  Decoded d;
  HCRYPTMSG h = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
  EXPECT_TRUE(CryptMsgUpdate(h, msg.data(), static_cast<DWORD>(msg.size()), TRUE));
  DWORD len = 0;
  if (CryptMsgGetParam(h, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &len)) {
    // Pointer-sized elements keep the buffer aligned for the structure; with 8-byte pointers, 100
    // bytes become 13 elements. The structure points into this buffer, so its values are copied
    // out before it goes.
    std::vector<void*> room(len / sizeof(void*) + 1);
    CryptMsgGetParam(h, CMSG_SIGNER_INFO_PARAM, 0, room.data(), &len);
    auto* si = reinterpret_cast<CMSG_SIGNER_INFO*>(room.data());
    d.hashOid = si->HashAlgorithm.pszObjId;
    d.authAttrs = si->AuthAttrs.cAttr;
  }
  len = 0;
  if (CryptMsgGetParam(h, CMSG_CONTENT_PARAM, 0, nullptr, &len) && len) {
    d.content.resize(len);
    CryptMsgGetParam(h, CMSG_CONTENT_PARAM, 0, d.content.data(), &len);
  }
  CryptMsgClose(h);
  return d;
}

TEST(SignMessage, DigestOidsAndOptionsAsAskedAndOpensslVerifies) {
  PCCERT_CONTEXT signer = certWithKey("piv-golden/key-mgmt.crt", "piv-golden/key-mgmt.p12", "sign-message");
  ASSERT_NE(signer, nullptr);
  Scratch scratch;
  const Bytes data = {'C', 'H', 'U', 'I', 'D', 0x30, 0x19, 0x00};
  const std::string dataFile = scratch.write("data.bin", data);
  struct Case {
    // An alg of 0 yields the same OID as CALG_SHA1. The SHA rows expect the combined RSA signature
    // OIDs, not the bare digest ones.
    ALG_ID alg;
    const char* oid;
    bool withAttrs, withCert, withContent;
  } cases[] = {
      {CALG_SHA_256, "1.2.840.113549.1.1.11", true, true, true},
      {CALG_MD5, "1.2.840.113549.2.5", false, true, true},
      {CALG_SHA1, "1.2.840.113549.1.1.5", true, false, false},
      {0, "1.2.840.113549.1.1.5", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oid);
    qv::SignedAttributeList attrs;
    if (c.withAttrs) attrs.addPivContentType();
    const BYTE* blocks[] = {data.data()};
    DWORD lengths[] = {static_cast<DWORD>(data.size())};
    Bytes out(8000);
    // Holds the capacity on the way in and the message size on the way out, which trims the
    // buffer.
    DWORD len = static_cast<DWORD>(out.size());
    ASSERT_TRUE(qv::signMessage(signer, blocks, lengths, 1, attrs, out.data(), len, c.withCert, c.withContent, c.alg))
        << std::hex << GetLastError();
    out.resize(len);
    const Decoded d = decode(out);
    EXPECT_EQ(d.hashOid, c.oid);
    // The list's content type takes the place of the default one.
    EXPECT_EQ(d.authAttrs, c.withAttrs ? 2u : 0u);
    EXPECT_EQ(d.content, c.withContent ? data : Bytes());

    const std::string msgFile = scratch.write("signed.p7", out);
    // With -noverify the signer's certificate chain isn't checked, only the signature. Whatever
    // the message leaves out, content or certificate, has to be supplied separately below.
    std::string cmd = "openssl cms -verify -noverify -binary -inform DER -in '" + msgFile + "' -out /dev/null";
    if (!c.withContent) cmd += " -content '" + dataFile + "'";
    if (!c.withCert) cmd += " -certfile '" + certfix::fixture("piv-golden/key-mgmt.crt") + "'";
    std::string log;
    EXPECT_EQ(certfix::run(cmd, &log), 0) << log;
  }
  // A capacity too small for the message is a failure.
  qv::SignedAttributeList none;
  const BYTE* blocks[] = {data.data()};
  DWORD lengths[] = {static_cast<DWORD>(data.size())};
  Bytes small(100);
  DWORD len = 100;
  EXPECT_FALSE(qv::signMessage(signer, blocks, lengths, 1, none, small.data(), len, true, true, CALG_SHA1));
  CertFreeCertificateContext(signer);
}

}  // namespace
