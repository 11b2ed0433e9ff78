#include "engine/bio/incits378.h"

#include <ostream>
#include <sstream>

#include "engine/asn1/tlv.h"
#include "engine/bytes/bytes.h"

namespace qv {
namespace {

constexpr std::size_t kHeaderSize = 26;
const char kNoSpace[] = "Not enough space.";

std::string versionText(const std::vector<unsigned char>& bytes, std::size_t at, std::size_t n) {
  std::string text;
  for (std::size_t i = at; i < at + n && i < bytes.size() && bytes[i] != 0; ++i) text += static_cast<char>(bytes[i]);
  return text;
}

int be(const std::vector<unsigned char>& bytes, std::size_t at, int n) {
  return readBigEndian(bytes, static_cast<int>(at), n);
}

}  // namespace

Incits378Header parse378Header(const std::vector<unsigned char>& bytes) {
  if (bytes.size() < kHeaderSize) throw std::string(kNoSpace);
  if (bytes[0] != 'F' || bytes[1] != 'M' || bytes[2] != 'R') {
    throw std::string("\"FMR\" did not start the 378 template");
  }
  Incits378Header h;
  h.version = versionText(bytes, 4, 3);
  h.length = be(bytes, 8, 2);
  h.productId.assign(bytes.begin() + 10, bytes.begin() + 14);
  h.captureEquipment.assign(bytes.begin() + 14, bytes.begin() + 16);
  h.imageWidth = static_cast<std::uint16_t>(be(bytes, 16, 2));
  h.imageHeight = static_cast<std::uint16_t>(be(bytes, 18, 2));
  h.xResolution = static_cast<std::uint16_t>(be(bytes, 20, 2));
  h.yResolution = static_cast<std::uint16_t>(be(bytes, 22, 2));
  h.viewCount = bytes[24];
  h.reserved = bytes[25];
  return h;
}

Incits378Minutia parse378Minutia(std::size_t offset, const std::vector<unsigned char>& bytes) {
  if (offset > bytes.size() || bytes.size() - offset < 6) throw std::string(kNoSpace);
  Incits378Minutia m;
  m.typeByte = bytes[offset];
  m.x = static_cast<std::uint16_t>(be(bytes, offset, 2) & 0x3FFF);
  m.y = static_cast<std::uint16_t>(be(bytes, offset + 2, 2) & 0x3FFF);
  m.angle = bytes[offset + 4] * 2;
  m.quality = bytes[offset + 5];
  if (m.angle > 360) throw std::string("Angle > 360");
  if (m.quality > 100) throw std::string("Quality > 100");
  return m;
}

Incits378FingerView parse378FingerView(const std::vector<unsigned char>& bytes, std::size_t& offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) throw std::string(kNoSpace);
  Incits378FingerView v;
  v.position = bytes[offset];
  v.viewImpression = bytes[offset + 1];
  v.quality = bytes[offset + 2];
  v.minutiaCount = bytes[offset + 3];
  offset += 4;
  if (bytes.size() < offset + 6 * std::size_t(v.minutiaCount) + 2) {
    std::ostringstream text;
    print378ViewHeader(v, text, "");
    text << "View went past template end: \nOffset " << offset << " plus " << int(v.minutiaCount)
         << " minutiae plus an Extended Data Len exceeded size of " << bytes.size();
    throw text.str();
  }
  v.minutiae.reserve(v.minutiaCount);
  for (int i = 0; i < v.minutiaCount; ++i) {
    try {
      v.minutiae.push_back(parse378Minutia(offset, bytes));
    } catch (const std::string& t) {
      throw t + " Minutia point " + std::to_string(i);
    }
    offset += 6;
  }
  if (offset >= bytes.size() || bytes.size() - offset < 2) throw std::string(kNoSpace);
  const std::size_t extended = static_cast<std::size_t>(be(bytes, offset, 2));
  offset += 2;
  if (bytes.size() - offset < extended) throw std::string(kNoSpace);
  v.extendedData.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                        bytes.begin() + static_cast<std::ptrdiff_t>(offset + extended));
  offset += extended;
  return v;
}

