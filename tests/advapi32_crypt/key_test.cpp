/*
 * Exercises symmetric and RSA keys through the CryptoAPI calls: making, importing, exporting,
 * encrypting and decrypting them. Expected results come from published vectors, from OpenSSL given
 * the same key, or from blobs laid out byte by byte. The fixture opens one provider context per
 * test, and its helpers build key blobs, import them and hand the handles to a list that is
 * emptied before the context is released. CryptoAPI keeps RSA numbers and ciphertext little-endian
 * while OpenSSL wants them big-endian, so data crossing between the two is reversed. The last test
 * stands outside the fixture because it works in a named container.
 */
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>

#include "advapi32_crypt/crypt_fixture.h"
#include "qv/rsa_oaep.h"

using namespace cryptfix;

namespace {

class CryptKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    // CRYPT_VERIFYCONTEXT with a null container name gives a context for temporary keys, so tests
    // don't meet each other's key pairs.
    ASSERT_TRUE(CryptAcquireContextA(&prov_, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
  }
  void TearDown() override {
    // Key handles belong to the context, so they have to go before it is released.
    for (HCRYPTKEY k : keys_) CryptDestroyKey(k);
    CryptReleaseContext(prov_, 0);
  }
  // Takes over the handle: the caller must not destroy it, since TearDown does. Returning it lets
  // an import helper end in a single statement.
  HCRYPTKEY track(HCRYPTKEY k) {
    keys_.push_back(k);
    return k;
  }
  // Builds the 12-byte prefix by hand: type, version 2, two reserved bytes, the algorithm and the
  // key length, then the raw key. Offset 12 is therefore where later tests look for key bytes in
  // an exported blob. The key is imported as exportable so that tests can wrap it or read it back.
  HCRYPTKEY plainKey(ALG_ID alg, const Bytes& raw) {
    Bytes blob = {PLAINTEXTKEYBLOB, 2, 0, 0};
    put32(blob, alg);
    put32(blob, static_cast<DWORD>(raw.size()));
    blob.insert(blob.end(), raw.begin(), raw.end());
    HCRYPTKEY k = 0;
    EXPECT_TRUE(CryptImportKey(prov_, blob.data(), static_cast<DWORD>(blob.size()), 0, CRYPT_EXPORTABLE, &k));
    return track(k);
  }
  HCRYPTKEY exponentOneKey() {
    Bytes blob = exponentOneBlob();
    HCRYPTKEY k = 0;
    EXPECT_TRUE(CryptImportKey(prov_, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k));
    return track(k);
  }
  // Works on its own copy, as CryptEncrypt overwrites the buffer in place. len goes in as the
  // plaintext length and comes back as the ciphertext length; the 64 spare bytes are more than the
  // one block of padding a symmetric cipher can add.
  Bytes encrypt(HCRYPTKEY k, Bytes data, BOOL final = TRUE) {
    DWORD len = static_cast<DWORD>(data.size());
    data.resize(data.size() + 64);
    EXPECT_TRUE(CryptEncrypt(k, 0, final, 0, data.data(), &len, static_cast<DWORD>(data.size())))
        << std::hex << GetLastError();
    data.resize(len);
    return data;
  }
  HCRYPTPROV prov_ = 0;
  std::vector<HCRYPTKEY> keys_;
};

// OpenSSL as the reference: the same cipher with PKCS #7 padding.
Bytes opensslEncrypt(const EVP_CIPHER* c, const Bytes& key, const Bytes& iv, const Bytes& data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(data.size() + 32);
  int a = 0, b = 0;
  // ECB takes no IV, so an empty one is passed as null and not as a pointer to no bytes.
  EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data());
  EVP_EncryptUpdate(ctx, out.data(), &a, data.data(), static_cast<int>(data.size()));
  // The padded last block goes right behind the a bytes already written, and the true size is a +
  // b. For 16 bytes under AES that makes 32.
  EVP_EncryptFinal_ex(ctx, out.data() + a, &b);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(a + b));
  return out;
}

// One row of the table below. An iv that parses to no bytes is not set on the key, and a null
// opensslKey means OpenSSL gets the same key bytes as the provider.
struct Vector {
  const char* what;
  ALG_ID alg;
  const char* key;
  DWORD mode;
  const char* iv;
  const char* plain;
  const char* firstBlock;  // published answer for the first block
  const EVP_CIPHER* (*cipher)();
  // Single DES is checked through OpenSSL's three-key cipher with the key repeated three times:
  // encrypting, decrypting and encrypting under one key leaves a single encryption.
  const char* opensslKey;
};

