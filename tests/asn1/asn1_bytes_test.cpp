/*
 * Builds DER with Asn1Bytes and the free writer functions and compares the bytes with hex written
 * out in full. An Asn1Bytes holder gathers encoded elements: append calls add at the end, prepend
 * calls at the front, and a wrap encloses everything held so far, so the order of calls decides
 * the nesting. A refused identifier leaves the holder failed, as ok() tells, and appending that
 * holder passes the failure to its parent.
 */
#include "engine/asn1/asn1_bytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "engine/asn1/dump.h"
#include "engine/asn1/tlv.h"

namespace qv {
namespace {

const ByteVector kSha1AlgorithmId = hexToVector("30 09 06 05 2B 0E 03 02 1A 05 00");

TEST(DerBuilders, KnownEncodings) {
  using Build = std::function<ByteVector()>;
  // Returns a builder that runs later, in the loop at the end. The number is captured by value
  // because the outer parameter is gone by then.
  auto length = [](std::size_t n) {
    return [n] {
      ByteVector v;
      appendDerLength(v, n);
      return v;
    };
  };
  auto integer = [](std::int32_t n) {
    return [n] {
      Asn1Bytes a;
      a.appendInteger(n);
      return a.toVector();
    };
  };
  auto oid = [](const char* dotted) { return [dotted] { return encodeOid(dotted); }; };
  const unsigned char serial[] = {0x01, 0x00, 0x00};
  // Lengths below 128 take one byte; above, 80 plus the number of length bytes comes first, so 256
  // is 82 01 00. Integers drop needless leading bytes, but -1 is written with all four. In an
  // identifier the first two arcs share one number: 2.999 gives 80 + 999 = 1079 = 8 * 128 + 55, or
  // 88 37. An arc of 2^64 shows that arcs are not bound to 64 bits.
  struct Case {
    const char* name;
    Build build;
    const char* der;
  } cases[] = {
      {"length 127", length(127), "7F"},
      {"length 128", length(128), "81 80"},
      {"length 255", length(255), "81 FF"},
      {"length 256", length(256), "82 01 00"},
      {"length 65535", length(65535), "82 FF FF"},
      {"length 65536", length(65536), "83 01 00 00"},
      {"integer 0", integer(0), "02 01 00"},
      {"integer 3", integer(3), "02 01 03"},
      {"integer 0x123456", integer(0x123456), "02 03 12 34 56"},
      {"integer -1", integer(-1), "02 04 FF FF FF FF"},
      {"integer 0x7F", integer(0x7F), "02 01 7F"},
      // A non-negative number whose top bit is set keeps its sign.
      {"integer 0x80", integer(0x80), "02 02 00 80"},
      {"integer 0x8000", integer(0x8000), "02 03 00 80 00"},
      {"integer max", integer(INT32_MAX), "02 04 7F FF FF FF"},
      {"integer min", integer(INT32_MIN), "02 04 80 00 00 00"},
      {"oid rsadsi", oid("1.2.840.113549"), "2A 86 48 86 F7 0D"},
      {"oid CHUID security object", oid("2.16.840.1.101.3.6.1"), "60 86 48 01 65 03 06 01"},
      {"oid sha1", oid("1.3.14.3.2.26"), "2B 0E 03 02 1A"},
      {"oid joint arc over 80", oid("2.999.3"), "88 37 03"},
      {"oid arc of 2^64", oid("2.999.18446744073709551616"), "88 37 82 80 80 80 80 80 80 80 80 00"},
      {"wrap of nothing",
       [] {
         Asn1Bytes a;
         a.wrap(0x30);
         return a.toVector();
       },
       "30 00"},
      {"algorithm id on a fresh holder",
       [] {
         Asn1Bytes a;
         a.appendAlgorithmId("1.3.14.3.2.26");
         return a.toVector();
       },
       "30 09 06 05 2B 0E 03 02 1A 05 00"},
      {"algorithm id encloses what was held",
       [] {
         Asn1Bytes a;
         a.appendInteger(1);
         // The Integer already held ends up inside the new Sequence, ahead of the identifier: 3 +
         // 7 + 2 = 12 bytes, hence 0C.
         a.appendAlgorithmId("1.3.14.3.2.26");
         return a.toVector();
       },
       "30 0C 02 01 01 06 05 2B 0E 03 02 1A 05 00"},
      {"algorithm id set",
       [] {
         Asn1Bytes a;
         a.appendAlgorithmIdSet("1.3.14.3.2.26");
         return a.toVector();
       },
       "31 0B 30 09 06 05 2B 0E 03 02 1A 05 00"},
      {"wrap encloses two elements",
       [] {
         Asn1Bytes a;
         a.appendNull();
         a.appendOctetString({0xAA});
         // Null and Octet String make 2 + 3 = 5 bytes; with its header the Sequence is 7, the
         // length under A0.
         a.wrapSequence();
         a.wrapContext0();
         return a.toVector();
       },
       "A0 07 30 05 05 00 04 01 AA"},
      {"prepend",
       [] {
         Asn1Bytes a(ByteVector{0x05, 0x00});
         a.prepend(Asn1Bytes(ByteVector{0x02, 0x01, 0x07}));
         // The later prepend lands in front of the earlier one.
         a.prependOid("1.2");
         return a.toVector();
       },
       "06 01 2A 02 01 07 05 00"},
      {"append itself",
       [] {
         Asn1Bytes a(ByteVector{0x05, 0x00});
         // Source and target are the same holder, so growing the target must not spoil the bytes
         // still to be copied.
         a.append(a);
         return a.toVector();
       },
       "05 00 05 00"},
      {"reversed integer keeps every byte",
       [&serial] {
         Asn1Bytes a;
         // The bytes 01 00 00 come out as 00 00 01, and the leading zeros stay, unlike with
         // appendInteger.
         a.appendIntegerBytesReversed(serial, 3);
         return a.toVector();
       },
       "02 03 00 00 01"},
      {"integer bytes as given",
       [] {
         Asn1Bytes a;
         a.appendIntegerBytes({0x00, 0x00, 0x80});
         return a.toVector();
       },
       "02 03 00 00 80"},
      {"reversed octet string",
       [] {
         Asn1Bytes a;
         a.appendOctetStringReversed({0x01, 0x02});
         return a.toVector();
       },
       "04 02 02 01"},
      {"long content",
       [] {
         Asn1Bytes a;
         // 200 is C8 and needs the 81 form, so the Octet String takes 203 bytes, CB. The first six
         // bytes show both headers.
         a.appendOctetString(ByteVector(200, 0x11));
         a.wrapSequence();
         ByteVector v = a.toVector();
         return ByteVector(v.begin(), v.begin() + 6);
       },
       "30 81 CB 04 81 C8"},
      {"tlv",
       [] {
         ByteVector v{0xFE, 0x00};
         appendTlv(v, 0x34, {0x01, 0x02});
         return v;
       },
       "FE 00 34 02 01 02"},
      {"wrap in tag",
       [] {
         ByteVector v(300, 0x00);
         // Replaces v by the wrapped form in place; 300 is 0x012C, so two length bytes follow 82.
         wrapInTag(v, 0x53);
         return ByteVector(v.begin(), v.begin() + 5);
       },
       "53 82 01 2C 00"},
      {"holder of a null pointer", [] { return Asn1Bytes(nullptr, 5).toVector(); }, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.build(), hexToVector(c.der)) << c.name;
}

// Texts the one writer refuses give no identifier, and a holder asked to
// write one says so instead of holding a structure without it.
TEST(DerBuilders, RefusedIdentifierTexts) {
  // Too few arcs, a first arc above 2, a second arc above 39 under 1, empty arcs, and characters
  // other than digits and dots.
  for (const char* text : {"", "1", "3.5", "1.40", "1..2", "1.2.", ".1.2", "1.2.x", "1 2 840", "-1.2", "1.2.+3",
                           "3.99999999999999999999999"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(encodeOid(text).empty());
    Asn1Bytes a;
    a.appendNull();
    a.appendOid(text);
    EXPECT_FALSE(a.ok());
    // What was held before the refusal stays, with no half-written element behind it.
    EXPECT_EQ(a.toVector(), hexToVector("05 00"));

    Asn1Bytes algorithm;
    algorithm.appendAlgorithmIdSet(text);
    EXPECT_FALSE(algorithm.ok());
    // Not even the enclosing Set is written without its identifier.
    EXPECT_TRUE(algorithm.toVector().empty());

    Asn1Bytes parent;
    parent.appendInteger(1);
    // Checked before the append, so the failure below can only come from the child.
    EXPECT_TRUE(parent.ok());
    Asn1Bytes child;
    child.prependOid(text);
    parent.append(child);
    EXPECT_FALSE(parent.ok()) << "a failed part fails its parent";
  }
  Asn1Bytes good;
  // The counterpart to the refusals: a valid text leaves the holder ok.
  good.appendOid("2.5.29.15");
  EXPECT_TRUE(good.ok());
}

TEST(DerBuilders, DumpListsTheHeldBytes) {
  // A Sequence of 6 bytes: the Integer 5 and an identifier whose single byte 2A is 42 = 1 * 40 +
  // 2, printed as 1.2.
  const ByteVector bytes = hexToVector("30 06 02 01 05 06 01 2A");
  std::ostringstream viaHolder, direct;
  Asn1Bytes(bytes).dump(viaHolder);
  dumpAsn1(bytes, direct);
  EXPECT_EQ(viaHolder.str(),
            "\r\nuniversal Sequence of len 6 \r\nuniversal Integer of len 1 , val=5 \r\nuniversal Object Identifier "
            "1.2\r\n");
  // Dumping through the holder and dumping the plain bytes must give the same text.
  EXPECT_EQ(viaHolder.str(), direct.str());
}

}  // namespace
}  // namespace qv
