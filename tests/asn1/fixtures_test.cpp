// The TLV searches and the dumper on the golden card's containers.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "engine/asn1/dump.h"
#include "engine/asn1/tlv.h"
#include "engine/bytes/bytes.h"
#include "engine/bytes/files.h"

namespace qv {
namespace {

// The result of the read is not passed on, so callers assert that the bytes are not empty before
// using them.
ByteVector fixture(const char* name) {
  ByteVector bytes;
  readFileBytes((std::filesystem::path(QV_FIXTURES_DIR) / "piv-golden" / name).string(), bytes);
  return bytes;
}

// Looks up each tag twice: once into a vector that takes a value of any size, once into a fixed
// buffer that must refuse what does not fit.
TEST(GoldenCard, ChuidElementsByTag) {
  const ByteVector chuid = fixture("chuid.bin");
  ASSERT_FALSE(chuid.empty()) << "fixture missing";
  struct Case {
    int tag;
    std::string hex;  // box text of the value, or empty to check only the size
    std::size_t size;
  } cases[] = {
      {0x30, "d1 38 10 d8 28 ab 6c 10 c3 39 e5 a1 68 5a 08 c9\r\n2a de 0a 61 84 e7 39 c3 e7 ", 25},
      {0x32, "31 32 33 34 ", 4},
      {0x34, "7b 13 d0 e6 1f 6e 47 8e a0 aa be 0f 9a d6 4a 6c\r\n", 16},
      {0x35, "32 30 33 32 31 32 30 32 ", 8},
      {0x3E, "", 2062},
      {0xFE, "", 0},
  };
  for (const Case& c : cases) {
    ByteVector value;
    ASSERT_TRUE(findTlvValue(chuid, value, c.tag)) << c.tag;
    EXPECT_EQ(value.size(), c.size) << c.tag;
    if (!c.hex.empty()) {
      EXPECT_EQ(vectorToHex(value), c.hex) << c.tag;
    }
    unsigned char small[16];
    int length = -1;
    // The expected result follows from the size: the 16-byte value fills the buffer exactly and is
    // accepted, the ones of 25 and 2062 bytes are refused.
    bool fits = c.size <= sizeof small;
    EXPECT_EQ(findTlvInRange(chuid, 0, static_cast<std::uint32_t>(chuid.size()), small, sizeof small, length, c.tag, 0),
              fits)
        << c.tag;
    // The length is compared only after a successful search. For tag 0xFE it must be 0, which is a
    // match with an empty value and not a failure.
    if (fits) {
      EXPECT_EQ(static_cast<std::size_t>(length), c.size);
    }
  }
  // Starts with a marker byte, to show that a search without a match leaves the output as it was.
  ByteVector none{0x42};
  EXPECT_FALSE(findTlvValue(chuid, none, 0x99));
  EXPECT_EQ(none, ByteVector{0x42});
}

TEST(GoldenCard, SecurityObjectMapAndSignedData) {
  const ByteVector object = fixture("security-object.bin");
  ASSERT_FALSE(object.empty()) << "fixture missing";
  ByteVector map;
  ASSERT_TRUE(findTlvValue(object, map, 0xBA));
  EXPECT_EQ(vectorToHex(map), "01 30 00 03 60 30 02 60 10 04 30 01 ");
  ByteVector cms;
  ASSERT_TRUE(findTlvValue(object, cms, 0xBB));
  std::ostringstream out;
  dumpAsn1(cms, out);
  const std::string listing = out.str();
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(listing.rfind("\r\nuniversal Sequence of len ", 0), 0u);
  EXPECT_NE(listing.find("universal Object Identifier 1.2.840.113549.1.7.2 szOID_RSA_signedData\r\n"),
            std::string::npos);
  // The line break straight after the digits shows that no name was added to this identifier.
  EXPECT_NE(listing.find("universal Object Identifier 2.16.840.1.101.3.4.2.1\r\n"), std::string::npos);
  EXPECT_NE(listing.find("universal Object Identifier 1.3.27.1.1.1 id_icao_ldsSecurityObject\r\n"), std::string::npos);
  // The content type is the first child; a buffer too small for it fails.
  unsigned char oid[16];
  int length = 0;
  // Offset 0 names the outer SEQUENCE as the parent, and the final 0 asks for its first child with
  // tag 06.
  ASSERT_TRUE(findChildTlv(cms, 0, oid, sizeof oid, length, 0x06, 0));
  EXPECT_EQ(vectorToHex(ByteVector(oid, oid + length)), "2a 86 48 86 f7 0d 01 07 02 ");
  EXPECT_FALSE(findChildTlv(cms, 0, oid, 8, length, 0x06, 0));
}

TEST(GoldenCard, BerListingOfEveryContainerStaysInside) {
  for (const char* name : {"chuid.bin", "security-object.bin", "fingerprints.bin", "face.bin", "discovery.bin",
                           "ccc.bin", "printed-information.bin"}) {
    const ByteVector bytes = fixture(name);
    ASSERT_FALSE(bytes.empty()) << "fixture missing";
    // Both listings only have to finish and give some text here; exact output is checked below for
    // the start of one file.
    std::string listing = formatBerListing(bytes);
    EXPECT_FALSE(listing.empty()) << name;
    std::ostringstream out;
    dumpAsn1(bytes, out);
    EXPECT_FALSE(out.str().empty()) << name;
  }
  const ByteVector chuid = fixture("chuid.bin");
  std::string listing = formatBerListing(chuid);
  // The first value has 0x19 = 25 bytes and breaks into hex rows of 16 and 9. The second consists
  // of digits only and is therefore shown in quotes.
  EXPECT_EQ(listing.rfind("30 19 \nd1 38 10 d8 28 ab 6c 10 c3 39 e5 a1 68 5a 08 c9 \n2a de 0a 61 84 e7 39 c3 e7 \n\n"
                          "32 04 \n\"1234\" \n\n",
                          0),
            0u);
}

}  // namespace
}  // namespace qv
