/*
 * Checks ByteReader, ByteWriter and the DER functions that read headers, elements and small
 * integers, for the most part with tables of input and expected result. A ByteReader moves a
 * position through bytes it does not copy, and readHeader and readElement advance it in the same
 * way. A recurring rule is that a refused read returns false and leaves position and output alone,
 * so many outputs start with a marker value. Headers are tried under DER and BER rules, while
 * elements are read under the stricter default.
 */
#include "qv/byte_reader.h"

#include "qv/der_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qv {
namespace {

using Bytes = std::vector<unsigned char>;

// Each byte is its offset plus one, so a value that was read shows which bytes it came from and in
// what order.
const Bytes kData{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

// One read of each width from a given start: the value it gives, or that it
// fails and leaves both the position and the output alone.
struct IntCase {
  const char* name;
  // Offset at which the read begins; 9 is the end of the data and is a valid position.
  std::size_t start;
  bool ok;
  // The number expected, or the marker 0xA5 when the read must fail and leave its output
  // untouched.
  std::uint64_t value;
  // One signature for reads of different widths, so that they fit in one table.
  bool (*read)(ByteReader&, std::uint64_t&);
};

// Adapts a ByteReader method with an output of type T to the table's signature. The method is a
// template argument, so each wrapper below is a plain function whose address the table can hold.
template <typename T, bool (ByteReader::*Read)(T&)>
bool widen(ByteReader& r, std::uint64_t& out) {
  // The marker fits in one byte, so it is the same number for each width in use.
  T v = static_cast<T>(0xA5);
  const bool ok = (r.*Read)(v);
  // Copied after a failure too; that is how the test sees whether the method touched v.
  out = v;
  return ok;
}

bool u8(ByteReader& r, std::uint64_t& out) { return widen<unsigned char, &ByteReader::u8>(r, out); }
bool u16be(ByteReader& r, std::uint64_t& out) { return widen<std::uint16_t, &ByteReader::u16be>(r, out); }
bool u24be(ByteReader& r, std::uint64_t& out) { return widen<std::uint32_t, &ByteReader::u24be>(r, out); }
bool u32be(ByteReader& r, std::uint64_t& out) { return widen<std::uint32_t, &ByteReader::u32be>(r, out); }
bool u16le(ByteReader& r, std::uint64_t& out) { return widen<std::uint16_t, &ByteReader::u16le>(r, out); }
bool u32le(ByteReader& r, std::uint64_t& out) { return widen<std::uint32_t, &ByteReader::u32le>(r, out); }
bool u64le(ByteReader& r, std::uint64_t& out) { return widen<std::uint64_t, &ByteReader::u64le>(r, out); }
// uintBe and uintLe write to 64 bits directly, so here the marker comes from the test's own
// variable.
bool be3(ByteReader& r, std::uint64_t& out) { return r.uintBe(3, out); }
bool le3(ByteReader& r, std::uint64_t& out) { return r.uintLe(3, out); }
bool be8(ByteReader& r, std::uint64_t& out) { return r.uintBe(8, out); }
bool be0(ByteReader& r, std::uint64_t& out) { return r.uintBe(0, out); }
// The data has nine bytes from offset 0, so this refusal comes from the width, as more than eight
// bytes do not fit the result, and not from a lack of input.
bool be9(ByteReader& r, std::uint64_t& out) { return r.uintBe(9, out); }

TEST(ByteReader, IntegersReadInRangeAndFailWithoutMovingPastTheEnd) {
  // Pairs of rows mark the limit: a four-byte read from 5 uses offsets 5 to 8 and succeeds, from 6
  // three bytes remain and it fails.
  const IntCase cases[] = {
      {"u8 first", 0, true, 0x01, u8},
      {"u8 last", 8, true, 0x09, u8},
      {"u8 at end", 9, false, 0xA5, u8},
      {"u16be", 0, true, 0x0102, u16be},
      {"u16be one short", 8, false, 0xA5, u16be},
      {"u24be", 6, true, 0x070809, u24be},
      {"u24be one short", 7, false, 0xA5, u24be},
      {"u32be", 0, true, 0x01020304, u32be},
      {"u32be exactly to the end", 5, true, 0x06070809, u32be},
      {"u32be one short", 6, false, 0xA5, u32be},
      {"u16le", 0, true, 0x0201, u16le},
      {"u32le", 1, true, 0x05040302, u32le},
      {"u32le one short", 6, false, 0xA5, u32le},
      {"u64le", 1, true, 0x0908070605040302, u64le},
      {"u64le one short", 2, false, 0xA5, u64le},
      {"uintBe 3", 0, true, 0x010203, be3},
      {"uintLe 3", 0, true, 0x030201, le3},
      {"uintBe 8", 0, true, 0x0102030405060708, be8},
      {"uintBe 0 is refused", 0, false, 0xA5, be0},
      {"uintBe 9 is refused", 0, false, 0xA5, be9},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.name);
    ByteReader r(kData);
    // Also covers skipping nothing and skipping all nine bytes, which are both allowed.
    ASSERT_TRUE(r.skip(c.start));
    std::uint64_t value = 0xA5;
    EXPECT_EQ(c.read(r, value), c.ok);
    EXPECT_EQ(value, c.value);
    if (!c.ok) {
      EXPECT_EQ(r.position(), c.start);
    }
  }
}

TEST(ByteReader, PositionRemainingAndSeek) {
  ByteReader r(kData);
  EXPECT_EQ(r.size(), 9u);
  EXPECT_EQ(r.remaining(), 9u);
  EXPECT_TRUE(r.skip(4));
  EXPECT_EQ(r.position(), 4u);
  EXPECT_EQ(r.remaining(), 5u);
  // Five bytes remain. The skip is refused as a whole and does not stop at the end.
  EXPECT_FALSE(r.skip(6));
  EXPECT_EQ(r.position(), 4u);
  EXPECT_TRUE(r.skip(5));
  EXPECT_TRUE(r.empty());
  // Skipping nothing succeeds even when no bytes are left.
  EXPECT_TRUE(r.skip(0));
  // seek() counts from the start and may go backwards, so seven of the nine bytes lie ahead again.
  EXPECT_TRUE(r.seek(2));
  EXPECT_EQ(r.rest().size(), 7u);
  EXPECT_EQ(r.rest()[0], 0x03);
  // Offset 9 would be the end; 10 is past it and leaves the position at 2.
  EXPECT_FALSE(r.seek(10));
  EXPECT_EQ(r.position(), 2u);
  r.skipToEnd();
  EXPECT_TRUE(r.empty());
  unsigned char b = 0x77;
  EXPECT_FALSE(r.peek(b));
  EXPECT_EQ(b, 0x77);
}

TEST(ByteReader, AnEmptyReaderReadsNothing) {
  // A reader made without data acts as one at its end: a request for no bytes succeeds, a request
  // for one fails.
  ByteReader r;
  unsigned char b = 0;
  ByteReader::Span view;
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.u8(b));
  EXPECT_TRUE(r.bytes(0, view));
  EXPECT_TRUE(view.empty());
  EXPECT_FALSE(r.bytes(1, view));
}

