/*
 * Checks EftsLister, which walks a file of tagged and binary records and writes a line of text
 * about each, until the data ends or something unreadable stops it. A tagged record begins with
 * type.field:length and is skipped by that length. Binary type 4 records have no tag, so the
 * lister learns of them from field 1.003 of the first record. The helpers build records whose
 * stated lengths are true, and the tests compare the listing text, offsets included.
 */
#include "engine/bio/efts.h"

#include <gtest/gtest.h>

#include "card/fixture_data.h"

namespace qv {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

std::string list(const Bytes& b) { return EftsLister(b).listRecords(); }

// Separators by level: FS ends a record, GS a field and RS a subfield, while US divides the items
// inside one.
const char GS = 0x1D, FS = 0x1C, RS = 0x1E, US = 0x1F;

// A tagged record whose 1st field gives its exact length.
std::string taggedRecord(int type, const std::string& rest) {
  // The length counts its own digits, so the loop tries digit counts until one fits. With type 1
  // and a rest of 10 characters, one digit would mean 19, which needs two; two digits give 20,
  // which fits.
  for (std::size_t digits = 1;; ++digits) {
    const std::string head = std::to_string(type) + ".001:";
    const std::size_t total = head.size() + digits + 1 + rest.size() + 1;
    if (std::to_string(total).size() == digits) return head + std::to_string(total) + GS + rest + FS;
  }
}

// The first four bytes hold the length, high byte first, and count themselves. length must be at
// least 5, or the resize cuts off part of the header.
Bytes binaryRecord(std::uint32_t length, unsigned char idc) {
  Bytes r = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
             static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length), idc};
  r.resize(length, 0x20);  // blanks inside the image must not matter
  return r;
}

// Blanks before a number are skipped but still count in the offset, so the minus sign in the last
// case is at offset 2. A field other than 1 gives no length to skip by, so after 2.003: reading
// goes on right behind the colon, at offset 6.
TEST(Efts, TaggedRecordsAsTheyAlwaysListed) {
  // ignore is what remains after the characters already read: 20 - 8 = 12 in the second case. A
  // missing number counts as length 0 with 1 character to skip, so 1.001:x stops exactly at the
  // end while 1.001: runs past it. A wrong separator ends the listing with the text after it, up
  // to the next blank.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "-1: <<< End of file >>>\n"},
      {"1.001:20" + std::string(1, GS) + "1.002:03000",
       "0: RecordType.FieldNumber= 1.1:len= 20 ignore= 12\n20:   Found the end of the data instead of a record type at "
       "offset 20\n"},
      {"1,001:20", "0:   Found , instead of . at offset 1\n001:20"},
      {"1.001;20 x", "0:   Found ; instead of : at offset 5\n20"},
      {"1.001:500" + std::string(1, GS) + "abc",
       "0: RecordType.FieldNumber= 1.1:len= 500 ignore= 491\n hit eof !!\n-1: <<< End of file >>>\n"},
      {"1.001:x", "0: RecordType.FieldNumber= 1.1:len= 0 ignore= 1\n-1: <<< End of file >>>\n"},
      {"1.001:", "0: RecordType.FieldNumber= 1.1:len= 0 ignore= 1\n hit eof !!\n-1: <<< End of file >>>\n"},
      {"2.003:ab 1.001:9", "0: RecordType.FieldNumber= 2.3:6:   Found a instead of a record type at offset 6\n"},
      // Each read that finds nothing it can take says what it found and where.
      {"1", "0:   Found the end of the data instead of . at offset 1\n"},
      {"1.", "0:   Found the end of the data instead of a field number at offset 2\n"},
      {"1. x:", "0:   Found x instead of a field number at offset 3\n"},
      {"1.2", "0:   Found the end of the data instead of : at offset 3\n"},
      {"99999999999.1:", "0:   Found a number too large instead of a record type at offset 0\n"},
      {"  -", "0:   Found - instead of a record type at offset 2\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(list(bytesOf(c.in)), c.out) << c.in;
}

TEST(Efts, LeadingZerosAndHighRecordTypes) {
  // Type 10 and up: skipped by their field 1 length as 1 to 9 are.
  const std::string file = taggedRecord(1, "1.002:0400") + taggedRecord(10, "10.002:00") + taggedRecord(14, "");
  const std::string text = list(bytesOf(file));
  EXPECT_NE(text.find(": RecordType.FieldNumber= 10.1:len= "), std::string::npos) << text;
  EXPECT_NE(text.find(": RecordType.FieldNumber= 14.1:len= "), std::string::npos) << text;
  // The records are 20, 20 and 11 bytes long, so the end is reported at 51. A wrong skip would
  // land elsewhere.
  EXPECT_NE(
      text.find(std::to_string(file.size()) + ":   Found the end of the data instead of a record type at offset " +
                std::to_string(file.size()) + "\n"),
      std::string::npos)
      << text;
}

TEST(Efts, BinaryRecordsNamedByTheContentField) {
  // The first subfield is the type 1 record itself with a count of 3. The pairs after it give
  // record type and number, so one type 2 and two type 4 records must follow in that order.
  const std::string cnt =
      "1.003:1" + std::string(1, US) + "3" + RS + "2" + US + "00" + RS + "4" + US + "01" + RS + "4" + US + "02";
  Bytes file = bytesOf(taggedRecord(1, "1.002:0400" + std::string(1, GS) + cnt));
  const std::size_t type2At = file.size();
  const std::string type2 = taggedRecord(2, "2.002:00");
  file.insert(file.end(), type2.begin(), type2.end());
  const std::size_t firstImage = file.size();
  const Bytes a = binaryRecord(300, 1), b = binaryRecord(18, 2);
  file.insert(file.end(), a.begin(), a.end());
  file.insert(file.end(), b.begin(), b.end());
  const std::string text = list(file);
  // A tagged record has 8 characters read before the skip (2.001:18), a binary one its 4 length
  // bytes, hence 300 - 4 = 296.
  const std::string want =
      std::to_string(type2At) + ": RecordType.FieldNumber= 2.1:len= " + std::to_string(type2.size()) +
      " ignore= " + std::to_string(type2.size() - 8) + "\n" + std::to_string(firstImage) +
      ": RecordType= 4 (binary) len= 300 ignore= 296\n" + std::to_string(firstImage + 300) +
      ": RecordType= 4 (binary) len= 18 ignore= 14\n" + std::to_string(file.size()) +
      ":   Found the end of the data instead of a record type at offset " + std::to_string(file.size()) + "\n";
  EXPECT_NE(text.find(want), std::string::npos) << text;
}

TEST(Efts, BadBinaryLengthsStopCleanly) {
  const std::string cnt = "1.003:1" + std::string(1, US) + "1" + RS + "4" + US + "01";
  const Bytes head = bytesOf(taggedRecord(1, cnt));
  // A length of 2 can't cover its own four bytes, and two bytes can't hold a length. The largest
  // 32-bit length must stay unsigned and stop at the end of the data instead of wrapping round.
  const struct {
    Bytes tail;
    std::string end;
  } cases[] = {
      {{0, 0, 0, 2, 1}, "RecordType= 4 (binary) len= 2 is too short for a binary record\n"},
      {{0, 0}, "RecordType= 4 (binary) has no room for its length\n"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 1},
       "RecordType= 4 (binary) len= 4294967295 ignore= 4294967291\n hit eof !!\n-1: <<< End of file >>>\n"},
  };
  for (const auto& c : cases) {
    Bytes file = head;
    file.insert(file.end(), c.tail.begin(), c.tail.end());
    const std::string text = list(file);
    // Compares just the ending, because the line for the first record comes before it.
    EXPECT_EQ(text.substr(text.size() - c.end.size()), c.end) << text;
  }
}

