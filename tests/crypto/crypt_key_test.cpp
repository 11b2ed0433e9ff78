/*
 * Checks qv::CryptKey by comparing its ciphertext with OpenSSL's for the same key and by
 * decrypting it again. Tests import a raw key with load(), pass data through run() in a chosen
 * padding mode, and compare with reference(), which expects data already padded to whole blocks.
 * Since one key object serves several calls, mode() also checks that ECB work leaves the key in
 * CBC. The last tests cover key blobs, key specs and the text description.
 */
#include "engine/crypto/crypt_key.h"

#include <openssl/evp.h>

#include <cstring>
#include <sstream>

#include "advapi32_crypt/crypt_fixture.h"

using namespace cryptfix;
using qv::CryptKey;

namespace {

const Bytes kDes3Key = fromHex("0123456789abcdeffedcba987654321089abcdef01234567");
const Bytes kAesKey = fromHex("2b3f4c92420bce57e3989dce43c2c7c5");

// OpenSSL as the reference: no padding, zero IV.
Bytes reference(const EVP_CIPHER* c, const Bytes& key, const Bytes& data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Sixteen zero bytes serve both ciphers: DES reads the first eight, AES all of them, and ECB
  // uses none.
  const Bytes iv(16, 0);
  Bytes out(data.size() + 32);
  int a = 0, b = 0;
  EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), iv.data());
  // Without this OpenSSL would add a padding block of its own, turning 8 bytes into 16 for DES.
  // With it, the data must be whole blocks.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &a, data.data(), static_cast<int>(data.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + a, &b);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(a + b));
  return out;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class KeyModes : public ::testing::Test {
 protected:
  void load(CryptKey& k, ALG_ID alg, const Bytes& raw) {
    // Exportable, because the blob test later takes the key out again.
    ASSERT_TRUE(k.importPlainKey(alg, CRYPT_EXPORTABLE, raw.data(), static_cast<DWORD>(raw.size())))
        << std::hex << GetLastError();
  }
  // Works in a copy and writes back to data only on success. A capacity of 0 means 64 bytes more
  // than the data, enough for any padding used here. The length goes in as the data size and comes
  // back as the result size, for example 5 in and 8 out for padded 3DES.
  static bool run(CryptKey& k, bool enc, Bytes& data, qv::PaddingMode mode, DWORD capacity = 0) {
    DWORD len = static_cast<DWORD>(data.size());
    const size_t room = capacity ? capacity : data.size() + 64;
    Bytes buf = data;
    buf.resize(std::max(room, data.size()));
    bool ok = enc ? k.encrypt(buf.data(), len, static_cast<DWORD>(room), mode) : k.decrypt(buf.data(), len, mode);
    if (ok) data.assign(buf.begin(), buf.begin() + len);
    return ok;
  }
  static DWORD mode(CryptKey& k) {
    DWORD m = 0, len = 4;
    EXPECT_TRUE(CryptGetKeyParam(k.key, KP_MODE, reinterpret_cast<BYTE*>(&m), &len, 0));
    return m;
  }
};

TEST_F(KeyModes, Pad8000AddsTheMarkerThenZerosAndComesBack) {
  CryptKey k;
  load(k, CALG_3DES, kDes3Key);
  struct Case {
    // The marker 80 is added even to data that already fills its blocks, so removal is never
    // ambiguous: 5 bytes gain 80 00 00, while 8 bytes and empty input each gain a whole block.
    Bytes plain, padded;
  } cases[] = {
      {fromHex("0102030405"), fromHex("0102030405800000")},
      {fromHex("0102030405060708"), fromHex("01020304050607088000000000000000")},
      {{}, fromHex("8000000000000000")},
  };
  for (const Case& c : cases) {
    Bytes d = c.plain;
    ASSERT_TRUE(run(k, true, d, qv::Pad8000Cbc));
    // Each case starts from the zero IV in the reference, so chaining state left from the case
    // before would show up here.
    EXPECT_EQ(d, reference(EVP_des_ede3_cbc(), kDes3Key, c.padded));
    ASSERT_TRUE(run(k, false, d, qv::Pad8000Cbc));
    EXPECT_EQ(d, c.plain);
  }
}