TEST_F(CryptKeys, KnownAnswersWithPkcs5Padding) {
  const Vector vectors[] = {
      {"AES-128 CBC, SP 800-38A F.2.1", CALG_AES_128, "2b7e151628aed2a6abf7158809cf4f3c", CRYPT_MODE_CBC,
       "000102030405060708090a0b0c0d0e0f", "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
       "7649abac8119b246cee98e9b12e9197d", EVP_aes_128_cbc, nullptr},
      {"AES-128 ECB, SP 800-38A F.1.1", CALG_AES_128, "2b7e151628aed2a6abf7158809cf4f3c", CRYPT_MODE_ECB, "",
       "6bc1bee22e409f96e93d7e117393172a", "3ad77bb40d7a3660a89ecaf32466ef97", EVP_aes_128_ecb, nullptr},
      {"AES-256 CBC, SP 800-38A F.2.5", CALG_AES_256,
       "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", CRYPT_MODE_CBC,
       "000102030405060708090a0b0c0d0e0f", "6bc1bee22e409f96e93d7e117393172a", "f58c4c04d6e5f1ba779eabfb5f7bfbd6",
       EVP_aes_256_cbc, nullptr},
      {"DES ECB", CALG_DES, "0123456789abcdef", CRYPT_MODE_ECB, "", "4e6f772069732074", "3fa40e8a984d4815",
       EVP_des_ede3_ecb, "0123456789abcdef0123456789abcdef0123456789abcdef"},
      {"3DES ECB, SP 800-67", CALG_3DES, "0123456789abcdef23456789abcdef01456789abcdef0123", CRYPT_MODE_ECB, "",
       "5468652071756663", "a826fd8ce53b855f", EVP_des_ede3_ecb, nullptr},
      {"3DES two key CBC", CALG_3DES_112, "0123456789abcdeffedcba9876543210", CRYPT_MODE_CBC, "", "4e6f772069732074",
       "d80a0d8b2bae5e4e", EVP_des_ede_cbc, nullptr},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.what);
    HCRYPTKEY k = plainKey(v.alg, fromHex(v.key));
    ASSERT_TRUE(CryptSetKeyParam(k, KP_MODE, reinterpret_cast<const BYTE*>(&v.mode), 0));
    Bytes iv = fromHex(v.iv);
    if (!iv.empty()) {
      ASSERT_TRUE(CryptSetKeyParam(k, KP_IV, iv.data(), 0));
    }
    Bytes plain = fromHex(v.plain);
    Bytes cipher = encrypt(k, plain);
    // The published answer has no padding, so only the leading hex digits can match it. A 16-byte
    // AES plaintext gives 32 bytes, or 64 digits, of which the first 32 are compared here; the
    // padding block is covered by the OpenSSL comparison.
    EXPECT_EQ(toHex(cipher).substr(0, std::strlen(v.firstBlock)), v.firstBlock);
    // A key whose IV was never set is expected to start from zeros. Eight bytes suit the 3DES
    // block; an AES row in CBC mode has to bring its own 16-byte IV.
    Bytes refIv = iv.empty() && v.mode == CRYPT_MODE_CBC ? Bytes(8, 0) : iv;
    EXPECT_EQ(cipher, opensslEncrypt(v.cipher(), fromHex(v.opensslKey ? v.opensslKey : v.key), refIv, plain));
    // Each final call starts again from the IV, and decryption gives the data back.
    EXPECT_EQ(encrypt(k, plain), cipher);
    DWORD len = static_cast<DWORD>(cipher.size());
    // Decryption also happens in place and lowers len to the length without padding, hence the
    // resize before comparing.
    ASSERT_TRUE(CryptDecrypt(k, 0, TRUE, 0, cipher.data(), &len));
    cipher.resize(len);
    EXPECT_EQ(cipher, plain);
  }
}

