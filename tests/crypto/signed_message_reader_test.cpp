/*
 * Runs SignedMessageReader and the related Certificate, attribute and message-shape functions over
 * stored card objects and over messages made on the spot with openssl. A reader is built from
 * message bytes and a log stream; tests confirm that it opened, then list it and compare the log
 * text, or verify it with attached or separately given content. Damaged content, broken second
 * signatures and truncated bytes check that failures return false and leave the right error.
 * Expected errors live in the thread's last-error value, so they are read right after the call
 * under test.
 */
#include "engine/crypto/signed_message_reader.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include "crypt32/msg_fixture.h"
#include "engine/crypto/message_shape.h"

using namespace cryptfix;
using qv::ByteVector;
using qv::Certificate;
using qv::SignedMessageReader;

namespace {

// A file that can't be opened is recorded as a test failure, but the function still returns an
// empty vector and the test goes on.
ByteVector readFixture(const std::string& rel) {
  std::ifstream f(std::string(QV_FIXTURES_DIR) + "/" + rel, std::ios::binary);
  EXPECT_TRUE(f.good()) << "fixture " << rel;
  return ByteVector(std::istreambuf_iterator<char>(f), {});
}

// Turns a PEM certificate into DER. If parsing fails, the result is empty and the failure is
// recorded.
ByteVector pemDer(const std::string& rel) {
  const ByteVector text = readFixture(rel);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EXPECT_NE(x, nullptr) << rel;
  unsigned char* der = nullptr;
  // Given a null output pointer, i2d_X509 allocates the buffer itself, so it must be released with
  // OPENSSL_free. A negative result is treated as zero bytes below.
  const int n = x ? i2d_X509(x, &der) : 0;
  ByteVector out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// The security object's message follows its BA map: BB, 82 02 F6, then 758 bytes.
ByteVector securityObjectMessage() {
  const ByteVector file = readFixture("piv-golden/security-object.bin");
  EXPECT_GE(file.size(), 18u + 758u);
  return ByteVector(file.begin() + 18, file.begin() + 18 + 758);
}

// The CHUID's issuer signature (3E, 2062 bytes from byte 83) and what it
// covers: the CHUID without that element.
void chuidParts(ByteVector& message, ByteVector& signedContent) {
  const ByteVector file = readFixture("piv-golden/chuid.bin");
  // ASSERT needs a function returning void, which is why the results go out through parameters. It
  // leaves only this helper, not the calling test. The offsets below rely on this exact size: 83 +
  // 2062 + 2 = 2147.
  ASSERT_EQ(file.size(), 2147u);
  message.assign(file.begin() + 83, file.begin() + 83 + 2062);
  // Bytes 79 to 82 are the tag and length of the signature element, which is left out whole,
  // header included. The signed content is thus the first 79 bytes plus the last 2.
  signedContent.assign(file.begin(), file.begin() + 79);
  signedContent.insert(signedContent.end(), file.end() - 2, file.end());
}

class ReaderTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so the log starts empty.
  std::ostringstream log_;
};

TEST_F(ReaderTest, SecurityObjectListsAndVerifiesWithItsSigner) {
  const ByteVector msg = securityObjectMessage();
  SignedMessageReader reader(msg, log_);
  ASSERT_TRUE(reader.isOpen()) << log_.str();
  DWORD type = 0;
  Certificate first;
  ByteVector content, hash;
  // The signer is not inside: the listing ends after the count.
  EXPECT_FALSE(reader.dump(type, first, content, hash));
  // Although dump returned false, the type, content and hash it had already gathered are still
  // expected, as is the text written up to the certificate count.
  const std::string text = log_.str();
  EXPECT_EQ(type, static_cast<DWORD>(CMSG_SIGNED));
  EXPECT_EQ(text.rfind("The version 3 message is a signed message.\n\n", 0), 0u) << text;
  EXPECT_NE(text.find("Original message 1\n30 81 b1 02 01 00"), std::string::npos) << text;
  EXPECT_NE(text.find("Hash Algorithm used is CALG_SHA256\n"), std::string::npos);
  EXPECT_NE(text.find("Hash Encryption Algorithm used is "), std::string::npos);
  EXPECT_NE(text.find("Auth  Attributes are \nszOID_RSA_contentType, 1.2.840.113549.1.9.3\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("szOID_RSA_messageDigest, 1.2.840.113549.1.9.4\n04 20 "), std::string::npos) << text;
  EXPECT_NE(text.find("Unauth  Attributes are empty.\n"), std::string::npos);
  EXPECT_NE(text.find("Computed Hash of original message\n"), std::string::npos);
  // The expected ending is 26 characters long, so this proves that nothing was written after the
  // count.
  EXPECT_EQ(text.substr(text.size() - 26), "0 certificates included.\n\n");
  // The content opens with 30 81 b1: three header bytes announcing 177 more, 180 in all.
  ASSERT_EQ(content.size(), 180u);
  EXPECT_EQ(hash.size(), 32u);

  const ByteVector signerDer = pemDer("piv-golden/chuid-signer.crt");
  PCCERT_CONTEXT signerContext =
      CertCreateCertificateContext(X509_ASN_ENCODING, signerDer.data(), static_cast<DWORD>(signerDer.size()));
  ASSERT_NE(signerContext, nullptr);
  Certificate signer;
  ByteVector verified;
  EXPECT_FALSE(reader.verifyAttached(verified, signer));  // no signer at hand
  // The same reader succeeds once a certificate is supplied, so the refused attempt before it did
  // no harm to the open message.
  ASSERT_TRUE(reader.verifyAttached(verified, signer, signerContext)) << std::hex << GetLastError();
  EXPECT_EQ(verified, content);
  EXPECT_TRUE(signer.valid);

  // One changed byte of the LDS object and the same check fails.
  ByteVector tampered = msg;
  // Flipping a bit keeps all lengths intact, so the message still opens and the fault is found
  // only when the digest is compared.
  tampered[60] ^= 0x01;
  std::ostringstream otherLog;
  SignedMessageReader bad(tampered, otherLog);
  ASSERT_TRUE(bad.isOpen());
  Certificate none;
  EXPECT_FALSE(bad.verifyAttached(verified, none, signerContext));
  EXPECT_EQ(GetLastError(), CRYPT_E_HASH_VALUE);
  // The context was created here and is used by both readers, so it is released only after the
  // last check.
  CertFreeCertificateContext(signerContext);
}

TEST_F(ReaderTest, ChuidSignatureListsItsCertificateAndVerifiesDetached) {
  ByteVector msg, content;
  chuidParts(msg, content);
  SignedMessageReader reader(msg, log_);
  ASSERT_TRUE(reader.isOpen());
  Certificate first;
  ASSERT_TRUE(reader.dumpBrief(first));
  // The expected bytes 30 82 08 0a are a four-byte header announcing 2058 more, which gives 2062,
  // the size of the whole message.
  const std::string text = log_.str();
  // Detached: the whole message stands in for the content.
  EXPECT_NE(text.find("Original message 2\n30 82 08 0a"), std::string::npos) << text.substr(0, 200);
  EXPECT_NE(text.find("pivSigner-DN, 2.16.840.1.101.3.6.5\n  2.5.4.6  US\n  2.5.4.10  U.S. Government\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("szOID_RSA_signingTime, 1.2.840.113549.1.9.5\n"), std::string::npos);
  EXPECT_NE(text.find("1 certificates included.\n\nIncluded certificate 0\n"), std::string::npos);
  EXPECT_TRUE(first.valid);

  Certificate signer;
  ASSERT_TRUE(reader.verifyDetached(content, signer)) << std::hex << GetLastError();
  // The message carries its signer's certificate, so no certificate needs to be passed in. Equal
  // encoded sizes tie the signer found to the certificate listed.
  EXPECT_EQ(signer.context->cbCertEncoded, first.context->cbCertEncoded);
  ByteVector changed = content;
  changed[5] ^= 1;
  Certificate none;
  EXPECT_FALSE(reader.verifyDetached(changed, none));
  // Empty content is refused like changed content; it isn't taken to mean that there is nothing to
  // compare.
  EXPECT_FALSE(reader.verifyDetached(ByteVector(), none));
}

// Messages made by openssl: two signers, the second one's signature broken
// in the "-second-bad" ones; one signer over empty content. Every signer is
// checked, and each failure leaves its own error, whatever was there before.
TEST_F(ReaderTest, EverySignerIsCheckedAndEmptyContentVerifies) {
  const ByteVector data = {'t', 'w', 'o', ' ', 's', 'i', 'g', 'n', 'e', 'r', 's'};
  // The detached flag selects which verify method is called, not how the message was made: the
  // last row passes a message without content to verifyAttached.
  struct Case {
    const char* file;
    bool detached;
    bool ok;
    DWORD count;
    DWORD failed;
    DWORD error;
  } cases[] = {
      {"messages/two-signers.p7", false, true, 2, 0, 0},
      {"messages/two-signers-second-bad.p7", false, false, 2, 1, NTE_BAD_SIGNATURE},
      {"messages/two-signers-detached.p7", true, true, 2, 0, 0},
      {"messages/two-signers-detached-second-bad.p7", true, false, 2, 1, NTE_BAD_SIGNATURE},
      {"messages/empty-content.p7", false, true, 1, 0, 0},
      // A detached signature over nothing has no content to hand back.
      {"messages/empty-content-detached.p7", false, false, 1, 0, CRYPT_E_MSG_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::ostringstream log;
    SignedMessageReader reader(readFixture(c.file), log);
    ASSERT_TRUE(reader.isOpen()) << log.str();
    Certificate signer;
    // Starts with stale bytes, so the row with empty content passes only if the call really clears
    // them.
    ByteVector content = {1, 2, 3};
    SetLastError(NTE_BAD_PUBLIC_KEY);  // left by an earlier command
    const bool ok = c.detached ? reader.verifyDetached(data, signer) : reader.verifyAttached(content, signer);
    EXPECT_EQ(ok, c.ok) << std::hex << GetLastError();
    // The number of signers is expected on failures too, so a bad second signature must not hide
    // how many there were.
    EXPECT_EQ(reader.signers.count, c.count);
    EXPECT_EQ(signer.valid, c.ok);
    if (!c.ok) {
      EXPECT_EQ(reader.signers.failed, c.failed);
      EXPECT_EQ(GetLastError(), c.error);
    } else if (!c.detached) {
      // The only successful attached row with one signer is the empty message; the other carries
      // the two-signer text.
      EXPECT_EQ(content, c.count == 1 ? ByteVector() : data);
    }
  }
}

// With the signer given, signer 0 is checked with it and the others with the
// certificates the message carries.
TEST_F(ReaderTest, AGivenSignerChecksEverySignerToo) {
  const ByteVector data = {'t', 'w', 'o', ' ', 's', 'i', 'g', 'n', 'e', 'r', 's'};
  const ByteVector der = pemDer("messages/signer1.crt");
  Certificate given;
  // The checks here are called on the certificate itself, with no reader in between.
  ASSERT_TRUE(given.createFromEncoded(der.data(), static_cast<DWORD>(der.size())));
  // One report serves all the calls below, so each call has to replace what the previous one left
  // in it.
  qv::SignerReport report;
  ByteVector content;
  EXPECT_TRUE(given.verifySignedMessage(readFixture("messages/two-signers.p7"), content, &report));
  EXPECT_EQ(content, data);
  EXPECT_EQ(report.count, 2u);
  // The given certificate fits signer 0, whose signature is good. The failure therefore comes from
  // the second signer, which is checked with a certificate out of the message.
  EXPECT_FALSE(given.verifySignedMessage(readFixture("messages/two-signers-second-bad.p7"), content, &report));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_SIGNATURE));
  EXPECT_EQ(report.failed, 1u);
  EXPECT_TRUE(given.verifyDetachedSignature(readFixture("messages/two-signers-detached.p7"), data, &report))
      << std::hex << GetLastError() << " " << report.failed;
  EXPECT_FALSE(
      given.verifyDetachedSignature(readFixture("messages/two-signers-detached-second-bad.p7"), data, &report));
  EXPECT_EQ(report.failed, 1u);
  // The content still holds the two-signer text from before, so this also shows that it is
  // emptied.
  EXPECT_TRUE(given.verifySignedMessage(readFixture("messages/empty-content.p7"), content, &report));
  EXPECT_TRUE(content.empty());

  // An empty certificate names its own failure.
  Certificate none;
  SetLastError(NTE_BAD_PUBLIC_KEY);
  // No report is passed, since that argument may be left out. The error planted just before must
  // give way to the one about the empty certificate.
  EXPECT_FALSE(none.verifySignedMessage(readFixture("messages/two-signers.p7"), content));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
}

TEST_F(ReaderTest, NotAMessageIsReportedAndNotOpen) {
  // The first input is well-formed DER, an OCTET STRING of two bytes, but no message; the second
  // has no bytes at all.
  for (const ByteVector& bytes : {ByteVector{0x04, 0x02, 0x01, 0x02}, ByteVector{}}) {
    std::ostringstream log;
    SignedMessageReader reader(bytes, log);
    EXPECT_FALSE(reader.isOpen());
    EXPECT_EQ(log.str(), "CryptMsgUpdate failed while reading Signed Message\n");
    ByteVector content;
    Certificate signer;
    // Calling a verify method on a reader that didn't open must simply return false.
    EXPECT_FALSE(reader.verifyAttached(content, signer));
  }
}

TEST_F(ReaderTest, OpensslSignedMessageListsAndVerifies) {
  msgfix::Scratch scratch;
  const ByteVector data(5000, 0x5C);
  const std::string in = scratch.write("data.bin", data), out = scratch.path("signed.p7");
  std::string log;
  // There is no -inkey, so openssl takes the private key from the signer file too. With -nodetach
  // the content goes into the message; openssl leaves it out by default.
  ASSERT_EQ(certfix::run("openssl cms -sign -binary -nodetach -md sha1 -outform DER -in '" + in + "' -signer '" +
                             scratch.keyPem() + "' -out '" + out + "'",
                         &log),
            0)
      << log;
  SignedMessageReader reader(msgfix::readFile(out), log_);
  ASSERT_TRUE(reader.isOpen());
  Certificate first, signer;
  EXPECT_TRUE(reader.dumpBrief(first));
  EXPECT_TRUE(first.valid);
  // The content is 5000 equal bytes, so the listing is matched only by its first two; the whole
  // content is compared after verification.
  EXPECT_NE(log_.str().find("The version 1 message is a signed message.\n\nOriginal message 1\n5c 5c "),
            std::string::npos);
  EXPECT_NE(log_.str().find("1 certificates included.\n\nIncluded certificate 0\n"), std::string::npos);
  ByteVector content;
  ASSERT_TRUE(reader.verifyAttached(content, signer)) << std::hex << GetLastError();
  EXPECT_EQ(content, data);
}

// A 2048-bit signer with a five-part name and OpenSSL's default signed
// attributes: its decoded signer record takes more than 999 bytes.
TEST_F(ReaderTest, LargeSignerRecordListsItsHashAndAttributes) {
  msgfix::Scratch scratch;
  const std::string key = scratch.path("k.pem"), cert = scratch.path("c.pem"), out = scratch.path("signed.p7");
  const std::string in = scratch.write("data.bin", ByteVector(300, 0x41));
  std::string log;
  ASSERT_EQ(certfix::run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout '" + key + "' -out '" + cert +
                             "' -subj '/C=US/O=Example Government Agency of Records/OU=Identity Credential "
                             "Services/OU=Message Signers/CN=Content Signer For Card Objects Number 0001'",
                         &log),
            0)
      << log;
  ASSERT_EQ(certfix::run("openssl cms -sign -binary -nodetach -md sha256 -outform DER -in '" + in + "' -signer '" +
                             cert + "' -inkey '" + key + "' -out '" + out + "'",
                         &log),
            0)
      << log;
  SignedMessageReader reader(msgfix::readFile(out), log_);
  ASSERT_TRUE(reader.isOpen());
  // Asking with a null buffer returns just the size. The check confirms that this message really
  // has a record above 999 bytes; with a smaller one the test would pass without trying the case.
  DWORD need = 0;
  ASSERT_TRUE(CryptMsgGetParam(reader.message, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &need));
  EXPECT_GT(need, 999u);
  Certificate first;
  EXPECT_TRUE(reader.dumpBrief(first));
  const std::string text = log_.str();
  // This is the system's text for a buffer that was too small, so its absence shows that the full
  // record was fetched.
  EXPECT_EQ(text.find("More data is available"), std::string::npos) << text;
  EXPECT_NE(text.find("Hash Algorithm used is CALG_SHA256\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Auth  Attributes are \nszOID_RSA_contentType, 1.2.840.113549.1.9.3\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("szOID_RSA_messageDigest, 1.2.840.113549.1.9.4\n04 20 "), std::string::npos) << text;
}

// Signers with a P-384 key and with RSA-PSS: attached and detached
// messages verify through the reader; the listing names the algorithm and
// the included certificate's key.
TEST_F(ReaderTest, EcdsaAndPssSignersVerifyAndList) {
  msgfix::Scratch scratch;
  const ByteVector data(3000, 0x3A);
  const std::string in = scratch.write("data.bin", data), key = scratch.path("k.pem"), crt = scratch.path("c.pem");
  // PSS is chosen when signing, through keyopts, while the key is made as plain RSA. That is why
  // the signature algorithm names PSS and the key line gives only a length.
  const struct {
    const char* newKey;
    const char* keyopts;
    const char* algorithm;
    const char* keyLine;
  } cases[] = {
      {"-newkey ec -pkeyopt ec_paramgen_curve:P-384", "", "1.2.840.10045.4.3.3 (sha384ECDSA)",
       " 384 bit key length. Key algorithm ECC P-384.\n"},
      {"-newkey rsa:2048", "-keyopt rsa_padding_mode:pss", "1.2.840.113549.1.1.10 (RSASSA-PSS)",
       " 2048 bit key length.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm);
    std::string log;
    ASSERT_EQ(certfix::run(std::string("openssl req -x509 -nodes -days 2 -subj /CN=R ") + c.newKey + " -keyout '" +
                               key + "' -out '" + crt + "'",
                           &log),
              0)
        << log;
    for (bool detached : {false, true}) {
      const std::string out = scratch.path("signed.p7");
      ASSERT_EQ(certfix::run(std::string("openssl cms -sign -binary -md sha384 -outform DER ") +
                                 (detached ? "" : "-nodetach ") + "-in '" + in + "' -signer '" + crt + "' -inkey '" +
                                 key + "' " + c.keyopts + " -out '" + out + "'",
                             &log),
                0)
          << log;
      // The log is shared by all rounds. Without emptying it, text from an earlier round could
      // satisfy the searches below.
      log_.str("");
      SignedMessageReader reader(msgfix::readFile(out), log_);
      ASSERT_TRUE(reader.isOpen());
      Certificate first, signer;
      EXPECT_TRUE(reader.dumpBrief(first));
      EXPECT_NE(log_.str().find(std::string("Hash Encryption Algorithm used is ") + c.algorithm + "\n"),
                std::string::npos)
          << log_.str();
      EXPECT_NE(log_.str().find(c.keyLine), std::string::npos) << log_.str();
      ByteVector content;
      if (detached) {
        EXPECT_TRUE(reader.verifyDetached(data, signer)) << std::hex << GetLastError();
        // One changed bit in a copy of the content must break the detached check, which shows that
        // the given data is really hashed.
        ByteVector other = data;
        other[0] ^= 1;
        Certificate unused;
        EXPECT_FALSE(reader.verifyDetached(other, unused));
      } else {
        EXPECT_TRUE(reader.verifyAttached(content, signer)) << std::hex << GetLastError();
        EXPECT_EQ(content, data);
      }
      EXPECT_TRUE(signer.valid);
    }
  }
}

// A certificates field holding something that is not a certificate: the
// listing says so and shows the bytes.
TEST_F(ReaderTest, BytesThatAreNoCertificateAreListedAsSuch) {
  const ByteVector msg = fromHex(
      "302a06092a864886f70d010702"  // ContentInfo, signedData
      "a01d301b"                    // [0] SignedData
      "0201013100"                  // version 1, no digest algorithms
      "300b06092a864886f70d010701"  // data, no content
      "a0053003020101"              // [0] { SEQUENCE { INTEGER 1 } }
      "3100");                      // no signers
  // Guards the hand-written hex: the outer header announces 0x2a = 42 bytes, and its own two bring
  // the total to 44, or 0x2c.
  ASSERT_EQ(msg.size(), 0x2cu);
  SignedMessageReader reader(msg, log_);
  ASSERT_TRUE(reader.isOpen()) << log_.str();
  Certificate first;
  // The listing as a whole succeeds even though the entry can't be decoded, so only first.valid
  // tells the caller that no usable certificate came out.
  EXPECT_TRUE(reader.dumpBrief(first));
  EXPECT_FALSE(first.valid);
  EXPECT_NE(log_.str().find("1 certificates included.\n\nIncluded certificate 0\n These bytes do not make a "
                            "certificate.\n\n30 03 02 01 01 "),
            std::string::npos)
      << log_.str();
}

TEST(SignedAttributes, EachKindListsAsItShould) {
  // A name with a UTF8String attribute: its OID only.
  const ByteVector name = {0x30, 0x1d, 0x31, 0x0b, 0x30, 0x09, 0x06, 0x03, 0x55, 0x04, 0x06, 0x13, 0x02, 'U', 'S', 0x31,
                           0x0e, 0x30, 0x0c, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x05, 'A',  'l',  'i',  'c', 'e'};
  // A UTCTime of 13 characters. Its row expects the attribute's name and OID alone, so the time
  // itself isn't part of this output.
  BYTE time[] = {0x17, 0x0d, '2', '4', '0', '1', '0', '2', '0', '3', '0', '4', '0', '5', 'Z'};
  // Announces a two-byte BOOLEAN but ends there, so it can't be decoded under any attribute type.
  BYTE junk[] = {0x01, 0x02};
  // The blob structure takes a non-const pointer, hence the cast; name is declared const, so
  // nothing may write through it.
  CRYPT_ATTR_BLOB nameBlob = {static_cast<DWORD>(name.size()), const_cast<BYTE*>(name.data())};
  CRYPT_ATTR_BLOB timeBlob = {sizeof time, time};
  CRYPT_ATTR_BLOB junkBlob = {sizeof junk, junk};
  struct Case {
    const char* oid;
    CRYPT_ATTR_BLOB* value;
    const char* expected;
  } cases[] = {
      {"2.16.840.1.101.3.6.5", &nameBlob, "pivSigner-DN, 2.16.840.1.101.3.6.5\n  2.5.4.6  US\n  2.5.4.3  \n\n"},
      {"2.16.840.1.101.3.6.5", &junkBlob,
       "pivSigner-DN, 2.16.840.1.101.3.6.5\nCould not decode X509_NAME.\n01 02 \n\n"},
      {"1.2.840.113549.1.9.5", &timeBlob, "szOID_RSA_signingTime, 1.2.840.113549.1.9.5\n"},
      {"1.2.3.4", &junkBlob, "Could not decode this attribute oid 1.2.3.4\n\n"},
  };
  for (const Case& c : cases) {
    // Each attribute is given exactly one value.
    CRYPT_ATTRIBUTE attr = {const_cast<char*>(c.oid), 1, c.value};
    std::ostringstream out;
    qv::printSignedAttribute(out, attr);
    EXPECT_EQ(out.str(), c.expected) << c.oid;
  }
  std::ostringstream out;
  // With a count of zero the null array must not be touched. The text starts with a space because
  // a prefix such as "Auth " or "Unauth " goes before it, which gives the two spaces seen in the
  // full listing.
  qv::printSignedAttributes(out, CRYPT_ATTRIBUTES{0, nullptr});
  EXPECT_EQ(out.str(), " Attributes are empty.\n\n");
}

}  // namespace

namespace {

// A message that can't be checked is told by its shape: cut off anywhere
// (DER, and BER with indefinite lengths), certificates only, or none of
// these.
TEST(MessageShape, CutOffAndCertificateOnlyMessagesAreTold) {
  msgfix::Scratch scratch;
  const std::string key = scratch.path("k.pem"), cert = scratch.path("c.pem"), ber = scratch.path("ber.p7");
  const std::string certsOnly = scratch.path("certs.p7");
  const std::string in = scratch.write("data.bin", ByteVector(64, 0x41));
  std::string log;
  ASSERT_EQ(certfix::run("openssl req -x509 -newkey rsa:1024 -nodes -days 2 -subj /CN=S -keyout '" + key + "' -out '" +
                             cert + "'",
                         &log),
            0)
      << log;
  // -stream writes indefinite lengths.
  ASSERT_EQ(certfix::run("openssl cms -sign -binary -nodetach -stream -outform DER -in '" + in + "' -signer '" + cert +
                             "' -inkey '" + key + "' -out '" + ber + "'",
                         &log),
            0)
      << log;
  ASSERT_EQ(
      certfix::run("openssl crl2pkcs7 -nocrl -certfile '" + cert + "' -outform DER -out '" + certsOnly + "'", &log), 0)
      << log;
  const ByteVector der = readFixture("messages/two-signers.p7"), indefinite = msgfix::readFile(ber);
  // Makes sure that openssl really wrote the indefinite form, where the length byte is 0x80;
  // otherwise the BER rows would just repeat the DER ones.
  ASSERT_EQ(indefinite.at(1), 0x80) << "an indefinite length";
  // Returns the first keep bytes; keep must not exceed the size of the message.
  auto cut = [](const ByteVector& m, std::size_t keep) { return ByteVector(m.begin(), m.begin() + keep); };
  using qv::MessageShape;
  // An end-of-contents mark is two zero bytes, so dropping two takes away just the outermost one.
  // In the last row 0x1F starts a multi-byte tag number, which may not begin with 0x80. That makes
  // it malformed and not merely short.
  const struct {
    const char* name;
    ByteVector message;
    MessageShape shape;
  } cases[] = {
      {"DER cut in half", cut(der, der.size() / 2), MessageShape::endsEarly},
      {"DER without its last byte", cut(der, der.size() - 1), MessageShape::endsEarly},
      {"DER cut inside the first header", cut(der, 3), MessageShape::endsEarly},
      {"BER cut in half", cut(indefinite, indefinite.size() / 2), MessageShape::endsEarly},
      {"BER without its closing end-of-contents", cut(indefinite, indefinite.size() - 2), MessageShape::endsEarly},
      {"certificates only", msgfix::readFile(certsOnly), MessageShape::certificatesOnly},
      {"an empty sequence", {0x30, 0x00}, MessageShape::other},
      {"a bad identifier", {0x1F, 0x80, 0x01, 0x00}, MessageShape::other},
  };
  for (const auto& c : cases) {
    // The shape is asked for after a check has failed, so the call must leave that check's error
    // in place for the caller. A known error is planted here and looked for afterwards.
    SetLastError(NTE_BAD_SIGNATURE);
    EXPECT_EQ(qv::unsignedMessageShape(c.message), c.shape) << c.name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_SIGNATURE)) << c.name;
  }
}

}  // namespace
