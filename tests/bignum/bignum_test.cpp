/*
 * Checks multi-word integer arithmetic, decimal conversion and the raw RSA public-key operation,
 * partly against fixed answers and partly against OpenSSL on generated operands. Numbers travel as
 * vectors of 32-bit words with the lowest word first; toBn and fromBn carry them to and from
 * OpenSSL, and randomWords makes operands that can have zero words at the top. Byte vectors passed
 * to the decimal and RSA functions are big-endian instead, while the modulus inside a key blob is
 * little-endian. The generators have fixed seeds, so a failing round can be reproduced.
 */
#include "engine/bignum/bignum.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <win32/wincrypt_blobs.h>

namespace qv {
namespace {

using Words = std::vector<BigWord>;
using Bytes = std::vector<unsigned char>;

// OpenSSL's big numbers are the independent reference for the arithmetic.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn toBn(const Words& w) {
  // Word 0 supplies bytes 0 to 3, low byte first, so 0x01020304 becomes 04 03 02 01. Shifting
  // instead of copying memory keeps this independent of the host's byte order.
  Bytes le(w.size() * 4);
  for (std::size_t i = 0; i < le.size(); ++i) le[i] = static_cast<unsigned char>(w[i / 4] >> (8 * (i % 4)));
  return Bn(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr));
}

// Pads to a fixed number of words, so results can be compared as whole vectors, high zero words
// included. BN_bn2lebinpad returns -1 when the value doesn't fit, which the expectation reports.
Words fromBn(const BIGNUM* b, std::size_t words) {
  Bytes le(words * 4);
  EXPECT_GT(BN_bn2lebinpad(b, le.data(), static_cast<int>(le.size())), -1);
  Words w(words, 0);
  for (std::size_t i = 0; i < le.size(); ++i) w[i / 4] |= BigWord(le[i]) << (8 * (i % 4));
  return w;
}

std::string bnDecimal(const BIGNUM* b) {
  // BN_bn2dec allocates the text with OpenSSL's allocator, so it is copied out and released with
  // OPENSSL_free.
  char* s = BN_bn2dec(b);
  std::string out(s);
  OPENSSL_free(s);
  return out;
}

// Fills the low words and leaves the rest zero, so an operand can be shorter than its array.
// significant must not exceed n, or the loop writes past the vector.
Words randomWords(std::mt19937& rng, std::size_t n, std::size_t significant) {
  Words w(n, 0);
  for (std::size_t i = 0; i < significant; ++i) w[i] = rng();
  return w;
}

TEST(BigNum, DivideMatchesReference) {
  std::mt19937 rng(11);
  BN_CTX* ctx = BN_CTX_new();
  for (int round = 0; round < 400; ++round) {
    const std::size_t dividendWords = 1 + rng() % 64, divisorWords = 1 + rng() % 32;
    Words u = randomWords(rng, dividendWords, 1 + rng() % dividendWords);
    Words v = randomWords(rng, divisorWords, 1 + rng() % divisorWords);
    // The comma puts both assignments under the if. When the divisor has high zero words, v.back()
    // is zero and the dividend's top word is cleared too.
    if (round % 5 == 0) v[0] |= 0xFFFFFFFFu, u.back() = v.back();  // top-word ties exercise the corrections
    // A zero divisor has no quotient to compare (bigDivide returns -1 for it), so it is replaced
    // by 1.
    if (v == Words(divisorWords, 0)) v[0] = 1;
    Words q(dividendWords), r(divisorWords);
    // The divisor's length comes before the dividend's. The quotient gets as many words as the
    // dividend, the remainder as many as the divisor.
    ASSERT_EQ(bigDivide(static_cast<int>(divisorWords), static_cast<int>(dividendWords), q.data(), r.data(), u.data(),
                        v.data()),
              0);
    Bn bq(BN_new()), br(BN_new());
    ASSERT_TRUE(BN_div(bq.get(), br.get(), toBn(u).get(), toBn(v).get(), ctx));
    EXPECT_EQ(q, fromBn(bq.get(), dividendWords)) << round;
    EXPECT_EQ(r, fromBn(br.get(), divisorWords)) << round;
  }
  BN_CTX_free(ctx);
}