// Runs from the empty message to just past two blocks, 0 to 17 bytes for DES and 0 to 33 for AES,
// so that lengths below, on and above a block boundary are met.
TEST_F(CryptKeys, PaddingRoundTripsForEveryLength) {
  for (ALG_ID alg : {CALG_DES, CALG_AES_128}) {
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptGenKey(prov_, alg, CRYPT_EXPORTABLE, &k));
    track(k);
    DWORD block = 0, len = 4;
    ASSERT_TRUE(CryptGetKeyParam(k, KP_BLOCKLEN, reinterpret_cast<BYTE*>(&block), &len, 0));
    // KP_BLOCKLEN answers in bits: 64 for DES becomes 8 bytes.
    block /= 8;
    for (DWORD n = 0; n <= 2 * block + 1; ++n) {
      Bytes plain(n);
      // Bytes differ by position, up to 32 * 7 + 1 = 225 without wrapping, so a swapped or lost
      // byte would show.
      for (DWORD i = 0; i < n; ++i) plain[i] = static_cast<BYTE>(i * 7 + 1);
      Bytes c = encrypt(k, plain);
      // Padding adds at least one byte, so a full block grows by another one. With 8-byte blocks,
      // 7 bytes give 8, while 8 bytes give (8 / 8 + 1) * 8 = 16, and an empty message still gives
      // 8.
      EXPECT_EQ(c.size(), (n / block + 1) * block) << n;
      DWORD l = static_cast<DWORD>(c.size());
      ASSERT_TRUE(CryptDecrypt(k, 0, TRUE, 0, c.data(), &l));
      c.resize(l);
      EXPECT_EQ(c, plain);
    }
  }
}

TEST_F(CryptKeys, BadCiphertextIsRefusedAndLeftAlone) {
  HCRYPTKEY k = plainKey(CALG_AES_128, Bytes(16, 0x42));
  Bytes c = encrypt(k, Bytes(5, 1));
  Bytes tampered = c;
  tampered.back() ^= 0x55;  // the padding no longer checks
  Bytes before = tampered;
  DWORD len = static_cast<DWORD>(tampered.size());
  EXPECT_FALSE(CryptDecrypt(k, 0, TRUE, 0, tampered.data(), &len));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
  // Although decryption works in place, a failed call must leave both the buffer and the length as
  // they were, so the caller still holds the ciphertext.
  EXPECT_EQ(tampered, before);
  EXPECT_EQ(len, before.size());
  // None of these is a positive multiple of 16. Zero is refused too, because even an empty message
  // encrypts to one block. The 32-byte buffer keeps the claimed 17 inside real memory.
  for (DWORD bad : {0u, 15u, 17u}) {
    Bytes d(32, 0);
    len = bad;
    EXPECT_FALSE(CryptDecrypt(k, 0, TRUE, 0, d.data(), &len)) << bad;
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
  }
  // The failure did not spoil the key's chaining.
  len = static_cast<DWORD>(c.size());
  EXPECT_TRUE(CryptDecrypt(k, 0, TRUE, 0, c.data(), &len));
}

TEST_F(CryptKeys, ShortBufferReportsTheNeededLength) {
  HCRYPTKEY k = plainKey(CALG_DES, fromHex("0123456789abcdef"));
  Bytes d(8, 7);
  DWORD len = 8;
  // Eight bytes of DES plaintext become 16 with padding, but the buffer is said to hold 8. The
  // call has to report 16 through len without touching the data, so a caller can enlarge the
  // buffer and try again.
  EXPECT_FALSE(CryptEncrypt(k, 0, TRUE, 0, d.data(), &len, 8));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(d, Bytes(8, 7));
  len = 8;
  // With a null buffer the call is only a question about size: it succeeds and turns the plaintext
  // length 8 into 16.
  EXPECT_TRUE(CryptEncrypt(k, 0, TRUE, 0, nullptr, &len, 0));
  EXPECT_EQ(len, 16u);
}

TEST_F(CryptKeys, ChainingCarriesAcrossNonFinalCalls) {
  HCRYPTKEY k = plainKey(CALG_AES_128, Bytes(16, 9));
  Bytes plain(40);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<BYTE>(i);
  Bytes whole = encrypt(k, plain);
  // A non-final call adds no padding, so 32 bytes stay 32, and the last cipher block is kept as
  // the chaining value. The final call then turns the remaining 8 bytes into 16, and the two parts
  // must equal the 48 bytes made in one go.
  Bytes first = encrypt(k, Bytes(plain.begin(), plain.begin() + 32), FALSE);
  Bytes rest = encrypt(k, Bytes(plain.begin() + 32, plain.end()));
  first.insert(first.end(), rest.begin(), rest.end());
  EXPECT_EQ(first, whole);
  Bytes odd(5);
  DWORD len = 5;
  odd.resize(32);
  // Without padding, a non-final call can only take whole blocks, and 5 bytes are not one. The
  // buffer has room for 32, so space cannot be the reason for the refusal.
  EXPECT_FALSE(CryptEncrypt(k, 0, FALSE, 0, odd.data(), &len, 32));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
}

