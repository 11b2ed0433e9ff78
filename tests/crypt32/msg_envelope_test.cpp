// Enveloped messages to the golden card's key-management certificate,
// decrypted by openssl with its key, and the other way round.
#include "crypt32/msg_fixture.h"

using namespace msgfix;
using certfix::run;

namespace {

// Encrypts to one RSA certificate and decrypts through a store that holds it, with the openssl
// program as the other party. Each test gets a fresh recipient, store and scratch folder from the
// fixture. The encrypt and decrypt helpers wrap the size-then-data call pairs, and decrypt is
// handed only the store, so the private key has to be found through the certificate in it. The
// later tests alter single bytes of good messages to see which error comes back.
class EnvelopedMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    // Imports the private key into the container "envelope" and ties the certificate to it by a
    // property. This has to come before the certificate is added to the store, since decryption
    // starts from the store's entry.
    recipient_ = certWithKey("piv-golden/key-mgmt.crt", "piv-golden/key-mgmt.p12", "envelope");
    ASSERT_NE(recipient_, nullptr);
    store_ = CertOpenSystemStoreA(0, "MsgTest");
    ASSERT_NE(store_, nullptr);
    // Replacing an existing entry lets the setup work even when the store already holds this
    // certificate.
    ASSERT_TRUE(CertAddCertificateContextToStore(store_, recipient_, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        << std::hex << GetLastError();
  }
  void TearDown() override {
    CertCloseStore(store_, 0);
    CertFreeCertificateContext(recipient_);
  }

  // Checks with EXPECT, not ASSERT, because ASSERT can't be used in a function that returns a
  // value.
  Bytes encrypt(const Bytes& data, const char* alg) {
    CRYPT_ENCRYPT_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    para.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>(alg);
    PCCERT_CONTEXT to[] = {recipient_};
    DWORD len = 0;
    EXPECT_TRUE(CryptEncryptMessage(&para, 1, to, data.data(), static_cast<DWORD>(data.size()), nullptr, &len));
    Bytes out(len);
    EXPECT_TRUE(CryptEncryptMessage(&para, 1, to, data.data(), static_cast<DWORD>(data.size()), out.data(), &len))
        << std::hex << GetLastError();
    // The size query may give more than the message needs. Cutting to the final length matters to
    // callers that alter the last byte or write the message to a file.
    out.resize(len);
    return out;
  }

  // Decrypts with the store; the error code, 0 on success.
  DWORD decrypt(const Bytes& msg, Bytes& out, PCCERT_CONTEXT* who = nullptr) {
    CRYPT_DECRYPT_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    para.cCertStore = 1;
    para.rghCertStore = &store_;
    DWORD len = 0;
    // The size query doesn't ask for the certificate, so there is at most one context to free, the
    // one the second call hands out through who. The caller owns it.
    if (!CryptDecryptMessage(&para, msg.data(), static_cast<DWORD>(msg.size()), nullptr, &len, nullptr))
      return GetLastError();
    out.assign(len, 0);
    if (!CryptDecryptMessage(&para, msg.data(), static_cast<DWORD>(msg.size()), out.data(), &len, who))
      return GetLastError();
    // The plaintext can be shorter than the size first reported, as the padding is only known
    // after decryption.
    out.resize(len);
    return 0;
  }

  PCCERT_CONTEXT recipient_ = nullptr;
  HCERTSTORE store_ = nullptr;
  Scratch scratch_;
};

TEST_F(EnvelopedMessages, EncryptedHereDecryptWithOpenssl) {
  const std::string key = scratch_.keyPem();
  const std::string cert = certfix::fixture("piv-golden/key-mgmt.crt");
  for (const char* alg : {szOID_RSA_DES_EDE3_CBC, szOID_NIST_AES128_CBC, szOID_NIST_AES256_CBC}) {
    // Empty input, a partial block, whole blocks and many blocks. 16 bytes are one AES block or
    // two 3DES blocks, where CBC padding adds a full extra block.
    for (size_t n : {0u, 1u, 16u, 1000u}) {
      SCOPED_TRACE(testing::Message() << alg << " " << n);
      Bytes data(n);
      for (size_t i = 0; i < n; ++i) data[i] = static_cast<BYTE>(i * 3);
      const std::string in = scratch_.write("enveloped.p7", encrypt(data, alg));
      const std::string out = scratch_.path("plain.bin");
      // Removes the plaintext of the previous round, so that a run of openssl that writes nothing
      // can't be matched against an old file.
      std::remove(out.c_str());
      std::string log;
      EXPECT_EQ(run("openssl cms -decrypt -binary -inform DER -in '" + in + "' -recip '" + cert + "' -inkey '" + key +
                        "' -out '" + out + "'",
                    &log),
                0)
          << log;
      EXPECT_EQ(readFile(out), data);
      // And back here, through the store.
      Bytes back;
      EXPECT_EQ(decrypt(readFile(in), back), 0u);
      EXPECT_EQ(back, data);
    }
  }
}

TEST_F(EnvelopedMessages, EncryptedByOpensslDecryptHere) {
  const std::string cert = certfix::fixture("piv-golden/key-mgmt.crt");
  Bytes data(777);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i ^ 0x5A);
  const std::string in = scratch_.write("plain.bin", data);
  // With -keyid the message names its recipient by subject key identifier instead of issuer and
  // serial number, so the store lookup has to handle both.
  for (const char* cipher : {"-des3", "-aes128", "-aes256", "-aes128 -keyid"}) {
    SCOPED_TRACE(cipher);
    const std::string out = scratch_.path("enveloped.p7");
    std::string log;
    ASSERT_EQ(run(std::string("openssl cms -encrypt -binary -outform DER ") + cipher + " -in '" + in + "' -out '" +
                      out + "' '" + cert + "'",
                  &log),
              0)
        << log;
    Bytes back;
    PCCERT_CONTEXT who = nullptr;
    ASSERT_EQ(decrypt(readFile(out), back, &who), 0u);
    EXPECT_EQ(back, data);
    ASSERT_NE(who, nullptr);
    // The context handed out comes from the store and need not be the same pointer as recipient_,
    // so the encoded lengths are compared.
    EXPECT_EQ(who->cbCertEncoded, recipient_->cbCertEncoded);
    CertFreeCertificateContext(who);
  }
}

