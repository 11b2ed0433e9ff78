// INCITS 385 face records: header starting "FAC", the first facial
// information block and its image information; the image stays undecoded.
// Malformed data throws a std::string.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace qv {

struct Incits385FaceRecord {
  std::string version;
  std::int32_t length = 0;
  std::uint16_t imageCount = 0;
  std::int32_t blockLength = 0;
  std::uint16_t featurePointCount = 0;
  unsigned char gender = 0;
  unsigned char eyeColour = 0;
  unsigned char hairColour = 0;
  std::int32_t featureMask = 0;
  std::uint16_t expr = 0;
  std::int32_t poseAngles = 0;
  std::int32_t poseUncertainty = 0;
  unsigned char imageType = 0;
  unsigned char imageDataType = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  unsigned char colourSpace = 0;
  unsigned char sourceType = 0;
  std::uint16_t deviceType = 0;
  std::uint16_t quality = 0;
  std::vector<unsigned char> imageData;
};

Incits385FaceRecord parse385(const std::vector<unsigned char>& bytes);
void dump385(const Incits385FaceRecord& record, std::ostream& out);

std::string faceGenderName(int code);
std::string faceEyeColourName(int code);
std::string faceHairColourName(int code);
std::string faceFeatureMaskNames(std::int32_t mask);
std::string faceExprName(int code);
void faceImageTypeName(std::ostream& out, int code);

}  // namespace qv