TEST(BigNum, DivideSpecialCases) {
  Words zero = {0, 0}, a = {7, 1}, q(2), r(2);
  EXPECT_EQ(bigDivide(2, 2, q.data(), r.data(), a.data(), zero.data()), -1);
  EXPECT_EQ(bigDivide(2, 2, q.data(), r.data(), a.data(), a.data()), 0);
  EXPECT_EQ(q, (Words{1, 0}));
  EXPECT_EQ(r, (Words{0, 0}));
  // 2 * 2^32 is larger than a, which is 2^32 + 7, so the quotient is 0 and the remainder is the
  // dividend itself.
  Words bigger = {0, 2};
  EXPECT_EQ(bigDivide(2, 2, q.data(), r.data(), a.data(), bigger.data()), 0);
  EXPECT_EQ(q, (Words{0, 0}));
  EXPECT_EQ(r, a);
}

TEST(BigNum, WordHelpers) {
  BigWord q = 1, r = 1;
  // The divisor 10 has its top bit clear, which divideTwoWords refuses with -1. q and r start at 1
  // so that the zeros below prove they were written.
  const BigWord notNormalised[2] = {5, 0};
  EXPECT_EQ(divideTwoWords(notNormalised, q, r, 10), -1);
  EXPECT_EQ(q, 0u);
  EXPECT_EQ(r, 0u);
  // The low word comes first, so this is 2^32 + 1, and dividing by 2^31 gives 2 remainder 1.
  const BigWord pair[2] = {0x00000001, 0x00000001};
  EXPECT_EQ(divideTwoWords(pair, q, r, 0x80000000u), 0);
  EXPECT_EQ(q, 2u);
  EXPECT_EQ(r, 1u);
  // The comparison is strict: a product equal to the two-word value doesn't count as above it.
  const BigWord value[2] = {0xFFFFFFFE, 0};
  EXPECT_TRUE(wordProductAbove(0xFFFFFFFF, 1, value));
  EXPECT_FALSE(wordProductAbove(0xFFFFFFFE, 1, value));
  Words w = {1, 2}, out(2);
  EXPECT_EQ(bigDivByWord(2, out.data(), w.data(), 0), 0u);
  EXPECT_EQ(bigShiftLeft(2, Words{0x80000001u, 0xC0000000u}.data(), out.data(), 1), 1u);
  EXPECT_EQ(out, (Words{2, 0x80000001u}));
  // Source and destination are the same array, so this also covers shifting in place. The 2 in the
  // low word falls out and is returned at the top of a word: 2 << 28 is 0x20000000.
  EXPECT_EQ(bigShiftRight(2, out.data(), out.data(), 4), 0x20000000u);
  EXPECT_EQ(out, (Words{0x10000000u, 0x08000000u}));
  Words sum(2);
  // 2^64 - 1 plus 1 wraps to zero, and the carry is the return value.
  EXPECT_EQ(bigAdd(sum.data(), Words{0xFFFFFFFFu, 0xFFFFFFFFu}.data(), Words{1, 0}.data(), 2), 1u);
  EXPECT_EQ(sum, (Words{0, 0}));
  EXPECT_EQ(bigCompare(2, Words{0, 1}.data(), Words{5, 0}.data()), 1);
  EXPECT_EQ(bigCompare(2, Words{5, 0}.data(), Words{0, 1}.data()), -1);
  EXPECT_EQ(bigCompare(2, Words{5, 0}.data(), Words{5, 0}.data()), 0);
}

