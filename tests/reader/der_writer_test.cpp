/*
 * Checks DerWriter, which appends DER elements to a byte vector owned by the caller, by comparing
 * that vector with octets worked out by hand. open() starts an element and returns a child object,
 * and close() on that object settles the length once the contents are written. Children close
 * innermost first, and one destroyed while still open takes its bytes out of the vector again. A
 * wrong closing order is remembered in the writer's ok(). The last tests turn object identifiers
 * from arcs and dotted text into contents octets and back.
 */
#include "qv/der_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qv {
namespace {

using Bytes = std::vector<unsigned char>;

// Turns spaced hex text into bytes, so "30 0A" gives 0x30, 0x0A. The two digits of a byte have to
// stand together, because a space is skipped only where a pair may start.
Bytes hex(const std::string& text) {
  Bytes out;
  // Written as i + 1 < size() so that empty text ends the loop at once, where size() - 1 would
  // wrap round. A single digit left at the end is ignored.
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Lengths and the octets that give them, in the shortest form.
struct LengthCase {
  // The number of contents bytes to be announced.
  std::size_t length;
  Bytes octets;
};
// Below 128 the single octet is the length itself. From there on the first octet is 0x80 plus the
// count of length octets that follow, most significant first: 256 is 0x0100, two octets, so 82 01
// 00. The rows sit on both sides of each step to a longer form and must stay in ascending order,
// because a loop below stops at the first one that is too large.
const LengthCase kLengths[] = {
    {0, {0x00}},
    {127, {0x7F}},
    {128, {0x81, 0x80}},
    {255, {0x81, 0xFF}},
    {256, {0x82, 0x01, 0x00}},
    {65535, {0x82, 0xFF, 0xFF}},
    {65536, {0x83, 0x01, 0x00, 0x00}},
    {0xFFFFFF, {0x83, 0xFF, 0xFF, 0xFF}},
    {0x1000000, {0x84, 0x01, 0x00, 0x00, 0x00}},
};

TEST(DerWriter, LengthsInTheirShortestForm) {
  for (const LengthCase& c : kLengths) {
    Bytes v;
    // Only the length octets are written, so the 16 MB rows cost nothing here.
    DerWriter::length(v, c.length);
    EXPECT_EQ(v, c.octets) << c.length;
  }
}

TEST(DerWriter, NestedChildrenOfEverySizeGetTheirShortestLength) {
  for (const LengthCase& c : kLengths) {
    // The larger rows would need contents of about 16 MB. Leaving the loop is enough because the
    // table ascends.
    if (c.length > 65536) break;
    const std::size_t size = c.length;
    Bytes out{0xEE};  // what the vector held before stays in front
    DerWriter w(out);
    {
      // Both elements are open before their contents exist, so neither length is known yet. The
      // null after inner.close() shows that the outer element can go on after its child's length
      // has been settled.
      auto outer = w.open(0x30);
      auto inner = w.open(0xA0);
      w.octetString(Bytes(size, 0x5A));
      ASSERT_TRUE(inner.close());
      w.null();
      ASSERT_TRUE(outer.close());
    }
    // The inner element, then the same wrapped twice by hand.
    Bytes octets{0x04};
    octets.insert(octets.end(), c.octets.begin(), c.octets.end());
    octets.insert(octets.end(), size, 0x5A);
    Bytes context{0xA0};
    DerWriter::length(context, octets.size());
    context.insert(context.end(), octets.begin(), octets.end());
    context.insert(context.end(), {0x05, 0x00});
    Bytes expected{0xEE, 0x30};
    // This length covers the inner element and the null. For size 128 the octet string takes 1 + 2
    // + 128 = 131 bytes, the A0 header 3 more and the null 2, which makes 136, written as 81 88.
    DerWriter::length(expected, context.size());
    expected.insert(expected.end(), context.begin(), context.end());
    EXPECT_EQ(out, expected) << size;
    EXPECT_TRUE(w.ok());
  }
}

TEST(DerWriter, ChildrenWhoseGrowthMovesTheirParentsLength) {
  // The child's long header counts in its parent's length.
  Bytes out;
  DerWriter w(out);
  auto outer = w.open(0x30);
  // The sizes are picked so that the inner header matters: 124 + 3 + 128 = 255 gives 81 FF, while
  // a child header counted as two bytes would give 81 FE.
  w.raw(Bytes(124, 0x01));
  auto inner = w.open(0x31);
  w.raw(Bytes(128, 0x02));
  ASSERT_TRUE(inner.close());
  ASSERT_TRUE(outer.close());
  ASSERT_EQ(out.size(), 3u + 124 + 3 + 128);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), hex("30 81 FF"));
  // The child starts after the outer header and the raw bytes, at 3 + 124 = 127.
  EXPECT_EQ(Bytes(out.begin() + 127, out.begin() + 130), hex("31 81 80"));
}

