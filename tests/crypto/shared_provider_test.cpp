/*
 * Exercises the CryptoAPI context that SharedCryptProvider objects hold in common, and the
 * hashing, signing and export helpers that go with it. A global environment first prepares a
 * container directory and publishes an exchange key through an environment variable, so tests
 * start from settings that work and override them with ScopedSetting inside a block. The use
 * count, the context and the exchange key are static, so a provider object left alive would upset
 * the counts of the tests that follow. Expected values come from OpenSSL digests, from the known
 * key blob, or from the byte layout of CryptoAPI blobs.
 */
#include "engine/crypto/shared_provider.h"

#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "advapi32_crypt/crypt_fixture.h"
#include "support/scratch_dir.h"

using namespace cryptfix;
using qv::SharedCryptProvider;

namespace {

// A container directory and an exponent-one exchange key for the process.
class EngineEnv : public ContainerDirEnv {
 public:
  // The last argument of setenv lets it replace a value already present, so a key inherited from
  // the shell can't change the results.
  void SetUp() override {
    ContainerDirEnv::SetUp();
    blob() = exponentOneBlob();
    setenv("QV_SETTING_CRYPTO_EXCHANGE_KEY", toHex(blob()).c_str(), 1);
  }
  // A function-local static is built on first use, whatever the order in which globals are
  // initialised. The blob stays empty until SetUp fills it, so it must not be read during static
  // initialisation.
  static Bytes& blob() {
    static Bytes b;
    return b;
  }
};
// Registration has to happen before RUN_ALL_TESTS, and the initialiser of a global does that.
// GoogleTest takes ownership of the environment, so it must not be deleted through kEnv.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new EngineEnv);

TEST(SharedCryptProvider, LaterObjectsOnlyTakeAUse) {
  HCRYPTPROV context = 0;
  {
    SharedCryptProvider first;
    ASSERT_TRUE(SharedCryptProvider::isReady());
    EXPECT_TRUE(first.holdsUse);
    EXPECT_EQ(SharedCryptProvider::useCount, 1);
    // Kept beyond the block so that the same handle can be probed once the last use is gone.
    context = SharedCryptProvider::sharedContext;
    {
      // With no provider left to acquire, only a use can be taken.
      ScopedSetting none("QV_SETTING_CRYPTO_PROVIDERS", "");
      SharedCryptProvider second;
      EXPECT_TRUE(second.holdsUse);
      EXPECT_EQ(SharedCryptProvider::useCount, 2);
      EXPECT_EQ(SharedCryptProvider::sharedContext, context);
    }
    // The inner object's destructor took the count from 2 to 1. The context has to outlive it,
    // because first still depends on it.
    EXPECT_EQ(SharedCryptProvider::useCount, 1);
    EXPECT_TRUE(SharedCryptProvider::isReady());
    EXPECT_EQ(first.providerName(), MS_ENH_RSA_AES_PROV_XP_A);
    EXPECT_EQ(first.providerType(), static_cast<DWORD>(PROV_RSA_AES));
    EXPECT_NE(first.containerName(), "");
  }
  EXPECT_EQ(SharedCryptProvider::useCount, 0);
  EXPECT_FALSE(SharedCryptProvider::isReady());
  // Four bytes are enough for the DWORD, so a refusal here can't be for want of room: the handle
  // itself ended with the last use.
  DWORD type = 0, len = 4;
  EXPECT_FALSE(CryptGetProvParam(context, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &len, 0));
}

TEST(SharedCryptProvider, MissingProvidersAreRetriedByEachObject) {
  {
    ScopedSetting none("QV_SETTING_CRYPTO_PROVIDERS", "");
    SharedCryptProvider a;
    EXPECT_FALSE(a.holdsUse);
    EXPECT_FALSE(SharedCryptProvider::isReady());
    // Object a is still alive but took no use, so b finds no context and has to try for itself.
    // The count stays 0, and the check after the block shows that neither destructor lowered it
    // below that.
    SharedCryptProvider b;
    EXPECT_FALSE(b.holdsUse);
    EXPECT_EQ(SharedCryptProvider::useCount, 0);
    EXPECT_EQ(b.providerName(), "");
    EXPECT_EQ(b.providerType(), 0u);
  }
  EXPECT_EQ(SharedCryptProvider::useCount, 0);
  {
    // The third provider alone still serves.
    ScopedSetting last("QV_SETTING_CRYPTO_PROVIDERS", MS_ENHANCED_PROV_A);
    SharedCryptProvider c;
    EXPECT_TRUE(SharedCryptProvider::isReady());
    EXPECT_EQ(c.providerName(), MS_ENHANCED_PROV_A);
    EXPECT_EQ(c.containerName(), SharedCryptProvider::kProgramContainer);
  }
  // The narrowed list ended with the block, and the earlier failures must not keep this object
  // from getting a context.
  SharedCryptProvider d;
  EXPECT_TRUE(SharedCryptProvider::isReady());
}

TEST(SharedCryptProvider, MissingContainerIsCreatedOnRetry) {
  const qvtest::ScratchDir scratch("qv-crypt-");
  ASSERT_TRUE(scratch.ok()) << scratch.error();
  const std::string& dir = scratch.str();
  ScopedSetting fresh("QV_SETTING_CRYPTO_CONTAINER_DIR", dir);
  HCRYPTPROV h = 0;
  // Flags of 0 only open a container that exists. This must fail first, or the acquire below would
  // prove nothing about creating one.
  EXPECT_FALSE(CryptAcquireContextA(&h, nullptr, MS_ENH_RSA_AES_PROV_XP_A, PROV_RSA_AES, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  // The null name stands for the user's default container, which the plain open just reported as
  // missing. Success therefore means that acquire made it.
  ASSERT_TRUE(SharedCryptProvider::acquire(MS_ENH_RSA_AES_PROV_XP_A, 0, nullptr, PROV_RSA_AES, h));
  CryptReleaseContext(h, 0);
  // A plain open now works after the first handle was released, so the container outlasts the
  // handle that created it.
  EXPECT_TRUE(CryptAcquireContextA(&h, nullptr, MS_ENH_RSA_AES_PROV_XP_A, PROV_RSA_AES, 0));
  CryptReleaseContext(h, 0);
  EXPECT_FALSE(SharedCryptProvider::acquire("No Such Provider", 0, "x", PROV_RSA_AES, h));
}

TEST(SharedCryptProvider, WithoutAnExchangeKeyTheContextIsHeldButNotReady) {
  struct Case {
    const char* value;
    DWORD error;
  };
  // Only a 308-byte private blob of a 512-bit exchange key with exponent 1 serves.
  const std::string good = toHex(EngineEnv::blob());
  // Two hex characters make one byte, so byte n of the blob starts at character 2n. Dropping the
  // last two characters leaves 307 of the 308 bytes.
  std::string otherExponent = good, signatureKey = good, shortBlob = good.substr(0, good.size() - 2);
  // Characters 32 to 39 are bytes 16 to 19, the little-endian public exponent. The new bytes 01 00
  // 01 00 read as 65537 instead of 1.
  otherExponent.replace(32, 8, "01000100");
  // Characters 8 to 15 are bytes 4 to 7, the algorithm identifier of the blob header. The new
  // bytes read as 0x2400, CALG_RSA_SIGN, so the blob no longer claims to be an exchange key.
  signatureKey.replace(8, 8, "00240000");
  // An empty setting counts as no key at all, while text that isn't hex and bytes of the wrong
  // shape count as bad data.
  const Case cases[] = {{"", NTE_NO_KEY},
                        {"07 02 zz", NTE_BAD_DATA},
                        {"0702000000a40000", NTE_BAD_DATA},
                        {otherExponent.c_str(), NTE_BAD_DATA},
                        {signatureKey.c_str(), NTE_BAD_DATA},
                        {shortBlob.c_str(), NTE_BAD_DATA}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    {
      ScopedSetting none("QV_SETTING_CRYPTO_EXCHANGE_KEY", c.value);
      SharedCryptProvider a;
      // Read straight after the constructor, before another call can replace the error it left.
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_TRUE(a.holdsUse);
      EXPECT_FALSE(SharedCryptProvider::isReady());
      EXPECT_EQ(SharedCryptProvider::useCount, 1);
    }
    EXPECT_EQ(SharedCryptProvider::useCount, 0);
  }
  ScopedSetting none("QV_SETTING_CRYPTO_EXCHANGE_KEY", "");
  // Allocated on the heap so that it can end before b, which is created later; nested scopes would
  // destroy them the other way round.
  auto* a = new SharedCryptProvider;
  EXPECT_FALSE(SharedCryptProvider::isReady());
  {
    // Once the key is there the next object gets a ready context.
    ScopedSetting key("QV_SETTING_CRYPTO_EXCHANGE_KEY", toHex(EngineEnv::blob()));
    // The context is already held but has no exchange key, so this constructor must try the key
    // again and not merely raise the count from 1 to 2.
    SharedCryptProvider b;
    EXPECT_TRUE(SharedCryptProvider::isReady());
    EXPECT_EQ(SharedCryptProvider::useCount, 2);
    // The object that first acquired the context goes while b still has a use, so the context must
    // stay ready.
    delete a;
    EXPECT_TRUE(SharedCryptProvider::isReady());
  }
  EXPECT_EQ(SharedCryptProvider::useCount, 0);
}

// The exchange key lands in the program's own container: a user's default
// container and a container of their own keep their exchange pairs.
TEST(SharedCryptProvider, ExchangeKeyGoesIntoTheProgramsContainerOnly) {
  // A null container means the default one of that provider. Each row names a place where a user's
  // own exchange pair could live.
  struct Mine {
    const char* provider;
    const char* container;
    DWORD type;
  };
  const Mine mine[] = {{MS_ENH_RSA_AES_PROV_XP_A, nullptr, PROV_RSA_AES},
                       {MS_ENH_RSA_AES_PROV_A, "My", PROV_RSA_AES},
                       {MS_ENHANCED_PROV_A, "personal", PROV_RSA_FULL}};
  std::vector<Bytes> before;
  for (const Mine& m : mine) {
    HCRYPTPROV h = 0;
    ASSERT_TRUE(SharedCryptProvider::acquire(m.provider, 0, m.container, m.type, h));
    HCRYPTKEY k = 0;
    // The upper 16 bits of the flags carry the key length, here 1024 bits, and the lower bits
    // carry options such as CRYPT_EXPORTABLE.
    ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, (1024u << 16) | CRYPT_EXPORTABLE, &k));
    // A public blob of a 1024-bit key takes 8 + 12 + 128 = 148 bytes, so 300 is ample.
    BYTE blob[300];
    DWORD len = sizeof blob;
    ASSERT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, blob, &len));
    before.emplace_back(blob, blob + len);
    CryptDestroyKey(k);
    CryptReleaseContext(h, 0);
  }
  {
    // Building the object brings the exchange key into the program's container, the step that
    // could disturb the pairs recorded above.
    SharedCryptProvider p;
    ASSERT_TRUE(SharedCryptProvider::isReady());
    EXPECT_EQ(p.containerName(), SharedCryptProvider::kProgramContainer);
  }
  for (size_t i = 0; i < std::size(mine); ++i) {
    HCRYPTPROV h = 0;
    // With flags of 0 a container that had vanished fails here and isn't silently made anew.
    ASSERT_TRUE(CryptAcquireContextA(&h, mine[i].container, mine[i].provider, mine[i].type, 0));
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &k));
    BYTE blob[300];
    DWORD len = sizeof blob;
    ASSERT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, blob, &len));
    // The public blob holds the modulus, so a replaced pair would show up as different bytes.
    // Entry i of before belongs to row i of mine.
    EXPECT_EQ(Bytes(blob, blob + len), before[i]) << (mine[i].container ? mine[i].container : "default");
    CryptDestroyKey(k);
    CryptReleaseContext(h, 0);
  }
}

