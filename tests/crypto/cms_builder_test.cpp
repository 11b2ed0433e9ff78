/*
 * Builds CMS signed messages with qv::buildCmsSignedData and checks them from outside: by raw byte
 * offsets, with the CryptMsg functions, with the openssl command and with qv::SignedMessageReader.
 * The fixture holds one signer certificate and moves the process into a scratch folder, because
 * each successful build also writes the signed bytes to a relative file name there. Tests go
 * through build(), which opens a provider for the signer, or call the builder directly when they
 * need to vary the signer name type. Refused input and failed signing are expected to show as an
 * empty message.
 */
#include "engine/crypto/cms_builder.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "crypt32/msg_fixture.h"
#include "engine/crypto/signed_message_reader.h"

using namespace msgfix;
using qv::ByteVector;

namespace {

// The first two are passed as content types, the last as the type of the signer name attribute.
// The content type decides whether that attribute is written at all.
constexpr char kChuidType[] = "2.16.840.1.101.3.6.1";
constexpr char kBiometricType[] = "2.16.840.1.101.3.6.2";
constexpr char kSignerName[] = "2.16.840.1.101.3.6.5";

// Runs in a scratch folder, where "dataforsig.bin" is written.
class CmsBuilder : public ::testing::Test {
 protected:
  void SetUp() override {
    signer_ = certWithKey("piv-golden/key-mgmt.crt", "piv-golden/key-mgmt.p12", "builder");
    ASSERT_NE(signer_, nullptr);
    // With a null buffer getcwd allocates the string itself, so it is copied into home_ and then
    // freed. The old folder must be read before chdir, or TearDown could not return to it.
    char* here = getcwd(nullptr, 0);
    home_ = here;
    free(here);
    ASSERT_EQ(chdir(scratch_.path("").c_str()), 0);
  }
  // The working directory belongs to the whole process, so it has to be put back or relative paths
  // in later tests would resolve in the scratch folder.
  void TearDown() override {
    EXPECT_EQ(chdir(home_.c_str()), 0);
    CertFreeCertificateContext(signer_);
  }
  ByteVector build(const ByteVector& content, bool withContent, bool withCert, const char* type,
                   DWORD keySpec = AT_KEYEXCHANGE) {
    DWORD spec = 0;
    qv::CryptProvider provider(signer_, spec);
    // This is an EXPECT because a fatal ASSERT can only be used in a function that returns void.
    // The key used for signing is the keySpec argument, not the spec handed to the provider.
    EXPECT_TRUE(provider.valid);
    return qv::buildCmsSignedData(content, withContent, provider, keySpec, signer_, withCert, type, kSignerName,
                                  fascn_);
  }
  // The signed attributes as the message holds them ([0] and its contents).
  static std::vector<std::string> attributeOids(const ByteVector& msg) {
    HCRYPTMSG h = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
    std::vector<std::string> oids;
    DWORD len = 0;
    // The first CryptMsgGetParam call has no buffer and only reports the size, for signer index 0.
    // If decoding fails or there are no signed attributes, the list stays empty.
    if (CryptMsgUpdate(h, msg.data(), static_cast<DWORD>(msg.size()), TRUE) &&
        CryptMsgGetParam(h, CMSG_SIGNER_AUTH_ATTR_PARAM, 0, nullptr, &len)) {
      // The result starts with a structure holding pointers, so the room is made of void* to be
      // aligned for it. The + 1 rounds up: with 8-byte pointers, 100 bytes give 13 elements, or
      // 104 bytes. The names point into this room, so they are copied into strings before it goes.
      std::vector<void*> room(len / sizeof(void*) + 1);
      CryptMsgGetParam(h, CMSG_SIGNER_AUTH_ATTR_PARAM, 0, room.data(), &len);
      auto* attrs = reinterpret_cast<CRYPT_ATTRIBUTES*>(room.data());
      for (DWORD i = 0; i < attrs->cAttr; ++i) oids.push_back(attrs->rgAttr[i].pszObjId);
    }
    CryptMsgClose(h);
    return oids;
  }

  // Runs the attribute step alone, without a provider, so a refusal can be read from out.ok().
  void buildSignedAttributesFor(qv::Asn1Bytes& out, const char* contentType, const char* signerName) {
    qv::buildSignedAttributes(out, ByteVector(20, 0x22), signer_, contentType, signerName, fascn_);
  }