TEST_F(CryptKeys, EcbGivesEqualBlocksForEqualPlaintext) {
  HCRYPTKEY k = plainKey(CALG_3DES_112, fromHex("0123456789abcdeffedcba9876543210"));
  DWORD ecb = CRYPT_MODE_ECB, mode = 0, len = 4;
  ASSERT_TRUE(CryptSetKeyParam(k, KP_MODE, reinterpret_cast<BYTE*>(&ecb), 0));
  ASSERT_TRUE(CryptGetKeyParam(k, KP_MODE, reinterpret_cast<BYTE*>(&mode), &len, 0));
  EXPECT_EQ(mode, ecb);
  Bytes c = encrypt(k, Bytes(16, 0xAB));
  // Two data blocks of 8 bytes and a full block of padding make 24. Only the first two blocks had
  // equal plaintext, so only those are compared.
  ASSERT_EQ(c.size(), 24u);
  EXPECT_TRUE(std::equal(c.begin(), c.begin() + 8, c.begin() + 8));
  DWORD cfb = 4;
  EXPECT_FALSE(CryptSetKeyParam(k, KP_MODE, reinterpret_cast<BYTE*>(&cfb), 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
}

// Key lengths count the parity bits, so DES reports 64 and two-key 3DES 128. For RSA the block
// length is the modulus length.
TEST_F(CryptKeys, ParametersOfEachAlgorithm) {
  struct Case {
    ALG_ID alg;
    DWORD keyBits, blockBits;
  } cases[] = {{CALG_DES, 64, 64},       {CALG_3DES_112, 128, 64}, {CALG_3DES, 192, 64},
               {CALG_AES_128, 128, 128}, {CALG_AES_256, 256, 128}, {CALG_RSA_KEYX, 512, 512}};
  for (const auto& c : cases) {
    HCRYPTKEY k = 0;
    // The upper 16 bits of the flags carry the key length. RSA asks for 512 bits that way; zero
    // leaves the others at the length their algorithm implies.
    ASSERT_TRUE(CryptGenKey(prov_, c.alg, c.alg == CALG_RSA_KEYX ? (512u << 16) : 0, &k)) << c.alg;
    track(k);
    DWORD v = 0, len = 4;
    ASSERT_TRUE(CryptGetKeyParam(k, KP_KEYLEN, reinterpret_cast<BYTE*>(&v), &len, 0));
    EXPECT_EQ(v, c.keyBits) << c.alg;
    ASSERT_TRUE(CryptGetKeyParam(k, KP_BLOCKLEN, reinterpret_cast<BYTE*>(&v), &len, 0));
    EXPECT_EQ(v, c.blockBits) << c.alg;
    ASSERT_TRUE(CryptGetKeyParam(k, KP_ALGID, reinterpret_cast<BYTE*>(&v), &len, 0));
    EXPECT_EQ(v, c.alg);
  }
  HCRYPTKEY k = 0;
  EXPECT_FALSE(CryptGenKey(prov_, CALG_SHA1, 0, &k));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  // The length travels in the flags, so a length that is not accepted, here 500 bits, is reported
  // as bad flags.
  EXPECT_FALSE(CryptGenKey(prov_, CALG_RSA_SIGN, (500u << 16), &k));
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
}

TEST_F(CryptKeys, RsaEncryptionMatchesOpenSslInLittleEndian) {
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptGenKey(prov_, CALG_RSA_KEYX, (1024u << 16) | CRYPT_EXPORTABLE, &k));
  track(k);
  Bytes priv(2000);
  DWORD len = static_cast<DWORD>(priv.size());
  ASSERT_TRUE(CryptExportKey(k, 0, PRIVATEKEYBLOB, 0, priv.data(), &len));
  priv.resize(len);
  // After 20 bytes of headers come the modulus (128), five half-length values (5 * 64) and the
  // private exponent (128). That is 576, or 128 * 9 / 2, and 596 in total.
  EXPECT_EQ(len, 20u + 128 * 9 / 2);
  EVP_PKEY* pkey = pkeyFromBlob(priv);
  ASSERT_NE(pkey, nullptr);

  // Ours to OpenSSL.
  Bytes msg = fromHex("00112233445566778899");
  Bytes buf = msg;
  buf.resize(128);
  DWORD n = static_cast<DWORD>(msg.size());
  ASSERT_TRUE(CryptEncrypt(k, 0, TRUE, 0, buf.data(), &n, 128));
  ASSERT_EQ(n, 128u);
  // OpenSSL reads the ciphertext with its most significant byte first. The message inside needs no
  // reversal, only the RSA block as a whole.
  Bytes big = reversed(buf);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  Bytes out(128);
  size_t outLen = out.size();
  ASSERT_EQ(EVP_PKEY_decrypt(ctx, out.data(), &outLen, big.data(), big.size()), 1);
  out.resize(outLen);
  EXPECT_EQ(out, msg);

  // OpenSSL to ours.
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  Bytes c(128);
  size_t cLen = c.size();
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, c.data(), &cLen, msg.data(), msg.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  Bytes le = reversed(c);
  n = 128;
  ASSERT_TRUE(CryptDecrypt(k, 0, TRUE, 0, le.data(), &n));
  le.resize(n);
  EXPECT_EQ(le, msg);

  // Too long for the padding, or a ciphertext of the wrong size.
  Bytes longMsg(128 - 10, 1);
  // PKCS #1 padding takes at least 11 bytes, so a 128-byte modulus carries at most 117. This
  // message has 118, one too many.
  n = static_cast<DWORD>(longMsg.size());
  EXPECT_FALSE(CryptEncrypt(k, 0, TRUE, 0, longMsg.data(), &n, 128));
  EXPECT_EQ(GetLastError(), NTE_BAD_LEN);
  n = 127;
  EXPECT_FALSE(CryptDecrypt(k, 0, TRUE, 0, c.data(), &n));
  EXPECT_EQ(GetLastError(), NTE_BAD_LEN);
}

// OAEP as OpenSSL pads it: SHA-1 through the CRYPT_OAEP flag, other hashes
// and a label through the OAEP call; a changed byte or hash does not open.
TEST_F(CryptKeys, OaepFromOpenSslOpens) {
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptGenKey(prov_, CALG_RSA_KEYX, (1024u << 16) | CRYPT_EXPORTABLE, &k));
  track(k);
  Bytes priv(2000);
  DWORD len = static_cast<DWORD>(priv.size());
  ASSERT_TRUE(CryptExportKey(k, 0, PRIVATEKEYBLOB, 0, priv.data(), &len));
  priv.resize(len);
  EVP_PKEY* pkey = pkeyFromBlob(priv);
  ASSERT_NE(pkey, nullptr);
  const Bytes msg = fromHex("00112233445566778899aabbccddeeff");
  const Bytes label = {'l', 'b', 'l'};
  // Encrypts msg with OpenSSL, using md both for the label hash and for the mask, and returns the
  // block in the little-endian order the provider reads. SHA-256 leaves 128 - 2 * 32 - 2 = 62
  // bytes for data, so the 16-byte msg fits.
  auto seal = [&](const EVP_MD* md, const Bytes& lbl) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md);
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md);
    // The set0 call takes ownership of the label and frees it with the context, so it gets a heap
    // copy from OpenSSL's allocator and not the vector's own memory.
    if (!lbl.empty())
      EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, OPENSSL_memdup(lbl.data(), lbl.size()), static_cast<int>(lbl.size()));
    Bytes c(128);
    size_t n = c.size();
    EXPECT_EQ(EVP_PKEY_encrypt(ctx, c.data(), &n, msg.data(), msg.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    return reversed(c);
  };

  Bytes c = seal(EVP_sha1(), {});
  DWORD n = 128;
  ASSERT_TRUE(CryptDecrypt(k, 0, TRUE, CRYPT_OAEP, c.data(), &n)) << std::hex << GetLastError();
  // n has shrunk from 128 to the message length. Only the first n bytes are the result; the vector
  // itself keeps its 128 bytes.
  EXPECT_EQ(Bytes(c.begin(), c.begin() + n), msg);

  c = seal(EVP_sha256(), label);
  // Decryption overwrites c, so the failing cases each start from this untouched copy.
  const Bytes sealed = c;
  n = 128;
  ASSERT_TRUE(qvRsaDecryptOaep(k, "SHA256", "SHA256", label.data(), 3, c.data(), &n)) << std::hex << GetLastError();
  EXPECT_EQ(Bytes(c.begin(), c.begin() + n), msg);

  // flip is the index of the ciphertext byte to change. 128 lies just past the end of the block,
  // so the size check below leaves those rows unchanged and only the hash or label differs.
  struct Case {
    const char* what;
    const char* md;
    Bytes label;
    size_t flip;
  } bad[] = {
      {"another hash", "SHA1", label, 128}, {"no label", "SHA256", {}, 128}, {"a changed byte", "SHA256", label, 5}};
  for (const Case& b : bad) {
    c = sealed;
    if (b.flip < c.size()) c[b.flip] ^= 1;
    n = 128;
    EXPECT_FALSE(qvRsaDecryptOaep(k, b.md, b.md, b.label.data(), static_cast<DWORD>(b.label.size()), c.data(), &n))
        << b.what;
    // A wrong hash, a wrong label and a changed byte must give the same error, so the caller
    // learns nothing about which check failed.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA)) << b.what;
  }
  EVP_PKEY_free(pkey);
}