// A broken key or content is an error, never made-up plaintext.
TEST_F(EnvelopedMessages, DamagedMessagesAndStrangersAreRefused) {
  const Bytes data(100, 0x42);
  const Bytes good = encrypt(data, szOID_NIST_AES128_CBC);
  Bytes badKey = good, badContent = good;
  // The RSA-encrypted key: the 256-byte OCTET STRING.
  const Bytes keyHeader = {0x04, 0x82, 0x01, 0x00};
  // 04 is the OCTET STRING tag, 82 says two length bytes follow, and 01 00 is 256, the size of a
  // value wrapped by a 2048-bit RSA key.
  const auto at = std::search(good.begin(), good.end(), keyHeader.begin(), keyHeader.end());
  ASSERT_NE(at, good.end());
  // The offset counts from the header, so 100 hits byte 96 of the wrapped key, past the 4 header
  // bytes.
  badKey[static_cast<size_t>(at - good.begin()) + 100] ^= 0x01;
  // The encrypted content ends the message. A changed last block decrypts to garbage, which takes
  // the padding with it: the 100 bytes were filled up to 112 with twelve bytes of 0x0C.
  badContent[good.size() - 1] ^= 0x01;
  Bytes out;
  // The unchanged message must open first, or the two refusals below would prove nothing.
  EXPECT_EQ(decrypt(good, out), 0u);
  EXPECT_NE(decrypt(badKey, out), 0u);
  EXPECT_NE(decrypt(badContent, out), 0u);

  // Encrypted to another certificate: nothing in the store can open it.
  const Bytes other = certfix::pemDer("piv-golden/piv-auth.crt");
  // Encrypting needs only the public key, so this certificate has no container and is not added to
  // the store.
  PCCERT_CONTEXT stranger =
      CertCreateCertificateContext(X509_ASN_ENCODING, other.data(), static_cast<DWORD>(other.size()));
  CRYPT_ENCRYPT_MESSAGE_PARA para{};
  para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  para.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>(szOID_RSA_DES_EDE3_CBC);
  Bytes msg(4000);
  // Here the buffer is sized by guess instead of a query: len goes in as the room available and
  // comes back as the message length.
  DWORD len = static_cast<DWORD>(msg.size());
  ASSERT_TRUE(CryptEncryptMessage(&para, 1, &stranger, data.data(), 100, msg.data(), &len));
  msg.resize(len);
  EXPECT_EQ(decrypt(msg, out), static_cast<DWORD>(CRYPT_E_NO_DECRYPT_CERT));
  CertFreeCertificateContext(stranger);

  para.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>("1.2.840.113549.3.2");  // RC2 is not offered
  len = 4000;
  EXPECT_FALSE(CryptEncryptMessage(&para, 1, &recipient_, data.data(), 100, msg.data(), &len));
  EXPECT_EQ(GetLastError(), CRYPT_E_UNKNOWN_ALGO);
}