TEST_F(KeyModes, Pad8000RemovalFailsWithoutTheMarkerInTheLastBlock) {
  CryptKey k;
  load(k, CALG_3DES, kDes3Key);
  // Read from the end, the first text has a zero and then 07 where the marker should be, and the
  // second has no marker anywhere in its last block.
  for (const char* plain : {"0102030405060700",                  // last byte neither 00 nor 80
                            "01020304050607080000000000000000",  // a whole block of zeros
                            "0102030405060708"}) {               // 08 at the end
    // The reference adds no padding, so these endings reach decryption exactly as written.
    Bytes d = reference(EVP_des_ede3_cbc(), kDes3Key, fromHex(plain));
    const Bytes before = d;
    EXPECT_FALSE(run(k, false, d, qv::Pad8000Cbc)) << plain;
    EXPECT_EQ(d, before);
  }
}

TEST_F(KeyModes, Pad0000KeepsItsZerosOnDecryption) {
  CryptKey k;
  load(k, CALG_AES_128, kAesKey);
  Bytes d = fromHex("aabbcc");
  ASSERT_TRUE(run(k, true, d, qv::Pad0000Cbc));
  Bytes padded = fromHex("aabbcc");
  // Three bytes gain 13 zeros. Nothing marks where the data ended, so decryption returns all 16
  // bytes.
  padded.resize(16, 0);
  EXPECT_EQ(d, reference(EVP_aes_128_cbc(), kAesKey, padded));
  ASSERT_TRUE(run(k, false, d, qv::Pad0000Cbc));
  EXPECT_EQ(d, padded);
}

TEST_F(KeyModes, OwnPaddingBeyondTheCapacityLeavesTheDataAlone) {
  CryptKey k;
  load(k, CALG_3DES, kDes3Key);
  Bytes d(8, 0x11);
  // Eight bytes plus the marker need 16, so a capacity of 15 is one short.
  EXPECT_FALSE(run(k, true, d, qv::Pad8000Cbc, 15));
  EXPECT_EQ(d, Bytes(8, 0x11));
}

TEST_F(KeyModes, NoPaddingNeedsWholeBlocksAndReturnsToCbc) {
  CryptKey des, aes;
  load(des, CALG_DES, fromHex("0123456789abcdef"));
  load(aes, CALG_AES_128, kAesKey);
  // Twelve bytes are no multiple of DES's 8, and 24 are three DES blocks but only one and a half
  // AES blocks, so the check has to follow the algorithm's block size.
  Bytes twelve(12, 1), twentyFour(24, 2);
  EXPECT_FALSE(run(des, true, twelve, qv::NoPadEcb));
  EXPECT_EQ(twelve, Bytes(12, 1));
  EXPECT_FALSE(run(aes, true, twentyFour, qv::NoPadEcb));

  const Bytes plain = cat(Bytes(16, 0x5A), Bytes(16, 0x5A));
  Bytes d = plain;
  ASSERT_TRUE(run(aes, true, d, qv::NoPadEcb));
  EXPECT_EQ(d, reference(EVP_aes_128_ecb(), kAesKey, plain));
  EXPECT_EQ(mode(aes), static_cast<DWORD>(CRYPT_MODE_CBC));
  ASSERT_TRUE(run(aes, false, d, qv::NoPadEcb));
  EXPECT_EQ(d, plain);
  EXPECT_EQ(mode(aes), static_cast<DWORD>(CRYPT_MODE_CBC));

  // Run on the same key after the ECB calls, so a mode left at ECB would give the wrong bytes.
  d = plain;
  ASSERT_TRUE(run(aes, true, d, qv::NoPadCbc));
  EXPECT_EQ(d, reference(EVP_aes_128_cbc(), kAesKey, plain));
  ASSERT_TRUE(run(aes, false, d, qv::NoPadCbc));
  EXPECT_EQ(d, plain);
}

