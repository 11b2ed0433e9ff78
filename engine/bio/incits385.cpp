/*
 * Reads the start of a face record into one struct and prints that struct as text. parse385 works
 * front to back: a fixed part of 34 bytes, feature points that are skipped, 12 bytes of image
 * information, and the rest as raw image data. A mismatch throws a std::string, so no partly
 * filled record gets out. dump385 prints the struct and turns codes into words with the name
 * functions, which also give some text for codes they don't know.
 */
#include "engine/bio/incits385.h"

#include <algorithm>
#include <ostream>
#include <sstream>

#include "engine/asn1/tlv.h"
#include "engine/bytes/reader.h"

namespace qv {
namespace {

// 14 bytes of record header, magic to image count, plus 20 from the block length on.
constexpr std::size_t kFixedPart = 34;  // through the pose uncertainty
constexpr std::size_t kImageInfo = 12;  // image information after the feature points
constexpr std::size_t kFeaturePoint = 8;

// A signed 32-bit field read as the unsigned bits it carries.
std::int32_t asInt(std::uint32_t bits) { return static_cast<std::int32_t>(bits); }

// Has its own stream, so the caller's stream stays decimal. Gives no prefix or leading zeros:
// 0x010203 becomes "10203".
std::string hex(long value) {
  std::ostringstream s;
  s << std::hex << value;
  return s.str();
}

}  // namespace

Incits385FaceRecord parse385(const std::vector<unsigned char>& bytes) {
  ByteReader in(bytes), fixed;
  // sub hands the 34 bytes to fixed and moves in past them, so the reads from fixed go unchecked
  // and in then stands at the feature points.
  if (!in.sub(kFixedPart, fixed)) {
    std::ostringstream text;
    text << "\nBelow is too small to be an Ansi 385.\n";
    hexDumpRange(text, bytes, 0, static_cast<int>(bytes.size()), 32, true);
    throw text.str();
  }
  ByteReader::Span magic, version;
  fixed.bytes(3, magic);
  // This form of std::equal takes its length from magic, which must stay at three bytes to keep
  // within the literal.
  if (!std::equal(magic.begin(), magic.end(), "FAC")) {
    throw std::string("\"FAC\" did not start the 385 template");
  }
  Incits385FaceRecord r;
  fixed.skip(1);
  fixed.bytes(3, version);
  for (unsigned char c : version) {
    if (c == 0) break;
    r.version += static_cast<char>(c);
  }
  fixed.skip(1);
  std::uint32_t length = 0, blockLength = 0, featureMask = 0, poseAngles = 0, poseUncertainty = 0;
  fixed.u32be(length);
  r.length = asInt(length);
  // The length must match the buffer exactly, so trailing bytes are refused too. The sign is
  // tested first: 0xFFFFFFFF becomes -1, which the cast to size_t would turn into a huge number.
  if (r.length < 0 || static_cast<std::size_t>(r.length) != bytes.size()) {
    throw "Ansi 385 reclen of " + std::to_string(r.length) + " does not match .size() of " +
        std::to_string(bytes.size());
  }
  fixed.u16be(r.imageCount);
  fixed.u32be(blockLength);
  fixed.u16be(r.featurePointCount);
  fixed.u8(r.gender);
  fixed.u8(r.eyeColour);
  fixed.u8(r.hairColour);
  // A 24-bit value leaves the top byte 0, so asInt can't make it negative; the two pose fields
  // work alike.
  fixed.u24be(featureMask);
  fixed.u16be(r.expr);
  fixed.u24be(poseAngles);
  fixed.u24be(poseUncertainty);
  r.blockLength = asInt(blockLength);
  r.featureMask = asInt(featureMask);
  r.poseAngles = asInt(poseAngles);
  r.poseUncertainty = asInt(poseUncertainty);
  // The feature points are not listed, only stepped over.
  ByteReader info;
  // Two points put the image information at 34 + 2 * 8 = 50. The product is a size_t, and the
  // largest count gives 65535 * 8 = 524280. When the skip fails, sub is not tried.
  if (!in.skip(kFeaturePoint * r.featurePointCount) || !in.sub(kImageInfo, info)) {
    throw "Ansi 385 went past size of " + std::to_string(bytes.size()) + " with " +
        std::to_string(r.featurePointCount) + " feature points.";
  }
  info.u8(r.imageType);
  info.u8(r.imageDataType);
  info.u16be(r.width);
  info.u16be(r.height);
  info.u8(r.colourSpace);
  info.u8(r.sourceType);
  info.u16be(r.deviceType);
  info.u16be(r.quality);
  // The length check above makes the buffer end the record end, so the image data runs to there;
  // blockLength and imageCount don't limit it.
  in.bytes(in.remaining(), r.imageData);
  return r;
}

std::string faceGenderName(int code) {
  static const char* const names[] = {" (Unspecified)", " (Male)", " (Female)", " (Unknown)"};
  return std::to_string(code) + (code >= 0 && code <= 3 ? names[code] : "Invalid gender");
}

// Known codes come back with their hex value in the text, others in decimal: 0x11 gives "Invalid
// eye color of 17".
std::string faceEyeColourName(int code) {
  switch (code) {
    case 0x00:
      return "Unspecified 0x00";
    case 0x01:
      return "Blue 0x01";
    case 0x02:
      return "Brown 0x02";
    case 0x03:
      return "Green 0x03";
    case 0x10:
      return "Multi-colored 0x10";
    case 0x12:
      return "Hazel 0x12";
    case 0x20:
      return "Pink 0x20";
    case 0x22:
      return "Maroon 0x22";
    case 0xFF:
      return "Unknown or Other 0xff";
    default:
      return "Invalid eye color of " + std::to_string(code);
  }
}

// The codes have gaps, so they can't index a table as the genders do.
std::string faceHairColourName(int code) {
  switch (code) {
    case 0x00:
      return "Unspecified 0x00";
    case 0x01:
      return "Bald 0x01";
    case 0x02:
      return "Black 0x02";
    case 0x03:
      return "Blonde 0x03";
    case 0x04:
      return "Brown 0x04";
    case 0x05:
      return "Gray 0x05";
    case 0x06:
      return "Red 0x06";
    case 0x10:
      return "Blue 0x10";
    case 0x13:
      return "Sandy 0x13";
    case 0x14:
      return "Auburn 0x14";
    case 0x15:
      return "White 0x15";
    case 0x16:
      return "Strawberry 0x16";
    case 0x20:
      return "Green 0x20";
    case 0x30:
      return "Orange 0x30";
    case 0x40:
      return "Pink 0x40";
    case 0xFF:
      return "Unknown or Other";
    default:
      return "Invalid hair color of " + std::to_string(code);
  }
}

// Bit n selects names[n]: mask 5 gives "5 Glasses, Beard, " and 0 gives "0". Bits above 10 have no
// name and show only in the number.
std::string faceFeatureMaskNames(std::int32_t mask) {
  static const char* const names[] = {"Glasses",
                                      "Moustache",
                                      "Beard",
                                      "Teeth visible",
                                      "Blink (either or both eyes closed)",
                                      "Mouth open",
                                      "Left Eye Patch",
                                      "Right Eye Patch",
                                      "Both Eye Patch",
                                      "Dark Glasses (medical)",
                                      "Major Medical Condition"};
  std::string text = std::to_string(mask);
  if (mask != 0) {
    text += " ";
    for (int bit = 0; bit <= 10; ++bit) {
      if (mask & (1 << bit)) text += std::string(names[bit]) + ", ";
    }
  }
  return text;
}

std::string faceExprName(int code) {
  static const char* const names[] = {"Unspecified",     "Neutral (nonsmiling)", "Closed Smile", "Open smile",
                                      "Raised eyebrows", "Eyes looking away",    "Squinting",    "Frowning"};
  std::string text = std::to_string(code) + " ";
  // Codes from 8 up have no name and come back as the number and a blank.
  if (code >= 0 && code < 8) text += names[code];
  return text;
}

// Ends the line itself, as the names carry the line break, and switches the stream to decimal.
void faceImageTypeName(std::ostream& out, int code) {
  static const char* const names[] = {"  Basic\n", "  Full Frontal\n", "  Token Frontal\n", "  Other\n"};
  out << "  Image type= " << std::dec << code << (code >= 0 && code <= 3 ? names[code] : "  Reserved\n");
}

void dump385(const Incits385FaceRecord& r, std::ostream& out) {
  out << std::dec;
  out << "Ansi 385   FAC\n";
  out << "  Ver= " << r.version << "\n";
  out << "  Record length= " << r.length << "\n";
  out << "  Number images= " << r.imageCount << "\n";
  out << "  Block Length= " << r.blockLength << "\n";
  out << "  Feature points= " << r.featurePointCount << "\n";
  out << "  Gender= " << faceGenderName(r.gender) << "\n";
  out << "  Eye color= " << faceEyeColourName(r.eyeColour) << "\n";
  out << "  Hair color= " << faceHairColourName(r.hairColour) << "\n";
  out << "  Feature mask= " << faceFeatureMaskNames(r.featureMask) << "\n";
  out << "  Expression= " << faceExprName(r.expr) << "\n";
  // The three angle bytes go out unsplit as one hex number, the uncertainty as a second one.
  out << "  Pose angle ( yaw, pitch, roll,  uncertainty) = " << hex(r.poseAngles) << ", " << hex(r.poseUncertainty)
      << "\n\n";
  faceImageTypeName(out, r.imageType);
  out << "  Image Data type= ";
  if (r.imageDataType == 0)
    out << "Jpeg";
  else if (r.imageDataType == 1)
    out << "Jpeg 2000";
  else
    out << int(r.imageDataType);
  out << "  Width, height= " << r.width << ", " << r.height << "\n";
  out << "  Image color space= " << int(r.colourSpace) << "\n";
  out << "  Source= " << int(r.sourceType) << "\n";
  out << "  Device type= " << hex(r.deviceType) << "\n";
  out << "  Quality= " << r.quality << "\n";
  out << "  Image = ";
  // Six bytes are shown at most; a shorter image lowers the end so the range stays inside the
  // vector.
  const int shown = r.imageData.size() < 6 ? static_cast<int>(r.imageData.size()) : 6;
  hexDumpRange(out, r.imageData, 0, shown, 32, false);
  out << "... size is " << r.imageData.size() << "\n";
}

}  // namespace qv
