/*
 * Tests Base64 in both directions: the alphabet lookup, the forms that return or fill containers,
 * and the forms that write to a caller's buffer of limited size. Small tables pin down padding,
 * line breaks and refused characters, and the larger tests encode generated bytes and decode them
 * again. Output buffers are filled with marker values beforehand, so a write that should not
 * happen becomes visible.
 */
#include "engine/codec/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qv {
namespace {

std::vector<unsigned char> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }
std::string textOf(const std::vector<unsigned char>& v) { return {v.begin(), v.end()}; }

TEST(Base64, EncodesKnownTexts) {
  // For "a", 0x61 splits into 011000 and 01 filled up with zeros to 010000, that is 24 and 16, or
  // "YQ", and "==" completes the group of four. FF FE FD gives 63, 63, 59, 61, which covers the
  // slash.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"abcd", "YWJjZA=="},
      {"\xff\xfe\xfd", "//79"},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Encode(bytesOf(c.in)), c.out) << c.in;
}

TEST(Base64, DecodesByTheAccumulatorRules) {
  // Each character adds six bits and a byte leaves once eight are there. "YQ" has twelve bits: one
  // byte, with four left over. Missing padding is therefore no error.
  const struct {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"YWJj", true, "abc"},   {"YW\r\nJj", true, "abc"},
      {"YWI=", true, "ab"},    {"YWI=YWJj", true, "ab"},  // after '=' only validated
      {"YWI=YW*j", false, ""},                            // ... and a bad one still refuses the whole text
      {"YW Jj", false, ""},                               // blanks are not skipped
      {"YWJj\t", false, ""},   {"", true, ""},
      {"Y", true, ""},    // six bits: nothing whole
      {"YQ", true, "a"},  // leftover bits dropped
  };
  for (const auto& c : cases) {
    // The marker byte must be replaced on success, even by an empty result, and must survive a
    // refusal.
    std::vector<unsigned char> out = {0x55};
    EXPECT_EQ(base64Decode(c.in, out), c.ok) << c.in;
    if (c.ok)
      EXPECT_EQ(textOf(out), c.out) << c.in;
    else
      EXPECT_EQ(out, std::vector<unsigned char>{0x55}) << c.in;
  }
}

TEST(Base64, CharValues) {
  EXPECT_EQ(base64CharValue('A'), 0);
  EXPECT_EQ(base64CharValue('/'), 63);
  // Padding has the same value as 'A', and a line feed the same 0xFF as a refused character. A
  // decoder has to tell these apart by the character itself.
  EXPECT_EQ(base64CharValue('='), 0);
  EXPECT_EQ(base64CharValue('\n'), 0xFF);
  EXPECT_EQ(base64CharValue('-'), 0xFF);
  for (unsigned v = 0; v < 64; ++v) EXPECT_EQ(base64CharValue(base64Char(v)), v);
}

TEST(Base64, BufferFormsNeverWritePastCapacity) {
  const std::vector<unsigned char> in = bytesOf("abcd");
  std::vector<char> text(16, '#');
  std::size_t n = 99;
  // Four bytes need eight characters, so seven are too few. The call must leave both the buffer
  // and the count as they were.
  ASSERT_FALSE(base64Encode(in.data(), in.size(), text.data(), 7, n));
  EXPECT_EQ(n, 99u);
  EXPECT_EQ(std::string(text.data(), text.size()), std::string(16, '#'));
  ASSERT_TRUE(base64Encode(in.data(), in.size(), text.data(), 8, n));
  EXPECT_EQ(n, 8u);
  // The ninth character is still the marker: no terminating zero is written.
  EXPECT_EQ(std::string(text.data(), 9), "YWJjZA==#");

  std::vector<unsigned char> out(8, 0xEE);
  ASSERT_FALSE(base64Decode("YWJjZA==", 8, out.data(), 3, n));
  EXPECT_EQ(out, std::vector<unsigned char>(8, 0xEE));
  ASSERT_TRUE(base64Decode("YWJjZA==", 8, out.data(), 4, n));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(out[4], 0xEE);
  EXPECT_EQ(base64DecodedSize("YWJjZA==", 8), 4u);
  // A text with a bad character has the size 0, the same as one that decodes to nothing.
  EXPECT_EQ(base64DecodedSize("YW*j", 4), 0u);
}

// A full box of text (9,000,000 characters) survives a round trip whole.
TEST(Base64, FullBoxRoundTrip) {
  // 9,000,000 / 4 * 3 is 6,750,000 bytes, a multiple of three, so the text has exactly 9,000,000
  // characters and no padding.
  std::vector<unsigned char> bytes(9000000 / 4 * 3);
  std::mt19937 rng(7);
  for (auto& b : bytes) b = static_cast<unsigned char>(rng());
  const std::string text = base64Encode(bytes);
  ASSERT_EQ(text.size(), 9000000u);
  std::vector<unsigned char> back;
  ASSERT_TRUE(base64Decode(text, back));
  EXPECT_EQ(back, bytes);
}

// Line breaks anywhere give the same bytes as the text without them.
TEST(Base64, LineBreaksAnywhere) {
  std::vector<unsigned char> bytes(200);
  // 37 is odd, so the 200 values are all different modulo 256.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 37);
  const std::string plain = base64Encode(bytes);
  for (std::size_t step : {1u, 3u, 5u, 76u}) {
    std::string broken;
    for (std::size_t i = 0; i < plain.size(); ++i) {
      broken += plain[i];
      // The parity of the position picks the kind of break. Step 3 breaks after positions 2, 5, 8
      // and so mixes both kinds, while step 76 breaks after 75, 151, 227 and gives only "\r\n".
      if (i % step == step - 1) broken += (i % 2 ? "\r\n" : "\n");
    }
    std::vector<unsigned char> back;
    ASSERT_TRUE(base64Decode(broken, back)) << step;
    EXPECT_EQ(back, bytes) << step;
  }
}

}  // namespace
}  // namespace qv