  PCCERT_CONTEXT signer_ = nullptr;
  Scratch scratch_;
  std::string home_;
  const ByteVector fascn_ = cryptfix::fromHex("d13810d828ab6c10c339e5a1685a08c92ade0a6184e739c3e7");
};

TEST_F(CmsBuilder, ChuidMessageVerifiesWithOpensslAndItsSignedBytesAreKept) {
  const ByteVector content = readFile(certfix::fixture("piv-golden/chuid.bin"));
  const ByteVector msg = build(content, true, true, kChuidType);
  ASSERT_FALSE(msg.empty());
  // 30 len, signedData OID, A0 len, 30 len, version 3, the SHA-1 digest set
  // (the lengths take two bytes each at this size).
  ASSERT_GT(msg.size(), 40u);
  // Offsets 2, 17 and 21 hold the two-byte lengths, which are skipped. The object identifier fills
  // 4 to 14, the A0 82 header 15 and 16, the version 23 to 25 and the digest set 26 to 38.
  EXPECT_EQ(cryptfix::toHex(ByteVector(msg.begin(), msg.begin() + 2)), "3082");
  EXPECT_EQ(cryptfix::toHex(ByteVector(msg.begin() + 4, msg.begin() + 17)), "06092a864886f70d010702a082");
  EXPECT_EQ(cryptfix::toHex(ByteVector(msg.begin() + 19, msg.begin() + 21)), "3082");
  EXPECT_EQ(cryptfix::toHex(ByteVector(msg.begin() + 23, msg.begin() + 39)), "020103310b300906052b0e03021a0500");
  EXPECT_EQ(attributeOids(msg),
            (std::vector<std::string>{"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4", kSignerName}));

  const std::string in = scratch_.write("chuid.p7", msg), out = scratch_.path("out.bin");
  std::string log;
  // The -noverify option skips only the check of the signer's certificate chain; signature and
  // digest are still checked. The certificate comes from the message itself, as withCert is true.
  EXPECT_EQ(certfix::run("openssl cms -verify -noverify -binary -inform DER -in '" + in + "' -out '" + out + "'", &log),
            0)
      << log;
  EXPECT_EQ(readFile(out), content);

  // "dataforsig.bin" holds the signed attributes with a SET tag in place of A0.
  const ByteVector kept = readFile(scratch_.path("dataforsig.bin"));
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept[0], 0x31);
  // CMS signs the attributes under the SET tag 31 but carries them under A0. Length and contents
  // are the same, so changing one byte must give a run found in the message.
  ByteVector asInMessage = kept;
  asInMessage[0] = 0xA0;
  EXPECT_NE(std::search(msg.begin(), msg.end(), asInMessage.begin(), asInMessage.end()), msg.end());

  // And our own reader agrees.
  std::ostringstream listing;
  qv::SignedMessageReader reader(msg, listing);
  ByteVector verified;
  qv::Certificate who;
  EXPECT_TRUE(reader.verifyAttached(verified, who));
  EXPECT_EQ(verified, content);
}

TEST_F(CmsBuilder, AttributesFollowTheContentType) {
  const ByteVector content(40, 0x11);
  EXPECT_EQ(
      attributeOids(build(content, true, true, kBiometricType)),
      (std::vector<std::string>{"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4", kSignerName, "2.16.840.1.101.3.6.6"}));
  // build() passes the signer name type here too, so its absence is due to the content type alone.
  EXPECT_EQ(attributeOids(build(content, true, true, "1.3.27.1.1.1")),
            (std::vector<std::string>{"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4"}));
}

TEST_F(CmsBuilder, DetachedWithoutCertificateVerifiesWithTheContentGiven) {
  const ByteVector content(300, 0x42);
  const ByteVector msg = build(content, false, false, kChuidType);
  ASSERT_FALSE(msg.empty());
  // Twenty equal bytes of the content are enough to show it was not embedded; search returns the
  // end when nothing matches.
  EXPECT_EQ(std::search(msg.begin(), msg.end(), content.begin(), content.begin() + 20), msg.end());
  const std::string in = scratch_.write("detached.p7", msg), data = scratch_.write("data.bin", content);
  std::string log;
  // The message carries neither content nor certificate, so both are supplied with -content and
  // -certfile.
  EXPECT_EQ(certfix::run("openssl cms -verify -noverify -binary -inform DER -in '" + in + "' -content '" + data +
                             "' -certfile '" + certfix::fixture("piv-golden/key-mgmt.crt") + "' -out /dev/null",
                         &log),
            0)
      << log;
}

