/*
 * Reads a binary finger minutiae record into structs and prints such structs as text. parse378
 * takes the 26-byte header first, then walks the views through a shared offset that
 * parse378FingerView moves forward, so the start of a view is known only once those before it are
 * parsed. Faults are thrown as std::string; the outer levels catch the text, add where it happened
 * and throw it on. The print functions work on the parsed structs, and the parser borrows one of
 * them for an error text.
 */
#include "engine/bio/incits378.h"

#include <algorithm>
#include <ostream>
#include <sstream>
#include <string_view>

#include "engine/asn1/tlv.h"
#include "engine/bytes/reader.h"

namespace qv {
namespace {

// Sum of the fields parse378Header takes: 3+1+3+1+2+4+2, then four two-byte values, then two
// single bytes.
constexpr std::size_t kHeaderSize = 26;
const char kNoSpace[] = "Not enough space.";
// The 2004 layout is read here. Versions "030" and later (the 2007 and
// 2009 forms) move and widen the fields; any other version text is listed
// as it stands, since such records still have the 2004 layout.
const char kVersion[] = " 20";

// "030" gives 30, so the caller refuses it; "020" gives 20 and passes. The blank in " 20" ends the
// test at once with false.
bool laterLayout(ByteReader::Span field) {
  if (field.size() != 3) return false;
  int number = 0;
  for (unsigned char c : field) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  return number >= 30;
}

bool equals(ByteReader::Span field, std::string_view text) {
  return std::equal(field.begin(), field.end(), text.begin(), text.end());
}

// Text of a fixed field; it ends early at a zero byte.
std::string fieldText(ByteReader::Span field) {
  std::string text;
  for (unsigned char c : field) {
    if (c == 0) break;
    text += static_cast<char>(c);
  }
  return text;
}

// Takes six bytes off in, so calls in a row read neighbouring minutiae. The reads from field go
// unchecked because sub has already secured their bytes.
Incits378Minutia readMinutia(ByteReader& in) {
  ByteReader field;
  // The literal is wrapped in std::string because the callers' handlers catch that type and would
  // miss a const char*.
  if (!in.sub(6, field)) throw std::string(kNoSpace);
  Incits378Minutia m;
  std::uint16_t typeAndX = 0, y = 0;
  unsigned char angle = 0;
  field.u16be(typeAndX);
  field.u16be(y);
  field.u8(angle);
  field.u8(m.quality);
  // The first word carries the type in its top two bits and x in the low 14: 0x4123 gives typeByte
  // 0x41, so type 1, and x 0x123 = 291.
  m.typeByte = static_cast<unsigned char>(typeAndX >> 8);
  m.x = typeAndX & 0x3FFF;
  m.y = y & 0x3FFF;
  // The byte counts steps of two degrees: 180 gives 360 and is accepted, 181 gives 362 and throws.
  m.angle = angle * 2;
  if (m.angle > 360) throw std::string("Angle > 360");
  if (m.quality > 100) throw std::string("Quality > 100");
  return m;
}

}  // namespace

Incits378Header parse378Header(const std::vector<unsigned char>& bytes) {
  ByteReader in(bytes), head;
  // With 26 bytes secured in head, the reads below go unchecked. Their order is the file layout
  // and must stay.
  if (!in.sub(kHeaderSize, head)) throw std::string(kNoSpace);
  ByteReader::Span magic, version;
  head.bytes(3, magic);
  if (!equals(magic, "FMR")) throw std::string("\"FMR\" did not start the 378 template");
  Incits378Header h;
  std::uint16_t length = 0;
  head.skip(1);
  head.bytes(3, version);
  head.skip(1);
  head.u16be(length);
  head.bytes(4, h.productId);
  head.bytes(2, h.captureEquipment);
  head.u16be(h.imageWidth);
  head.u16be(h.imageHeight);
  head.u16be(h.xResolution);
  head.u16be(h.yResolution);
  head.u8(h.viewCount);
  head.u8(h.reserved);
  h.version = fieldText(version);
  if (laterLayout(version)) {
    throw "Version \"" + h.version + "\" of the 378 template is not read; only \"" + kVersion + "\" is.";
  }
  h.length = length;
  return h;
}

Incits378Minutia parse378Minutia(std::size_t offset, const std::vector<unsigned char>& bytes) {
  ByteReader in(bytes);
  if (!in.seek(offset)) throw std::string(kNoSpace);
  return readMinutia(in);
}

// offset comes in at the view's first byte and goes out just past its extended data. It moves on
// after each part, so after a throw from a minutia it still points at the start of that minutia.
Incits378FingerView parse378FingerView(const std::vector<unsigned char>& bytes, std::size_t& offset) {
  ByteReader in(bytes), head;
  if (!in.seek(offset) || !in.sub(4, head)) throw std::string(kNoSpace);
  Incits378FingerView v;
  head.u8(v.position);
  head.u8(v.viewImpression);
  head.u8(v.quality);
  head.u8(v.minutiaCount);
  offset = in.position();
  // Tests the declared count before any minutia is read: 10 minutiae need 60 bytes plus 2 for the
  // extended data length. A view without minutiae still needs those 2.
  if (in.remaining() < 6 * std::size_t(v.minutiaCount) + 2) {
    std::ostringstream text;
    print378ViewHeader(v, text, "");
    text << "View went past template end: \nOffset " << offset << " plus " << int(v.minutiaCount)
         << " minutiae plus an Extended Data Len exceeded size of " << bytes.size();
    throw text.str();
  }
  v.minutiae.reserve(v.minutiaCount);
  for (int i = 0; i < v.minutiaCount; ++i) {
    try {
      v.minutiae.push_back(readMinutia(in));
    } catch (const std::string& t) {
      // Adds the index, counted from 0, as in "Angle > 360 Minutia point 3"; parse378 then appends
      // the view number.
      throw t + " Minutia point " + std::to_string(i);
    }
    offset = in.position();
  }
  std::uint16_t extended = 0;
  if (!in.u16be(extended)) throw std::string(kNoSpace);
  offset = in.position();
  // The check above covered the length field but not the data it announces, so this read can still
  // fail.
  if (!in.bytes(extended, v.extendedData)) throw std::string(kNoSpace);
  offset = in.position();
  return v;
}

Incits378Template parse378(const std::vector<unsigned char>& bytes) {
  Incits378Template t;
  t.header = parse378Header(bytes);
  std::size_t offset = kHeaderSize;
  // viewCount alone ends the loop; the header's total length is not consulted, and bytes after the
  // last view are ignored.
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
  // An unsigned char would go out as a character, so the byte fields are cast to int.
  out << prefix << "Number of Views  = " << int(h.viewCount) << "\n";
  out << prefix << "Reserved         = " << int(h.reserved) << "\n\n";
}

// Prints the declared count rather than minutiae.size(), because parse378FingerView also calls
// this before any minutia is read.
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
  // Shifting a byte by 6 leaves 0 to 3, so the index stays inside the table.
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