TEST(Efts, ContentFieldParsing) {
  // The stated length of 99 is larger than the 44 characters here; the range to search comes from
  // the begin and end arguments.
  const std::string rec = "1.001:99" + std::string(1, GS) + "1.003:1" + US + "4" + RS + "2" + US + "0" + RS + "14" +
                          US + "1" + RS + "4" + US + "2" + RS + "9" + US + "3" + GS + "1.004:X" + FS;
  const Bytes b = bytesOf(rec);
  // Types come back in field order. The leading 1 with its count is left out, and the GS before
  // 1.004 ends the list.
  EXPECT_EQ(EftsLister::contentRecordTypes(b, 0, b.size()), (std::vector<int>{2, 14, 4, 9}));
  // A tag that only looks like 1.003 inside another field does not count.
  const Bytes fake = bytesOf("1.001:9" + std::string(1, GS) + "1.002:x1.003:1" + US + "1" + RS + "4" + US + "1");
  EXPECT_TRUE(EftsLister::contentRecordTypes(fake, 0, fake.size()).empty());
  // A range whose begin lies past its end gives an empty list.
  EXPECT_TRUE(EftsLister::contentRecordTypes(b, 5, 3).empty());
}

TEST(Efts, SampleTransactionsListEveryRecord) {
  // Offsets add up from record to record, such as 191 + 57 = 248 and 248 + 104277 = 104525, so one
  // misread length would shift the lines after it.
  const struct {
    const char* file;
    std::vector<std::string> lines;
  } cases[] = {
      {"biometric/type9.an2k",
       {"0: RecordType.FieldNumber= 1.1:len= 134 ignore= 125\n",
        "134: RecordType.FieldNumber= 9.1:len= 3854 ignore= 3844\n",
        "3988:   Found the end of the data instead of a record type at offset 3988\n"}},
      {"biometric/type4-slaps.an2k",
       {"0: RecordType.FieldNumber= 1.1:len= 191 ignore= 182\n",
        "191: RecordType.FieldNumber= 2.1:len= 57 ignore= 49\n",
        "248: RecordType= 4 (binary) len= 104277 ignore= 104273\n",
        "104525: RecordType= 4 (binary) len= 27783 ignore= 27779\n",
        "132308: RecordType= 4 (binary) len= 22527 ignore= 22523\n",
        "154835: RecordType= 4 (binary) len= 112535 ignore= 112531\n",
        "267370:   Found the end of the data instead of a record type at offset 267370\n"}},
  };
  for (const auto& c : cases) {
    const Bytes bytes = test::fixtureBytes(c.file);
    ASSERT_FALSE(bytes.empty()) << "fixture missing";
    std::string want;
    for (const auto& line : c.lines) want += line;
    EXPECT_EQ(list(bytes), want) << c.file;
  }
}

}  // namespace
}  // namespace qv