TEST(SharedCryptProvider, ExchangeKeyIsTheProgramContainersExchangePair) {
  SharedCryptProvider p;
  ASSERT_TRUE(SharedCryptProvider::isReady());
  HCRYPTKEY user = 0;
  ASSERT_TRUE(p.getUserKey(AT_KEYEXCHANGE, user));
  BYTE blob[200];
  DWORD len = sizeof blob;
  ASSERT_TRUE(p.exportKey(user, 0, PUBLICKEYBLOB, 0, blob, len));
  // A 512-bit public blob is an 8-byte header, a 12-byte RSA header and a 64-byte modulus: 84
  // bytes.
  ASSERT_EQ(len, 84u);
  EXPECT_EQ(blob[16], 1);
  // Public and private blobs both place the modulus at offset 20, so the two can be compared
  // without parsing.
  EXPECT_EQ(0, std::memcmp(blob + 20, EngineEnv::blob().data() + 20, 64));
  CryptDestroyKey(user);

  // A DES key wrapped under it shows its bytes, reversed, at the blob's start.
  HCRYPTKEY des = 0;
  ASSERT_TRUE(p.generateKey(CALG_DES, CRYPT_EXPORTABLE, des));
  BYTE simple[200], plain[50];
  // A wrapped key needs 8 header bytes, 4 for the wrapping algorithm and 64 for the RSA block, 76
  // in all. Offering 75 must fail yet report 76, which the next call then uses as its capacity.
  DWORD sl = 75, pl = sizeof plain;
  EXPECT_FALSE(p.exportKey(des, SharedCryptProvider::exchangeKey, SIMPLEBLOB, 0, simple, sl));
  EXPECT_EQ(sl, 76u);
  ASSERT_TRUE(p.exportKey(des, SharedCryptProvider::exchangeKey, SIMPLEBLOB, 0, simple, sl));
  ASSERT_TRUE(p.exportKey(des, 0, PLAINTEXTKEYBLOB, 0, plain, pl));
  qv::reverseBytes(simple + 12, 64);
  // With exponent 1 the RSA step leaves the padded block unchanged, so the key can be read without
  // decrypting. The 8 key bytes end the reversed block; in the plaintext blob they follow an
  // 8-byte header and a 4-byte length.
  EXPECT_EQ(0, std::memcmp(simple + 12 + 64 - 8, plain + 12, 8));
  // PKCS #1 padding puts a zero byte between the filler and the key.
  EXPECT_EQ(simple[12 + 64 - 9], 0);
  CryptDestroyKey(des);
}