TEST_F(CryptKeys, PublicHalfCannotDecrypt) {
  HCRYPTKEY k = 0, pub = 0;
  ASSERT_TRUE(CryptGenKey(prov_, AT_KEYEXCHANGE, (512u << 16), &k));
  track(k);
  Bytes blob(200);
  DWORD len = static_cast<DWORD>(blob.size());
  ASSERT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, blob.data(), &len));
  // 20 bytes of headers and a 64-byte modulus.
  EXPECT_EQ(len, 84u);
  ASSERT_TRUE(CryptImportKey(prov_, blob.data(), len, 0, 0, &pub));
  track(pub);
  Bytes d(64, 1);
  DWORD n = 5;
  ASSERT_TRUE(CryptEncrypt(pub, 0, TRUE, 0, d.data(), &n, 64));
  // n is now 64 and d holds a proper ciphertext, so the missing private half is the only cause
  // left for the failure.
  EXPECT_FALSE(CryptDecrypt(pub, 0, TRUE, 0, d.data(), &n));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
  // Not exportable: the private blob stays inside.
  len = static_cast<DWORD>(blob.size());
  EXPECT_FALSE(CryptExportKey(k, 0, PRIVATEKEYBLOB, 0, blob.data(), &len));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);
}

// With a public exponent of 1, raising to that power changes nothing, so the wrapped block is the
// padded key itself. That makes the SIMPLEBLOB layout visible: 12 bytes of header, then 64 bytes
// in little-endian order.
TEST_F(CryptKeys, SimpleBlobUnderTheExponentOneKeyCarriesTheKeyInTheClear) {
  HCRYPTKEY x = exponentOneKey();
  const Bytes raw = fromHex("0123456789abcdeffedcba9876543210");
  HCRYPTKEY k = plainKey(CALG_3DES_112, raw);
  Bytes blob(200);
  DWORD len = static_cast<DWORD>(blob.size());
  ASSERT_TRUE(CryptExportKey(k, x, SIMPLEBLOB, 0, blob.data(), &len));
  ASSERT_EQ(len, 76u);
  blob.resize(len);
  // The algorithm of the wrapped key comes first, 0x6609 for CALG_3DES_112, then that of the
  // wrapping key, 0xa400 for CALG_RSA_KEYX, both little-endian.
  EXPECT_EQ(toHex(Bytes(blob.begin(), blob.begin() + 12)),
            "0102000009660000"
            "00a40000");
  Bytes block = reversed(Bytes(blob.begin() + 12, blob.end()));
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(block[1], 2);
  // In big-endian order the block is 0, 2, 45 filler bytes, a 0 and the 16 key bytes. The filler
  // at 2 to 46 may hold no zero, because the first zero, here at index 47, marks where the key
  // begins.
  EXPECT_EQ(std::count(block.begin() + 2, block.end() - 17, 0), 0);
  EXPECT_EQ(block[64 - 17], 0);
  EXPECT_EQ(Bytes(block.end() - 16, block.end()), raw);

  // A blob built by hand the same way imports as that key.
  Bytes hand(blob.begin(), blob.begin() + 12);
  Bytes body = {0, 2};
  // 64 - 3 - 16 = 45 filler bytes, and any nonzero value will do.
  body.insert(body.end(), 64 - 3 - 16, 0x5A);
  body.push_back(0);
  body.insert(body.end(), raw.begin(), raw.end());
  Bytes rb = reversed(body);
  hand.insert(hand.end(), rb.begin(), rb.end());
  HCRYPTKEY imported = 0;
  ASSERT_TRUE(CryptImportKey(prov_, hand.data(), static_cast<DWORD>(hand.size()), x, CRYPT_EXPORTABLE, &imported));
  track(imported);
  // Handles can't be compared, so equal ciphertext from the same plaintext stands for equal keys.
  EXPECT_EQ(encrypt(imported, Bytes(8, 3)), encrypt(k, Bytes(8, 3)));
  Bytes plain(100);
  len = static_cast<DWORD>(plain.size());
  ASSERT_TRUE(CryptExportKey(imported, 0, PLAINTEXTKEYBLOB, 0, plain.data(), &len));
  EXPECT_EQ(Bytes(plain.begin() + 12, plain.begin() + len), raw);
}