TEST_F(KeyModes, ProviderPaddingInCbcAndEcb) {
  CryptKey k;
  load(k, CALG_AES_128, kAesKey);
  for (size_t n : {0u, 5u, 16u, 31u}) {
    Bytes d(n, 0x33);
    ASSERT_TRUE(run(k, true, d, qv::PadPkcs5Cbc));
    // At least one byte is always added: 0 and 5 give 16, while 16 and 31 give 32.
    EXPECT_EQ(d.size(), (n / 16 + 1) * 16);
    ASSERT_TRUE(run(k, false, d, qv::PadPkcs5Cbc));
    EXPECT_EQ(d, Bytes(n, 0x33));
  }
  Bytes d(32, 0x44);
  ASSERT_TRUE(run(k, true, d, qv::PadPkcs5Ecb));
  ASSERT_EQ(d.size(), 48u);
  // Equal plain blocks give equal cipher blocks only in ECB; chaining would make them differ. The
  // 48 bytes are the 32 of data and a full padding block.
  EXPECT_TRUE(std::equal(d.begin(), d.begin() + 16, d.begin() + 16));
  EXPECT_EQ(mode(k), static_cast<DWORD>(CRYPT_MODE_CBC));
  ASSERT_TRUE(run(k, false, d, qv::PadPkcs5Ecb));
  EXPECT_EQ(d, Bytes(32, 0x44));
}

TEST_F(KeyModes, ShortKeysExportUnderTheExchangeKeyInTheClear) {
  // Every byte of both keys has odd parity, so a provider that corrects DES parity bits would
  // still return the same bytes.
  const Bytes desKey = fromHex("0123456789abcdef");
  const Bytes twoKey = fromHex("0123456789abcdeffedcba9876543210");
  for (auto [alg, raw] : {std::pair{CALG_DES, desKey}, std::pair{CALG_3DES_112, twoKey}}) {
    CryptKey k;
    load(k, alg, raw);
    Bytes blob(200);
    DWORD len = static_cast<DWORD>(blob.size());
    ASSERT_TRUE(k.exportBlob(0, SIMPLEBLOB, 0, blob.data(), len)) << std::hex << GetLastError();
    // An 8-byte blob header, a 4-byte algorithm identifier and a 64-byte key block make 76.
    ASSERT_EQ(len, 76u);
    // CryptoAPI stores the block with its lowest byte first. Once reversed, the raw key must be
    // its tail, at 56 to 63 for DES and 48 to 63 for the two-key form.
    Bytes body = reversed(Bytes(blob.begin() + 12, blob.begin() + 76));
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), body.end() - static_cast<long>(raw.size())));
  }
}

TEST_F(KeyModes, ParametersAndDescription) {
  CryptKey aes;
  load(aes, CALG_AES_256, Bytes(32, 7));
  DWORD spec = 0;
  EXPECT_FALSE(aes.keySpec(spec));
  std::ostringstream s;
  EXPECT_TRUE(aes.describe(s));
  // 26128 is the decimal value of CALG_AES_256 (0x6610), printed because the description has no
  // name for it.
  EXPECT_EQ(s.str(), "256 bit Undecoded alg of 26128 Key operates on 128 bit data.\n");

  CryptKey rsa;
  // The upper 16 bits of the flags give the key length in bits, here 1024.
  ASSERT_TRUE(rsa.generate(CALG_RSA_SIGN, (1024u << 16) | CRYPT_EXPORTABLE));
  EXPECT_TRUE(rsa.keySpec(spec));
  EXPECT_EQ(spec, static_cast<DWORD>(AT_SIGNATURE));
  // Emptied first, because describe() appends to the stream.
  s.str("");
  EXPECT_TRUE(rsa.describe(s));
  EXPECT_EQ(s.str(), "1024 bit RSA_SIGN Key operates on 1024 bit data.\n");

  CryptKey publicHalf;
  CryptKey pair;
  // Nothing has been imported or generated through pair; the public key is asked for by key spec
  // alone.
  ASSERT_TRUE(pair.copyPublicKeyTo(AT_SIGNATURE, publicHalf));
  Bytes blob(2000);
  DWORD len = static_cast<DWORD>(blob.size());
  ASSERT_TRUE(publicHalf.exportPublicKeyBlob(blob.data(), len));
  // The blob is an 8-byte header, a 12-byte RSA header and a 128-byte modulus, which matches 1024
  // bits.
  EXPECT_EQ(len, 20u + 128);
}

}  // namespace
