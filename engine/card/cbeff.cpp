/*
 * Splits a biometric container into header, biometric block, security block and surplus bytes, and
 * lists them as text. parse cuts the input by the two lengths in the fixed header, and the listing
 * methods decode that stored header again when they need its fields. print joins the stored parts,
 * parses them afresh and lists them in order, stopping when the header or the biometric block
 * fails. The first three letters of the biometric block choose its format parser.
 */
#include "engine/card/cbeff.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string_view>

#include "engine/asn1/tlv.h"
#include "engine/bio/incits378.h"
#include "engine/bio/incits385.h"
#include "engine/bytes/bytes.h"
#include "engine/bytes/reader.h"
#include "engine/card/fascn.h"

namespace qv {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kPerLine = 32;

void dumpRange(std::ostream& out, const Bytes& v, std::size_t from, std::size_t to, bool quoted) {
  hexDumpRange(out, v, static_cast<int>(from), static_cast<int>(to), kPerLine, quoted);
}

void dumpField(std::ostream& out, ByteReader::Span field) {
  const Bytes copy(field.begin(), field.end());
  dumpRange(out, copy, 0, copy.size(), true);
}

bool startsWith(const Bytes& v, std::string_view magic) {
  ByteReader in(v);
  ByteReader::Span head;
  // A block shorter than the magic fails the read, so the comparison never runs past its end.
  return in.bytes(magic.size(), head) && std::equal(head.begin(), head.end(), magic.begin());
}

// The 88-byte patron header, field by field.
struct PatronHeader {
  unsigned char version = 0, options = 0;
  std::uint32_t bdbLength = 0;
  std::uint16_t sbLength = 0, owner = 0, format = 0;
  ByteReader::Span created, validity, creator, fascn, reserved;
  std::uint32_t biometricType = 0;
  unsigned char dataType = 0, quality = 0;
};

// The reads run in the order of the header's layout, and the chain stops at the first that fails,
// leaving later fields as they were. Moving one shifts every field after it: 12 bytes up to
// format, 8 of creation date and 16 of validity put the biometric type at offset 36. The reader is
// a copy, so the caller's position stays put.
bool readPatronHeader(ByteReader in, PatronHeader& h) {
  return in.size() >= CbeffObject::kHeaderSize && in.u8(h.version) && in.u8(h.options) && in.u32be(h.bdbLength) &&
         in.u16be(h.sbLength) && in.u16be(h.owner) && in.u16be(h.format) && in.bytes(8, h.created) &&
         in.bytes(16, h.validity) && in.u24be(h.biometricType) && in.u8(h.dataType) && in.u8(h.quality) &&
         in.bytes(18, h.creator) && in.bytes(kFascnBytes, h.fascn) && in.bytes(4, h.reserved);
}

// Unquoted hex of a large block in whole-line pieces: the same text without
// building it all in one string first.
void dumpHexBlock(std::ostream& out, const Bytes& v) {
  // A multiple of the line width, 32 * 2048 = 65536, so that a piece ends only at a line end or at
  // the end of the data: 70000 bytes go out as 0 to 65536 and 65536 to 70000.
  constexpr std::size_t kPiece = kPerLine * 2048;
  for (std::size_t at = 0; at < v.size(); at += kPiece) {
    const std::size_t to = v.size() - at < kPiece ? v.size() : at + kPiece;
    hexDumpRange(out, v, static_cast<int>(at), static_cast<int>(to), kPerLine, false);
  }
}

}  // namespace

// valid records only this first split; a later call of parse or print does not update it.
CbeffObject::CbeffObject(const std::vector<unsigned char>& bytes, std::ostream& out) { valid = parse(bytes, out); }