TEST_F(CryptKeys, SimpleBlobNeedsAnRsaKeyLargeEnough) {
  HCRYPTKEY aes = plainKey(CALG_AES_256, Bytes(32, 1));
  Bytes blob(300);
  DWORD len = static_cast<DWORD>(blob.size());
  EXPECT_FALSE(CryptExportKey(aes, 0, SIMPLEBLOB, 0, blob.data(), &len));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
  HCRYPTKEY x = exponentOneKey();
  len = static_cast<DWORD>(blob.size());
  ASSERT_TRUE(CryptExportKey(aes, x, SIMPLEBLOB, 0, blob.data(), &len));
  // A wrapped key fills a whole RSA block whatever its own length: 32 key bytes plus 11 of padding
  // fit into 64, so the size is again 12 + 64.
  EXPECT_EQ(len, 76u);
  // DES keys are kept with odd parity.
  HCRYPTKEY des = plainKey(CALG_DES, fromHex("0022446688aaccee"));
  len = static_cast<DWORD>(blob.size());
  ASSERT_TRUE(CryptExportKey(des, 0, PLAINTEXTKEYBLOB, 0, blob.data(), &len));
  // The low bit of a DES key byte is its parity bit. Each byte given here has an even number of
  // ones, so it comes back with that bit set: 00 as 01, 22 as 23, ee as ef.
  EXPECT_EQ(toHex(Bytes(blob.begin() + 12, blob.begin() + 20)), "0123456789abcdef");
}