TEST(BigNum, ModExp) {
  Words base = {4}, exp = {3}, mod = {33}, out = {0};
  ASSERT_EQ(bigModExp(1, out.data(), base.data(), exp.data(), mod.data()), 0);
  EXPECT_EQ(out[0], 31u);
  // An exponent of 1 hands the base back unreduced.
  base = {40};
  exp = {1};
  ASSERT_EQ(bigModExp(1, out.data(), base.data(), exp.data(), mod.data()), 0);
  EXPECT_EQ(out[0], 40u);
  exp = {0};
  ASSERT_EQ(bigModExp(1, out.data(), base.data(), exp.data(), mod.data()), 0);
  EXPECT_EQ(out[0], 1u);
  Words zero = {0};
  // A zero modulus and a length of zero words are both refused with -1.
  EXPECT_EQ(bigModExp(1, out.data(), base.data(), exp.data(), zero.data()), -1);
  EXPECT_EQ(bigModExp(0, out.data(), base.data(), exp.data(), mod.data()), -1);

  std::mt19937 rng(5);
  BN_CTX* ctx = BN_CTX_new();
  for (int round = 0; round < 20; ++round) {
    const std::size_t n = round % 2 ? 32 : 64;
    // The base has one significant word fewer than the modulus, which keeps it below m as long as
    // m's top word isn't zero. An exponent of one or two words keeps the rounds short.
    Words m = randomWords(rng, n, n), b = randomWords(rng, n, n - 1), e = randomWords(rng, n, 1 + rng() % 2);
    m[0] |= 1;
    Words got(n);
    ASSERT_EQ(bigModExp(static_cast<int>(n), got.data(), b.data(), e.data(), m.data()), 0);
    Bn want(BN_new());
    ASSERT_TRUE(BN_mod_exp(want.get(), toBn(b).get(), toBn(e).get(), toBn(m).get(), ctx));
    EXPECT_EQ(got, fromBn(want.get(), n)) << round;
  }
  BN_CTX_free(ctx);
}

TEST(BigNum, BytesToDecimalKnownValues) {
  EXPECT_EQ(bytesToDecimal(Bytes{0x01, 0x00}), "256");
  EXPECT_EQ(bytesToDecimal(Bytes{}), "0");
  EXPECT_EQ(bytesToDecimal(Bytes{0, 0, 0}), "0");
  EXPECT_EQ(bytesToDecimal(Bytes{0xFF, 0xFF, 0xFF, 0xFF}), "4294967295");
  EXPECT_EQ(bytesToDecimal(Bytes{0x3B, 0x9A, 0xCA, 0x00}), "1000000000");
  EXPECT_EQ(bytesToDecimal(Bytes(128, 0xFF)), bnDecimal(toBn(Words(32, 0xFFFFFFFFu)).get()));
  // Only the last 128 bytes count.
  Bytes longer(130, 0x11);
  longer[128] = 0;
  longer[129] = 5;
  // The tail begins at index 2, so the two leading 0x11 bytes must not change the text.
  Bytes tail(longer.end() - 128, longer.end());
  EXPECT_EQ(bytesToDecimal(longer), bytesToDecimal(tail));
}