TEST(SharedCryptProvider, ExportPublicKeyInfoOfTheExchangeKey) {
  SharedCryptProvider p;
  // The buffer is read as a structure containing pointers, so a plain BYTE array might not be
  // aligned for it.
  alignas(CERT_PUBLIC_KEY_INFO) BYTE room[400];
  DWORD len = 10;
  EXPECT_FALSE(p.exportPublicKeyInfo(AT_KEYEXCHANGE, reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(room), len));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  // The length goes in as capacity and comes out as size, so it must be set again after the
  // refused call.
  len = sizeof room;
  ASSERT_TRUE(p.exportPublicKeyInfo(AT_KEYEXCHANGE, reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(room), len));
  const auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(room);
  EXPECT_STREQ(info->Algorithm.pszObjId, szOID_RSA_RSA);
  // SEQUENCE { INTEGER 00 <64-byte modulus>, INTEGER 1 }
  ASSERT_EQ(info->PublicKey.cbData, 2u + 2 + 65 + 3);
  const BYTE* der = info->PublicKey.pbData;
  EXPECT_EQ(0, std::memcmp(der + info->PublicKey.cbData - 3, "\x02\x01\x01", 3));
  // CryptoAPI stores the modulus with its low byte first and DER with its high byte first. In the
  // DER it starts at offset 5, after two 2-byte headers and the leading zero.
  Bytes modulus = reversed(Bytes(EngineEnv::blob().begin() + 20, EngineEnv::blob().begin() + 84));
  EXPECT_EQ(Bytes(der + 5, der + 69), modulus);
}

