/*
 * Checks how a CBEFF object, the wrapper round a biometric record on a card, is split and listed.
 * The constructor cuts the bytes into header (88 bytes), bdb, sb and extra and writes its
 * complaints to a stream; print then lists the parts and returns whether it got through. Both
 * report a bad length or version, so a test that gives them the same stream expects the message
 * twice. Two golden objects pin real listings, and the other tests use small inputs, largely built
 * by header and container.
 */
#include "engine/card/cbeff.h"

#include <gtest/gtest.h>

#include <sstream>

#include "card/fixture_data.h"
#include "engine/asn1/tlv.h"

namespace qv {
namespace {

using Bytes = std::vector<unsigned char>;

// Expected dumps come from hexDumpRange itself, so the tests using it pin where a dump stands in a
// listing, not how a dump looks.
std::string hexDump(const Bytes& v, bool quoted = false) {
  std::ostringstream s;
  hexDumpRange(s, v, 0, static_cast<int>(v.size()), 32, quoted);
  return s.str();
}

// The search goes on from one place past the last hit, so overlapping hits count too.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// A patron header with the given lengths; other fields plain but valid.
Bytes header(std::uint32_t bdbLength, std::uint16_t sbLength, unsigned char options = 0x0D) {
  // Lengths are big-endian, four bytes from index 2 and two from index 6: a bdbLength of 584
  // (0x248) is stored as 00 00 02 48. Indexes 12 to 15 hold the date as 20 24 2 29 and index 19
  // its closing Z, which the creation date check further down relies on.
  Bytes h(88, 0);
  h[0] = 3;
  h[1] = options;
  for (int i = 0; i < 4; ++i)
    h[2 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(bdbLength >> (24 - 8 * i));
  h[6] = static_cast<unsigned char>(sbLength >> 8);
  h[7] = static_cast<unsigned char>(sbLength);
  h[9] = 27;
  h[10] = 0x05;
  h[11] = 0x01;
  h[12] = 20;
  h[13] = 24;
  h[14] = 2;
  h[15] = 29;
  h[19] = 'Z';
  h[38] = 2;
  h[39] = 0x20;
  h[40] = 50;
  return h;
}

Bytes container(const Bytes& bdb, const Bytes& sb, std::size_t extra = 0) {
  // The lengths come from the blocks given and leave extra out, so a nonzero extra makes the
  // object longer than its header claims.
  Bytes c = header(static_cast<std::uint32_t>(bdb.size()), static_cast<std::uint16_t>(sb.size()));
  c.insert(c.end(), bdb.begin(), bdb.end());
  c.insert(c.end(), sb.begin(), sb.end());
  c.insert(c.end(), extra, 0xEE);
  return c;
}

// Takes the CBEFF bytes out of the card object's BC element. A failed search marks the test as
// failed but still returns.
Bytes unwrap(const Bytes& object) {
  Bytes inner;
  EXPECT_TRUE(findTlvValue(object, inner, 0xBC));
  return inner;
}

TEST(Cbeff, GoldenFingerprintObject) {
  const Bytes object = test::fixtureBytes("piv-golden/fingerprints.bin");
  ASSERT_FALSE(object.empty()) << "fixture missing";
  const Bytes bytes = unwrap(object);
  std::ostringstream out;
  CbeffObject cbeff(bytes, out);
  ASSERT_TRUE(cbeff.valid) << out.str();
  EXPECT_EQ(out.str(), "");
  // The parts add up to the total in the listing: 88 + 584 + 765 = 1437.
  EXPECT_EQ(cbeff.bdb.size(), 584u);
  EXPECT_EQ(cbeff.sb, Bytes(bytes.end() - 765, bytes.end()));
  EXPECT_EQ(cbeff.biometricType(), 8);
  ASSERT_TRUE(cbeff.print(out, true));
  const std::string text = out.str();
  // rfind with position 0 can match at the start only, so this compares the beginning of the text.
  EXPECT_EQ(text.rfind("CBEFF object of total length 1437{\n"
                       "  800-76: signed, but not encrypted, \n"
                       "  Format owner Incits M1 0x1b\n"
                       "  Format type  PIV Finger (201)\n",
                       0),
            0u)
      << text;
  for (const char* line :
       {"  Bio type  8(finger)\n", "  Data type 0x80(processed template)\n",
        "  Quality   0xfe(Quality not supported by implementation)\n",
        "  FASC-N    d1 38 10 d8 28 ab 6c 10 c3 39 e5 a1 68 5a 08 c9 2a de 0a 61 84 e7 39 c3 e7 \n",
        "  Length of biometric data (BDB) = 584\n  Length of security block  (SB) = 765\n\n",
        "  Image size (x,y) = 512,480\n", "  Resolution (x,y) = 197,197\n", "  Number of Views  = 2\n",
        "  Finger Position  = Left index finger\n", "  Finger Position  = Right index finger\n",
        "  Number minutiae  = 41\n", "  Number minutiae  = 50\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // One line for each minutia of the two views: 41 + 50 = 91.
  EXPECT_EQ(count(text, "    ridge end   ") + count(text, "    bifurcation "), 91u);
  const std::string tail = "Security Block \n" + hexDump(cbeff.sb) + "\n\n}\n";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(Cbeff, GoldenFaceObject) {
  const Bytes object = test::fixtureBytes("piv-golden/face.bin");
  ASSERT_FALSE(object.empty()) << "fixture missing";
  std::ostringstream out;
  CbeffObject cbeff(unwrap(object), out);
  ASSERT_TRUE(cbeff.valid);
  // With false the security block isn't dumped: its heading is followed directly by the closing
  // brace.
  ASSERT_TRUE(cbeff.print(out, false));
  const std::string text = out.str();
  for (const char* line :
       {"  Format type  PIV Face (501)\n", "  Bio type  2(face)\n", "Ansi 385   FAC\n", "  Record length= 4711\n",
        "Width, height= 256, 256\n", "... size is 4665\n", "Security Block \n}\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

TEST(Cbeff, ShortInputListsTheMessageTwiceAndTheBytes) {
  // One byte short of a header. The message comes once from the constructor and once from print,
  // which then dumps the bytes it has.
  Bytes bytes(87);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
  std::ostringstream out;
  CbeffObject cbeff(bytes, out);
  EXPECT_FALSE(cbeff.valid);
  EXPECT_FALSE(cbeff.print(out, true));
  const std::string message = "  Data length < 88 for CBEFF, so no parsing available.\n";
  EXPECT_EQ(out.str(), message + "CBEFF object of total length 87{\n" + message + hexDump(bytes, true) + "}\n");
}

TEST(Cbeff, OtherPatronVersionDumpsEverything) {
  Bytes bytes = container(Bytes(20, 1), Bytes(3, 2));
  bytes[0] = 2;
  std::ostringstream out;
  CbeffObject cbeff(bytes, out);
  EXPECT_FALSE(cbeff.valid);
  // For another version nothing is split off: all 88 + 20 + 3 = 111 bytes stay in header.
  EXPECT_EQ(cbeff.header, bytes);
  EXPECT_FALSE(cbeff.print(out, false));
  const std::string message = "  Not patron header version 3 of CBEFF, so no parsing available.\n";
  EXPECT_EQ(out.str(), message + "CBEFF object of total length 111{\n" + message + hexDump(bytes, true) + "}\n");
}

TEST(Cbeff, BdbLengthBeyondTheDataIsRefused) {
  // The header leaves 12 of the 100 bytes, so 13 is the smallest length to refuse. The first value
  // is -16 as an int, and 88 - 16 = 72 would pass a signed comparison; the second overflows an int
  // once 88 is added.
  for (std::uint32_t length : {0xFFFFFFF0u, 0x7FFFFFF0u, 13u}) {
    Bytes bytes = header(length, 0);
    bytes.resize(100, 0x41);
    std::ostringstream out;
    CbeffObject cbeff(bytes, out);
    EXPECT_FALSE(cbeff.valid);
    EXPECT_TRUE(cbeff.bdb.empty());
    const std::string shown = std::to_string(static_cast<std::int32_t>(length));
    EXPECT_EQ(out.str(), "  Length of BDB of " + shown + " is too large for total length of 100.\n");
    std::ostringstream listing;
    // A refused object keeps its header but no blocks, so print reports a total of 88 where the
    // constructor reported 100.
    EXPECT_FALSE(cbeff.print(listing, false));
    EXPECT_EQ(listing.str().rfind("CBEFF object of total length 88{\n  Length of BDB of " + shown +
                                      " is too large for total length of 88.\n",
                                  0),
              0u)
        << listing.str();
  }
}

TEST(Cbeff, ExtraBytesAreKeptAndReportedTwice) {
  const Bytes bdb = {'F', 'A', 'X', 0, 1, 2, 3, 4, 5, 6, 7};
  const Bytes sb = {9, 8, 7};
  std::ostringstream out;
  // The header claims 88 + 11 + 3 = 102 bytes and 107 are given. Surplus bytes are reported but
  // leave the object valid.
  CbeffObject cbeff(container(bdb, sb, 5), out);
  ASSERT_TRUE(cbeff.valid);
  EXPECT_EQ(cbeff.sb, sb);
  EXPECT_EQ(cbeff.extra, Bytes(5, 0xEE));
  ASSERT_TRUE(cbeff.print(out, false));
  const std::string text = out.str();
  EXPECT_EQ(count(text,
                  "  These lengths: header(88), BDB(11), SB(3), == claimedSize(102) are inconsistent with "
                  "total length of 107 \n"),
            2u);
  EXPECT_EQ(count(text, "There are 5 extra bytes.\n\n"), 2u);
  EXPECT_NE(text.find("CBEFF object of total length 107{\n"), std::string::npos);
}

TEST(Cbeff, MissingSecurityBlockBytesFailTheSplit) {
  Bytes bytes = container(Bytes(12, 1), Bytes(10, 2));
  // Six of the ten security block bytes are left. They aren't kept as a short block: sb stays
  // empty, while the complete bdb before it is kept.
  bytes.erase(bytes.end() - 4, bytes.end());
  std::ostringstream out;
  CbeffObject cbeff(bytes, out);
  EXPECT_FALSE(cbeff.valid);
  EXPECT_EQ(cbeff.bdb.size(), 12u);
  EXPECT_TRUE(cbeff.sb.empty());
  EXPECT_NE(out.str().find("== claimedSize(110) are inconsistent with total length of 106 \n"), std::string::npos);
}

TEST(Cbeff, HeaderFieldTables) {
  // 0x10 and 0x20 are separate bits that may stand together, as in 0x30, but one further bit
  // (0x31) makes the whole value unknown.
  const struct {
    unsigned char options;
    const char* text;
    bool known;
  } options[] = {
      {0x00, "  plain biometric, ", true},
      {0x0D, "  800-76: signed, but not encrypted, ", true},
      {0x10, "  privacy, ", true},
      {0x20, "  integrity, ", true},
      {0x30, "  privacy  integrity, ", true},
      {0x31, "  unknown.\n", false},
  };
  for (const auto& c : options) {
    std::ostringstream out;
    EXPECT_EQ(CbeffObject::printSecurityOptions(c.options, out), c.known);
    EXPECT_EQ(out.str(), c.text);
  }
  // A quality up to 100 is printed in decimal and a higher one in hex, with a text added for 254
  // and 255.
  const struct {
    unsigned char quality;
    const char* text;
  } qualities[] = {
      {0, "0"},
      {100, "100"},
      {101, "0x65"},
      {254, "0xfe(Quality not supported by implementation)"},
      {255, "0xff(Computation of quality failed)"},
  };
  for (const auto& c : qualities) {
    std::ostringstream out;
    CbeffObject::printQuality(c.quality, out);
    EXPECT_EQ(out.str(), std::string("  Quality   ") + c.text + "\n");
  }
  // The upper bits choose the name: 0x41 is 0x40 with a low bit set, and 0x9f is 0x80 with the low
  // five set.
  const struct {
    unsigned char type;
    const char* text;
  } dataTypes[] = {
      {0x20, "0x20(raw image)"},
      {0x41, "0x41(intermediate)"},
      {0x9f, "0x9f(processed template)"},
      {0x00, "0x0"},
  };
  for (const auto& c : dataTypes) {
    std::ostringstream out;
    CbeffObject::printDataType(c.type, out);
    EXPECT_EQ(out.str(), std::string("  Data type ") + c.text + "\n");
  }
  const struct {
    std::int32_t type;
    const char* text;
  } bioTypes[] = {
      {2, "2(face)"},         {8, "8(finger)"}, {9, "9(rectalinear iris)"},
      {11, "11(polar iris)"}, {16, "16(iris)"}, {3, "3(unknown)"},
  };
  for (const auto& c : bioTypes) {
    std::ostringstream out;
    CbeffObject::printBiometricType(c.type, out);
    EXPECT_EQ(out.str(), std::string("  Bio type  ") + c.text + "\n");
  }
  EXPECT_EQ(CbeffObject::formatOwnerName(3), "Identix 0x3");
  EXPECT_EQ(CbeffObject::formatOwnerName(27), "Incits M1 0x1b");
  EXPECT_EQ(CbeffObject::formatOwnerName(0x101), "Undecoded 0x101");
  std::ostringstream type;
  CbeffObject::printFormatType(0x0501, type);
  CbeffObject::printFormatType(0x0777, type);
  EXPECT_EQ(type.str(), "  Format type  PIV Face (501)\n  Format type  Unknown (777)\n");
}

TEST(Cbeff, HeaderListingEndsEarly) {
  {  // unknown security options: header bytes, then the end
    Bytes bytes = container(Bytes(12, 1), Bytes(2, 2));
    bytes[1] = 0x07;
    std::ostringstream out;
    CbeffObject cbeff(bytes, out);
    EXPECT_FALSE(cbeff.print(out, false));
    const std::string tail = "  unknown.\n" + hexDump(cbeff.header) + "}\n";
    EXPECT_EQ(out.str().substr(out.str().size() - tail.size()), tail);
  }
  {  // no BDB
    std::ostringstream out;
    CbeffObject cbeff(container({}, Bytes(2, 2)), out);
    // The split accepts an empty BDB; it's print that refuses it.
    ASSERT_TRUE(cbeff.valid);
    EXPECT_FALSE(cbeff.print(out, false));
    const std::string tail = "  Length of biometric data (BDB) = 0  Missing BDB invalidates CBEFF !!!\n}\n\n";
    EXPECT_EQ(out.str().substr(out.str().size() - tail.size()), tail);
  }
  {  // creation date and quoted creator
    Bytes bytes = container(Bytes(12, 1), {});
    // The creator field is the 18 bytes from index 41 to 58.
    for (std::size_t i = 41; i < 59; ++i) bytes[i] = 'A';
    std::ostringstream out;
    CbeffObject cbeff(bytes, out);
    EXPECT_TRUE(cbeff.print(out, false));
    EXPECT_NE(out.str().find("  Creation Date (YMD) 2024 2 29 h:m:s 0:0:0 Z\n"), std::string::npos);
    EXPECT_NE(out.str().find("  Creator   \"AAAAAAAAAAAAAAAAAA\" \n"), std::string::npos);
  }
}

TEST(Cbeff, BdbRecordsAndTheirFaults) {
  {
    std::ostringstream out;
    CbeffObject cbeff(container(Bytes{'F', 'M', 'R', 0, 1, 2, 3, 4, 5}, {}), out);
    EXPECT_FALSE(cbeff.print(out, false));
    EXPECT_NE(out.str().find("Biometric size of 9 too small.\n"), std::string::npos);
  }
  {  // a view that runs past the record: the decoder's text, no security block
    Bytes fmr = {'F', 'M', 'R', 0, ' ', '2', '0', 0};
    fmr.resize(26, 0);
    // One view is announced. Its four bytes, which end at offset 26 + 4 = 30, close with a count
    // of 10 minutiae; at six bytes each those need 60 bytes, and 30 follow.
    fmr[24] = 1;
    const Bytes view = {7, 0, 60, 10};
    fmr.insert(fmr.end(), view.begin(), view.end());
    fmr.resize(fmr.size() + 30, 0);
    std::ostringstream out;
    CbeffObject cbeff(container(fmr, Bytes(4, 1)), out);
    EXPECT_FALSE(cbeff.print(out, true));
    EXPECT_NE(out.str().find("View went past template end: \nOffset 30 plus 10 minutiae"), std::string::npos);
    EXPECT_NE(out.str().find(" View 0\nin faulty Ansi378 template \n"), std::string::npos);
    EXPECT_EQ(out.str().find("Security Block"), std::string::npos);
  }
  {  // a later 378 version is refused by name, not listed with a made-up header
    Bytes fmr = {'F', 'M', 'R', 0, '0', '3', '0', 0, 0, 0, 0, 0x2A, 0, 0, 0, 0, 0, 1, 0, 0, 0xB5, 2, 0, 7, 0, 0x5A};
    // Filled up to the 0x2A (42) bytes that the header names, so the version is what gets the
    // record refused and not its size.
    fmr.resize(0x2A, 0);
    std::ostringstream out;
    CbeffObject cbeff(container(fmr, Bytes(4, 1)), out);
    EXPECT_FALSE(cbeff.print(out, false));
    EXPECT_NE(out.str().find("Version \"030\" of the 378 template is not read; only \" 20\" is.\n"), std::string::npos);
    EXPECT_EQ(out.str().find("Image size"), std::string::npos);
  }
  {  // an unknown record type lists nothing for the record
    const Bytes other = {'X', 'Y', 'Z', 0, 1, 2, 3, 4, 5, 6};
    std::ostringstream out;
    CbeffObject cbeff(container(other, Bytes(2, 7)), out);
    ASSERT_TRUE(cbeff.print(out, true));
    const std::string tail =
        "  Length of security block  (SB) = 2\n\n" + hexDump(other) + "\n\nSecurity Block \n07 07 \n\n}\n";
    EXPECT_EQ(out.str().substr(out.str().size() - tail.size()), tail);
  }
}

}  // namespace
}  // namespace qv
