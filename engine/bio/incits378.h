// INCITS 378 finger-minutiae records: a 26-byte header starting "FMR", then
// one block per finger view. Malformed data throws a std::string that says
// where the fault lies.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace qv {

// One minutia; x and y keep 14 bits, so parsing gives 0 to 16383.
struct Incits378Minutia {
  unsigned char typeByte = 0;  // top two bits: the minutia type
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  // The stored byte doubled, so an even number from 0 to 360 after parsing.
  std::int32_t angle = 0;  // degrees
  // 0 to 100 after parsing.
  unsigned char quality = 0;
};

struct Incits378FingerView {
  unsigned char position = 0;
  unsigned char viewImpression = 0;
  unsigned char quality = 0;
  // The declared count; after a successful parse it equals minutiae.size().
  unsigned char minutiaCount = 0;
  std::vector<Incits378Minutia> minutiae;
  // The bytes after the two-byte length, undecoded.
  std::vector<unsigned char> extendedData;
};

struct Incits378Header {
  std::string version;
  // Widened from two bytes, so 0 to 65535 after parsing.
  std::int32_t length = 0;
  std::vector<unsigned char> productId;
  std::vector<unsigned char> captureEquipment;
  std::uint16_t imageWidth = 0;
  std::uint16_t imageHeight = 0;
  std::uint16_t xResolution = 0;
  std::uint16_t yResolution = 0;
  unsigned char viewCount = 0;
  unsigned char reserved = 0;
};

struct Incits378Template {
  Incits378Header header;
  // In file order; header.viewCount of them once parse378 returns.
  std::vector<Incits378FingerView> views;
};

Incits378Template parse378(const std::vector<unsigned char>& bytes);
// With listMinutiae off the points are left out but the view headers stay. The result is true in
// either case.
bool dump378(const Incits378Template& record, std::ostream& out, bool listMinutiae);

Incits378Header parse378Header(const std::vector<unsigned char>& bytes);
// offset is read and written: pass the view's first byte, and hand the updated value to the next
// call.
Incits378FingerView parse378FingerView(const std::vector<unsigned char>& bytes, std::size_t& offset);
Incits378Minutia parse378Minutia(std::size_t offset, const std::vector<unsigned char>& bytes);
void print378Header(const std::string& prefix, std::ostream& out, const Incits378Header& header);
void print378FingerView(const Incits378FingerView& view, std::ostream& out, const std::string& prefix,
                        bool listMinutiae);
void print378ViewHeader(const Incits378FingerView& view, std::ostream& out, const std::string& prefix);
void print378Minutia(const Incits378Minutia& minutia, std::ostream& out);
void fingerPositionName(std::ostream& out, int code);

}  // namespace qv
