#include "qv/byte_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qv {
namespace {

using Bytes = std::vector<unsigned char>;

const Bytes kData{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

// One read of each width from a given start: the value it gives, or that it
// fails and leaves both the position and the output alone.
struct IntCase {
  const char* name;
  std::size_t start;
  bool ok;
  std::uint64_t value;
  bool (*read)(ByteReader&, std::uint64_t&);
};

template <typename T, bool (ByteReader::*Read)(T&)>
bool widen(ByteReader& r, std::uint64_t& out) {
  T v = static_cast<T>(0xA5);
  const bool ok = (r.*Read)(v);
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
bool be3(ByteReader& r, std::uint64_t& out) { return r.uintBe(3, out); }
bool le3(ByteReader& r, std::uint64_t& out) { return r.uintLe(3, out); }
bool be8(ByteReader& r, std::uint64_t& out) { return r.uintBe(8, out); }
bool be0(ByteReader& r, std::uint64_t& out) { return r.uintBe(0, out); }
bool be9(ByteReader& r, std::uint64_t& out) { return r.uintBe(9, out); }

TEST(ByteReader, IntegersReadInRangeAndFailWithoutMovingPastTheEnd) {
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
  EXPECT_FALSE(r.skip(6));
  EXPECT_EQ(r.position(), 4u);
  EXPECT_TRUE(r.skip(5));
  EXPECT_TRUE(r.empty());
  EXPECT_TRUE(r.skip(0));
  EXPECT_TRUE(r.seek(2));
  EXPECT_EQ(r.rest().size(), 7u);
  EXPECT_EQ(r.rest()[0], 0x03);
  EXPECT_FALSE(r.seek(10));
  EXPECT_EQ(r.position(), 2u);
  r.skipToEnd();
  EXPECT_TRUE(r.empty());
  unsigned char b = 0x77;
  EXPECT_FALSE(r.peek(b));
  EXPECT_EQ(b, 0x77);
}

TEST(ByteReader, AnEmptyReaderReadsNothing) {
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
  EXPECT_FALSE(r.sub(6, inner));
  EXPECT_EQ(r.position(), 4u);
}

TEST(ByteWriter, WritesEachWidthInItsOrderAfterWhatIsThere) {
  Bytes out{0xFF};
  ByteWriter w(out);
  w.u8(0x01);
  w.u16be(0x0203);
  w.u32be(0x04050607);
  w.u16le(0x0908);
  w.u32le(0x0D0C0B0A);
  w.u64le(0x1514131211100F0E);
  const unsigned char tail[] = {0x16, 0x17};
  w.bytes(tail);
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
  ByteReader r(out);
  std::uint32_t a = 0, b = 0;
  ASSERT_TRUE(r.u32le(a));
  ASSERT_TRUE(r.u32be(b));
  EXPECT_EQ(a, 0xDEADBEEFu);
  EXPECT_EQ(b, 0xCAFEF00Du);
}

}  // namespace
}  // namespace qv
