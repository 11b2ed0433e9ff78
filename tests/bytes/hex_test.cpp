/*
 * Checks the conversion between bytes and hex text, and the buffer, listing and integer helpers
 * beside it. The reading tests share one rule: a text must read as a std::istringstream in hex
 * mode reads ints, keeping the low byte of each number and stopping at the first failure. Tables
 * pin the edge cases, then generated texts are read both ways and compared. The generators have
 * fixed seeds, so a failure comes back on the next run.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/bytes/bytes.h"

namespace qv {
namespace {

ByteVector range(int n) {
  ByteVector v;
  for (int i = 0; i < n; ++i) v.push_back(static_cast<unsigned char>(i));
  return v;
}

TEST(FormatHex, LinesOfSixteenEndInCrLf) {
  // A byte is two lower-case digits and a blank, but the sixteenth of a line has CR LF in place of
  // its blank. With 17 bytes the last one, 10, starts a new line and keeps its blank.
  struct Case {
    int count;
    std::string text;
  } cases[] = {
      {0, ""},
      {1, "00 "},
      {16, "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\r\n"},
      {17, "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\r\n10 "},
  };
  for (const Case& c : cases) {
    ByteVector v = range(c.count);
    EXPECT_EQ(bytesToHex(v.data(), c.count), c.text) << c.count;
    EXPECT_EQ(vectorToHex(v), c.text) << c.count;
  }
  std::string out = "old";
  formatHex(nullptr, 0, out);
  EXPECT_EQ(out, "");
}

TEST(FormatHex, EveryByteValueRoundTrips) {
  ByteVector all = range(256);
  std::string text = vectorToHex(all);
  EXPECT_EQ(text.substr(text.size() - 4), "ff\r\n");
  EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(hexToVector(text), all);
}

TEST(HexReading, FollowsTheStreamRule) {
  // Numbers are read as signed ints: hex 100 keeps 00, and -1 gives ff. 80000000 doesn't fit and
  // ends the reading with nothing stored, while -80000000 is the smallest int and gives 00. In
  // 12abcxyz the digits run up to the x, so 12abc gives bc.
  struct Case {
    const char* text;
    ByteVector bytes;
  } cases[] = {
      {"", {}},
      {" \t\r\n\v\f", {}},
      {"1 ff 100 -1 0x7F", {0x01, 0xff, 0x00, 0xff, 0x7f}},
      {"0A 0x0a a 0X0A +a", {0x0a, 0x0a, 0x0a, 0x0a, 0x0a}},
      {"1234", {0x34}},
      {"12,34", {0x12}},
      {"12 zz 34", {0x12}},
      {"80000000 01", {}},
      {"7fffffff 01", {0xff, 0x01}},
      {"-80000000 -80000001 01", {0x00}},
      {"ffffffff", {}},
      {"000000000000000000000012", {0x12}},
      {"0x", {}},
      {"0xg 01", {}},
      {"- 5", {}},
      {"-0x10", {0xf0}},
      {"0 1", {0x00, 0x01}},
      {"00x5", {0x00}},
      {"12abcxyz 01", {0xbc}},
      {"01 02 x 03", {0x01, 0x02}},
      {"1\r\n2", {0x01, 0x02}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hexToVector(c.text), c.bytes) << '"' << c.text << '"';
    unsigned char buffer[64];
    int count = -1;
    hexToBytes(c.text, buffer, sizeof buffer, &count);
    ASSERT_EQ(count, static_cast<int>(c.bytes.size())) << c.text;
    EXPECT_EQ(ByteVector(buffer, buffer + count), c.bytes) << c.text;
  }
}

// Where reading stops: the first character that is no part of a number.
TEST(HexReading, EndOfTheHexText) {
  // Blanks after a number are passed over, so 12 zz 34 ends at 3, on the first z. A number too
  // large for an int isn't passed, which gives 0 for 80000000 01.
  const struct {
    const char* text;
    std::size_t end;
  } cases[] = {
      {"", 0},         {" \r\n", 3},       {"01 ff\r\n", 7}, {"Hello world", 0}, {"12,34", 2},
      {"12 zz 34", 3}, {"12abcxyz 01", 5}, {"00x5", 2},      {"80000000 01", 0}, {"7fffffff 01", 11},
  };
  for (const auto& c : cases) EXPECT_EQ(hexTextEnd(c.text), c.end) << '"' << c.text << '"';
}

// A formatted stream in hex mode defines the reading rule; random texts
// built from the characters that matter must read the same.
TEST(HexReading, AgreesWithAHexModeStream) {
  const std::string alphabet = "0123456789abcdefABCDEFxX+- \t\r\n,g";
  std::mt19937 gen(1234);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    int n = static_cast<int>(gen() % 24);
    for (int i = 0; i < n; ++i) text.push_back(alphabet[gen() % alphabet.size()]);
    ByteVector expected;
    std::istringstream in(text);
    in >> std::hex;
    int value = 0;
    while (in >> value) expected.push_back(static_cast<unsigned char>(value & 0xFF));
    ASSERT_EQ(hexToVector(text), expected) << '"' << text << '"';
  }
}

// A text of many thousand numbers in every form reads as the stream rule
// reads it, to the end or to where the rule stops, wherever that falls.
TEST(HexReading, ALongTextReadsAsTheStreamRule) {
  const char* const forms[] = {"%02x ", "0x%X\r\n", "%x\t", "-%x ", "000%x\n", "+%02x  "};
  std::mt19937 gen(99);
  std::vector<std::string> numbers;
  for (int i = 0; i < 70000; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, forms[gen() % 6], static_cast<unsigned>(gen() % 256));
    numbers.push_back(number);
  }
  // Stopped after this many numbers (none: read to the end).
  for (const std::size_t stop : {numbers.size(), std::size_t{16384 * 2}, std::size_t{16384 * 3 + 1}}) {
    std::string text;
    // When stop equals numbers.size() no index matches and the text has no stopper. Otherwise zz
    // stands before that index, with exactly stop numbers ahead of it.
    for (std::size_t i = 0; i < numbers.size(); ++i) text += (i == stop ? "zz " : "") + numbers[i];
    ByteVector expected;
    std::istringstream in(text);
    in >> std::hex;
    int value = 0;
    while (in >> value) expected.push_back(static_cast<unsigned char>(value & 0xFF));
    // Makes sure the stream itself stopped where zz was put, so the comparison covers the intended
    // length.
    ASSERT_EQ(expected.size(), stop);
    EXPECT_EQ(hexToVector(text), expected) << stop;
  }
}

// Box texts ("hh " lines) with a character or two changed anywhere read
// as the stream rule reads them.
TEST(HexReading, ChangedBoxTextsReadAsTheStreamRule) {
  // The last character is above 0x7F and negative where char is signed, which matters to a reader
  // that looks characters up in a table.
  const std::string alphabet = "0123456789abcdefABCDEFxX+- \t\r\n,gG\x80";
  std::mt19937 gen(77);
  for (int round = 0; round < 3000; ++round) {
    ByteVector bytes(gen() % 200);
    for (auto& b : bytes) b = static_cast<unsigned char>(gen());
    std::string text = vectorToHex(bytes);
    // The check for empty text also keeps the modulus below from dividing by zero when no bytes
    // were drawn.
    for (unsigned changes = gen() % 3; changes > 0 && !text.empty(); --changes)
      text[gen() % text.size()] = alphabet[gen() % alphabet.size()];
    ByteVector expected;
    std::istringstream in(text);
    in >> std::hex;
    int value = 0;
    while (in >> value) expected.push_back(static_cast<unsigned char>(value & 0xFF));
    ASSERT_EQ(hexToVector(text), expected) << '"' << text << '"';
  }
}

TEST(HexReading, StopsWhenTheBufferIsFull) {
  unsigned char buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  int count = -1;
  hexToBytes("01 02 03", buffer, 2, &count);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(buffer[0], 0x01);
  EXPECT_EQ(buffer[1], 0x02);
  EXPECT_EQ(buffer[2], 0xEE);  // nothing past the capacity
  hexToBytes("01", buffer, 0, &count);
  EXPECT_EQ(count, 0);
  hexToBytes("01", buffer, -5, &count);
  EXPECT_EQ(count, 0);
}

// Size and capacity are separate. assign sets the size if the data fits, copyIn fills the storage
// but leaves the size, and toVector gives at most capacity bytes, so 4 5 6 shows only once size is
// raised to 3.
TEST(ByteBufferTest, AssignCopyInAndToVector) {
  ByteBuffer b(ByteVector{1, 2, 3});
  EXPECT_EQ(b.capacity, 3);
  EXPECT_EQ(b.toVector(), (ByteVector{1, 2, 3}));
  b.assign(ByteVector{9, 9, 9, 9});  // too big: unchanged
  EXPECT_EQ(b.toVector(), (ByteVector{1, 2, 3}));
  b.assign(ByteVector{7});
  EXPECT_EQ(b.size, 1);
  EXPECT_EQ(b.toVector(), (ByteVector{7}));
  b.copyIn(ByteVector{4, 5, 6, 7, 8});  // only capacity bytes, size kept
  EXPECT_EQ(b.size, 1);
  b.size = 3;
  EXPECT_EQ(b.toVector(), (ByteVector{4, 5, 6}));
  b.size = 1000;  // a call reporting more than it had room for
  EXPECT_EQ(b.toVector().size(), 3u);

  ByteBuffer empty(0);
  EXPECT_TRUE(empty.toVector().empty());
  ByteBuffer negative(-4);
  EXPECT_EQ(negative.capacity, 0);
}

TEST(CopyVectorBytes, CopiesOnlyBytesThatExist) {
  ByteVector v{1, 2, 3, 4};
  unsigned char out[6] = {0, 0, 0, 0, 0, 0};
  // A count past the end is cut: from index 2 of four bytes, 100 becomes 2. A start outside the
  // vector copies nothing, so the output still holds 3 4 from the call before.
  copyVectorBytes(out, v, 1, 2);
  EXPECT_EQ(ByteVector(out, out + 6), (ByteVector{2, 3, 0, 0, 0, 0}));
  copyVectorBytes(out, v, 2, 100);
  EXPECT_EQ(ByteVector(out, out + 6), (ByteVector{3, 4, 0, 0, 0, 0}));
  copyVectorBytes(out, v, 9, 2);
  copyVectorBytes(out, v, -1, 2);
  EXPECT_EQ(ByteVector(out, out + 6), (ByteVector{3, 4, 0, 0, 0, 0}));
}

TEST(ListingWriters, PrintBytes) {
  // A range with nothing but printable bytes is listed as quoted text, otherwise as hex. Bytes
  // outside the range don't matter, so index 1 to 2 of 00 41 gives "A". An end past the vector is
  // cut to its size, and a full line gets its newline even when it's the last.
  struct Case {
    ByteVector bytes;
    int start, end, perLine;
    bool blanks;
    std::string text;
  } cases[] = {
      {{'a', 'b', 'c'}, 0, 3, 24, true, "\"abc\" "},      {{}, 0, 0, 24, true, "\"\" "},
      {{0x00, 0x41}, 0, 2, 24, true, "00 41 "},           {{0x00, 0x41}, 0, 2, 24, false, "0041"},
      {{0x00, 0x41, 0x42}, 0, 3, 2, true, "00 41 \n42 "}, {{0x00, 0x41}, 1, 2, 24, true, "\"A\" "},
      {{0x00, 0x41}, 0, 99, 24, true, "00 41 "},          {{0x7f, 0x0a}, 0, 2, 1, true, "7f \n0a \n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    out << std::hex;
    printBytes(out, c.bytes, c.start, c.end, c.perLine, c.blanks);
    EXPECT_EQ(out.str(), c.text);
    // In hex this would print a, so it shows that the writer switched the stream back to decimal.
    out << 10;
    EXPECT_EQ(out.str(), c.text + "10") << "stream left in decimal";
  }
}

TEST(ListingWriters, DumpBytesAndReversedHex) {
  ByteVector v = range(25);
  std::ostringstream out;
  dumpBytes(out, v.data(), 25);
  std::string expected;
  // Built one byte at a time, since vectorToHex breaks a line after sixteen bytes and dumpBytes
  // after 24.
  for (int i = 0; i < 24; ++i) expected += vectorToHex(ByteVector{static_cast<unsigned char>(i)});
  expected += "\n18 ";
  EXPECT_EQ(out.str(), expected);

  std::ostringstream rev;
  printReversedHex(rev, ByteVector{0x01, 0xab, 0x0c});
  rev << 12;
  EXPECT_EQ(rev.str(), "0c ab 01 12");
}

TEST(IntegerReaders, ByteOrderAndBounds) {
  ByteVector v{0x12, 0x34, 0x80, 0x00, 0x00, 0x01};
  EXPECT_EQ(readUInt16(v, 0, true), 0x1234);
  EXPECT_EQ(readUInt16(v, 0, false), 0x3412);
  EXPECT_EQ(readBigEndian(v, 2, 4), static_cast<int>(0x80000001u));
  EXPECT_EQ(readUInt(v, 0, 6, true), static_cast<int>(0x80000001u));  // last four count
  EXPECT_EQ(readUInt(v, 0, 3, false), 0x803412);
  // Outside the vector: nothing is read.
  EXPECT_EQ(readUInt(v, 5, 2, true), 0);
  EXPECT_EQ(readUInt(v, -1, 2, true), 0);
  // Offset plus length would overflow an int in this call and the next, so the bounds have to hold
  // without relying on that sum.
  EXPECT_EQ(readUInt(v, 0x7fffffff, 2, true), 0);
  EXPECT_EQ(readUInt(v, 2, 0x7fffffff, true), 0);
  EXPECT_EQ(readUInt(ByteVector{}, 0, 1, true), 0);
}

}  // namespace
}  // namespace qv
