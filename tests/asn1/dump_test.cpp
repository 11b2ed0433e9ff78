/*
 * Feeds short handwritten byte strings to the ASN.1 dumper and compares its text exactly,
 * including trailing blanks and line ends. Most tests are tables that go through dumpOf for the
 * actual text and lines for the expected one. The DecodeElement tests call the decoder step by
 * step instead and look at the pointer it returns and at the variables it fills, which carry over
 * from one call to the next. The last test covers the helpers that turn an object identifier into
 * digits and a name.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/asn1/dump.h"

namespace qv {
namespace {

// Each call has its own stream, so no number format carries over from one case to another.
std::string dumpOf(const ByteVector& bytes) {
  std::ostringstream out;
  dumpAsn1(bytes, out);
  return out.str();
}

// Ends every entry with a line break. An empty entry therefore stands for the break that comes
// before a Sequence line.
std::string lines(std::initializer_list<const char*> ls) {
  std::string s;
  for (const char* l : ls) (s += l) += "\r\n";
  return s;
}

// Integers of up to four bytes are shown as one hex number, so 01 00 reads 100. Longer ones, like
// octet strings, appear as characters if all bytes are printable and otherwise as hex on a new
// line: 41 to 45 gives ABCDE, but a leading 00 turns the whole value to hex. A UTF8String stops at
// a zero byte, and a BMPString ignores an odd last byte.
TEST(Dump, ListingLines) {
  // Object identifier rows follow base 128. Byte 55 is 85 = 2*40 + 5, hence 2.5. The pair 88 37 is
  // 8*128 + 55 = 1079, and 1079 - 80 gives 2.999. The ten bytes from 82 to 00 make 2 * 128^9 =
  // 2^64, which no 64-bit integer holds. An arc whose last byte still has the top bit set is left
  // out.
  struct Case {
    ByteVector bytes;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{0x05, 0x00}, lines({"universal Null "})},
      {{0x00, 0x00}, lines({"universal End-of-contents octets 00"})},
      {{0x01, 0x01, 0xFF}, lines({"universal Boolean ff "})},
      {{0x02, 0x02, 0x01, 0x00}, lines({"universal Integer of len 2 , val=100 "})},
      {{0x02, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}, lines({"universal Integer of len 4 , val=ffffffff "})},
      {{0x02, 0x05, 0x41, 0x42, 0x43, 0x44, 0x45}, lines({"universal Integer of len 5 , val=ABCDE"})},
      {{0x02, 0x05, 0x00, 0x42, 0x43, 0x44, 0x45}, lines({"universal Integer of len 5 , val=\r\n00 42 43 44 45 "})},
      {{0x03, 0x02, 0x00, 0x41}, lines({"universal Bit String of len 2  , unused bits= 0 A"})},
      {{0x03, 0x00}, lines({"universal Bit String of len 0  , unused bits= "})},
      {{0x04, 0x03, 0x41, 0x42, 0x43}, lines({"universal Octet String of len 3 ABC"})},
      {{0x04, 0x02, 0x00, 0x01}, lines({"universal Octet String of len 2 \r\n00 01 "})},
      {{0x24, 0x01, 0x41}, lines({"universal Octet String of len 1 A"})},
      {{0x06, 0x03, 0x55, 0x1D, 0x0F}, lines({"universal Object Identifier 2.5.29.15 szOID_KEY_USAGE"})},
      {{0x06, 0x01, 0x2A}, lines({"universal Object Identifier 1.2"})},
      {{0x06, 0x03, 0x2A, 0x86, 0x48}, lines({"universal Object Identifier 1.2.840"})},
      {{0x06, 0x03, 0x55, 0x1D, 0x8F}, lines({"universal Object Identifier 2.5.29"})},  // unfinished last arc
      {{0x06, 0x00}, lines({"universal Object Identifier "})},
      // A first arc pair of two bytes, and an arc of 2^64.
      {{0x06, 0x0C, 0x88, 0x37, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       lines({"universal Object Identifier 2.999.18446744073709551616"})},
      {{0x0A, 0x01, 0x02}, lines({"universal Enumerated Type "})},
      {{0x0C, 0x03, 0x61, 0x00, 0x62}, lines({"universal UTF8String a"})},
      {{0x12, 0x02, 0x31, 0x32}, lines({"universal Numeric String 12"})},
      {{0x13, 0x02, 0x55, 0x53}, lines({"universal Printable String US"})},
      {{0x16, 0x03, 0x61, 0x40, 0x62}, lines({"universal IA5 String a@b"})},
      {{0x17, 0x01, 0x5A}, lines({"universal UTCTime "})},
      {{0x18, 0x02, 0x32, 0x30}, lines({"universal String 20"})},
      {{0x1E, 0x04, 0x00, 0x41, 0x00, 0x42}, lines({"universal BMPString AB"})},
      {{0x1E, 0x03, 0x00, 0x41, 0x00}, lines({"universal BMPString A"})},
      {{0x07, 0x01, 0x00}, lines({"universal unknown valtype 7 "})},
      {{0x1F, 0x00}, lines({"universal unknown valtype 1f "})},
      {{0x30, 0x06, 0x02, 0x01, 0x05, 0x06, 0x01, 0x2A},
       lines({"", "universal Sequence of len 6 ", "universal Integer of len 1 , val=5 ",
              "universal Object Identifier 1.2"})},
      {{0x31, 0x02, 0x05, 0x00}, lines({"universal Set of len 2 ", "universal Null "})},
      {{0xA0, 0x03, 0x02, 0x01, 0x01},
       lines({"context specific with length 3 , constructed ", "universal Integer of len 1 , val=1 "})},
      {{0x80, 0x01, 0x41}, lines({"context specific with length 1 , primative A"})},
      {{0x80, 0x00, 0x05, 0x00}, lines({"context specific with length 0 , primative ", "universal Null "})},
      {{0x80, 0x05, 0x41}, lines({"context specific with length 5 too long !"})},
      {{0x05, 0x00, 0x80, 0x05, 0x41, 0x05, 0x00},
       lines({"universal Null ", "context specific with length 5 too long !"})},
      {{0x30, 0x80, 0x05, 0x00, 0x00, 0x00},
       lines({"", "universal Sequence of len 0 ", "universal Null ", "universal End-of-contents octets 00"})},
  };
  // Constructed elements print only their header line and their children follow without
  // indentation. A length byte of 80 counts as zero, so 30 80 05 00 00 00 lists a Sequence of len
  // 0, the Null and then the closing zeros as an element of their own.
  for (const Case& c : cases) EXPECT_EQ(dumpOf(c.bytes), c.text);
}

TEST(Dump, SequenceWithLongLength) {
  // Two length bytes, 01 2C, make 300, which the listing prints as 12c.
  ByteVector bytes{0x30, 0x82, 0x01, 0x2C};
  // Filling with 05 and then clearing every second byte gives 150 Null elements of two bytes each,
  // so the content is well formed and exactly 300 bytes long.
  bytes.resize(4 + 300, 0x05);
  for (std::size_t i = 4; i < bytes.size(); i += 2) bytes[i + 1] = 0x00;
  std::string text = dumpOf(bytes);
  // The 34 characters are two for the opening break, 26 for the label, four for "12c " and two for
  // the closing break.
  EXPECT_EQ(text.substr(0, 34), "\r\nuniversal Sequence of len 12c \r\n");
}

// Lengths that do not fit end the element the way the listing always has:
// "too long !" stops the walk, "Length too long" goes on after the length.
TEST(Dump, LengthsPastTheEndNeverLeaveTheBytes) {
  // In 02 05 01 05 00 the first length, 5, exceeds the three bytes left, so decoding resumes at
  // 01. Its length 5 does not fit either, and the last 00 has no length byte: three lines in all.
  // Context-specific elements stop instead, so the Null after A0 84 80 00 00 00 is not listed.
  // Nine length bytes of FF keep only their last eight in the printed number.
  struct Case {
    ByteVector bytes;
    std::string text;
  } cases[] = {
      {{0x04, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00}, lines({"universal Length too long"})},
      {{0x04, 0x84, 0x00, 0x98, 0x96, 0x81}, lines({"universal Length too long"})},
      {{0x04, 0x84, 0x80, 0x00, 0x00, 0x00, 0x05, 0x00}, lines({"universal Length too long", "universal Null "})},
      {{0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x00}, lines({"universal Length too long", "universal Null "})},
      {{0x02, 0x05, 0x01, 0x05, 0x00},
       lines({"universal Length too long", "universal Length too long", "universal Length too long"})},
      {{0x30, 0x10, 0x05, 0x00}, lines({"universal Length too long", "universal Null "})},
      {{0x04, 0x82, 0x01}, lines({"universal Length too long"})},
      {{0x04}, lines({"universal Length too long"})},
      {{0xA0, 0x84, 0x80, 0x00, 0x00, 0x00, 0x05, 0x00}, lines({"context specific with length 80000000 too long !"})},
      {{0x81, 0x82, 0xFF}, lines({"context specific with length ff too long !"})},
      {{0x81}, lines({"context specific with length 0 too long !"})},
      {{0x9F, 0x89, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
       lines({"context specific with length ffffffffffffffff too long !"})},
  };
  for (const Case& c : cases) EXPECT_EQ(dumpOf(c.bytes), c.text);
}

// Application and private elements are walked like context-specific ones.
TEST(Dump, ApplicationAndPrivateClasses) {
  // The identifier is printed as a whole byte in hex. With the constructed bit set, as in 73, only
  // the header is consumed and the Boolean inside gets its own line; without it the value follows
  // as text or hex. A length past the end stops the walk.
  struct Case {
    ByteVector bytes;
    std::string text;
  } cases[] = {
      {{0x53, 0x02, 0x41, 0x42}, lines({"app specific 53 , of len 2 AB"})},
      {{0x73, 0x03, 0x01, 0x01, 0x00}, lines({"app specific 73 , of len 3 ", "universal Boolean 0 "})},
      {{0xC1, 0x01, 0x00}, lines({"private use tag c1 , of len 1 \r\n00 "})},
      {{0x53, 0x09, 0x41}, lines({"app specific 53 , of len 9 too long !"})},
  };
  for (const Case& c : cases) EXPECT_EQ(dumpOf(c.bytes), c.text);
}

// A constructed element returns the position just after its header, so the next call decodes its
// first child; a primitive one returns the position after its value. That is how repeated calls
// visit nested elements without recursion.
TEST(DecodeElement, FlatWalkAndOutputs) {
  // SEQUENCE { INTEGER 5, [0] { OCTET STRING 01 } }
  const ByteVector bytes{0x30, 0x08, 0x02, 0x01, 0x05, 0xA0, 0x03, 0x04, 0x01, 0x01};
  const unsigned char* p = bytes.data();
  const unsigned char* end = p + bytes.size();
  const unsigned char* value = nullptr;
  unsigned char identifier = 0;
  std::size_t length = 0;
  int tag = 0;
  std::string line;
  struct Step {
    // Both are offsets from the first byte. For the SEQUENCE they are equal, 2 and 2, while the
    // INTEGER has its value at 4 and the next element at 5.
    std::ptrdiff_t next, value;
    unsigned char identifier;
    std::size_t length;
    // The low five bits of the identifier: 0x30 gives 16 and 0xA0 gives 0.
    int tag;
  } steps[] = {
      {2, 2, 0x30, 8, 16},
      {5, 4, 0x02, 1, 2},
      {7, 7, 0xA0, 3, 0},
      {10, 9, 0x04, 1, 4},
  };
  for (const Step& s : steps) {
    p = decodeAsn1Element(p, end, value, identifier, length, tag, line);
    EXPECT_EQ(p - bytes.data(), s.next);
    EXPECT_EQ(value - bytes.data(), s.value);
    EXPECT_EQ(identifier, s.identifier);
    EXPECT_EQ(length, s.length);
    EXPECT_EQ(tag, s.tag);
  }
  EXPECT_EQ(p, end);
  // Past the end: nothing decoded, nothing read.
  EXPECT_EQ(decodeAsn1Element(end, end, value, identifier, length, tag, line), end);
  // The line still held the text of the OCTET STRING before that call, so this shows it is cleared
  // even when nothing is decoded.
  EXPECT_EQ(line, "");
}

// The identifier is updated before the length is found not to fit, but value and length keep what
// the previous call stored. A caller must not take them as belonging to the overlong element.
TEST(DecodeElement, OverlongElementKeepsTheLastValueAndLength) {
  // One input for each kind of overrun: a universal element, where the walk would go on, and a
  // context-specific one, where it stops.
  for (const ByteVector& bytes : {ByteVector{0x02, 0x01, 0x05, 0x04, 0x84, 0x80, 0x00, 0x00, 0x00},
                                  ByteVector{0x02, 0x01, 0x05, 0x81, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}}) {
    const unsigned char* p = bytes.data();
    const unsigned char* end = p + bytes.size();
    const unsigned char* value = nullptr;
    unsigned char identifier = 0;
    std::size_t length = 0;
    int tag = 0;
    std::string line;
    p = decodeAsn1Element(p, end, value, identifier, length, tag, line);
    p = decodeAsn1Element(p, end, value, identifier, length, tag, line);
    EXPECT_EQ(identifier, bytes[3]);
    // Offset 2 and length 1 still describe the INTEGER's content byte from the first call.
    EXPECT_EQ(value, bytes.data() + 2);
    EXPECT_EQ(length, 1u);
  }
}

// A longer or shorter identifier must not pick up the name of a related one, so 2.5.4.3.1 and
// 2.5.4 get nothing. The leading blank, and the trailing comma and blank on some names, are part
// of the text.
TEST(OidNames, AppendedOnlyForWholeMatches) {
  struct Case {
    const char* dotted;
    const char* name;
  } cases[] = {
      {"1.2.840.113549.1.9.3", " szOID_RSA_contentType"},
      {"2.16.840.1.101.3.6.6", " pivFASC_N, "},
      {"2.16.840.1.101.3.6.8", " id_PIV_cardAuth, "},
      {"1.3.27.1.1.1", " id_icao_ldsSecurityObject"},
      {"2.5.29.35", " szOID_AUTHORITY_KEY_IDENTIFIER2"},
      {"1.2.840.113549.1.7.2", " szOID_RSA_signedData"},
      {"2.5.4.3.1", ""},
      {"2.5.4", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The starting character shows that the name is added to the line and does not replace it.
    std::string line = "x";
    appendOidName(line, c.dotted);
    EXPECT_EQ(line, std::string("x") + c.name) << c.dotted;
  }
  std::string line;
  // Content bytes only, without tag and length. 2A is 42, giving 1.2; 86 48 is 6*128 + 72 = 840;
  // 86 F7 0D is 6*16384 + 119*128 + 13 = 113549.
  const unsigned char content[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
  oidToText(line, content, sizeof content);
  EXPECT_EQ(line, "1.2.840.113549.1.7.2 szOID_RSA_signedData");
}

}  // namespace
}  // namespace qv
