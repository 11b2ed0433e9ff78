/*
 * Does schoolbook arithmetic on 32-bit words with 64-bit intermediates and builds modular
 * exponentiation, the RSA public operation and decimal conversion on it. bigDivide combines the
 * shift, compare and multiply-subtract helpers, bigModExp follows each bigMultiply with a
 * bigDivide, and rsaPublicRaw parses a key blob and hands its modulus and exponent to bigModExp.
 * The byte-string and decimal functions translate between big-endian bytes and the word order used
 * here. Nothing is shared between calls, and the larger operations compute in local vectors and
 * copy out last.
 */
#include "engine/bignum/bignum.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <win32/wincrypt_blobs.h>

#include "qv/byte_reader.h"

namespace qv {
namespace {

using Wide = std::uint64_t;
constexpr int kRsaPubKeyMagic = 0x31415352;  // "RSA1"

// Counts words up to the highest nonzero one, so 0 means the value is zero. bigDivide relies on
// the top counted word being nonzero when it normalises.
int significantWords(const BigWord* a, int n) {
  while (n > 0 && a[n - 1] == 0) --n;
  return n;
}

}  // namespace

void bigCopy(BigWord* destination, int n, const BigWord* source) {
  if (n > 0 && destination != source) std::memmove(destination, source, sizeof(BigWord) * static_cast<std::size_t>(n));
}

int bigCompare(int n, const BigWord* a, const BigWord* b) {
  // The highest differing word decides, so the scan runs from the top down.
  for (int i = n - 1; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

BigWord bigAdd(BigWord* sum, const BigWord* a, const BigWord* b, int n) {
  Wide carry = 0;
  for (int i = 0; i < n; ++i) {
    // At most 2^33 - 1, so the carry is 0 or 1. Both inputs are read before sum[i] is written,
    // which is what permits aliasing.
    Wide s = Wide(a[i]) + b[i] + carry;
    sum[i] = static_cast<BigWord>(s);
    carry = s >> 32;
  }
  return static_cast<BigWord>(carry);
}

BigWord bigSubWordMultiple(int n, BigWord q, const BigWord* b, BigWord borrowIn, BigWord* a) {
  Wide borrow = borrowIn;
  for (int i = 0; i < n; ++i) {
    // The largest possible value is (2^32 - 1) * 2^32, whose low word is 0, so the increment below
    // cannot push the borrow past one word.
    Wide p = Wide(q) * b[i] + borrow;
    BigWord low = static_cast<BigWord>(p);
    borrow = p >> 32;
    if (a[i] < low) ++borrow;
    a[i] -= low;
  }
  return static_cast<BigWord>(borrow);
}

BigWord bigShiftLeft(int n, const BigWord* source, BigWord* destination, int bits) {
  if (n <= 0) return 0;
  // For bits = 0 the opposite shift would be by 32, which is undefined on a 32-bit word, so
  // nothing is shifted and the words are copied.
  if (bits <= 0 || bits >= 32) {
    bigCopy(destination, n, source);
    return 0;
  }
  BigWord out = source[n - 1] >> (32 - bits);
  // Runs from the top down because each word needs the still unshifted word below it when both
  // arrays are the same.
  for (int i = n - 1; i > 0; --i) destination[i] = (source[i] << bits) | (source[i - 1] >> (32 - bits));
  destination[0] = source[0] << bits;
  return out;
}

BigWord bigShiftRight(int n, const BigWord* source, BigWord* destination, int bits) {
  if (n <= 0) return 0;
  if (bits <= 0 || bits >= 32) {
    bigCopy(destination, n, source);
    return 0;
  }
  // The lost bits come back at the top of the word: shifting 5 right by 1 returns 0x80000000.
  BigWord out = source[0] << (32 - bits);
  for (int i = 0; i < n - 1; ++i) destination[i] = (source[i] >> bits) | (source[i + 1] << (32 - bits));
  destination[n - 1] = source[n - 1] >> bits;
  return out;
}

BigWord bigDivByWord(int n, BigWord* quotient, const BigWord* dividend, BigWord word) {
  if (word == 0) return 0;
  Wide rem = 0;
  for (int i = n - 1; i >= 0; --i) {
    // rem is below word, so this step's quotient fits 32 bits. Going down from the top also lets
    // quotient and dividend be the same array.
    Wide cur = (rem << 32) | dividend[i];
    quotient[i] = static_cast<BigWord>(cur / word);
    rem = cur % word;
  }
  return static_cast<BigWord>(rem);
}

int divideTwoWords(const BigWord dividend[2], BigWord& quotient, BigWord& remainder, BigWord word) {
  // A high word at or above the divisor would mean a quotient of 2^32 or more.
  if ((word & 0x80000000u) == 0 || dividend[1] >= word) {
    quotient = 0;
    remainder = 0;
    return -1;
  }
  Wide num = (Wide(dividend[1]) << 32) | dividend[0];
  quotient = static_cast<BigWord>(num / word);
  remainder = static_cast<BigWord>(num % word);
  return 0;
}

bool wordProductAbove(BigWord a, BigWord b, const BigWord value[2]) {
  return Wide(a) * b > ((Wide(value[1]) << 32) | value[0]);
}

void bigMultiply(BigWord* product, const BigWord* a, const BigWord* b, int n) {
  if (n <= 0) return;
  std::vector<BigWord> t(2 * static_cast<std::size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    Wide carry = 0;
    for (int j = 0; j < n; ++j) {
      // Cannot overflow: (2^32 - 1)^2 + 2 * (2^32 - 1) is exactly 2^64 - 1.
      Wide s = Wide(a[i]) * b[j] + t[i + j] + carry;
      t[i + j] = static_cast<BigWord>(s);
      carry = s >> 32;
    }
    t[i + n] = static_cast<BigWord>(carry);
  }
  std::copy(t.begin(), t.end(), product);
}

int bigDivide(int divisorWords, int dividendWords, BigWord* quotient, BigWord* remainder, const BigWord* dividend,
              const BigWord* divisor) {
  if (divisorWords < 1 || dividendWords < 1) return -1;
  const int n = significantWords(divisor, divisorWords);
  if (n == 0) return -1;
  const int m = significantWords(dividend, dividendWords);
  // Work on copies so that outputs may alias inputs.
  std::vector<BigWord> u(dividend, dividend + dividendWords);
  std::vector<BigWord> q(static_cast<std::size_t>(dividendWords), 0);
  std::vector<BigWord> r(static_cast<std::size_t>(divisorWords), 0);

  // The digit loop further down reads the two top divisor words, so a one-word divisor needs its
  // own path.
  if (n == 1) {
    r[0] = bigDivByWord(dividendWords, q.data(), u.data(), divisor[0]);
  } else if (m < n || (m == n && bigCompare(n, u.data(), divisor) < 0)) {
    std::copy(u.begin(), u.begin() + m, r.begin());
  } else if (m == n && bigCompare(n, u.data(), divisor) == 0) {
    q[0] = 1;
  } else {
    // Scaling both numbers by 2^s sets the divisor's top bit, which keeps the digit estimates
    // close. The quotient is unchanged and the remainder comes out scaled by 2^s. A top word of 3
    // gives s = 30.
    const int s = std::countl_zero(divisor[n - 1]);
    std::vector<BigWord> vn(static_cast<std::size_t>(n));
    bigShiftLeft(n, divisor, vn.data(), s);
    std::vector<BigWord> un(static_cast<std::size_t>(m) + 1);
    // The extra top word takes the bits shifted out, so the first window also has n + 1 words.
    un[m] = bigShiftLeft(m, u.data(), un.data(), s);
    const BigWord top = vn[n - 1];
    for (int j = m - n; j >= 0; --j) {
      BigWord qhat = 0, rhat = 0;
      Wide rhatWide = 0;
      const BigWord pair[2] = {un[j + n - 1], un[j + n]};
      if (un[j + n] >= top) {
        // Quotient digit would overflow a word: start from the largest one.
        qhat = 0xFFFFFFFFu;
        // Equals top + un[j + n - 1] when the two high words match, which can need 33 bits; hence
        // the 64-bit variable.
        rhatWide = ((Wide(un[j + n]) << 32) | un[j + n - 1]) - Wide(qhat) * top;
      } else {
        divideTwoWords(pair, qhat, rhat, top);
        rhatWide = rhat;
      }
      // Tests the estimate against the next lower divisor word and lowers it at most twice. Once
      // rhat reaches 2^32 the product can no longer exceed the compared value, so the test stops.
      for (int k = 0; k < 2 && rhatWide < (Wide(1) << 32); ++k) {
        const BigWord value[2] = {un[j + n - 2], static_cast<BigWord>(rhatWide)};
        if (!wordProductAbove(qhat, vn[n - 2], value)) break;
        --qhat;
        rhatWide += top;
      }
      const BigWord borrow = bigSubWordMultiple(n, qhat, vn.data(), 0, &un[j]);
      // A borrow larger than the window's top word means the digit was still one too big. Adding
      // the divisor back once repairs it, and the carry of that addition cancels the wrapped top
      // word.
      const bool negative = borrow > un[j + n];
      un[j + n] -= borrow;
      if (negative) {
        --qhat;
        un[j + n] += bigAdd(&un[j], &un[j], vn.data(), n);
      }
      q[j] = qhat;
    }
    // What is left in the low n words is the scaled remainder, so the shift by s is undone here.
    bigShiftRight(n, un.data(), r.data(), s);
  }
  std::copy(q.begin(), q.end(), quotient);
  std::copy(r.begin(), r.end(), remainder);
  return 0;
}

int bigModExp(int n, BigWord* result, const BigWord* base, const BigWord* exponent, const BigWord* modulus) {
  if (n < 1) return -1;
  if (significantWords(modulus, n) == 0) return -1;
  const std::size_t nn = static_cast<std::size_t>(n);
  std::vector<BigWord> acc(nn), b(base, base + n), product(2 * nn), quotient(2 * nn);
  int topWord = significantWords(exponent, n) - 1;
  if (topWord < 0) {
    // x^0 = 1, reduced for a modulus of 1.
    std::vector<BigWord> one(nn, 0);
    one[0] = 1;
    std::vector<BigWord> q(nn);
    bigDivide(n, n, q.data(), result, one.data(), modulus);
    return 0;
  }
  int topBit = 31 - std::countl_zero(exponent[topWord]);
  // The highest set bit is accounted for by starting from the base, so the loops begin one bit
  // lower. For exponent 5 (binary 101) acc goes b, b^2, b^4, b^5.
  acc = b;
  // The base need not be below the modulus: a product of n-word numbers fits 2n words, and the
  // division brings acc below the modulus.
  auto reduceProduct = [&]() { bigDivide(n, 2 * n, quotient.data(), acc.data(), product.data(), modulus); };
  for (int w = topWord; w >= 0; --w) {
    for (int bit = (w == topWord ? topBit - 1 : 31); bit >= 0; --bit) {
      bigMultiply(product.data(), acc.data(), acc.data(), n);
      reduceProduct();
      if ((exponent[w] >> bit) & 1u) {
        bigMultiply(product.data(), acc.data(), b.data(), n);
        reduceProduct();
      }
    }
  }
  std::copy(acc.begin(), acc.end(), result);
  return 0;
}

void bigTimesTen(BigWord* number) {
  Wide carry = 0;
  for (int i = 0; i < 32; ++i) {
    Wide p = Wide(number[i]) * 10 + carry;
    number[i] = static_cast<BigWord>(p);
    carry = p >> 32;
  }
}

bool rsaPublicRaw(const unsigned char* blob, std::size_t blobLength, int& outLength, const BigWord* input,
                  BigWord* output) {
  if (blob == nullptr) return false;
  // BLOBHEADER (type, version, reserved, algorithm), then RSAPUBKEY (magic,
  // bits, exponent), then the modulus, least significant word first.
  ByteReader in(blob, blobLength);
  unsigned char type = 0;
  BigWord magic = 0, bits = 0, publicExponent = 0;
  // One type byte and seven skipped bytes make up the 8-byte header; the three words after it
  // bring the modulus to offset 20.
  if (!in.u8(type) || !in.skip(7) || !in.u32le(magic) || !in.u32le(bits) || !in.u32le(publicExponent)) return false;
  if (type != PUBLICKEYBLOB || magic != static_cast<BigWord>(kRsaPubKeyMagic)) return false;
  if (bits != 1024 && bits != 2048) return false;
  const std::size_t modulusBytes = bits / 8;
  const int n = static_cast<int>(bits / 32);
  std::vector<BigWord> modulus(static_cast<std::size_t>(n)), exponent(static_cast<std::size_t>(n), 0);
  for (BigWord& word : modulus)
    if (!in.u32le(word)) return false;
  exponent[0] = publicExponent;
  // A separate result keeps the caller's output unchanged when the exponentiation refuses the
  // modulus.
  std::vector<BigWord> result(static_cast<std::size_t>(n));
  if (bigModExp(n, result.data(), input, exponent.data(), modulus.data()) != 0) return false;
  std::copy(result.begin(), result.end(), output);
  outLength = static_cast<int>(modulusBytes);
  return true;
}

bool rsaPublicRaw(const std::vector<unsigned char>& blob, const std::vector<unsigned char>& input,
                  std::vector<unsigned char>& output) {
  constexpr std::size_t kModulusLengthAt = 12;
  ByteReader head(blob);
  std::uint32_t bits = 0;
  // The bit count is read ahead of the full parse because the word buffers must be sized before
  // the pointer overload runs, which checks the rest of the blob.
  if (!head.skip(kModulusLengthAt) || !head.u32le(bits)) return false;
  if ((bits != 1024 && bits != 2048) || input.size() > bits / 8) return false;
  const std::size_t words = bits / 32;
  std::vector<BigWord> in(words, 0), out(words, 0);
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Input bytes 01 02 03 get k = 2, 1, 0 and form the word 0x00010203. Shorter inputs leave the
    // high words zero.
    const std::size_t k = input.size() - 1 - i;  // significance of byte i
    in[k / 4] |= BigWord(input[i]) << (8 * (k % 4));
  }
  int length = 0;
  if (!rsaPublicRaw(blob.data(), blob.size(), length, in.data(), out.data())) return false;
  // The output has the full modulus length, so leading zero bytes are kept.
  output.assign(static_cast<std::size_t>(length), 0);
  for (std::size_t k = 0; k < output.size(); ++k)
    output[output.size() - 1 - k] = static_cast<unsigned char>(out[k / 4] >> (8 * (k % 4)));
  return true;
}

void decimalToBytes1024(std::string_view text, unsigned char out[128]) {
  BigWord number[32] = {};
  for (char c : text) {
    if (c < '0' || c > '9') break;
    // Each digit turns the number into number * 10 + digit: "12" gives 1, then 12, and ends as
    // 0x0C in out[127]. Text without a leading digit gives 128 zero bytes.
    bigTimesTen(number);
    Wide carry = static_cast<Wide>(c - '0');
    for (int i = 0; i < 32 && carry != 0; ++i) {
      Wide s = Wide(number[i]) + carry;
      number[i] = static_cast<BigWord>(s);
      carry = s >> 32;
    }
  }
  for (int k = 0; k < 128; ++k) out[127 - k] = static_cast<unsigned char>(number[k / 4] >> (8 * (k % 4)));
}

std::string bytesToDecimal(const unsigned char* bytes, std::size_t count) {
  BigWord number[32] = {};
  const std::size_t used = std::min<std::size_t>(count, 128);
  // Counts from the last byte backwards, so bytes beyond 128 are dropped at the most significant
  // end.
  for (std::size_t k = 0; k < used; ++k) {
    number[k / 4] |= BigWord(bytes[count - 1 - k]) << (8 * (k % 4));
  }
  // Nine digits at a time: the remainders of division by 10^9.
  std::string reversed;
  int words = significantWords(number, 32);
  while (words > 0) {
    BigWord chunk = bigDivByWord(words, number, number, 1000000000u);
    words = significantWords(number, words);
    // A chunk with more number above it must give all nine digits, zeros included; the last one
    // stops at its highest nonzero digit. 1000000005 yields 5 and eight zeros, then 1, and is
    // reversed at the end.
    for (int d = 0; d < 9 && (words > 0 || chunk != 0); ++d) {
      reversed += static_cast<char>('0' + chunk % 10);
      chunk /= 10;
    }
  }
  // Zero and empty input never enter the loop.
  if (reversed.empty()) return "0";
  return std::string(reversed.rbegin(), reversed.rend());
}

std::string bytesToDecimal(const std::vector<unsigned char>& bytes) {
  return bytesToDecimal(bytes.data(), bytes.size());
}

}  // namespace qv