bool CbeffObject::parse(const std::vector<unsigned char>& bytes, std::ostream& out) {
  const std::size_t size = bytes.size();
  ByteReader in(bytes);
  ByteReader::Span head;
  PatronHeader h;
  if (!in.bytes(kHeaderSize, head)) {
    // The whole short input is kept as the header, so print still has bytes to dump.
    header = bytes;
    out << "  Data length < " << kHeaderSize << " for CBEFF, so no parsing available.\n";
    return false;
  }
  readPatronHeader(ByteReader(head), h);
  patronVersion = h.version;
  if (patronVersion != 3) {
    out << "  Not patron header version 3 of CBEFF, so no parsing available.\n";
    header = bytes;
    return false;
  }
  securityOptions = h.options;
  header.assign(head.begin(), head.end());
  // Shown as the signed 32-bit number it was always shown as.
  const std::int32_t bdbLength = static_cast<std::int32_t>(h.bdbLength);
  // A length of 0x80000000 or more is negative here and is refused before any read.
  if (bdbLength < 0 || !in.bytes(h.bdbLength, bdb)) {
    out << "  Length of BDB of " << bdbLength << " is too large for total length of " << size << ".\n";
    return false;
  }
  const std::size_t sbLength = h.sbLength;
  const std::size_t claimed = kHeaderSize + bdb.size() + sbLength;
  // The split is consistent only when the SB fills the rest exactly. With 500 bytes, a BDB of 300
  // and an SB of 100, claimed is 488 and 112 bytes remain, so 12 end up in extra and the split
  // still succeeds; with fewer than 100 left it fails.
  if (in.remaining() == sbLength) {
    in.bytes(sbLength, sb);
    return true;
  }
  out << "\n  These lengths: header(" << kHeaderSize << "), BDB(" << bdbLength << "), SB(" << sbLength
      << "), == claimedSize(" << claimed << ") are inconsistent with total length of " << size << " \n";
  if (!in.bytes(sbLength, sb)) return false;
  out << "There are " << in.remaining() << " extra bytes.\n\n";
  in.bytes(in.remaining(), extra);
  return true;
}

bool CbeffObject::print(std::ostream& out, bool verbose) {
  Bytes joined;
  joined.reserve(header.size() + bdb.size() + sb.size() + extra.size());
  // parse overwrites the members, so it is given this separate copy of them. The header's own
  // lengths then decide the split again, whatever sizes the members had.
  for (const Bytes* part : {&header, &bdb, &sb, &extra}) joined.insert(joined.end(), part->begin(), part->end());
  out << std::dec << "CBEFF object of total length " << joined.size() << "{\n";
  if (!parse(joined, out)) {
    dumpRange(out, joined, 0, joined.size(), true);
    out << "}\n";
    return false;
  }
  // printHeader writes the closing brace itself when it fails, so none is added here.
  if (!printHeader(out, verbose)) return false;
  if (!printBdb(out, verbose)) return false;
  printSecurityBlock(out, verbose);
  out << "}\n";
  return true;
}

std::int32_t CbeffObject::biometricType() const {
  PatronHeader h;
  // A header too short to decode gives 0. The type has 24 bits, so the cast cannot turn it
  // negative.
  return readPatronHeader(ByteReader(header), h) ? static_cast<std::int32_t>(h.biometricType) : 0;
}

bool CbeffObject::printSecurityOptions(unsigned char options, std::ostream& out) {
  switch (options) {
    case 0x00:
      out << "  plain biometric, ";
      return true;
    case 0x0D:
      out << "  800-76: signed, but not encrypted, ";
      return true;
    case 0x10:
      out << "  privacy, ";
      return true;
    case 0x20:
      out << "  integrity, ";
      return true;
    case 0x30:
      out << "  privacy"
          << "  integrity, ";
      return true;
    default:
      out << "  unknown.\n";
      return false;
  }
}

std::string CbeffObject::formatOwnerName(int owner) {
  const char* name = owner == 3 ? "Identix" : owner == 27 ? "Incits M1" : "Undecoded";
  // The number follows in hex whether or not the owner has a name: 5 gives Undecoded 0x5.
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(owner));
  return std::string(name) + " 0x" + hex;
}

void CbeffObject::printFormatType(int type, std::ostream& out) {
  const char* name = type == 0x0201 ? "PIV Finger" : type == 0x0501 ? "PIV Face" : "Unknown";
  out << "  Format type  " << name << " (" << std::hex << type << std::dec << ")\n";
}

void CbeffObject::printBiometricType(std::int32_t type, std::ostream& out) {
  const char* name = "(unknown)";
  switch (type) {
    case 2:
      name = "(face)";
      break;
    case 8:
      name = "(finger)";
      break;
    case 9:
      name = "(rectalinear iris)";
      break;
    case 11:
      name = "(polar iris)";
      break;
    case 16:
      name = "(iris)";
      break;
    default:
      break;
  }
  out << "  Bio type  " << std::dec << type << name << "\n";
}