TEST(DerWriter, EmptyChildren) {
  Bytes out;
  DerWriter w(out);
  auto seq = w.open(0x30);
  {
    auto set = w.open(0x31);
    // Once closed, the child may go out of scope without its bytes being taken back.
    ASSERT_TRUE(set.close());
  }
  // Opened and closed in one expression, the element has no contents and gets length 0. With the
  // empty SET before it, that makes the outer length 2 + 2 = 4.
  ASSERT_TRUE(w.open(0xA3).close());
  ASSERT_TRUE(seq.close());
  EXPECT_EQ(out, hex("30 04 31 00 A3 00"));
}

TEST(DerWriter, AChildClosedBeforeTheOneInsideItFailsAndChangesNothing) {
  Bytes out;
  DerWriter w(out);
  auto outer = w.open(0x30);
  auto inner = w.open(0x04);
  w.raw(hex("AA"));
  const Bytes before = out;
  // The outer element cannot settle its length while the inner one may still grow, so the call is
  // refused and the bytes stay as they are.
  EXPECT_FALSE(outer.close());
  EXPECT_EQ(out, before);
  EXPECT_FALSE(w.ok());
  // The rest still closes in order; the misuse stays on record.
  EXPECT_TRUE(inner.close());
  EXPECT_TRUE(outer.close());
  // The refused close did not spoil the encoding: 04 01 AA is three bytes, hence 30 03.
  EXPECT_EQ(out, hex("30 03 04 01 AA"));
  // ok() does not recover when later closes succeed, so a caller can test it once at the end.
  EXPECT_FALSE(w.ok());
  EXPECT_FALSE(inner.close());  // closed already
}

TEST(DerWriter, AChildLeftOpenIsTakenOutWithItsContents) {
  Bytes out{0x05, 0x00};
  // The vector lives outside the lambda, so what remains in it can be examined after the writer
  // and its children are gone.
  auto encode = [&](bool fail) {
    DerWriter w(out);
    auto seq = w.open(0x30);
    w.null();
    {
      auto inner = w.open(0x30);
      w.raw(Bytes(300, 0x11));
      // Leaving here destroys inner before seq, the reverse of their declaration, so the innermost
      // element is withdrawn first. The null goes too, as part of the contents of seq.
      if (fail) return false;  // as an encoder returns on a bad field
      if (!inner.close()) return false;
    }
    if (!seq.close()) return false;
    return true;
  };
  EXPECT_FALSE(encode(true));
  EXPECT_EQ(out, hex("05 00"));
  // The same vector serves for a second attempt, which starts right after the two bytes it held at
  // first.
  EXPECT_TRUE(encode(false));
  // Two bytes from before, the outer header of 4, the null of 2, the inner header of 4 and its 300
  // bytes. Both contents, 306 and 300 bytes, need the form 82 with two length octets.
  EXPECT_EQ(out.size(), 2u + 4 + 2 + 4 + 300);
}