TEST(SharedCryptProvider, ListAlgorithms) {
  SharedCryptProvider p;
  std::ostringstream match, none;
  EXPECT_TRUE(p.listAlgorithms(CALG_AES_128, 128, match));
  EXPECT_NE(match.str().find("  AES 128 of bitlen 128\n"), std::string::npos);
  EXPECT_NE(match.str().find("  RSA_KEYX of bitlen 1024\n"), std::string::npos);
  EXPECT_EQ(match.str().rfind("  SHA-1 of bitlen 160\n", 0), 0u);
  // The list is written in full whether or not the requested pair is in it, so only the return
  // value tells that AES-128 has no 192-bit length.
  EXPECT_FALSE(p.listAlgorithms(CALG_AES_128, 192, none));
  EXPECT_EQ(none.str(), match.str());
}

TEST(SharedCryptProvider, ListAlgorithmsRefusedWritesOnlyTheReport) {
  ScopedSetting none("QV_SETTING_CRYPTO_PROVIDERS", "");
  SharedCryptProvider p;
  std::ostringstream out;
  EXPECT_FALSE(p.listAlgorithms(CALG_SHA1, 160, out));
  EXPECT_EQ(out.str(), "Bad UID.\r\n(80090001)\n");
}

// Gives the reference digest. The buffer starts at OpenSSL's largest digest size and is cut to the
// length actually written.
Bytes digestOf(const EVP_MD* md, const Bytes& data) {
  Bytes d(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &n, md, nullptr);
  d.resize(n);
  return d;
}