void CbeffObject::printDataType(unsigned char type, std::ostream& out) {
  out << "  Data type 0x" << std::hex << int(type) << std::dec;
  // Only the top three bits choose the name, so 0x8D counts as 0x80; a combination without a case,
  // such as 0x60, gets the number alone.
  switch (type & 0xE0) {
    case 0x20:
      out << "(raw image)";
      break;
    case 0x40:
      out << "(intermediate)";
      break;
    case 0x80:
      out << "(processed template)";
      break;
    default:
      break;
  }
  out << "\n";
}

void CbeffObject::printQuality(unsigned char quality, std::ostream& out) {
  out << "  Quality   ";
  // Scores up to 100 print in decimal and anything above as hex, so 254 appears as 0xfe before its
  // explanation.
  if (quality <= 100)
    out << std::dec << int(quality);
  else
    out << "0x" << std::hex << int(quality) << std::dec;
  if (quality == 254) out << "(Quality not supported by implementation)";
  if (quality == 255) out << "(Computation of quality failed)";
  out << "\n";
}

void CbeffObject::printFascn(std::ostream& out) {
  PatronHeader h;
  if (!readPatronHeader(ByteReader(header), h)) return;
  checkAndDumpFascn(out, Bytes(h.fascn.begin(), h.fascn.end()));
}

bool CbeffObject::printHeader(std::ostream& out, bool) {
  PatronHeader h;
  if (!readPatronHeader(ByteReader(header), h)) {
    out << "  Header of " << header.size() << " bytes is too short.\n}\n";
    return false;
  }
  // An unknown options value ends the listing here, with the raw header dumped in place of its
  // fields.
  if (!printSecurityOptions(h.options, out)) {
    dumpRange(out, header, 0, header.size(), false);
    out << "}\n";
    return false;
  }
  out << "\n";
  out << "  Format owner " << formatOwnerName(h.owner) << "\n";
  printFormatType(h.format, out);
  const ByteReader::Span& d = h.created;  // century, year, month, day, hour, minute, second, zone
  // The first two bytes are joined as century and year: 20 and 9 print as 2009. The int casts keep
  // single bytes from printing as characters.
  out << "  Creation Date (YMD) " << std::dec << (d[0] * 100 + d[1]) << " " << int(d[2]) << " " << int(d[3])
      << " h:m:s " << int(d[4]) << ":" << int(d[5]) << ":" << int(d[6]) << " " << static_cast<char>(d[7]) << "\n";
  out << "  Validity ";
  dumpField(out, h.validity);
  out << "\n";
  printBiometricType(static_cast<std::int32_t>(h.biometricType), out);
  printDataType(h.dataType, out);
  printQuality(h.quality, out);
  out << "  Creator   ";
  dumpField(out, h.creator);
  out << "\n";
  out << "  FASC-N    ";
  printFascn(out);
  out << "  Reserved  ";
  dumpField(out, h.reserved);
  out << "\n";
  out << "  Length of biometric data (BDB) = " << bdb.size();
  // parse accepts a BDB length of 0; it is refused only here, and print then goes no further.
  if (bdb.empty()) {
    out << "  Missing BDB invalidates CBEFF !!!\n}\n\n";
    return false;
  }
  out << "\n  Length of security block  (SB) = " << sb.size() << "\n\n";
  return true;
}

bool CbeffObject::printBdb(std::ostream& out, bool verbose) {
  if (bdb.size() <= 9) {
    out << "Biometric size of " << bdb.size() << " too small.\n";
    return false;
  }
  // Complaints thrown as std::string become a line of the listing and a false result. A block with
  // neither magic skips both parsers and still counts as listed.
  try {
    if (startsWith(bdb, "FMR")) {
      dump378(parse378(bdb), out, true);
    } else if (startsWith(bdb, "FAC")) {
      dump385(parse385(bdb), out);
    }
  } catch (const std::string& text) {
    out << text << "\n";
    return false;
  }
  if (verbose) {
    dumpHexBlock(out, bdb);
    out << "\n\n";
  }
  return true;
}

void CbeffObject::printSecurityBlock(std::ostream& out, bool verbose) {
  out << "Security Block \n";
  // The security block is shown only as hex and only in verbose mode; nothing in it is decoded.
  if (verbose) {
    dumpHexBlock(out, sb);
    out << "\n\n";
  }
}

}  // namespace qv
