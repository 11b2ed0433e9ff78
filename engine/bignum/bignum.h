// Multi-precision unsigned integers as arrays of 32-bit words, least
// significant word first, and the raw RSA public operation built on them.
// Every function takes its word counts from the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

using BigWord = std::uint32_t;

void bigCopy(BigWord* destination, int n, const BigWord* source);
// 1 when a > b, -1 when a < b, 0 when equal.
int bigCompare(int n, const BigWord* a, const BigWord* b);
// sum = a + b; returns the carry. sum may alias a or b.
BigWord bigAdd(BigWord* sum, const BigWord* a, const BigWord* b, int n);
// a -= q * b + borrowIn over n words; returns the borrow out of the top word.
BigWord bigSubWordMultiple(int n, BigWord q, const BigWord* b, BigWord borrowIn, BigWord* a);
// Shifts by 0-31 bits; returns the bits shifted out. Source and destination may be the same.
BigWord bigShiftLeft(int n, const BigWord* source, BigWord* destination, int bits);
BigWord bigShiftRight(int n, const BigWord* source, BigWord* destination, int bits);
// quotient = dividend / word (n words); returns the remainder, 0 for a zero word.
BigWord bigDivByWord(int n, BigWord* quotient, const BigWord* dividend, BigWord word);
// (dividend[1]:dividend[0]) / word for a word with its top bit set and a
// quotient that fits one word; otherwise -1 with both outputs 0.
int divideTwoWords(const BigWord dividend[2], BigWord& quotient, BigWord& remainder, BigWord word);
// Whether a * b > (value[1]:value[0]).
bool wordProductAbove(BigWord a, BigWord b, const BigWord value[2]);
// product (2n words) = a * b.
void bigMultiply(BigWord* product, const BigWord* a, const BigWord* b, int n);
// Long division: quotient has dividendWords words, remainder divisorWords.
// -1 for a zero divisor or a word count below 1.
int bigDivide(int divisorWords, int dividendWords, BigWord* quotient, BigWord* remainder, const BigWord* dividend,
              const BigWord* divisor);
// result = base^exponent mod modulus, all n words. An exponent of 1 gives the
// base unreduced; an exponent of 0 gives 1 mod modulus. -1 for n < 1 or a
// zero modulus.
int bigModExp(int n, BigWord* result, const BigWord* base, const BigWord* exponent, const BigWord* modulus);
// number (32 words) *= 10; the carry out of the top word is dropped.
void bigTimesTen(BigWord* number);

// Raw RSA public operation with a CryptoAPI PUBLICKEYBLOB (header, RSAPUBKEY
// "RSA1", modulus least significant byte first). Refuses, leaving outLength
// and output alone, a blob that is not an RSA public-key blob, is not of
// 1024 or 2048 bits, is shorter than 20 + bits/8 bytes or has a zero
// modulus. input and output hold outLength/4 words.
bool rsaPublicRaw(const unsigned char* blob, std::size_t blobLength, int& outLength, const BigWord* input,
                  BigWord* output);
// The same on big-endian byte strings; the input may not be longer than the modulus.
bool rsaPublicRaw(const std::vector<unsigned char>& blob, const std::vector<unsigned char>& input,
                  std::vector<unsigned char>& output);

// The leading decimal digits of text as 128 bytes, most significant first;
// values of 2^1024 or more keep their low 1024 bits.
void decimalToBytes1024(std::string_view text, unsigned char out[128]);
// Decimal text of the bytes read as one big-endian number; only the last
// 128 bytes count.
std::string bytesToDecimal(const unsigned char* bytes, std::size_t count);
std::string bytesToDecimal(const std::vector<unsigned char>& bytes);

}  // namespace qv
