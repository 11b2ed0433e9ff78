/*
 * Checks the reader and the text listing for fingerprint minutiae templates in the INCITS 378
 * layout. recordHeader and addView build small records byte by byte; parse378 turns them into a
 * template with a header and views, and dump378 writes that as text. Malformed input makes
 * parse378 throw a std::string, which thrownBy hands back so that the wording, the view number and
 * the hex dump can be compared.
 */
#include "engine/bio/incits378.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "card/fixture_data.h"
#include "engine/asn1/tlv.h"

namespace qv {
namespace {

using Bytes = std::vector<unsigned char>;

// Makes the 26-byte header: FMR and a zero, the version, a 2-byte total length, 6 bytes of product
// and equipment numbers, image size 256 by 256, resolution 197 both ways, the view count and a
// reserved byte. The total length stays 0, which parse378 accepts.
Bytes recordHeader(unsigned char views) {
  Bytes r = {'F', 'M', 'R', 0,    ' ',  '2',  '0',  0, 0,   0, 0,   0,     0,
             0,   0,   0,   0x01, 0x00, 0x01, 0x00, 0, 197, 0, 197, views, 0};
  return r;
}

// Each minutia must be 6 bytes, and there can be at most 255 because the count is a single byte.
// The 2-byte length of the extended data follows the minutiae even when it is zero. The view count
// in the header has to be set separately to match the calls made here.
void addView(Bytes& r, unsigned char position, const std::vector<Bytes>& minutiae, const Bytes& extended = {}) {
  const Bytes head = {position, 0x10, 60, static_cast<unsigned char>(minutiae.size())};
  r.insert(r.end(), head.begin(), head.end());
  for (const auto& m : minutiae) r.insert(r.end(), m.begin(), m.end());
  r.push_back(static_cast<unsigned char>(extended.size() >> 8));
  r.push_back(static_cast<unsigned char>(extended.size()));
  r.insert(r.end(), extended.begin(), extended.end());
}

// The parser throws a std::string, not a std::exception, so the handler must name that type.
// Another type would leave this function and fail the test.
std::string thrownBy(const Bytes& bytes) {
  try {
    parse378(bytes);
  } catch (const std::string& text) {
    return text;
  }
  return "(nothing thrown)";
}

std::string hexDump(const Bytes& v) {
  std::ostringstream s;
  // Uses the same dump settings as the error text, so the comparisons show that the whole faulty
  // record is appended.
  hexDumpRange(s, v, 0, static_cast<int>(v.size()), 32, true);
  return s.str();
}

TEST(Incits378, SampleRecordThirdView) {
  const Bytes bytes = test::fixtureBytes("biometric/finger-minutiae.ansi378");
  ASSERT_FALSE(bytes.empty()) << "fixture missing";
  const Incits378Template t = parse378(bytes);
  EXPECT_EQ(t.header.version, " 20");
  EXPECT_EQ(t.header.length, 1238);
  EXPECT_EQ(t.header.imageWidth, 512);
  EXPECT_EQ(t.header.imageHeight, 512);
  EXPECT_EQ(t.header.xResolution, 197);
  ASSERT_EQ(t.views.size(), 3u);
  const Incits378FingerView& v = t.views[2];
  EXPECT_EQ(v.position, 3);
  EXPECT_EQ(v.quality, 69);
  ASSERT_EQ(v.minutiae.size(), 28u);
  // The top two bits of the type byte give the kind of minutia; the lower six are the high bits of
  // x.
  EXPECT_EQ(v.minutiae.front().typeByte >> 6, 1);  // ridge ending
  EXPECT_EQ(v.minutiae.front().x, 26);
  EXPECT_EQ(v.minutiae.front().y, 216);
  // The stored angle is in steps of 2 degrees: 34 becomes 68.
  EXPECT_EQ(v.minutiae.front().angle, 34 * 2);
  EXPECT_EQ(v.minutiae.back().x, 90);
  EXPECT_EQ(v.minutiae.back().y, 158);
  EXPECT_EQ(v.minutiae.back().angle, 140 * 2);
  EXPECT_FALSE(v.extendedData.empty());

  std::ostringstream out;
  EXPECT_TRUE(dump378(t, out, true));
  const std::string text = out.str();
  EXPECT_NE(text.find("  Finger Position  = Right middle finger\n  View num/Imp type= 1\n  Finger Quality   = 69\n"
                      "  Number minutiae  = 28\n    ridge end   26,216 68 0 \n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.substr(text.size() - 3), "}\n\n");
}

TEST(Incits378, ListingOfASmallRecord) {
  Bytes r = recordHeader(1);
  // 0x5F 0xFF splits into kind 01 and x = 0x1FFF = 8191, and 180 * 2 = 360 is the largest angle
  // accepted. In the second minutia 0xC0 0x02 gives y = 2, because the top two bits aren't part of
  // y.
  addView(r, 15, {{0x5F, 0xFF, 0x00, 0x10, 180, 100}, {0x80, 0x01, 0xC0, 0x02, 0, 0}}, {1, 2, 3});
  std::ostringstream out;
  dump378(parse378(r), out, true);
  EXPECT_EQ(out.str(),
            "Ansi-Incits 378 Finger Template Format {\n"
            "  Format identifier= FMR\n"
            "  Version          =  20\n"
            "  Total length     = 0\n"
            "  Product Ident    = 00 00 00 00 \n"
            "  Capt Equip Com/Id= 00 00 \n"
            "  Image size (x,y) = 256,256\n"
            "  Resolution (x,y) = 197,197\n"
            "  Number of Views  = 1\n"
            "  Reserved         = 0\n\n"
            "  Finger Position  = unknown pos code of 15\n"
            "  View num/Imp type= 16\n"
            "  Finger Quality   = 60\n"
            "  Number minutiae  = 2\n"
            "    ridge end   8191,16 360 100 \n"
            "    bifurcation 1,2 0 0 \n"
            "  Extended Data Block size   = 3\n\n"
            "}\n\n");
  std::ostringstream brief;
  dump378(parse378(r), brief, false);
  EXPECT_EQ(brief.str().find("ridge end"), std::string::npos);
}

TEST(Incits378, ZeroViewsListHeaderAndEnd) {
  std::ostringstream out;
  dump378(parse378(recordHeader(0)), out, true);
  const std::string tail = "  Reserved         = 0\n\n}\n\n";
  EXPECT_EQ(out.str().substr(out.str().size() - tail.size()), tail);
  EXPECT_EQ(out.str().find("Finger Position"), std::string::npos);
}

TEST(Incits378, MalformedRecordsThrowWhereTheFaultLies) {
  Bytes shortHeader = recordHeader(0);
  shortHeader.pop_back();
  Bytes notFmr = recordHeader(0);
  notFmr[2] = 'X';
  EXPECT_EQ(thrownBy(shortHeader), "Not enough space.");
  EXPECT_EQ(thrownBy(notFmr), "\"FMR\" did not start the 378 template");

  Bytes badAngle = recordHeader(1);
  // 90 * 2 = 180 passes and 181 * 2 = 362 doesn't, so the message names point 1; points and views
  // are counted from 0.
  addView(badAngle, 1, {{0x40, 1, 0, 1, 90, 10}, {0x40, 1, 0, 1, 181, 10}});
  EXPECT_EQ(thrownBy(badAngle),
            "Angle > 360 Minutia point 1 View 0\nin faulty Ansi378 template \n" + hexDump(badAngle));

  Bytes badQuality = recordHeader(1);
  // Both the angle (400) and the quality (101) are out of range, and the angle is the one
  // reported. rfind with position 0 tests for a prefix, which leaves the dump out of the
  // comparison.
  addView(badQuality, 1, {{0x40, 1, 0, 1, 200, 101}});
  EXPECT_EQ(thrownBy(badQuality).rfind("Angle > 360 Minutia point 0 View 0\n", 0), 0u);
  Bytes quality = recordHeader(1);
  addView(quality, 1, {{0x40, 1, 0, 1, 20, 101}});
  EXPECT_EQ(thrownBy(quality).rfind("Quality > 100 Minutia point 0 View 0\n", 0), 0u);

  // A view claiming 10 minutiae with 30 bytes left.
  Bytes past = recordHeader(1);
  // The minutiae start at offset 26 + 4 = 30 and need 60 bytes, plus 2 for the extended length,
  // but the record ends at 60. The expected text also holds the view fields read before the
  // failure.
  const Bytes head = {2, 0, 60, 10};
  past.insert(past.end(), head.begin(), head.end());
  past.resize(past.size() + 30, 0);
  EXPECT_EQ(thrownBy(past),
            "Finger Position  = Right index finger\nView num/Imp type= 0\nFinger Quality   = 60\n"
            "Number minutiae  = 10\nView went past template end: \nOffset 30 plus 10 minutiae plus "
            "an Extended Data Len exceeded size of 60 View 0\nin faulty Ansi378 template \n" +
                hexDump(past));

  // Extended data longer than what is left; a second view that is missing.
  Bytes extended = recordHeader(1);
  addView(extended, 1, {}, {1, 2, 3});
  // The extended length still says 3 while 2 bytes are left.
  extended.pop_back();
  EXPECT_EQ(thrownBy(extended).rfind("Not enough space. View 0\n", 0), 0u);
  // The header promises two views and one follows, so the error belongs to view 1.
  Bytes missing = recordHeader(2);
  addView(missing, 1, {});
  EXPECT_EQ(thrownBy(missing).rfind("Not enough space. View 1\n", 0), 0u);
}

TEST(Incits378, LaterVersionsAreRefusedByName) {
  // A 2007-format record: version "030", a 4-byte length and the fields
  // after it moved, which read as the 2004 layout would give nonsense.
  Bytes later = {'F', 'M', 'R', 0, '0', '3', '0', 0, 0, 0, 0, 0x2A, 0, 0, 0, 0, 0, 1, 0, 0, 0xB5, 2, 0, 7, 0, 0x5A};
  // Pads the record to the 42 bytes its own length field gives, so its size isn't the reason for
  // the refusal.
  later.resize(0x2A, 0);
  for (const Bytes& version : {Bytes{'0', '3', '0'}, Bytes{'0', '3', '5'}, Bytes{'1', '0', '0'}}) {
    Bytes record = later;
    // Overwrites the three version characters at offsets 4 to 6 and keeps the zero at 7.
    std::copy(version.begin(), version.end(), record.begin() + 4);
    const std::string text(version.begin(), version.end());
    EXPECT_EQ(thrownBy(record), "Version \"" + text + "\" of the 378 template is not read; only \" 20\" is.");
  }
}

// Records of the 2004 layout whose version text is not " 20" are listed
// with the version as it stands.
TEST(Incits378, OtherVersionTextsOfThe2004LayoutAreListed) {
  // The version text ends at its first zero byte: three zeros list as an empty version, and '2',
  // '0', 0 as 20.
  const struct {
    Bytes version;
    const char* listed;
  } cases[] = {{{0, 0, 0}, ""}, {{'2', '0', 0}, "20"}, {{'0', '2', '0'}, "020"}, {{' ', '2', '1'}, " 21"}};
  for (const auto& c : cases) {
    Bytes r = recordHeader(1);
    std::copy(c.version.begin(), c.version.end(), r.begin() + 4);
    addView(r, 2, {{0x40, 0x10, 0x00, 0x20, 10, 50}});
    const Incits378Template t = parse378(r);
    EXPECT_EQ(t.header.version, c.listed);
    ASSERT_EQ(t.views.size(), 1u);
    EXPECT_EQ(t.views[0].minutiae.size(), 1u);
    std::ostringstream out;
    dump378(t, out, true);
    EXPECT_NE(out.str().find(std::string("  Version          = ") + c.listed + "\n  Total length"), std::string::npos)
        << out.str();
  }
}

TEST(Incits378, FingerPositionNames) {
  // Codes without a name fall back to a text with the number, up to 255, the largest value the
  // position byte can hold.
  const struct {
    int code;
    const char* name;
  } cases[] = {
      {0, "Unknown finger"},
      {1, "Right thumb"},
      {7, "Left index finger"},
      {10, "Left little finger"},
      {14, "Plain left four fingers"},
      {15, "unknown pos code of 15"},
      {255, "unknown pos code of 255"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    fingerPositionName(out, c.code);
    EXPECT_EQ(out.str(), c.name);
  }
}

}  // namespace
}  // namespace qv