// Every size up to 128 bytes, 10^308 and above included.
TEST(BigNum, BytesToDecimalMatchesReference) {
  std::mt19937 rng(3);
  for (std::size_t len = 1; len <= 128; ++len) {
    Bytes b(len);
    for (auto& x : b) x = static_cast<unsigned char>(rng());
    // Setting the top bit makes the value fill its length, so 128 bytes give at least 2^1023.
    b[0] |= 0x80;
    Bn ref(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
    EXPECT_EQ(bytesToDecimal(b), bnDecimal(ref.get())) << len;
  }
}

TEST(BigNum, DecimalToBytes1024) {
  unsigned char out[128];
  decimalToBytes1024("255", out);
  EXPECT_EQ(Bytes(out, out + 127), Bytes(127, 0));
  EXPECT_EQ(out[127], 0xFF);
  // Reading stops at the first character that isn't a digit; skipping it would give 123.
  decimalToBytes1024("12a3", out);
  EXPECT_EQ(out[127], 12);
  decimalToBytes1024("", out);
  EXPECT_EQ(Bytes(out, out + 128), Bytes(128, 0));
  // 2^1024 keeps only its low bits: zero.
  Bn two(BN_new());
  BN_set_word(two.get(), 1);
  BN_lshift(two.get(), two.get(), 1024);
  decimalToBytes1024(bnDecimal(two.get()), out);
  EXPECT_EQ(Bytes(out, out + 128), Bytes(128, 0));
  // Round trip through the decimal text of a 1024-bit value.
  Bytes v(128);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>(0xA5 ^ (i * 13));
  decimalToBytes1024(bytesToDecimal(v), out);
  EXPECT_EQ(Bytes(out, out + 128), v);
}

// Lays out a CryptoAPI key blob: 4 bytes of type, version and reserved space, then four 32-bit
// fields with the low byte first, 20 bytes in all, then the modulus. bits is written as given, so
// the caller must keep it in step with the modulus.
Bytes makeBlob(const Bytes& modulusBigEndian, std::uint32_t exponent, unsigned bits, unsigned char type = PUBLICKEYBLOB,
               std::uint32_t magic = 0x31415352) {
  Bytes blob = {type, CUR_BLOB_VERSION, 0, 0};
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  put32(CALG_RSA_KEYX);
  put32(magic);
  put32(bits);
  put32(exponent);
  // The blob stores the modulus with its low byte first, so the big-endian input is copied in
  // reverse.
  blob.insert(blob.end(), modulusBigEndian.rbegin(), modulusBigEndian.rend());
  return blob;
}

TEST(RsaPublicRaw, MatchesReferenceFor1024And2048) {
  std::mt19937 rng(9);
  BN_CTX* ctx = BN_CTX_new();
  for (unsigned bits : {1024u, 2048u}) {
    Bytes modulus(bits / 8), input(bits / 8);
    for (auto& x : modulus) x = static_cast<unsigned char>(rng());
    for (auto& x : input) x = static_cast<unsigned char>(rng());
    // The top bit gives the modulus its full declared length, and input[0] = 1 below keeps the
    // input smaller than it.
    modulus[0] |= 0x80;
    modulus.back() |= 1;
    input[0] = 0x01;
    const Bytes blob = makeBlob(modulus, 65537, bits);
    Bytes out;
    ASSERT_TRUE(rsaPublicRaw(blob, input, out)) << bits;
    Bn want(BN_new()), e(BN_new());
    BN_set_word(e.get(), 65537);
    Bn m(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    Bn s(BN_bin2bn(input.data(), static_cast<int>(input.size()), nullptr));
    ASSERT_TRUE(BN_mod_exp(want.get(), s.get(), e.get(), m.get(), ctx));
    // Padding to the full width keeps leading zero bytes, since rsaPublicRaw returns a result as
    // long as the modulus.
    Bytes expected(bits / 8);
    BN_bn2binpad(want.get(), expected.data(), static_cast<int>(expected.size()));
    EXPECT_EQ(out, expected) << bits;
  }
  BN_CTX_free(ctx);
}

TEST(RsaPublicRaw, RefusesBadBlobsWithoutTouchingOutput) {
  const Bytes modulus(128, 0xC3);
  const Bytes good = makeBlob(modulus, 3, 1024);
  Bytes truncated(good.begin(), good.end() - 1);
  const struct {
    const char* what;
    Bytes blob;
  } cases[] = {
      {"512 bits", makeBlob(Bytes(64, 0xC3), 3, 512)},
      {"short modulus", truncated},
      {"header only", Bytes(good.begin(), good.begin() + 20)},
      {"too short for a header", Bytes(good.begin(), good.begin() + 12)},
      {"private blob", makeBlob(modulus, 3, 1024, PRIVATEKEYBLOB)},
      {"wrong magic", makeBlob(modulus, 3, 1024, PUBLICKEYBLOB, 0x32415352)},
      {"zero modulus", makeBlob(Bytes(128, 0), 3, 1024)},
      {"empty", Bytes{}},
  };
  // out and length start with marker values, so a write before the refusal would show up.
  Words in(64, 0), out(64, 0xABCD);
  in[0] = 2;
  for (const auto& c : cases) {
    int length = -7;
    EXPECT_FALSE(rsaPublicRaw(c.blob.data(), c.blob.size(), length, in.data(), out.data())) << c.what;
    EXPECT_EQ(length, -7) << c.what;
    EXPECT_EQ(out, Words(64, 0xABCD)) << c.what;
  }
  int length = 0;
  ASSERT_TRUE(rsaPublicRaw(good.data(), good.size(), length, in.data(), out.data()));
  // The length is in bytes, not words: 1024 / 8.
  EXPECT_EQ(length, 128);
  EXPECT_EQ(out[0], 8u);  // 2^3
  // One byte more than the modulus has, which the byte-vector overload refuses.
  Bytes tooLong(129, 1), res;
  EXPECT_FALSE(rsaPublicRaw(good, tooLong, res));
}

}  // namespace
}  // namespace qv