TEST(SharedCryptProvider, HashFileMatchesOpenSsl) {
  SharedCryptProvider p;
  const qvtest::ScratchDir scratch("qv-crypt-");
  ASSERT_TRUE(scratch.ok()) << scratch.error();
  const std::string& dir = scratch.str();
  struct Alg {
    ALG_ID id;
    const EVP_MD* (*md)();
  } algs[] = {{CALG_SHA1, EVP_sha1}, {CALG_SHA_256, EVP_sha256}, {CALG_MD5, EVP_md5}};
  // The sizes cover an empty file, both sides of one and of 4096 bytes, and a longer file with a
  // remainder: 3 * 4096 + 17 = 12305.
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{3 * 4096 + 17}}) {
    Bytes data(size);
    // The product alone repeats every 256 bytes. The shifted term makes the stretches differ, so a
    // block read twice or out of order changes the digest.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<BYTE>((i * 31) ^ (i >> 8));
    const std::string path = dir + "/f" + std::to_string(size);
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // hashFile opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
    for (const auto& a : algs) {
      qv::ByteVector out;
      ASSERT_TRUE(qv::hashFile(path, out, a.id)) << size;
      EXPECT_EQ(Bytes(out.begin(), out.end()), digestOf(a.md(), data)) << size << " " << a.id;
    }
  }
  qv::ByteVector out = {7};
  EXPECT_FALSE(qv::hashFile("", out, CALG_SHA1));
  EXPECT_FALSE(qv::hashFile(dir + "/missing", out, CALG_SHA1));
  // The file is readable here, so the refusal is about the algorithm: DES is a cipher, not a hash.
  EXPECT_FALSE(qv::hashFile(dir + "/f1", out, CALG_DES));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  // A folder opens but cannot be read: a failed read is no hash of nothing.
  EXPECT_FALSE(qv::hashFile(dir, out, CALG_SHA1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_READ_FAULT));
}