// The golden card's key signs deterministically (PKCS #1 v1.5), so every
// form of the message is known to the byte.
TEST_F(CmsBuilder, MessagesAreTheKnownBytes) {
  // The sizes add up: the 40 content bytes cost 44, with two nested two-byte headers (713 - 669
  // and 2205 - 2161), and the certificate costs 1492 either way (2161 - 669 and 2205 - 713). A
  // signing time attribute would make the digests change from run to run.
  struct Case {
    bool withContent, withCert;
    std::size_t size;
    const char* sha256;
  } cases[] = {
      {false, false, 669, "38ac94e3e29596dcda054f1034c087c1167e39b51bb5341ef734037ddffb09f4"},
      {false, true, 2161, "c371b2410e858d31262ff924207246accd0cab51cbf93fa3c92e6e799be6b112"},
      {true, false, 713, "c687188458d328a9ae773a7026c475cea87d46dbbe7d2e32eba84791d972421b"},
      {true, true, 2205, "53e9ec1714f986d8cf4bfb7a2493878013db3922dd49fe683477a238aa02476d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.withContent) + std::to_string(c.withCert));
    const ByteVector msg = build(ByteVector(40, 0x11), c.withContent, c.withCert, kChuidType);
    EXPECT_EQ(msg.size(), c.size);
    ByteVector digest(32);
    unsigned length = 0;
    ASSERT_EQ(EVP_Digest(msg.data(), msg.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(cryptfix::toHex(digest), c.sha256);
  }
}

// A content type or attribute type that is no object identifier makes no
// message: nothing is signed or kept, and the error says why.
TEST_F(CmsBuilder, RefusedObjectIdentifierTextGivesNoMessage) {
  struct Case {
    const char* contentType;
    // The first number of an object identifier can only be 0, 1 or 2, so "3.5" is refused; "1.2.x"
    // has a part that is no number. The last case has a good content type, so only the attribute
    // type can cause the refusal.
    const char* signerName;
  } cases[] = {{"3.5", kSignerName}, {"1.2.x", kSignerName}, {"", kSignerName}, {kChuidType, "3.5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.contentType) + " " + c.signerName);
    DWORD spec = 0;
    qv::CryptProvider provider(signer_, spec);
    ASSERT_TRUE(provider.valid);
    // Cleared after the provider is opened, so the code read below must come from the builder.
    SetLastError(0);
    const ByteVector msg = qv::buildCmsSignedData(ByteVector(10, 1), true, provider, AT_KEYEXCHANGE, signer_, true,
                                                  c.contentType, c.signerName, fascn_);
    EXPECT_TRUE(msg.empty());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
    EXPECT_NE(access(scratch_.path("dataforsig.bin").c_str(), F_OK), 0) << "nothing was signed";

    qv::Asn1Bytes attributes;
    buildSignedAttributesFor(attributes, c.contentType, c.signerName);
    EXPECT_FALSE(attributes.ok());
  }
}

// No message goes out with an empty signature.
TEST_F(CmsBuilder, FailedSignatureGivesNoMessage) {
  // The other tests sign with AT_KEYEXCHANGE; asking for the AT_SIGNATURE key is what makes
  // signing fail here.
  EXPECT_TRUE(build(ByteVector(10, 1), true, true, kChuidType, AT_SIGNATURE).empty());
}

// A link at the name is replaced, not written through.
TEST_F(CmsBuilder, SignedBytesFileNeverFollowsALink) {
  const std::string target = scratch_.write("elsewhere.txt", ByteVector{'k', 'e', 'e', 'p'});
  ASSERT_EQ(symlink(target.c_str(), scratch_.path("dataforsig.bin").c_str()), 0);
  ASSERT_FALSE(build(ByteVector(10, 1), true, true, kChuidType).empty());
  EXPECT_EQ(readFile(target), (ByteVector{'k', 'e', 'e', 'p'}));
  struct stat st {};
  // lstat looks at the name itself. stat would follow a link and report the regular file behind
  // it, hiding the very case tested.
  ASSERT_EQ(lstat(scratch_.path("dataforsig.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readFile(scratch_.path("dataforsig.bin"))[0], 0x31);
}

}  // namespace