// Changes a copy, so the calls can be nested to alter two bytes and the source blob stays usable
// for other rows. at must lie inside the blob.
Bytes withByte(Bytes b, size_t at, BYTE v) {
  b[at] = v;
  return b;
}

TEST_F(CryptKeys, BadBlobsAreRefused) {
  HCRYPTKEY x = exponentOneKey();
  const Bytes priv = exponentOneBlob();
  // The private blob opens with the same 20 header bytes and 64-byte modulus as a public one, so
  // cutting it at 84 and changing the type and the magic gives a valid public blob.
  Bytes pub(priv.begin(), priv.begin() + 84);
  pub[0] = PUBLICKEYBLOB;
  pub[8] = 'R', pub[9] = 'S', pub[10] = 'A', pub[11] = '1';
  Bytes simple = fromHex("010200000966000000a40000");
  // Under the exponent 1 key this body decrypts to itself, so it starts with 0x11 where the
  // padding needs 0.
  simple.resize(12 + 64, 0x11);
  Bytes mismatched = priv;
  mismatched[20 + 64] ^= 2;  // p no longer divides n
  Bytes bitsTooBig = priv;
  bitsTooBig[13] = 4;  // 1024 bits claimed by 308 bytes

  // with is the unwrapping key, or 0 for none. The exact error matters, as it shows the order of
  // checks: the unknown cipher row also has bad padding, yet must report the algorithm. In the row
  // whose length disagrees, 9 bytes are both claimed and present, but DES takes 8.
  struct Case {
    const char* what;
    Bytes blob;
    HCRYPTKEY with;
    DWORD error;
  } cases[] = {
      {"empty", {}, 0, NTE_BAD_DATA},
      {"header only", Bytes(priv.begin(), priv.begin() + 8), 0, NTE_BAD_DATA},
      {"private blob one byte short", Bytes(priv.begin(), priv.end() - 1), 0, NTE_BAD_DATA},
      {"public blob one byte short", Bytes(pub.begin(), pub.end() - 1), 0, NTE_BAD_DATA},
      {"unknown type", withByte(priv, 0, 0x55), 0, NTE_BAD_TYPE},
      {"wrong version", withByte(priv, 1, 3), 0, NTE_BAD_VER},
      {"public magic in private blob", withByte(priv, 11, '1'), 0, NTE_BAD_DATA},
      {"private magic in public blob", withByte(pub, 11, '2'), 0, NTE_BAD_DATA},
      {"symmetric algorithm on RSA blob", withByte(pub, 5, 0x66), 0, NTE_BAD_ALGID},
      {"bit length beyond the blob", bitsTooBig, 0, NTE_BAD_DATA},
      {"factors do not make the modulus", mismatched, 0, NTE_BAD_DATA},
      {"zero bit length", withByte(withByte(pub, 12, 0), 13, 0), 0, NTE_BAD_DATA},
      {"simple blob without unwrapping key", simple, 0, NTE_BAD_KEY},
      {"simple blob body short", Bytes(simple.begin(), simple.end() - 1), x, NTE_BAD_DATA},
      {"simple blob header only", Bytes(simple.begin(), simple.begin() + 10), x, NTE_BAD_DATA},
      {"simple blob bad padding", simple, x, NTE_BAD_DATA},
      {"simple blob unknown cipher", withByte(simple, 4, 0x77), x, NTE_BAD_ALGID},
      {"plaintext blob length disagrees", fromHex("0802000001660000090000000123456789abcdef01"), 0, NTE_BAD_DATA},
      {"plaintext blob short", fromHex("08020000016600000800000001234567"), 0, NTE_BAD_DATA},
  };
  for (const auto& c : cases) {
    // An exact-size heap copy lets the address checker see any overread.
    std::unique_ptr<BYTE[]> exact(new BYTE[c.blob.size() ? c.blob.size() : 1]);
    if (!c.blob.empty()) std::memcpy(exact.get(), c.blob.data(), c.blob.size());
    HCRYPTKEY k = 0;
    EXPECT_FALSE(CryptImportKey(prov_, exact.get(), static_cast<DWORD>(c.blob.size()), c.with, 0, &k)) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
}

// Importing a private blob must also install it as the context's exchange pair, so CryptGetUserKey
// finds it. The public blob exported from that second handle has to show the same modulus, bytes
// 20 to 83.
TEST_F(CryptKeys, ImportedPrivateKeyBecomesTheContainersPair) {
  Bytes blob = exponentOneBlob();
  HCRYPTKEY k = 0, user = 0;
  ASSERT_TRUE(CryptImportKey(prov_, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k));
  track(k);
  ASSERT_TRUE(CryptGetUserKey(prov_, AT_KEYEXCHANGE, &user));
  track(user);
  Bytes pub(100);
  DWORD len = static_cast<DWORD>(pub.size());
  ASSERT_TRUE(CryptExportKey(user, 0, PUBLICKEYBLOB, 0, pub.data(), &len));
  EXPECT_EQ(len, 84u);
  EXPECT_EQ(pub[16], 1);  // public exponent 1
  EXPECT_TRUE(std::equal(pub.begin() + 20, pub.begin() + 84, blob.begin() + 20));
}

}  // namespace

