// Chained encryption split over many calls, empty calls included, and RSA
// keys of every size the blobs allow, not only multiples of 16 bits.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "advapi32_crypt/crypt_fixture.h"

using namespace cryptfix;

namespace {

// Gives each test its own context; RsaSizes below derives from it to share that setup.
class CryptSplit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CryptAcquireContextA(&prov_, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
  }
  void TearDown() override { CryptReleaseContext(prov_, 0); }
  HCRYPTPROV prov_ = 0;
};

// Chunk lengths in blocks; the last chunk is the final call and may be
// partial (its extra bytes follow in `tail`).
struct Split {
  // A 0 that isn't last stands for an empty non-final call, which must leave the chaining state
  // alone.
  std::vector<int> blocks;
  int tail;
};

TEST_F(CryptSplit, NonFinalCallsOfAnyLengthChainLikeOneCall) {
  const ALG_ID algs[] = {CALG_DES, CALG_3DES_112, CALG_3DES, CALG_AES_128, CALG_AES_192, CALG_AES_256};
  const Split splits[] = {
      {{0, 0}, 0},    {{0, 1}, 3},    {{1, 0}, 0},    {{0, 0, 0, 2}, 5}, {{2, 0, 1}, 0},
      {{1, 1, 1}, 7}, {{3, 0, 0}, 1}, {{0, 2, 0}, 0}, {{1, 0, 0, 0}, 2}, {{4}, 0},
  };
  int cases = 0;
  for (ALG_ID alg : algs) {
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptGenKey(prov_, alg, 0, &k));
    DWORD bits = 0, len = 4;
    ASSERT_TRUE(CryptGetKeyParam(k, KP_BLOCKLEN, reinterpret_cast<BYTE*>(&bits), &len, 0));
    // KP_BLOCKLEN is in bits, so b is 8 for the DES family and 16 for AES.
    const size_t b = bits / 8;
    for (const Split& s : splits) {
      SCOPED_TRACE(testing::Message() << "alg " << std::hex << alg << " case " << std::dec << cases);
      size_t total = static_cast<size_t>(s.tail);
      for (int n : s.blocks) total += static_cast<size_t>(n) * b;
      Bytes plain(total);
      // Multiplying by 13 gives no repeated byte within 256, and the longest input is far shorter,
      // so lost or swapped blocks show up in the comparison.
      for (size_t i = 0; i < total; ++i) plain[i] = static_cast<BYTE>(i * 13 + 5);

      Bytes whole = plain;
      // The final call pads, by a whole block when the data already ends on a boundary: four AES
      // blocks go from 64 to 80 bytes.
      whole.resize(total + b);
      DWORD wl = static_cast<DWORD>(total);
      // The same key then encrypts the pieces without being reset, so the comparison also relies
      // on a final call returning the chain to its starting state.
      ASSERT_TRUE(CryptEncrypt(k, 0, TRUE, 0, whole.data(), &wl, static_cast<DWORD>(whole.size())));
      whole.resize(wl);

      Bytes pieces;
      size_t at = 0;
      for (size_t i = 0; i < s.blocks.size(); ++i) {
        const bool last = i + 1 == s.blocks.size();
        // Only the last chunk gets the tail, because non-final calls must be whole blocks. For {0,
        // 0, 0, 2} with tail 5 and AES, the calls take 0, 0, 0 and 37 bytes.
        const size_t n = static_cast<size_t>(s.blocks[i]) * b + (last ? static_cast<size_t>(s.tail) : 0);
        Bytes chunk(plain.begin() + static_cast<long>(at), plain.begin() + static_cast<long>(at + n));
        chunk.resize(n + b);
        DWORD cl = static_cast<DWORD>(n);
        ASSERT_TRUE(CryptEncrypt(k, 0, last, 0, chunk.data(), &cl, static_cast<DWORD>(chunk.size())))
            << std::hex << GetLastError();
        // cl is the count actually written; the rest of the chunk is spare room and must not be
        // copied.
        pieces.insert(pieces.end(), chunk.begin(), chunk.begin() + cl);
        at += n;
      }
      EXPECT_EQ(pieces, whole);

      // And back, in the same pieces of ciphertext.
      Bytes back;
      at = 0;
      for (size_t i = 0; i < s.blocks.size(); ++i) {
        const bool last = i + 1 == s.blocks.size();
        // The last piece takes all that remains, padding included. For {2, 0, 1} with AES, 48
        // plain bytes became 64, so the pieces are 32, 0 and 32.
        const size_t n = last ? pieces.size() - at : static_cast<size_t>(s.blocks[i]) * b;
        Bytes chunk(pieces.begin() + static_cast<long>(at), pieces.begin() + static_cast<long>(at + n));
        DWORD cl = static_cast<DWORD>(n);
        ASSERT_TRUE(CryptDecrypt(k, 0, last, 0, chunk.data(), &cl)) << std::hex << GetLastError();
        // The final call lowers cl by the padding it removed, so back collects plaintext only.
        back.insert(back.end(), chunk.begin(), chunk.begin() + cl);
        at += n;
      }
      EXPECT_EQ(back, plain);
      ++cases;
    }
    CryptDestroyKey(k);
  }
}

