/*
 * Takes FASC-N values through packing and decoding: 25 bytes are handled as 40 characters of five
 * bits each. Several tests unpack known hex, alter single characters, pack them again and hand the
 * result to decodeFascn, then compare the return value, the fields and the exact text in the
 * stream. A checksum error is reported before a bad digit, so a test aimed at a later check must
 * first refresh the LRC in character 39. The dump tests build their expected text with the same
 * hexDumpRange helper.
 */
#include "engine/card/fascn.h"

#include <gtest/gtest.h>

#include <sstream>

#include "card/fixture_data.h"
#include "engine/asn1/tlv.h"

namespace qv {
namespace {

using Bytes = std::vector<unsigned char>;
using test::fromHex;

// The first five bytes, D1 38 10 D8 28, split into 1A 04 1C 01 01 16 01 08: a start sentinel,
// agency 4700, a separator and the first two digits of system 0256. The upper four bits of a
// character hold the digit, lowest bit first, and bit 0 makes the parity odd.
const char kGoldenHex[] = "D13810D828AB6C10C339E5A1685A08C92ADE0A6184E739C3E7";
const char kPublishedHex[] = "D0439458210C2C19A0846D83685A1082108CE73984108CA3FC";

// Arguments follow the order of the fields in the packed characters. The person identifier is 64
// bits wide because its ten digits can exceed a 32-bit integer.
FascnFields fields(std::int32_t agency, std::int32_t system, std::int32_t credential, std::int32_t series,
                   std::int32_t issue, std::int64_t person, std::int32_t orgCat, std::int32_t org, std::int32_t assoc) {
  FascnFields f;
  f.agency = agency;
  f.system = system;
  f.credential_number = credential;
  f.credential_series = series;
  f.individual_credential_issue = issue;
  f.person_identifier = person;
  f.org_category = orgCat;
  f.org_identifier = org;
  f.personorg_category = assoc;
  return f;
}

// Uses EXPECT, so one mismatch does not hide the others. A field added to FascnFields goes
// unchecked until it is compared here too.
void expectSameFields(const FascnFields& a, const FascnFields& b) {
  EXPECT_EQ(a.agency, b.agency);
  EXPECT_EQ(a.system, b.system);
  EXPECT_EQ(a.credential_number, b.credential_number);
  EXPECT_EQ(a.credential_series, b.credential_series);
  EXPECT_EQ(a.individual_credential_issue, b.individual_credential_issue);
  EXPECT_EQ(a.person_identifier, b.person_identifier);
  EXPECT_EQ(a.org_category, b.org_category);
  EXPECT_EQ(a.org_identifier, b.org_identifier);
  EXPECT_EQ(a.personorg_category, b.personorg_category);
}

TEST(Fascn, DecodesKnownCredentials) {
  const struct {
    const char* hex;
    FascnFields want;
  } cases[] = {
      {kGoldenHex, fields(4700, 256, 1337, 1, 1, 1234567890, 1, 9999, 1)},
      {kPublishedHex, fields(32, 1, 92446, 0, 1, 1112223333, 1, 1223, 2)},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    FascnFields got;
    ASSERT_TRUE(decodeFascn(fromHex(c.hex), out, got)) << out.str();
    EXPECT_EQ(out.str(), "");
    expectSameFields(got, c.want);
    // Re-packing gives the same bytes back.
    EXPECT_EQ(got.packFascn(), fromHex(c.hex));
  }
  // The published example's LRC is the character of digit 7.
  EXPECT_EQ(unpackFascnChars(fromHex(kPublishedHex))[39], 0x1C);
}

TEST(Fascn, GoldenCardChuidCarriesTheSameFascn) {
  const Bytes chuid = test::fixtureBytes("piv-golden/chuid.bin");
  ASSERT_FALSE(chuid.empty()) << "fixture missing";
  Bytes fascn;
  ASSERT_TRUE(findTlvValue(chuid, fascn, 0x30));
  EXPECT_EQ(fascn, fromHex(kGoldenHex));
  std::ostringstream out;
  FascnFields f;
  ASSERT_TRUE(decodeFascn(fascn, out, f));
  EXPECT_EQ(f.person_identifier, 1234567890);
}

TEST(Fascn, RoundTripOfPackedFields) {
  // The rows cover zeros with the lowest valid association, the largest value each digit width can
  // hold, and a person identifier one above the 32-bit signed maximum.
  const FascnFields cases[] = {
      fields(0, 0, 0, 0, 0, 0, 0, 0, 1),
      fields(9999, 9999, 999999, 9, 9, 9999999999LL, 9, 9999, 7),
      fields(7099, 12, 42, 3, 2, 2147483648LL, 5, 7, 4),
  };
  for (const auto& want : cases) {
    std::ostringstream out;
    FascnFields got;
    ASSERT_TRUE(decodeFascn(want.packFascn(), out, got)) << out.str();
    expectSameFields(got, want);
  }
}

TEST(Fascn, WrongSizeGivesOnlyTheSizeMessage) {
  for (std::size_t n : {0u, 24u, 26u}) {
    std::ostringstream out;
    FascnFields f;
    EXPECT_FALSE(decodeFascn(Bytes(n, 0), out, f));
    EXPECT_EQ(out.str(), std::to_string(n) + " is not a correct fascn size.\n");
  }
}

// Flips bits 1 to 4 of characters 0 to 38, which makes 156 cases. Parity bit 0 and the LRC
// character itself are left out. Some flips also produce characters that are no digits, yet the
// checksum message must still come first.
TEST(Fascn, EveryDataBitFlipBreaksTheChecksum) {
  const Bytes good = fromHex(kGoldenHex);
  const Bytes chars = unpackFascnChars(good);
  for (int index = 0; index < 39; ++index) {
    for (int bit = 1; bit <= 4; ++bit) {
      Bytes changed = chars;
      changed[static_cast<std::size_t>(index)] ^= static_cast<unsigned char>(1 << bit);
      std::ostringstream out;
      FascnFields f;
      EXPECT_FALSE(decodeFascn(packFascnChars(changed), out, f)) << index << "/" << bit;
      EXPECT_EQ(out.str().rfind("Bad checksum from unpacked fasc\n", 0), 0u) << index << "/" << bit;
    }
  }
}

TEST(Fascn, ChecksumMessageShowsCharactersAndComputedLrc) {
  Bytes chars = unpackFascnChars(fromHex(kGoldenHex));
  chars[39] ^= 0x10;
  std::ostringstream out;
  FascnFields f;
  ASSERT_FALSE(decodeFascn(packFascnChars(chars), out, f));
  std::ostringstream dump;
  // The checksum message dumps with a width of 32, while the digit message further down uses 40.
  // Both widths are part of the exact text.
  hexDumpRange(dump, chars, 0, 40, 32, false);
  std::ostringstream lrc;
  lrc << std::hex << int(fascnLrc(chars));
  EXPECT_EQ(out.str(), "Bad checksum from unpacked fasc\n" + dump.str() + "\ncomputed lrc was " + lrc.str() + "\n");
}

TEST(Fascn, SeparatorInDigitPositionIsReported) {
  Bytes chars = unpackFascnChars(fromHex(kGoldenHex));
  chars[8] = 0x16;  // third digit of the system code
  // Without a fresh LRC the decoder would stop at the checksum and never reach the digit at offset
  // 8.
  chars[39] = fascnLrc(chars);
  FascnFields f;
  f.credential_number = 77;  // fields after the failing one keep their values
  std::ostringstream out;
  ASSERT_FALSE(decodeFascn(packFascnChars(chars), out, f));
  std::ostringstream dump;
  hexDumpRange(dump, chars, 0, 40, 40, false);
  EXPECT_EQ(out.str(), "Unexpected value of 16 found at offset 8\n" + dump.str());
  EXPECT_EQ(f.agency, 4700);
  EXPECT_EQ(f.system, 20);  // "02" read, then times ten
  EXPECT_EQ(f.credential_number, 77);
}

TEST(Fascn, AssociationCategoryOutsideOneToSevenIsRejected) {
  for (int category : {0, 8, 9}) {
    std::ostringstream out;
    FascnFields f;
    EXPECT_FALSE(decodeFascn(fields(1, 2, 3, 4, 5, 6, 1, 7, category).packFascn(), out, f));
    EXPECT_EQ(out.str(), "personorg_category " + std::to_string(category) + " not 1-7.\n");
  }
}

// The sentinels and the first separator are replaced by the characters of digits 0, 9 and 1. With
// a matching LRC the decoder accepts them, so a successful decode says nothing about those
// positions.
TEST(Fascn, WrongSentinelsWithMatchingLrcStillDecode) {
  Bytes chars = unpackFascnChars(fromHex(kGoldenHex));
  chars[0] = 0x01;
  chars[5] = 0x10;
  chars[38] = 0x13;
  chars[39] = fascnLrc(chars);
  std::ostringstream out;
  FascnFields f;
  EXPECT_TRUE(decodeFascn(packFascnChars(chars), out, f)) << out.str();
}

// The two name functions put a space before the number and leave the parentheses empty for a code
// without a name. The agency text has neither.
TEST(Fascn, NamesAndAgencyText) {
  EXPECT_EQ(fascnAgencyText(7099), "7099 (Twic)");
  EXPECT_EQ(fascnAgencyText(4700), "4700");
  EXPECT_EQ(fascnAssociationName(5), " 5 (Contractor)");
  EXPECT_EQ(fascnAssociationName(0), " 0 ()");
  EXPECT_EQ(fascnAssociationName(8), " 8 ()");
  EXPECT_EQ(fascnOrgCategoryName(4), " 4 (Foreign Government)");
  EXPECT_EQ(fascnOrgCategoryName(5), " 5 ()");
}

TEST(Fascn, DumpListsFieldsAndRepackedBytes) {
  std::ostringstream out;
  dumpFascn(out, fields(7099, 12, 42, 3, 2, 1234567890, 0, 7, 4));
  const std::string text = out.str();
  EXPECT_EQ(text.rfind("FASC_N fields are\n"
                       "  agency 7099 (Twic)     system 12     credential_number 42\n"
                       "  credential_series 3\n"
                       "  individual_credential_issue 2\n"
                       "  org_category  0 ()\n"
                       "  org_identifier 7\n"
                       "  personorg_category  4 (Uniformed service)\n"
                       "  person_identifier 1234567890\n\n"
                       "FASC_N data is\n  ",
                       0),
            0u)
      << text;
  // The re-packed bytes hold the credential number as the six digits 000042.
  const Bytes packed = fields(7099, 12, 42, 3, 2, 1234567890, 0, 7, 4).packFascn();
  const Bytes chars = unpackFascnChars(packed);
  // Characters 11 to 16 hold the credential number, and 0x01 is the digit 0, so the first four are
  // the padding before 42.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(chars[static_cast<std::size_t>(11 + i)], 0x01);
  std::ostringstream bytes;
  hexDumpRange(bytes, packed, 0, 25, 25, true);
  // The listing ends with the packed bytes and two newlines, hence the 2 in the offset.
  EXPECT_EQ(text.substr(text.size() - bytes.str().size() - 2), bytes.str() + "\n\n");
}

TEST(Fascn, CheckAndDumpInsideOtherRecords) {
  std::ostringstream zeros;
  // Zero bytes hold no digit characters, since digit 0 is 0x01, but this check still accepts them
  // and dumps them. A valid value is likewise accepted without a field listing, and a wrong size
  // fails with the raw bytes after the message.
  EXPECT_TRUE(checkAndDumpFascn(zeros, Bytes(25, 0)));
  std::ostringstream dump;
  hexDumpRange(dump, Bytes(25, 0), 0, 25, 32, true);
  EXPECT_EQ(zeros.str(), dump.str() + "\n");

  std::ostringstream good;
  EXPECT_TRUE(checkAndDumpFascn(good, fromHex(kGoldenHex)));
  EXPECT_EQ(good.str().find("FASC_N fields"), std::string::npos);

  std::ostringstream bad;
  EXPECT_FALSE(checkAndDumpFascn(bad, Bytes(5, 0x41)));
  EXPECT_EQ(bad.str(), "5 is not a correct fascn size.\n\"AAAAA\" \n");
}

TEST(Fascn, NegativeFieldLeavesPositionsEmpty) {
  Bytes chars(40, 0);
  // The value is laid out as -005: the minus sign leaves its position at 0, and the last position
  // gets 0x15 for digit 5.
  putFascnDigits(chars, 1, -5, 4);
  EXPECT_EQ(chars[1], 0);  // the minus sign
  EXPECT_EQ(chars[4], 0x15);
  putFascnDigits(chars, 11, 12345678, 6);  // first six digits only
  EXPECT_EQ(chars[16], 0x0D);              // digit 6
  EXPECT_EQ(chars[17], 0);
}

}  // namespace
}  // namespace qv
