/*
 * Checks the tag, length and element readers, the searches built around such elements, and the hex
 * and BER listings on small byte strings. The low-level readers take an index or a reader and move
 * it, so the tests compare the position afterwards as well as the result. The searches select by
 * tag and a match number counted from zero; their failure cases start with marker values to prove
 * that nothing is written. Many rows hold truncated or oversized lengths, where the required
 * outcome is a clean failure within the given bytes.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "engine/asn1/tlv.h"
#include "qv/der_writer.h"

namespace qv {
namespace {

// When the low five bits of the first byte are all set, that byte is dropped and the tag comes
// from the following ones, seven bits each: 9F 38 gives 0x38, and 5F 81 01 gives 1*128 + 1 = 0x81.
// The widest row has six groups, 42 bits, of which the low 32 remain. A cut-off tag gives 0 with
// the index at the end.
TEST(ReadTag, OneAndMultiByteForms) {
  struct Case {
    ByteVector data;
    int tag;
    std::uint32_t index;
  } cases[] = {
      {{0x30}, 0x30, 1},
      {{0xA0, 0x00}, 0xA0, 1},
      {{0x9F, 0x38}, 0x38, 2},
      {{0x7F, 0x21, 0x05}, 0x21, 2},
      {{0x5F, 0x81, 0x01}, 0x81, 3},
      {{0x1F, 0x81}, 0, 2},  // cut off: no more TLVs, nothing past the end read
      {{0x1F}, 0, 1},
      {{}, 0, 0},
      {{0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, static_cast<int>(0xFFFFFFFFu), 7},  // wide, no overflow trap
  };
  for (const Case& c : cases) {
    std::uint32_t index = 0;
    EXPECT_EQ(readTag(c.data, index), c.tag);
    EXPECT_EQ(index, c.index);
  }
}

// The value 1000000 reports a length that cannot be used, so it has to be told apart by comparing,
// not by sign. The index differs by cause: a count of five moves past the count byte only, four
// bytes with the top bit set are all consumed, and at the end of the data nothing moves.
TEST(ReadLength, FormsAndErrorValue) {
  struct Case {
    ByteVector data;
    std::uint32_t start;
    int length;
    std::uint32_t index;
  } cases[] = {
      {{0x05}, 0, 5, 1},
      {{0x80}, 0, 0, 1},
      {{0x81, 0x80}, 0, 128, 2},
      {{0x82, 0x01, 0x00}, 0, 256, 3},
      {{0x84, 0x7F, 0xFF, 0xFF, 0xFF}, 0, 0x7FFFFFFF, 5},
      {{0x85, 0, 0, 0, 0, 1}, 0, 1000000, 1},
      {{0x01}, 1, 1000000, 1},                 // at the end: not moved
      {{0x82, 0x01}, 0, 1000000, 1},           // length bytes past the end
      {{0x84, 0x80, 0, 0, 0}, 0, 1000000, 5},  // 2^31 is never a negative length
      {{0x84, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 1000000, 5},
  };
  for (const Case& c : cases) {
    std::uint32_t index = c.start;
    EXPECT_EQ(readLength(c.data, index), c.length);
    EXPECT_EQ(index, c.index);
  }
}

// A failed read leaves everything as it was: the tag, the value and the reader position. Success
// moves the reader past the whole element. A multi-byte tag is reported without its first byte, so
// 5F 2E gives 0x2E.
TEST(ReadTlv, WholeElementsOrNothing) {
  const struct {
    const char* name;
    ByteVector data;
    bool ok;
    int tag;
    ByteVector value;
    std::size_t after;  // reader position afterwards
  } cases[] = {
      {"short form", {0x53, 0x02, 0xAA, 0xBB, 0x01}, true, 0x53, {0xAA, 0xBB}, 4},
      {"long form", {0x04, 0x81, 0x01, 0x7F}, true, 0x04, {0x7F}, 4},
      {"multi-byte tag", {0x5F, 0x2E, 0x01, 0x09}, true, 0x2E, {0x09}, 4},
      {"indefinite reads as empty", {0x30, 0x80, 0x00}, true, 0x30, {}, 2},
      {"value past the end", {0x53, 0x03, 0xAA, 0xBB}, false, -1, {}, 0},
      {"length bytes past the end", {0x53, 0x82, 0x01}, false, -1, {}, 0},
      {"five length bytes", {0x53, 0x85, 0, 0, 0, 0, 1, 0xAA}, false, -1, {}, 0},
      {"tag cut off", {0x5F, 0xAE}, false, -1, {}, 0},
      {"empty", {}, false, -1, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteReader in(c.data);
    // Starts at a value no row expects on success, so an untouched tag can be recognised after a
    // failure.
    int tag = -1;
    ByteReader::Span value;
    EXPECT_EQ(readTlv(in, tag, value), c.ok);
    EXPECT_EQ(tag, c.tag);
    EXPECT_EQ(ByteVector(value.begin(), value.end()), c.value);
    EXPECT_EQ(in.position(), c.after);
  }
}

// Tag 31 occurs at offsets 2 and 5. Match number 1 therefore returns BB CC, number 0 returns AA
// and number 2 does not exist. An empty value is still a match, with length 0.
TEST(FindTlv, NthMatchAmongFlatTlvs) {
  const ByteVector data{0x30, 0x00, 0x31, 0x01, 0xAA, 0x31, 0x02, 0xBB, 0xCC};
  unsigned char out[8] = {};
  int length = -1;
  ASSERT_TRUE(findTlvInRange(data, 0, static_cast<std::uint32_t>(data.size()), out, sizeof out, length, 0x31, 1));
  EXPECT_EQ(ByteVector(out, out + length), (ByteVector{0xBB, 0xCC}));
  ASSERT_TRUE(findTlvInRange(data, 0, 9, out, sizeof out, length, 0x31, 0));
  EXPECT_EQ(ByteVector(out, out + length), (ByteVector{0xAA}));
  ASSERT_TRUE(findTlvInRange(data, 0, 9, out, sizeof out, length, 0x30, 0));
  EXPECT_EQ(length, 0);
  EXPECT_FALSE(findTlvInRange(data, 0, 9, out, sizeof out, length, 0x31, 2));
  EXPECT_FALSE(findTlvInRange(data, 0, 5, out, sizeof out, length, 0x31, 1));  // end index bounds the walk
  // A range that starts at or beyond the end of the data holds no elements and simply fails.
  EXPECT_FALSE(findTlvInRange(data, 9, 9, out, sizeof out, length, 0x31, 0));
  EXPECT_FALSE(findTlvInRange(data, 20, 40, out, sizeof out, length, 0x31, 0));
}

// An element whose length does not fit ends the search, even when a well-formed match follows it,
// because the start of the next element is then unknown. A zero identifier ends it as well.
TEST(FindTlv, FailsWithoutWriting) {
  struct Case {
    const char* what;
    ByteVector data;
    int tag;
  } cases[] = {
      {"zero identifier before the match", {0x00, 0x00, 0x53, 0x01, 0x41}, 0x53},
      {"value past the end", {0x53, 0x05, 0x41}, 0x53},
      {"earlier value past the end", {0x30, 0x10, 0x53, 0x01, 0x41}, 0x53},
      {"length of 2^31", {0x30, 0x84, 0x80, 0x00, 0x00, 0x00, 0x53, 0x01, 0x41}, 0x53},
      {"length of 2^32-1", {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x53, 0x01, 0x41}, 0x53},
      {"five length bytes", {0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0x53, 0x01, 0x41}, 0x53},
      {"length bytes past the end", {0x53, 0x82, 0x01}, 0x53},
      {"identifier past the end", {0x30, 0x00, 0x5F}, 0x53},
      {"value too big for the buffer", {0x53, 0x05, 1, 2, 3, 4, 5}, 0x53},
  };
  for (const Case& c : cases) {
    // The buffer has five bytes but is passed as four. The value in the last row is one byte too
    // long for it, and the fifth byte would reveal a write past the stated size.
    unsigned char out[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    int length = -7;
    EXPECT_FALSE(findTlvInRange(c.data, 0, static_cast<std::uint32_t>(c.data.size()), out, 4, length, c.tag, 0))
        << c.what;
    EXPECT_EQ(length, -7) << c.what;
    EXPECT_EQ(ByteVector(out, out + 5), ByteVector(5, 0xEE)) << c.what;
    ByteVector value{0x99};
    // The vector version has no size limit and would find that value, so this row applies to the
    // fixed buffer alone.
    if (std::string(c.what) != "value too big for the buffer") {
      EXPECT_FALSE(findTlvValue(c.data, value, c.tag)) << c.what;
      EXPECT_EQ(value, ByteVector{0x99}) << c.what;
    }
  }
}

// The parent's content runs from offset 2 to 11. The tag 30 occurs twice inside it, so match
// number 1 is 33, while the element at offset 12 must not be counted as number 2.
TEST(FindTlv, ChildrenOfOneTlv) {
  // 53 0A { 30 02 11 22, 34 01 77, 30 01 33 } then a sibling 30 01 44
  const ByteVector data{0x53, 0x0A, 0x30, 0x02, 0x11, 0x22, 0x34, 0x01, 0x77, 0x30, 0x01, 0x33, 0x30, 0x01, 0x44};
  unsigned char out[4];
  int length = 0;
  ASSERT_TRUE(findChildTlv(data, 0, out, sizeof out, length, 0x30, 1));
  EXPECT_EQ(ByteVector(out, out + length), ByteVector{0x33});
  EXPECT_FALSE(findChildTlv(data, 0, out, sizeof out, length, 0x30, 2));  // the sibling is outside
  ASSERT_TRUE(findChildTlv(data, 0, out, sizeof out, length, 0x34, 0));
  EXPECT_EQ(ByteVector(out, out + length), ByteVector{0x77});
  // A parent offset at the end of the data has no element to open and fails.
  EXPECT_FALSE(findChildTlv(data, static_cast<std::uint32_t>(data.size()), out, sizeof out, length, 0x30, 0));
  const ByteVector cut{0x53, 0x10, 0x30, 0x01, 0x33};  // parent runs past the end
  EXPECT_FALSE(findChildTlv(cut, 0, out, sizeof out, length, 0x30, 0));
  // The parent claims 2^32 - 16 bytes, which would be -16 in a signed 32-bit integer. The search
  // must fail although the bytes of a matching child are there.
  const ByteVector huge{0x53, 0x84, 0xFF, 0xFF, 0xFF, 0xF0, 0x30, 0x01, 0x33};
  EXPECT_FALSE(findChildTlv(huge, 0, out, sizeof out, length, 0x30, 0));
}

// 150000 is 0x0249F0, so its length takes three bytes after the count byte. The second search then
// finds a one-byte value, which shows that the old content of the vector is replaced and not
// extended.
TEST(FindTlv, TopLevelValueOfAnySize) {
  ByteVector data{0x01, 0x01, 0xAA};
  ByteVector big(150000, 0x5A);
  data.push_back(0x53);
  DerWriter::length(data, big.size());
  data.insert(data.end(), big.begin(), big.end());
  ByteVector value;
  ASSERT_TRUE(findTlvValue(data, value, 0x53));
  EXPECT_EQ(value, big);
  ASSERT_TRUE(findTlvValue(data, value, 0x01));
  EXPECT_EQ(value, ByteVector{0xAA});
}

// Quoting applies only when every byte qualifies, and a single blank already turns the output to
// hex. A line break follows each full row, even the last, so 32 bytes end with one and 33 do not.
// An end of -1 or past the data means up to the last byte, a negative start counts as 0, and a
// start past the data prints nothing.
TEST(HexDumpRange, QuotedTextOrHexLines) {
  ByteVector bytes33;
  for (int i = 0; i < 33; ++i) bytes33.push_back(static_cast<unsigned char>(i));
  // Each byte of the test data equals its own index, so the expected hex can be made from the
  // index alone: 31 gives "1f ".
  auto hexLine = [](int from, int to) {
    std::string s;
    const char* d = "0123456789abcdef";
    for (int i = from; i < to; ++i) s += std::string{d[i >> 4], d[i & 15], ' '};
    return s;
  };
  struct Case {
    ByteVector data;
    int from, to, perLine;
    bool quoted;
    std::string text;
  } cases[] = {
      {{0x41, 0x42, 0x31, 0x32}, 0, 4, 16, true, "\"AB12\" "},
      {{0x41, 0x42, 0x31, 0x32}, 0, 4, 16, false, "41 42 31 32 "},
      {{0x41, 0x20, 0x42}, 0, 3, 16, true, "41 20 42 "},
      {{0x41}, 0, 0, 16, true, "\"\" "},
      {bytes33, 0, 33, 16, false, hexLine(0, 16) + "\n" + hexLine(16, 32) + "\n" + hexLine(32, 33)},
      {bytes33, 30, -1, 16, false, hexLine(30, 33)},
      {bytes33, 0, 32, 16, false, hexLine(0, 16) + "\n" + hexLine(16, 32) + "\n"},
      {bytes33, 31, 500, 16, false, hexLine(31, 33)},
      {bytes33, 40, 50, 16, false, ""},
      {bytes33, -3, 2, 16, false, hexLine(0, 2)},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    // Writing 10 through the returned stream must give "10" and not "a", so the dump may not leave
    // the stream in hex mode.
    hexDumpRange(out, c.data, c.from, c.to, c.perLine, c.quoted) << 10;
    EXPECT_EQ(out.str(), c.text + "10") << c.from << ".." << c.to;
  }
}

// Each element prints its header bytes, then its value, then an empty line. A length that does not
// fit ends the listing with a message. The f4240 in several rows is 1000000 in hex, the value
// readLength gives for a length it cannot read.
TEST(FormatBerListing, HeadersValuesAndOverruns) {
  struct Case {
    ByteVector data;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{0x04, 0x03, 0x01, 0x02, 0x03}, "04 03 \n01 02 03 \n\n"},
      {{0x04, 0x05, 0x01}, "04 05 \n Length of 5 is too large. \n"},
      {{0x04, 0x00, 0x05, 0x01, 0xFF}, "04 00 \n\"\" \n\n05 01 \nff \n\n"},
      {{0x04, 0x84, 0x80, 0x00, 0x00, 0x00, 0x01}, "04 84 80 00 00 00 \n Length of 80000000 is too large. \n"},
      {{0x04, 0x85, 0, 0, 0, 0, 1}, "04 85 \n Length of f4240 is too large. \n"},
      {{0x04, 0x82, 0x01}, "04 82 \n Length of f4240 is too large. \n"},
      {{0x04}, "04 \n Length of f4240 is too large. \n"},
      {{0x5F, 0x81}, "5f 81 \n Length of f4240 is too large. \n"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatBerListing(c.data), c.text);

  // The two header bytes are the characters A and 1, so the header itself comes out in quotes. The
  // second one, 0x31, also serves as the length and calls for 49 content bytes.
  ByteVector text{0x41, 0x31};
  text.resize(2 + 0x31, 'z');
  EXPECT_EQ(formatBerListing(text), "\"A1\" \n\"" + std::string(0x31, 'z') + "\" \n\n");
}

TEST(ReverseVectorTest, InPlace) {
  struct Case {
    ByteVector in, out;
  } cases[] = {{{}, {}}, {{1}, {1}}, {{1, 2}, {2, 1}}, {{1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}}};
  // Copies each case because the function reverses its argument in place and the table is constant
  // only by this copy.
  for (Case c : cases) {
    reverseVector(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

}  // namespace
}  // namespace qv