TEST_F(EnvelopedMessages, DecoderListsRecipientAndAlgorithm) {
  const Bytes msg = encrypt(Bytes(20, 1), szOID_NIST_AES256_CBC);
  // A message type of 0 leaves the decoder to read the type from the message itself.
  HCRYPTMSG h = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(CryptMsgUpdate(h, msg.data(), static_cast<DWORD>(msg.size()), TRUE));
  DWORD v = 0, len = 4;
  ASSERT_TRUE(CryptMsgGetParam(h, CMSG_TYPE_PARAM, 0, &v, &len));
  EXPECT_EQ(v, static_cast<DWORD>(CMSG_ENVELOPED));
  // The length is both input and output, so it is set again before each query.
  len = 4;
  ASSERT_TRUE(CryptMsgGetParam(h, CMSG_RECIPIENT_COUNT_PARAM, 0, &v, &len));
  EXPECT_EQ(v, 1u);
  len = 0;
  ASSERT_TRUE(CryptMsgGetParam(h, CMSG_RECIPIENT_INFO_PARAM, 0, nullptr, &len));
  std::vector<void*> room(len / sizeof(void*) + 1);
  ASSERT_TRUE(CryptMsgGetParam(h, CMSG_RECIPIENT_INFO_PARAM, 0, room.data(), &len));
  // The recipient is given as a CERT_INFO of which issuer and serial number are the parts that
  // matter; they are compared byte by byte with the certificate's own.
  auto* info = reinterpret_cast<CERT_INFO*>(room.data());
  EXPECT_EQ(Bytes(info->Issuer.pbData, info->Issuer.pbData + info->Issuer.cbData),
            Bytes(recipient_->pCertInfo->Issuer.pbData,
                  recipient_->pCertInfo->Issuer.pbData + recipient_->pCertInfo->Issuer.cbData));
  EXPECT_EQ(Bytes(info->SerialNumber.pbData, info->SerialNumber.pbData + info->SerialNumber.cbData),
            Bytes(recipient_->pCertInfo->SerialNumber.pbData,
                  recipient_->pCertInfo->SerialNumber.pbData + recipient_->pCertInfo->SerialNumber.cbData));
  len = 0;
  ASSERT_TRUE(CryptMsgGetParam(h, CMSG_ENVELOPE_ALGORITHM_PARAM, 0, nullptr, &len));
  // Reuses the buffer, which overwrites the recipient's CERT_INFO, so the checks on info have to
  // come before this.
  room.assign(len / sizeof(void*) + 1, nullptr);
  ASSERT_TRUE(CryptMsgGetParam(h, CMSG_ENVELOPE_ALGORITHM_PARAM, 0, room.data(), &len));
  EXPECT_STREQ(reinterpret_cast<CRYPT_ALGORITHM_IDENTIFIER*>(room.data())->pszObjId, szOID_NIST_AES256_CBC);
  // Nothing has decrypted the message through this handle, so there is no content to hand out.
  len = 0;
  EXPECT_FALSE(CryptMsgGetParam(h, CMSG_CONTENT_PARAM, 0, nullptr, &len));
  CryptMsgClose(h);
}