Incits378Template parse378(const std::vector<unsigned char>& bytes) {
  Incits378Template t;
  t.header = parse378Header(bytes);
  std::size_t offset = kHeaderSize;
  for (int i = 0; i < t.header.viewCount; ++i) {
    try {
      t.views.push_back(parse378FingerView(bytes, offset));
    } catch (const std::string& text) {
      std::ostringstream full;
      full << text << " View " << i << "\nin faulty Ansi378 template \n";
      hexDumpRange(full, bytes, 0, static_cast<int>(bytes.size()), 32, true);
      throw full.str();
    }
  }
  return t;
}

void fingerPositionName(std::ostream& out, int code) {
  static const char* const names[] = {"Unknown finger",
                                      "Right thumb",
                                      "Right index finger",
                                      "Right middle finger",
                                      "Right ring finger",
                                      "Right little finger",
                                      "Left thumb",
                                      "Left index finger",
                                      "Left middle finger",
                                      "Left ring finger",
                                      "Left little finger",
                                      "Plain right thumb",
                                      "Plain left thumb",
                                      "Plain right four fingers",
                                      "Plain left four fingers"};
  if (code >= 0 && code <= 14)
    out << names[code];
  else
    out << "unknown pos code of " << std::dec << code;
}

void print378Header(const std::string& prefix, std::ostream& out, const Incits378Header& h) {
  out << std::dec;
  out << prefix << "Format identifier= FMR\n";
  out << prefix << "Version          = " << h.version << "\n";
  out << prefix << "Total length     = " << h.length << "\n";
  out << prefix << "Product Ident    = ";
  hexDumpRange(out, h.productId, 0, static_cast<int>(h.productId.size()), 32, true);
  out << "\n" << prefix << "Capt Equip Com/Id= ";
  hexDumpRange(out, h.captureEquipment, 0, static_cast<int>(h.captureEquipment.size()), 32, true);
  out << "\n";
  out << prefix << "Image size (x,y) = " << h.imageWidth << "," << h.imageHeight << "\n";
  out << prefix << "Resolution (x,y) = " << h.xResolution << "," << h.yResolution << "\n";
  out << prefix << "Number of Views  = " << int(h.viewCount) << "\n";
  out << prefix << "Reserved         = " << int(h.reserved) << "\n\n";
}

void print378ViewHeader(const Incits378FingerView& v, std::ostream& out, const std::string& prefix) {
  out << std::dec << prefix << "Finger Position  = ";
  fingerPositionName(out, v.position);
  out << "\n" << prefix << "View num/Imp type= " << int(v.viewImpression);
  out << "\n" << prefix << "Finger Quality   = " << int(v.quality);
  out << "\n" << prefix << "Number minutiae  = " << int(v.minutiaCount);
  out << "\n";
}

void print378Minutia(const Incits378Minutia& m, std::ostream& out) {
  static const char* const types[] = {"other       ", "ridge end   ", "bifurcation ", "0xc type ?? "};
  out << std::dec << types[m.typeByte >> 6] << m.x << "," << m.y << " " << m.angle << " " << int(m.quality) << " \n";
}

void print378FingerView(const Incits378FingerView& v, std::ostream& out, const std::string& prefix, bool listMinutiae) {
  print378ViewHeader(v, out, prefix);
  if (listMinutiae) {
    for (const auto& m : v.minutiae) {
      out << prefix << "  ";
      print378Minutia(m, out);
    }
  }
  out << prefix << "Extended Data Block size   = " << v.extendedData.size() << "\n\n";
}

bool dump378(const Incits378Template& record, std::ostream& out, bool listMinutiae) {
  const std::string prefix = "  ";
  out << "Ansi-Incits 378 Finger Template Format {\n";
  print378Header(prefix, out, record.header);
  for (const auto& v : record.views) print378FingerView(v, out, prefix, listMinutiae);
  out << "}\n\n";
  return true;
}

}  // namespace qv