namespace {

TEST(CryptContainerKeys, TripleDesWrappedUnderTheContainersExchangeKey) {
  HCRYPTPROV p = 0;
  ASSERT_TRUE(CryptAcquireContextA(&p, "wrap test", MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_NEWKEYSET));
  HCRYPTKEY pair = 0, des = 0, back = 0;
  ASSERT_TRUE(CryptGenKey(p, CALG_RSA_KEYX, (1024u << 16) | CRYPT_EXPORTABLE, &pair));
  // 112 bits in the upper half of the flags, as the key commands pass them.
  ASSERT_TRUE(CryptGenKey(p, CALG_3DES_112, 0x00700001, &des));
  BYTE blob[1000];
  DWORD len = sizeof blob;
  // The flags above hold 0x0070, which is 112, in the upper half and CRYPT_EXPORTABLE in the low
  // bit; without that bit the key could not leave the container even wrapped.
  ASSERT_TRUE(CryptExportKey(des, pair, SIMPLEBLOB, 0, blob, &len));
  EXPECT_EQ(len, 12u + 128);
  ASSERT_TRUE(CryptImportKey(p, blob, len, pair, CRYPT_EXPORTABLE, &back));
  // Both buffers start alike and have room for the padding that takes 3 bytes to 8, so any
  // difference must come from the keys.
  BYTE a[16] = {1, 2, 3}, b[16] = {1, 2, 3};
  DWORD la = 3, lb = 3;
  ASSERT_TRUE(CryptEncrypt(des, 0, TRUE, 0, a, &la, sizeof a));
  ASSERT_TRUE(CryptEncrypt(back, 0, TRUE, 0, b, &lb, sizeof b));
  EXPECT_EQ(Bytes(a, a + la), Bytes(b, b + lb));
  // The public half alone cannot unwrap.
  BYTE pub[200];
  DWORD pl = sizeof pub;
  HCRYPTKEY pubKey = 0, none = 0;
  ASSERT_TRUE(CryptExportKey(pair, 0, PUBLICKEYBLOB, 0, pub, &pl));
  ASSERT_TRUE(CryptImportKey(p, pub, pl, 0, 0, &pubKey));
  EXPECT_FALSE(CryptImportKey(p, blob, len, pubKey, 0, &none));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
  // The failed import is expected to yield no key, so none is not in the list. The keys go before
  // their context.
  for (HCRYPTKEY k : {pair, des, back, pubKey}) CryptDestroyKey(k);
  CryptReleaseContext(p, 0);
}

}  // namespace