// Asks for the size with a null buffer, then exports into exactly that much room.
Bytes exportBlob(HCRYPTKEY k, DWORD type) {
  DWORD len = 0;
  EXPECT_TRUE(CryptExportKey(k, 0, type, 0, nullptr, &len));
  Bytes b(len);
  EXPECT_TRUE(CryptExportKey(k, 0, type, 0, b.data(), &len)) << std::hex << GetLastError();
  b.resize(len);
  return b;
}

class RsaSizes : public CryptSplit, public ::testing::WithParamInterface<DWORD> {};

TEST_P(RsaSizes, GenerateImportAndRoundTripThroughPublicKeyInfo) {
  const DWORD bits = GetParam();
  // Same rounding as in pkeyFromBlob: 520 bits give k = 65 and h = 33.
  const size_t k = bits / 8, h = (bits + 15) / 16;
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGenKey(prov_, AT_KEYEXCHANGE, (bits << 16) | CRYPT_EXPORTABLE, &key)) << std::hex << GetLastError();
  DWORD got = 0, len = 4;
  ASSERT_TRUE(CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&got), &len, 0));
  EXPECT_EQ(got, bits);

  const Bytes priv = exportBlob(key, PRIVATEKEYBLOB);
  // Header, then modulus and private exponent of k bytes, then five fields of h. For 1000 bits
  // that is 20 + 250 + 315 = 585.
  ASSERT_EQ(priv.size(), 20 + 2 * k + 5 * h);
  const Bytes pub = exportBlob(key, PUBLICKEYBLOB);
  ASSERT_EQ(pub.size(), 20 + k);

  // OpenSSL reads the private blob as the same key pair and its PKCS #1
  // ciphertext (little-endian here) decrypts with our key.
  EVP_PKEY* pkey = pkeyFromBlob(priv);
  ASSERT_NE(pkey, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(pkey), static_cast<int>(bits));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  // Checks that the numbers fit together as a key pair, so a field at the wrong offset would fail
  // here.
  ASSERT_EQ(EVP_PKEY_check(ctx), 1);
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  const Bytes msg = fromHex("0102030405");
  Bytes c(k);
  size_t cl = c.size();
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, c.data(), &cl, msg.data(), msg.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);

  HCRYPTKEY imported = 0;
  ASSERT_TRUE(CryptImportKey(prov_, priv.data(), static_cast<DWORD>(priv.size()), 0, CRYPT_EXPORTABLE, &imported))
      << std::hex << GetLastError();
  Bytes le = reversed(c);
  DWORD n = static_cast<DWORD>(le.size());
  // The imported copy decrypts, not the generated key, which proves that the private half survived
  // the blob.
  ASSERT_TRUE(CryptDecrypt(imported, 0, TRUE, 0, le.data(), &n));
  le.resize(n);
  EXPECT_EQ(le, msg);
  EXPECT_EQ(exportBlob(imported, PRIVATEKEYBLOB), priv);

  // Public key info out of the container and back into a blob.
  DWORD size = 0;
  ASSERT_TRUE(CryptExportPublicKeyInfo(prov_, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size));
  // The structure and the data it points to share one buffer. Allocating whole structures keeps it
  // aligned, and the extra one covers the remainder of the division.
  std::vector<CERT_PUBLIC_KEY_INFO> room(size / sizeof(CERT_PUBLIC_KEY_INFO) + 1);
  ASSERT_TRUE(CryptExportPublicKeyInfo(prov_, AT_KEYEXCHANGE, X509_ASN_ENCODING, room.data(), &size));
  HCRYPTKEY fromInfo = 0;
  ASSERT_TRUE(CryptImportPublicKeyInfo(prov_, X509_ASN_ENCODING, room.data(), &fromInfo));
  const Bytes infoBlob = exportBlob(fromInfo, PUBLICKEYBLOB);
  EXPECT_EQ(infoBlob, pub);
  HCRYPTKEY again = 0;
  // The blob rebuilt from the public key info must also be accepted as input, not just match byte
  // for byte.
  ASSERT_TRUE(CryptImportKey(prov_, infoBlob.data(), static_cast<DWORD>(infoBlob.size()), 0, 0, &again))
      << std::hex << GetLastError();
  for (HCRYPTKEY x : {key, imported, fromInfo, again}) CryptDestroyKey(x);
}

// 384 is the smallest size and a multiple of 16; the others are multiples of 8 only, so their h is
// rounded up.
INSTANTIATE_TEST_SUITE_P(EightBitSteps, RsaSizes, ::testing::Values(384u, 520u, 1000u, 1032u, 2056u));

TEST_F(CryptSplit, SizesOffTheEightBitGridOrOutOfRangeAreRefused) {
  // 376 and 16392 are multiples of 8 but lie just outside the range, while 1001 and 1004 lie
  // inside it but are not multiples of 8.
  for (DWORD bits : {376u, 1001u, 1004u, 16392u}) {
    HCRYPTKEY k = 0;
    EXPECT_FALSE(CryptGenKey(prov_, AT_SIGNATURE, bits << 16, &k)) << bits;
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS) << bits;
  }
}

}  // namespace