TEST(DerWriter, EncodesKnownElements) {
  using Write = std::function<void(DerWriter&)>;
  // One encoding step and the complete output it has to give, as text for hex().
  struct Case {
    const char* name;
    Write write;
    const char* der;
  };
  // INTEGER contents are signed, so an unsigned value whose top bit is set gets a zero byte in
  // front: 128 becomes 00 80. The little-endian input is itself signed and is cut to its shortest
  // form: FF FF FF FF is -1 and becomes FF, but -129 stays FF 7F, since 7F alone would be 127.
  // integer() writes its bytes unchanged, extra zeros included. A bit string's first contents byte
  // is the count of unused bits, 5 for A0.
  const Case cases[] = {
      {"unsigned 0", [](DerWriter& w) { w.unsignedInteger(std::uint64_t{0}); }, "02 01 00"},
      {"unsigned 127", [](DerWriter& w) { w.unsignedInteger(std::uint64_t{127}); }, "02 01 7F"},
      {"unsigned 128", [](DerWriter& w) { w.unsignedInteger(std::uint64_t{128}); }, "02 02 00 80"},
      {"unsigned 0xFFFFFFFF", [](DerWriter& w) { w.unsignedInteger(std::uint64_t{0xFFFFFFFF}); },
       "02 05 00 FF FF FF FF"},
      {"unsigned max", [](DerWriter& w) { w.unsignedInteger(UINT64_MAX); }, "02 09 00 FF FF FF FF FF FF FF FF"},
      {"unsigned magnitude with leading zeros", [](DerWriter& w) { w.unsignedInteger(hex("00 00 01 02")); },
       "02 02 01 02"},
      {"unsigned empty magnitude", [](DerWriter& w) { w.unsignedInteger(Bytes{}); }, "02 01 00"},
      {"unsigned under a context tag", [](DerWriter& w) { w.unsignedInteger(std::uint64_t{5}, 0x80); }, "80 01 05"},
      {"little-endian -1", [](DerWriter& w) { w.integerFromLittleEndian(hex("FF FF FF FF")); }, "02 01 FF"},
      {"little-endian 0x80", [](DerWriter& w) { w.integerFromLittleEndian(hex("80 00 00 00")); }, "02 02 00 80"},
      {"little-endian -129", [](DerWriter& w) { w.integerFromLittleEndian(hex("7F FF FF FF")); }, "02 02 FF 7F"},
      {"little-endian serial", [](DerWriter& w) { w.integerFromLittleEndian(hex("03 02 01")); }, "02 03 01 02 03"},
      {"little-endian empty", [](DerWriter& w) { w.integerFromLittleEndian(Bytes{}); }, "02 01 00"},
      {"integer as given", [](DerWriter& w) { w.integer(hex("00 00 80")); }, "02 03 00 00 80"},
      {"true", [](DerWriter& w) { w.boolean(true); }, "01 01 FF"},
      {"false", [](DerWriter& w) { w.boolean(false); }, "01 01 00"},
      {"null", [](DerWriter& w) { w.null(); }, "05 00"},
      {"bit string", [](DerWriter& w) { w.bitString(hex("A0"), 5); }, "03 02 05 A0"},
      {"empty bit string", [](DerWriter& w) { w.bitString(Bytes{}, 0); }, "03 01 00"},
      {"octet string", [](DerWriter& w) { w.octetString(hex("01 02")); }, "04 02 01 02"},
      {"printable string", [](DerWriter& w) { w.element(0x13, "Test CA"); }, "13 07 54 65 73 74 20 43 41"},
      {"rsaEncryption", [](DerWriter& w) { EXPECT_TRUE(w.oid("1.2.840.113549.1.1.1")); },
       "06 09 2A 86 48 86 F7 0D 01 01 01"},
      {"joint arc over 80", [](DerWriter& w) { EXPECT_TRUE(w.oid("2.999.3")); }, "06 03 88 37 03"},
      {"registered id under [8]", [](DerWriter& w) { EXPECT_TRUE(w.oid("1.3.6.1", 0x88)); }, "88 03 2B 06 01"},
      {"oid of content bytes", [](DerWriter& w) { w.oid(hex("55 1D 0F")); }, "06 03 55 1D 0F"},
      {"utc time from 1950",
       [](DerWriter& w) { EXPECT_TRUE(w.time(std::chrono::sys_days{std::chrono::year{1950} / 1 / 1})); },
       "17 0D 35 30 30 31 30 31 30 30 30 30 30 30 5A"},
      {"utc time through 2049",
       [](DerWriter& w) {
         // 86399 seconds is 23:59:59, the last second that UTCTime covers. Its two-digit year 49
         // means 2049, and one second later the longer form takes over.
         EXPECT_TRUE(w.time(std::chrono::sys_days{std::chrono::year{2049} / 12 / 31} + std::chrono::seconds{86399}));
       },
       "17 0D 34 39 31 32 33 31 32 33 35 39 35 39 5A"},
      {"generalized time from 2050",
       [](DerWriter& w) { EXPECT_TRUE(w.time(std::chrono::sys_days{std::chrono::year{2050} / 1 / 1})); },
       "18 0F 32 30 35 30 30 31 30 31 30 30 30 30 30 30 5A"},
      {"generalized time before 1950",
       [](DerWriter& w) {
         // The two digits 49 would be read as 2049, so a date just before 1950 needs the
         // four-digit year of GeneralizedTime.
         EXPECT_TRUE(w.time(std::chrono::sys_days{std::chrono::year{1949} / 12 / 31} + std::chrono::hours{23} +
                            std::chrono::minutes{59} + std::chrono::seconds{58}));
       },
       "18 0F 31 39 34 39 31 32 33 31 32 33 35 39 35 38 5A"},
      {"generalized time within the UTCTime years under [0]",
       [](DerWriter& w) {
         // For 2030 time() would choose UTCTime; generalizedTime() keeps four year digits whatever
         // the date. The tag 0x80 replaces 0x18 and leaves the contents alone.
         EXPECT_TRUE(w.generalizedTime(std::chrono::sys_days{std::chrono::year{2030} / 6 / 15}, 0x80));
       },
       "80 0F 32 30 33 30 30 36 31 35 30 30 30 30 30 30 5A"},
      {"sha256WithRSAEncryption algorithm",
       [](DerWriter& w) {
         // The identifier element takes 2 + 9 bytes and the null 2, so the length is 13, or 0D.
         auto alg = w.open(0x30);
         EXPECT_TRUE(w.oid("1.2.840.113549.1.1.11"));
         w.null();
         EXPECT_TRUE(alg.close());
       },
       "30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00"},
      {"sha1 algorithm in a SET",
       [](DerWriter& w) {
         // alg is opened inside set and has to close first: its 7 + 2 = 9 contents bytes plus a
         // header of 2 make the 0B of the SET.
         auto set = w.open(0x31);
         auto alg = w.open(0x30);
         EXPECT_TRUE(w.oid("1.3.14.3.2.26"));
         w.null();
         EXPECT_TRUE(alg.close());
         EXPECT_TRUE(set.close());
       },
       "31 0B 30 09 06 05 2B 0E 03 02 1A 05 00"},
      {"unsigned 0x123456", [](DerWriter& w) { w.unsignedInteger(std::uint64_t{0x123456}); }, "02 03 12 34 56"},
      {"critical basic constraints extension",
       [](DerWriter& w) {
         auto ext = w.open(0x30);
         EXPECT_TRUE(w.oid("2.5.29.19"));
         w.boolean(true);
         {
           // The octet string is opened like a constructed element because its contents are DER
           // themselves. The two fields inside take 3 + 3 = 6 bytes, and with the SEQUENCE header
           // the string holds 8.
           auto value = w.open(0x04);
           auto constraints = w.open(0x30);
           w.boolean(true);
           w.unsignedInteger(std::uint64_t{0});
           EXPECT_TRUE(constraints.close());
           EXPECT_TRUE(value.close());
         }
         EXPECT_TRUE(ext.close());
       },
       "30 12 06 03 55 1D 13 01 01 FF 04 08 30 06 01 01 FF 02 01 00"},
      {"raw bytes", [](DerWriter& w) { w.raw(hex("30 00")); }, "30 00"},
  };
  // Each case gets its own vector and writer, so a failure in one does not carry over to the next.
  for (const Case& c : cases) {
    Bytes out;
    DerWriter w(out);
    c.write(w);
    EXPECT_EQ(out, hex(c.der)) << c.name;
  }
}

