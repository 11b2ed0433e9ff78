/*
 * Checks the reader and the text listing for face image records in the INCITS 385 layout.
 * faceRecord builds a record with one image, parse385 reads it into fields, and dump385 writes
 * those as text; the functions that name single codes are also tested directly. parse385 throws a
 * std::string on bad input, and thrownBy returns that text for comparison.
 */
#include "engine/bio/incits385.h"

#include <gtest/gtest.h>

#include <sstream>

#include "card/fixture_data.h"
#include "engine/asn1/tlv.h"

namespace qv {
namespace {

using Bytes = std::vector<unsigned char>;

// A record with the given feature points and image bytes; the length field
// says the true size unless told otherwise.
Bytes faceRecord(std::uint16_t points, const Bytes& image, long lengthDelta = 0) {
  Bytes r = {'F', 'A', 'C', 0, '0', '1', '0', 0};
  // 46 bytes are fixed: 12 up to the end of the length field, 22 of image count and face
  // information, and 12 of image information. Each feature point adds 8.
  const std::size_t size = 46 + 8u * points + image.size();
  // Adding in a signed type allows a delta larger than the size: 48 - 100 = -52 is stored as its
  // 32-bit two's complement, and the parser reports it as -52.
  const std::uint32_t length = static_cast<std::uint32_t>(static_cast<long>(size) + lengthDelta);
  for (int i = 3; i >= 0; --i) r.push_back(static_cast<unsigned char>(length >> (8 * i)));
  // The feature point count lands at offsets 18 and 19, which the malformed-record test
  // overwrites. The three mask bytes 00 04 05 set bits 0, 2 and 10, listed as 1029.
  const Bytes info = {0,
                      1,
                      0,
                      0,
                      0,
                      60,
                      static_cast<unsigned char>(points >> 8),
                      static_cast<unsigned char>(points),
                      1,
                      0x12,
                      0x14,
                      0,
                      0x04,
                      0x05,
                      0,
                      2,
                      5,
                      10,
                      15,
                      21,
                      26,
                      31};
  r.insert(r.end(), info.begin(), info.end());
  // The points hold filler, since the tests look at their number and not their content.
  r.resize(r.size() + 8u * points, 0x77);
  // 0x0118 by 0x0140 is 280 by 320, high byte first. The listing shows the device type 0x4947 in
  // hexadecimal and the quality in decimal.
  const Bytes imageInfo = {1, 1, 0x01, 0x18, 0x01, 0x40, 1, 2, 0x49, 0x47, 0, 80};
  r.insert(r.end(), imageInfo.begin(), imageInfo.end());
  r.insert(r.end(), image.begin(), image.end());
  return r;
}

std::string thrownBy(const Bytes& bytes) {
  try {
    parse385(bytes);
  } catch (const std::string& text) {
    return text;
  }
  return "(nothing thrown)";
}

TEST(Incits385, SampleFaceRecord) {
  const Bytes bytes = test::fixtureBytes("biometric/face.iso19794-5");
  ASSERT_FALSE(bytes.empty()) << "fixture missing";
  const Incits385FaceRecord r = parse385(bytes);
  EXPECT_EQ(r.version, "010");
  EXPECT_EQ(r.length, static_cast<std::int32_t>(bytes.size()));
  EXPECT_EQ(r.imageCount, 1);
  EXPECT_EQ(r.featurePointCount, 4);
  EXPECT_EQ(r.gender, 2);
  EXPECT_EQ(r.expr, 3);
  // The three angle bytes are kept packed in one number: 5, 10 and 15 give 0x050A0F.
  EXPECT_EQ(r.poseAngles, 0x050A0F);
  EXPECT_EQ(r.poseUncertainty, 0x151A1F);
  EXPECT_EQ(r.imageDataType, 0);
  EXPECT_EQ(r.width, 280);
  EXPECT_EQ(r.height, 320);
  ASSERT_GE(r.imageData.size(), 2u);
  EXPECT_EQ(r.imageData[0], 0xFF);  // JPEG start of image
  EXPECT_EQ(r.imageData[1], 0xD8);
  // What follows the 46 fixed bytes and the 4 feature points of 8 bytes is the image.
  EXPECT_EQ(r.imageData.size(), bytes.size() - 46 - 32);
}

TEST(Incits385, ListingOfASmallRecord) {
  std::ostringstream out;
  // One point and three image bytes make the listed length 46 + 8 + 3 = 57.
  dump385(parse385(faceRecord(1, {0xAB, 0xCD, 0xEF})), out);
  EXPECT_EQ(out.str(),
            "Ansi 385   FAC\n"
            "  Ver= 010\n"
            "  Record length= 57\n"
            "  Number images= 1\n"
            "  Block Length= 60\n"
            "  Feature points= 1\n"
            "  Gender= 1 (Male)\n"
            "  Eye color= Hazel 0x12\n"
            "  Hair color= Auburn 0x14\n"
            "  Feature mask= 1029 Glasses, Beard, Major Medical Condition, \n"
            "  Expression= 2 Closed Smile\n"
            "  Pose angle ( yaw, pitch, roll,  uncertainty) = 50a0f, 151a1f\n\n"
            "  Image type= 1  Full Frontal\n"
            "  Image Data type= Jpeg 2000  Width, height= 280, 320\n"
            "  Image color space= 1\n"
            "  Source= 2\n"
            "  Device type= 4947\n"
            "  Quality= 80\n"
            "  Image = ab cd ef ... size is 3\n");
}

TEST(Incits385, MalformedRecordsThrow) {
  Bytes small = faceRecord(0, {});
  // 33 bytes end one short of the 34 that come before the feature points.
  small.resize(33);
  std::ostringstream dump;
  hexDumpRange(dump, small, 0, 33, 32, true);
  EXPECT_EQ(thrownBy(small), "\nBelow is too small to be an Ansi 385.\n" + dump.str());

  Bytes notFac = faceRecord(0, {1, 2});
  notFac[1] = 'M';
  EXPECT_EQ(thrownBy(notFac), "\"FAC\" did not start the 385 template");
  // The record has 46 + 2 = 48 bytes. The stated length must match exactly, so one byte too many
  // fails just as a negative length does.
  EXPECT_EQ(thrownBy(faceRecord(0, {1, 2}, 1)), "Ansi 385 reclen of 49 does not match .size() of 48");
  EXPECT_EQ(thrownBy(faceRecord(0, {1, 2}, -100)), "Ansi 385 reclen of -52 does not match .size() of 48");

  // 100 bytes that claim 8 feature points (110 needed).
  Bytes points = faceRecord(0, Bytes(54, 0));
  // The length field still gives the true 100, so the length check passes and the point count is
  // what fails: 46 + 8 * 8 = 110.
  points[19] = 8;
  EXPECT_EQ(thrownBy(points), "Ansi 385 went past size of 100 with 8 feature points.");
  points[18] = 0xFF;  // a huge count must not read past the data either
  points[19] = 0xFF;
  EXPECT_EQ(thrownBy(points), "Ansi 385 went past size of 100 with 65535 feature points.");
}

TEST(Incits385, NameTables) {
  EXPECT_EQ(faceGenderName(0), "0 (Unspecified)");
  EXPECT_EQ(faceGenderName(3), "3 (Unknown)");
  EXPECT_EQ(faceGenderName(9), "9Invalid gender");
  EXPECT_EQ(faceEyeColourName(0xFF), "Unknown or Other 0xff");
  EXPECT_EQ(faceEyeColourName(0x22), "Maroon 0x22");
  EXPECT_EQ(faceEyeColourName(5), "Invalid eye color of 5");
  EXPECT_EQ(faceHairColourName(0xFF), "Unknown or Other");
  EXPECT_EQ(faceHairColourName(0x16), "Strawberry 0x16");
  EXPECT_EQ(faceHairColourName(7), "Invalid hair color of 7");
  EXPECT_EQ(faceFeatureMaskNames(0), "0");
  // 5 sets bits 0 and 2. The number comes first, and each name is followed by a comma and a blank,
  // the last one too.
  EXPECT_EQ(faceFeatureMaskNames(5), "5 Glasses, Beard, ");
  EXPECT_EQ(faceFeatureMaskNames(0x800), "2048 ");  // bits above 10 have no name
  EXPECT_EQ(faceExprName(7), "7 Frowning");
  // Code 8 has no name, so just the number and a blank are left.
  EXPECT_EQ(faceExprName(8), "8 ");
  const struct {
    int code;
    const char* text;
  } types[] = {{0, "  Image type= 0  Basic\n"},
               {2, "  Image type= 2  Token Frontal\n"},
               {3, "  Image type= 3  Other\n"},
               {4, "  Image type= 4  Reserved\n"}};
  for (const auto& c : types) {
    std::ostringstream out;
    faceImageTypeName(out, c.code);
    EXPECT_EQ(out.str(), c.text);
  }
}

TEST(Incits385, ImageShownByItsFirstSixBytes) {
  for (std::size_t n : {0u, 3u, 6u, 40u}) {
    Bytes image(n);
    for (std::size_t i = 0; i < n; ++i) image[i] = static_cast<unsigned char>(0xF0 + i % 10);
    std::ostringstream out;
    dump385(parse385(faceRecord(0, image)), out);
    std::ostringstream shown;
    // At most 6 bytes are shown, while the size given is the full one: an image of 40 bytes lists
    // 6 of them and "size is 40". An empty image shows nothing before the dots.
    hexDumpRange(shown, image, 0, static_cast<int>(std::min<std::size_t>(n, 6)), 32, false);
    const std::string tail = "  Image = " + shown.str() + "... size is " + std::to_string(n) + "\n";
    EXPECT_EQ(out.str().substr(out.str().size() - tail.size()), tail) << n;
  }
}

}  // namespace
}  // namespace qv