TEST(ByteReader, BytesGiveAViewOrACopyAndRefuseTooMany) {
  ByteReader r(kData);
  ByteReader::Span view;
  ASSERT_TRUE(r.bytes(3, view));
  EXPECT_EQ(Bytes(view.begin(), view.end()), (Bytes{1, 2, 3}));
  // The type of the output picks between a view and a copy. The old content survives the refused
  // read and is replaced, not added to, by the successful one.
  Bytes copy{0xEE};
  EXPECT_FALSE(r.bytes(7, copy));
  EXPECT_EQ(copy, Bytes{0xEE});
  EXPECT_EQ(r.position(), 3u);
  ASSERT_TRUE(r.bytes(6, copy));
  EXPECT_EQ(copy, (Bytes{4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(r.empty());
}

TEST(ByteReader, ASubReaderIsBoundedByItsLength) {
  ByteReader r(kData);
  ByteReader inner;
  ASSERT_TRUE(r.skip(1));
  ASSERT_TRUE(r.sub(3, inner));
  // sub() moves the outer reader past the whole inner range at once, 1 + 3 = 4, whatever is later
  // read from the inner one.
  EXPECT_EQ(r.position(), 4u);
  EXPECT_EQ(inner.size(), 3u);
  std::uint16_t v = 0;
  ASSERT_TRUE(inner.u16be(v));
  EXPECT_EQ(v, 0x0203);
  // The byte after the sub-reader's end belongs to the outer reader only.
  EXPECT_FALSE(inner.u16be(v));
  unsigned char b = 0;
  ASSERT_TRUE(inner.u8(b));
  EXPECT_EQ(b, 0x04);
  EXPECT_TRUE(inner.empty());
  // Five bytes remain in the outer reader, so six are refused. Its position is still 4, which also
  // shows that reading from inner did not move it.
  EXPECT_FALSE(r.sub(6, inner));
  EXPECT_EQ(r.position(), 4u);
}

TEST(ByteReader, Utf16UnitsReadLeastSignificantByteFirst) {
  // The units are 0068, 20AC, D83D and DE00. The 07 at the end has no partner and stays unread.
  const Bytes text{'h', 0x00, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE, 0x07};
  ByteReader r(text);
  std::u16string out = u"kept";
  // Four units are eight bytes; a ninth byte is not half a unit more.
  EXPECT_FALSE(r.utf16le(5, out));
  EXPECT_FALSE(r.utf16le(SIZE_MAX / 2 + 1, out));  // the byte count would wrap round
  EXPECT_EQ(out, u"kept");
  EXPECT_EQ(r.position(), 0u);
  ASSERT_TRUE(r.utf16le(4, out));
  EXPECT_EQ(out, (std::u16string{u'h', u'\u20AC', 0xD83D, 0xDE00}));  // a surrogate pair stays two units
  EXPECT_EQ(r.remaining(), 1u);
  // Asking for no units succeeds and empties the output, where a refused call keeps the old text.
  ASSERT_TRUE(r.utf16le(0, out));
  EXPECT_TRUE(out.empty());
}

TEST(ByteWriter, WritesEachWidthInItsOrderAfterWhatIsThere) {
  Bytes out{0xFF};
  // The digits are chosen so that the bytes come out as 01, 02, 03 and so on in either order: the
  // little-endian 0x0908 is stored as 08 09.
  ByteWriter w(out);
  w.u8(0x01);
  w.u16be(0x0203);
  w.u32be(0x04050607);
  w.u16le(0x0908);
  w.u32le(0x0D0C0B0A);
  w.u64le(0x1514131211100F0E);
  const unsigned char tail[] = {0x16, 0x17};
  w.bytes(tail);
  // size() includes the byte that was there before: 1 + 2 + 4 + 2 + 4 + 8 + 2 = 23 written, plus
  // 1.
  EXPECT_EQ(w.size(), 24u);
  Bytes expected{0xFF};
  for (unsigned char i = 1; i <= 0x17; ++i) expected.push_back(i);
  EXPECT_EQ(out, expected);
}

TEST(ByteWriter, WhatTheWriterWritesTheReaderReadsBack) {
  Bytes out;
  ByteWriter w(out);
  w.u32le(0xDEADBEEF);
  w.u32be(0xCAFEF00D);
  // Made after the last write, because the reader looks at the vector's own storage, which may
  // move when the vector grows.
  ByteReader r(out);
  std::uint32_t a = 0, b = 0;
  ASSERT_TRUE(r.u32le(a));
  ASSERT_TRUE(r.u32be(b));
  EXPECT_EQ(a, 0xDEADBEEFu);
  EXPECT_EQ(b, 0xCAFEF00Du);
}

// The bytes of the element header followed by `contents` bytes of 0xEE.
Bytes withContents(Bytes head, std::size_t contents) {
  head.insert(head.end(), contents, 0xEE);
  return head;
}

// One header under each rule set: whether it is taken, and if so what it
// says. A refused header leaves the reader where it was.
struct HeaderCase {
  const char* name;
  Bytes bytes;
  bool der, ber;  // taken under the DER rules, under the BER rules
  // The fields from here on have defaults so that rows for refused headers can leave them out.
  std::uint32_t number = 0;
  std::size_t length = 0;
  // Accepted under BER alone, with the length given as 0 because the header does not tell it.
  bool indefinite = false;
};

TEST(DerReader, HeadersFollowTheirRules) {
  // DER wants the shortest form, so 81 05 for a length of 5 passes under BER only. Both rule sets
  // stop at four length bytes. When the low five bits of the first byte are all set, the tag
  // number follows in groups of seven bits: 81 00 is 1 * 128 + 0 = 0x80. A leading zero group is
  // refused under both, and 82 80 80 80 00 is 2^29, one past what 29 bits hold.
  const HeaderCase cases[] = {
      {"short length", {0x02, 0x01}, true, true, 2, 1},
      {"empty contents", {0x30, 0x00}, true, true, 0x10, 0},
      {"longest short length", {0x04, 0x7F}, true, true, 4, 0x7F},
      {"one length byte for 128", {0x04, 0x81, 0x80}, true, true, 4, 0x80},
      {"two length bytes", {0x04, 0x82, 0x01, 0x00}, true, true, 4, 0x100},
      {"four length bytes", {0x04, 0x84, 0x01, 0x00, 0x00, 0x00}, true, true, 4, 0x01000000},
      {"long form for a length under 128", {0x04, 0x81, 0x05}, false, true, 4, 5},
      {"long form for zero", {0x04, 0x81, 0x00}, false, true, 4, 0},
      {"leading zero length byte", {0x04, 0x82, 0x00, 0x80}, false, true, 4, 0x80},
      {"indefinite length", {0x30, 0x80}, false, true, 0x10, 0, true},
      {"five length bytes", {0x04, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00}, false, false},
      {"eight length bytes that overflow a size",
       {0x04, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       false,
       false},
      {"reserved length byte", {0x04, 0xFF}, false, false},
      {"length bytes cut off", {0x04, 0x82, 0x01}, false, false},
      {"no length", {0x04}, false, false},
      {"nothing", {}, false, false},
      {"high tag number", {0x9F, 0x1F, 0x00}, true, true, 0x1F, 0},
      {"two-group tag number", {0xBF, 0x81, 0x00, 0x00}, true, true, 0x80, 0},
      {"multi-byte form for a low tag number", {0x9F, 0x05, 0x00}, false, true, 5, 0},
      {"tag number with a leading zero group", {0x9F, 0x80, 0x1F, 0x00}, false, false},
      {"tag number beyond 29 bits", {0x9F, 0x82, 0x80, 0x80, 0x80, 0x00, 0x00}, false, false},
      {"tag number cut off", {0x9F, 0x81}, false, false},
  };
  for (const HeaderCase& c : cases) {
    for (const der::Rules rules : {der::Rules::der, der::Rules::ber}) {
      const bool taken = rules == der::Rules::der ? c.der : c.ber;
      SCOPED_TRACE(std::string(c.name) + (rules == der::Rules::der ? " (DER)" : " (BER)"));
      ByteReader in(c.bytes);
      der::Header h;
      // A marker to show that a refused header leaves the caller's structure alone.
      h.length = 99;
      ASSERT_EQ(der::readHeader(in, h, rules), taken);
      if (!taken) {
        EXPECT_EQ(in.position(), 0u);
        EXPECT_EQ(h.length, 99u);
        continue;
      }
      // The rows hold no contents, even where the length says there are some. readHeader does not
      // compare the length with the data; readElement does that in the next test.
      EXPECT_TRUE(in.empty());
      EXPECT_EQ(h.identifier, c.bytes[0]);
      EXPECT_EQ(h.number, c.number);
      EXPECT_EQ(h.length, c.length);
      EXPECT_EQ(h.indefinite, c.indefinite);
    }
  }
}

TEST(DerReader, AnElementsContentsLieInsideTheData) {
  const struct {
    const char* name;
    Bytes bytes;
    bool ok;
  } cases[] = {
      {"contents exactly to the end", withContents({0x04, 0x81, 0x80}, 0x80), true},
      {"contents one short", withContents({0x04, 0x81, 0x80}, 0x7F), false},
      {"length far beyond the data", withContents({0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, 16), false},
      {"non-minimal length with its contents there", withContents({0x04, 0x81, 0x05}, 5), false},
      {"indefinite with an end-of-contents pair", {0x30, 0x80, 0x05, 0x00, 0x00, 0x00}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteReader in(c.bytes);
    der::Element e;
    // No rules are given, and the default is the strict set: the non-minimal length is refused
    // although its five bytes are present, and so is the indefinite form.
    ASSERT_EQ(der::readElement(in, e), c.ok);
    if (!c.ok) {
      EXPECT_EQ(in.position(), 0u);
      continue;
    }
    EXPECT_TRUE(in.empty());
    // Comparing addresses shows that whole and contents point into the input and are not copies.
    EXPECT_EQ(e.whole.data(), c.bytes.data());
    EXPECT_EQ(e.whole.size(), c.bytes.size());
    // The 3 is the header 04 81 80, and the 0x80 below is its length. Both fit the one row that
    // succeeds; another accepted row would need its own numbers.
    EXPECT_EQ(e.contents.data(), c.bytes.data() + 3);
    EXPECT_EQ(e.contents.size(), 0x80u);
  }
}

TEST(DerReader, ElementsFollowOneAnotherAndOnlyOneMeansNothingAfter) {
  // A SEQUENCE with three bytes of contents, followed by a NULL with none.
  const Bytes two{0x30, 0x03, 0x02, 0x01, 0x07, 0x05, 0x00};
  ByteReader in(two);
  der::Element seq, null;
  ASSERT_TRUE(der::readElement(in, seq));
  ASSERT_TRUE(der::readElement(in, null));
  EXPECT_TRUE(in.empty());
  EXPECT_EQ(seq.header.identifier, 0x30);
  EXPECT_TRUE(seq.header.constructed());
  EXPECT_EQ(seq.contents.size(), 3u);
  EXPECT_EQ(null.header.identifier, 0x05);
  EXPECT_TRUE(null.contents.empty());

  der::Element one;
  // The first element is well formed, but readOnly refuses it because the NULL follows.
  EXPECT_FALSE(der::readOnly(two, one));
  // The first five bytes are the SEQUENCE alone, its header of 2 and contents of 3.
  EXPECT_TRUE(der::readOnly(ByteReader::Span(two).first(5), one));
  EXPECT_EQ(one.contents.size(), 3u);
  EXPECT_FALSE(der::readOnly({}, one));
}

TEST(DerReader, SmallUnsignedIntegers) {
  // Contents bytes without tag or length. They are signed, so a lone 80 is negative and refused,
  // while 00 80 is 128. Empty contents and more bytes than maxBytes are refused as well.
  const struct {
    Bytes contents;
    std::size_t maxBytes;
    bool ok;
    std::uint64_t value;
  } cases[] = {
      {{0x00}, 4, true, 0},
      {{0x7F}, 1, true, 0x7F},
      {{0x00, 0x80}, 2, true, 0x80},
      {{0x01, 0x02, 0x03, 0x04}, 4, true, 0x01020304},
      {{0x01, 0x02, 0x03, 0x04}, 3, false, 0},
      {{0x80}, 4, false, 0},  // negative
      {{}, 4, false, 0},
      {{0x7F, 1, 2, 3, 4, 5, 6, 7}, 8, true, 0x7F01020304050607},
  };
  for (const auto& c : cases) {
    // The marker has to survive a refusal, so a caller's default stays in place.
    std::uint64_t v = 99;
    ASSERT_EQ(der::smallUnsigned(c.contents, c.maxBytes, v), c.ok) << c.contents.size() << " bytes";
    EXPECT_EQ(v, c.ok ? c.value : 99u);
  }
}

}  // namespace
}  // namespace qv