// The first two arcs share one number, 40 * first + second, so 1.2 becomes 42 or 2A. Numbers are
// then written in groups of seven bits, with the top bit set on all but the last: 840 = 6 * 128 +
// 72 gives 86 48. For 2.999 the shared number is 1079 = 8 * 128 + 55, hence 88 37.
TEST(DerWriter, ObjectIdentifiersOfDottedText) {
  struct Case {
    const char* text;
    Bytes contents;
  } cases[] = {
      {"1.2.840.113549", {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D}},
      {"2.16.840.1.101.3.6.1", {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x06, 0x01}},
      {"1.3.14.3.2.26", {0x2B, 0x0E, 0x03, 0x02, 0x1A}},
      {"2.5.29.15", {0x55, 0x1D, 0x0F}},
      {"1.2.268435455", {0x2A, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"2.999.3", {0x88, 0x37, 0x03}},  // first subidentifier of two bytes
  };
  for (const Case& c : cases) {
    Bytes out;
    DerWriter w(out);
    ASSERT_TRUE(w.oid(c.text)) << c.text;
    // One length byte is enough because these contents are all shorter than 128 bytes.
    Bytes expected{0x06, static_cast<unsigned char>(c.contents.size())};
    expected.insert(expected.end(), c.contents.begin(), c.contents.end());
    EXPECT_EQ(out, expected) << c.text;
  }
}

// An identifier needs two or more arcs of plain digits with single dots between them. The first
// arc is at most 2, and under 0 or 1 the second is at most 39. Signs, spaces, a line end and
// trailing letters are refused rather than skipped.
TEST(DerWriter, RefusesMalformedObjectIdentifierText) {
  const char* bad[] = {"1.2.x.5",
                       "1.2.-5",
                       "abc",
                       "",
                       "1",
                       "1.",
                       ".1.2",
                       "1..2",
                       "1.2.",
                       "3.1",
                       "1.40",
                       "0.99",
                       "1.2.a",
                       "1 .2",
                       "+1.2",
                       "1.2.-3",
                       "99999999999999999999.1",
                       "1.2 3",
                       "a.b",
                       "1.2.3x",
                       " 1.2",
                       "1.2\n",
                       "2.-1"};
  for (const char* text : bad) {
    // The byte already there shows that a refusal leaves no half-written element behind.
    Bytes out{0x01};
    DerWriter w(out);
    EXPECT_FALSE(w.oid(text)) << text;
    EXPECT_EQ(out, Bytes{0x01}) << text;
  }
  Bytes out;
  DerWriter w(out);
  // The highest second arc under 1 gives 40 + 39 = 79, or 4F. Under 2 the limit of 39 does not
  // apply, so 2.40 gives 80 + 40 = 120, or 78.
  EXPECT_TRUE(w.oid("1.39"));
  EXPECT_TRUE(w.oid("2.40"));
  EXPECT_EQ(out, hex("06 01 4F 06 01 78"));
}

TEST(DerWriter, TimesOutsideTheFourDigitYearsAreRefused) {
  Bytes out;
  DerWriter w(out);
  // The year has exactly four digits in this form, so neither 10000 nor -1 can be written, and
  // both calls leave the vector empty.
  EXPECT_FALSE(w.time(std::chrono::sys_days{std::chrono::year{10000} / 1 / 1}));
  EXPECT_FALSE(w.time(std::chrono::sys_days{std::chrono::year{-1} / 12 / 31}));
  EXPECT_TRUE(out.empty());
  // The same writer still takes a valid time after the two refusals.
  EXPECT_TRUE(w.time(std::chrono::sys_days{std::chrono::year{9999} / 12 / 31}));
  EXPECT_EQ(out, hex("18 0F 39 39 39 39 31 32 33 31 30 30 30 30 30 30 5A"));
}

TEST(DerWriter, OidContentsOfArcs) {
  // Unlike the writer's methods, oidContents replaces what the vector held: the 99 is gone from
  // the result.
  Bytes out{0x99};
  // 80 + 100 = 180 gives 81 34. The largest 64-bit arc needs ten groups, nine of seven bits and
  // one bit left over, so it starts with 81.
  const std::uint64_t big[] = {2, 100, UINT64_MAX};
  ASSERT_TRUE(DerWriter::oidContents(big, out));
  EXPECT_EQ(out, hex("81 34 81 FF FF FF FF FF FF FF FF 7F"));
  const std::uint64_t one[] = {1};
  // One arc is too few, and the failure empties the output instead of keeping the earlier
  // contents.
  EXPECT_FALSE(DerWriter::oidContents(one, out));
  EXPECT_TRUE(out.empty());
  // 40 times this first arc still fits in 64 bits, but adding 40 goes past the largest value. It
  // is no valid first arc either, being above 2.
  const std::uint64_t overflow[] = {UINT64_MAX / 40, 40};
  EXPECT_FALSE(DerWriter::oidContents(overflow, out));
}

}  // namespace
// Arcs of any size go to DER and come back as the same text; contents that
// are not an identifier's shortest finished form do not read.
TEST(DerWriter, OidsOfAnySizeRoundTrip) {
  // Several rows pass the 64-bit limit. 18446744073709551616 is 2^64, written as 82, eight times
  // 80, then 00. In 2.18446744073709551615 the arc itself fits, but adding 80 for the first arc
  // gives 2^64 + 79, which ends in 4F.
  const struct {
    const char* dotted;
    const char* contents;
  } cases[] = {
      {"1.2.840.113549", "2A 86 48 86 F7 0D"},
      {"0.39.0", "27 00"},
      {"2.999.18446744073709551616", "88 37 82 80 80 80 80 80 80 80 80 00"},
      {"2.18446744073709551615", "82 80 80 80 80 80 80 80 80 4F"},
      {"1.2.99999999999999999999999", "2A D4 DA 82 E3 F8 A9 AF B3 FF FF 7F"},
      {"2.5.29.17.123456789012345678901234567890123456789",
       "55 1D 11 81 B9 E0 F4 E9 AC 81 AF FB 8B AA EF E8 E5 8A F1 E6 82 15"},
  };
  for (const auto& c : cases) {
    Bytes out;
    DerWriter w(out);
    ASSERT_TRUE(w.oid(c.dotted)) << c.dotted;
    Bytes element = hex(c.contents);
    // The size is taken before the insertion, so it counts the contents alone.
    element.insert(element.begin(), {0x06, static_cast<unsigned char>(element.size())});
    EXPECT_EQ(out, element) << c.dotted;
    std::string text;
    EXPECT_TRUE(qv::oid::dottedOfContents(hex(c.contents), text)) << c.dotted;
    EXPECT_EQ(text, c.dotted);
  }
  // Besides the empty contents there are two kinds: a number that starts with 80, which is a
  // needless zero group, and contents whose last byte still has its top bit set and so promises
  // more.
  for (const char* bad : {"", "80 01", "2A 80 01", "2A 86", "2A 86 48 86"}) {
    // Old text in the output has to be cleared on failure, not left for the caller to mistake for
    // a result.
    std::string text = "left";
    EXPECT_FALSE(qv::oid::dottedOfContents(hex(bad), text)) << bad;
    EXPECT_EQ(text, "") << bad;
  }
}

}  // namespace qv