TEST(SharedCryptProvider, HashDataAndCipherRoundTrip) {
  SharedCryptProvider p;
  const Bytes data = {'a', 'b', 'c'};
  BYTE out[64];
  DWORD len = 0;
  ASSERT_TRUE(p.hashData(data.data(), 3, out, len, CALG_SHA_256, sizeof out));
  EXPECT_EQ(Bytes(out, out + len), digestOf(EVP_sha256(), data));
  // SHA-256 needs 32 bytes, so a capacity of 31 misses by one.
  EXPECT_FALSE(p.hashData(data.data(), 3, out, len, CALG_SHA_256, 31));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));

  HCRYPTKEY aes = 0;
  ASSERT_TRUE(p.generateKey(CALG_AES_128, 0, aes));
  BYTE buf[32] = {1, 2, 3, 4, 5};
  DWORD n = 5;
  // Padding fills the 5 bytes up to one 16-byte AES block, in place, so the buffer has to be
  // larger than the data. Decryption brings n back to 5.
  ASSERT_TRUE(p.encryptFinal(aes, buf, n, sizeof buf, 0));
  EXPECT_EQ(n, 16u);
  ASSERT_TRUE(p.decryptFinal(aes, buf, n, 0));
  EXPECT_EQ(Bytes(buf, buf + n), (Bytes{1, 2, 3, 4, 5}));
  CryptDestroyKey(aes);
}

TEST(SharedCryptProvider, SignHashSha1VerifiesWithThePublicHalf) {
  SharedCryptProvider p;
  HCRYPTKEY pair = 0, pub = 0;
  ASSERT_TRUE(p.generateKey(CALG_RSA_SIGN, (512u << 16) | CRYPT_EXPORTABLE, pair));
  BYTE blob[200];
  DWORD bl = sizeof blob;
  ASSERT_TRUE(p.exportKey(pair, 0, PUBLICKEYBLOB, 0, blob, bl));
  // Only the public half is imported, so verification runs through a handle that has no private
  // key.
  ASSERT_TRUE(p.importKey(blob, bl, 0, 0, pub));

  BYTE data[40] = "data to be signed";
  BYTE sig[100];
  DWORD sl = sizeof sig;
  // No key is passed: AT_SIGNATURE selects the signature pair that generateKey has just put in the
  // container. The signature is as long as the 512-bit modulus, 64 bytes.
  ASSERT_TRUE(qv::signHashSha1(AT_SIGNATURE, 0, data, 17, sig, sl));
  EXPECT_EQ(sl, 64u);
  EXPECT_TRUE(p.verifySignature(pub, data, 17, sig, sl, 0, CALG_SHA1));
  data[0] ^= 1;
  EXPECT_FALSE(p.verifySignature(pub, data, 17, sig, sl, 0, CALG_SHA1));
  EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);
  // The same bytes under another hash are not a signature of it.
  data[0] ^= 1;
  EXPECT_FALSE(p.verifySignature(pub, data, 17, sig, sl, 0, CALG_MD5));
  CryptDestroyKey(pub);
  CryptDestroyKey(pair);
}

TEST(ReverseBytes, ReversesInPlace) {
  struct Case {
    Bytes in, out;
  } cases[] = {{{}, {}}, {{1}, {1}}, {{1, 2}, {2, 1}}, {{1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}}};
  // Copied by value because the reversal changes c.in in place. The rows cover empty, single, even
  // and odd lengths.
  for (auto c : cases) {
    qv::reverseBytes(c.in.data(), static_cast<int>(c.in.size()));
    EXPECT_EQ(c.in, c.out);
  }
}

TEST(PrintLastError, SystemTextThenCodeInHex) {
  struct Case {
    DWORD code;
    const char* text;
  } cases[] = {
      {NTE_BAD_KEYSET, "Keyset does not exist\r\n(80090016)\n"},
      {0, "The operation completed successfully.\r\n(0)\n"},
      {0x1234567, "(1234567)\n"},
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n(2)\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    SetLastError(c.code);
    qv::printLastError(out);
    // A number written afterwards shows whether the stream was left in hex: it would then print ff
    // instead of 255.
    out << 255;
    EXPECT_EQ(out.str(), std::string(c.text) + "255");
  }
}

}  // namespace
