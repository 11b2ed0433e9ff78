#include <gtest/gtest.h>

#include "engine/asn1/asn1_bytes.h"

namespace qv {
namespace {

TEST(Asn1BytesTest, AppendInteger) {
  struct Case {
    std::int32_t number;
    ByteVector bytes;
  } cases[] = {
      {0, {0x02, 0x01, 0x00}},
      {3, {0x02, 0x01, 0x03}},
      {0x7F, {0x02, 0x01, 0x7F}},
      {0x100, {0x02, 0x02, 0x01, 0x00}},
      {0x123456, {0x02, 0x03, 0x12, 0x34, 0x56}},
      {-1, {0x02, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}},
      {INT32_MIN, {0x02, 0x04, 0x80, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    Asn1Bytes a;
    a.appendInteger(c.number);
    EXPECT_EQ(a.toVector(), c.bytes) << c.number;
  }
}

TEST(Asn1BytesTest, BuildersAndWraps) {
  Asn1Bytes empty;
  empty.wrap(0x30);
  EXPECT_EQ(empty.toVector(), (ByteVector{0x30, 0x00}));

  Asn1Bytes sha1;
  sha1.appendAlgorithmId("1.3.14.3.2.26");
  EXPECT_EQ(sha1.toVector(), (ByteVector{0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00}));

  Asn1Bytes set;
  set.appendAlgorithmIdSet("1.3.14.3.2.26");
  ByteVector expected{0x31, 0x0B};
  expected.insert(expected.end(), sha1.bytes().begin(), sha1.bytes().end());
  EXPECT_EQ(set.toVector(), expected);

  const unsigned char serial[] = {0x01, 0x02, 0x83};
  Asn1Bytes a;
  a.appendIntegerBytesReversed(serial, 3);
  a.appendIntegerBytes(ByteVector{0x00, 0x80});
  a.appendOctetString(ByteVector{0xAA});
  a.appendOctetStringReversed(ByteVector{0x01, 0x02});
  a.appendNull();
  a.appendOid("2.5.29.15");
  EXPECT_EQ(a.toVector(), (ByteVector{0x02, 0x03, 0x83, 0x02, 0x01, 0x02, 0x02, 0x00, 0x80, 0x04, 0x01, 0xAA,
                                      0x04, 0x02, 0x02, 0x01, 0x05, 0x00, 0x06, 0x03, 0x55, 0x1D, 0x0F}));
  a.wrapContext0();
  EXPECT_EQ(a.bytes()[0], 0xA0);
  EXPECT_EQ(a.bytes()[1], 23);

  Asn1Bytes p(ByteVector{0x05, 0x00});
  p.prependOid("1.2");
  EXPECT_EQ(p.toVector(), (ByteVector{0x06, 0x01, 0x2A, 0x05, 0x00}));
  p.wrapSequence();
  p.wrapSet();
  EXPECT_EQ(p.toVector(), (ByteVector{0x31, 0x07, 0x30, 0x05, 0x06, 0x01, 0x2A, 0x05, 0x00}));
}

TEST(Asn1BytesTest, AppendPrependAndValueSemantics) {
  const unsigned char raw[] = {0x01, 0x02, 0x03};
  Asn1Bytes a(raw, 2);
  Asn1Bytes b(ByteVector{0x09});
  Asn1Bytes copy = a;
  a.append(b);
  a.prepend(b);
  EXPECT_EQ(a.toVector(), (ByteVector{0x09, 0x01, 0x02, 0x09}));
  EXPECT_EQ(copy.toVector(), (ByteVector{0x01, 0x02}));
  a.append(a);  // itself
  EXPECT_EQ(a.size(), 8u);
  a.prepend(a);
  EXPECT_EQ(a.size(), 16u);
  Asn1Bytes none(nullptr, 5);
  EXPECT_EQ(none.size(), 0u);
}

TEST(Asn1BytesTest, LongContentGetsLongFormLength) {
  Asn1Bytes a;
  a.appendOctetString(ByteVector(200, 0x11));
  a.wrapSequence();
  ByteVector v = a.toVector();
  EXPECT_EQ(ByteVector(v.begin(), v.begin() + 6), (ByteVector{0x30, 0x81, 0xCB, 0x04, 0x81, 0xC8}));
}

}  // namespace
}  // namespace qv