// OAEP key transport as openssl makes it: the hash and the mask generator's
// hash are taken from the parameters.
TEST_F(EnvelopedMessages, OaepFromOpensslDecryptsHere) {
  const std::string cert = certfix::fixture("piv-golden/key-mgmt.crt");
  Bytes data(333);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7);
  const std::string in = scratch_.write("plain.bin", data);
  // The cases cover the default hash, SHA-256 and SHA-512, and one where the mask generator uses
  // SHA-1 while OAEP uses SHA-256. That one fails if a single hash is used for both.
  const char* const options[] = {
      "-keyopt rsa_padding_mode:oaep",
      "-keyopt rsa_padding_mode:oaep -keyopt rsa_oaep_md:sha256",
      "-keyopt rsa_padding_mode:oaep -keyopt rsa_oaep_md:sha256 -keyopt rsa_mgf1_md:sha1",
      "-keyopt rsa_padding_mode:oaep -keyopt rsa_oaep_md:sha512",
  };
  for (const char* option : options) {
    SCOPED_TRACE(option);
    const std::string out = scratch_.path("oaep.p7");
    std::string log;
    // The -keyopt options apply to the recipient before them, so they have to follow -recip.
    ASSERT_EQ(run(std::string("openssl cms -encrypt -binary -outform DER -aes128 -in '") + in + "' -out '" + out +
                      "' -recip '" + cert + "' " + option,
                  &log),
              0)
        << log;
    const Bytes msg = readFile(out);
    Bytes back;
    ASSERT_EQ(decrypt(msg, back), 0u);
    EXPECT_EQ(back, data);

    // A changed byte of the wrapped key does not open.
    const Bytes keyHeader = {0x04, 0x82, 0x01, 0x00};
    const auto at = std::search(msg.begin(), msg.end(), keyHeader.begin(), keyHeader.end());
    ASSERT_NE(at, msg.end());
    Bytes bad = msg;
    // Byte 46 of the wrapped key, after the 4 header bytes.
    bad[static_cast<size_t>(at - msg.begin()) + 50] ^= 0x01;
    EXPECT_EQ(decrypt(bad, back), static_cast<DWORD>(NTE_BAD_DATA));
  }
}

// A recipient that is ours but whose key transport can't be used names the
// cause instead of "no certificate and key".
TEST_F(EnvelopedMessages, UnusableKeyTransportSaysWhy) {
  const std::string cert = certfix::fixture("piv-golden/key-mgmt.crt");
  const std::string in = scratch_.write("plain.bin", Bytes(40, 3)), out = scratch_.path("oaep.p7");
  std::string log;
  ASSERT_EQ(run("openssl cms -encrypt -binary -outform DER -aes128 -in '" + in + "' -out '" + out + "' -recip '" +
                    cert + "' -keyopt rsa_padding_mode:oaep -keyopt rsa_oaep_md:sha256",
                &log),
            0)
      << log;
  const Bytes msg = readFile(out);
  // id-RSAES-OAEP 1.2.840.113549.1.1.7 and the SHA-256 OID in its parameters
  const Bytes oaep = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x07};
  const Bytes sha256 = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  // A failed search yields the end, that is msg.size(), which the ASSERT_LT checks below catch
  // before any byte is altered.
  const size_t oaepAt =
      static_cast<size_t>(std::search(msg.begin(), msg.end(), oaep.begin(), oaep.end()) - msg.begin());
  const size_t hashAt =
      static_cast<size_t>(std::search(msg.begin(), msg.end(), sha256.begin(), sha256.end()) - msg.begin());
  ASSERT_LT(oaepAt, msg.size());
  ASSERT_LT(hashAt, msg.size());
  struct Case {
    const char* what;
    size_t at;
    BYTE value;
    DWORD error;
  } cases[] = {
      {"unknown key transport 1.2.840.113549.1.1.9", oaepAt + 8, 0x09, CRYPT_E_UNKNOWN_ALGO},
      {"unknown OAEP hash", hashAt + 8, 0x7F, CRYPT_E_UNKNOWN_ALGO},
      {"parameters not a SEQUENCE", oaepAt + 9, 0x31, CRYPT_E_ASN1_BADTAG},
  };
  // Starts from a fresh copy each time, so a round sees only its own change. Offset 8 is the last
  // byte of either 9-byte OID, where 07 becomes 09 and the hash's final arc 1 becomes 127. Offset
  // 9 is the tag right after the OAEP OID, where SEQUENCE 0x30 becomes SET 0x31.
  for (const Case& c : cases) {
    Bytes bad = msg;
    bad[c.at] = c.value;
    Bytes back;
    EXPECT_EQ(decrypt(bad, back), c.error) << c.what;
  }
}

}  // namespace
