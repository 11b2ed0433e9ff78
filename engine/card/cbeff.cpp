#include "engine/card/cbeff.h"

#include <cstdio>
#include <ostream>

#include "engine/asn1/tlv.h"
#include "engine/bio/incits378.h"
#include "engine/bio/incits385.h"
#include "engine/bytes/bytes.h"
#include "engine/card/fascn.h"

namespace qv {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes slice(const Bytes& v, std::size_t from, std::size_t count) {
  return Bytes(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(from + count));
}

constexpr int kPerLine = 32;

void dumpRange(std::ostream& out, const Bytes& v, std::size_t from, std::size_t to, bool quoted) {
  hexDumpRange(out, v, static_cast<int>(from), static_cast<int>(to), kPerLine, quoted);
}

// Unquoted hex of a large block in whole-line pieces: the same text without
// building it all in one string first.
void dumpHexBlock(std::ostream& out, const Bytes& v) {
  constexpr std::size_t kPiece = kPerLine * 2048;
  for (std::size_t at = 0; at < v.size(); at += kPiece) {
    const std::size_t to = v.size() - at < kPiece ? v.size() : at + kPiece;
    hexDumpRange(out, v, static_cast<int>(at), static_cast<int>(to), kPerLine, false);
  }
}

}  // namespace

CbeffObject::CbeffObject(const std::vector<unsigned char>& bytes, std::ostream& out) { valid = parse(bytes, out); }

bool CbeffObject::parse(const std::vector<unsigned char>& bytes, std::ostream& out) {
  const std::size_t size = bytes.size();
  if (size < kHeaderSize) {
    header = bytes;
    out << "  Data length < " << kHeaderSize << " for CBEFF, so no parsing available.\n";
    return false;
  }
  patronVersion = bytes[0];
  if (patronVersion != 3) {
    out << "  Not patron header version 3 of CBEFF, so no parsing available.\n";
    header = bytes;
    return false;
  }
  securityOptions = bytes[1];
  header = slice(bytes, 0, kHeaderSize);
  const std::int32_t bdbLength = readBigEndian(bytes, 2, 4);
  if (bdbLength < 0 || kHeaderSize + static_cast<std::uint64_t>(bdbLength) > size) {
    out << "  Length of BDB of " << bdbLength << " is too large for total length of " << size << ".\n";
    return false;
  }
  bdb = slice(bytes, kHeaderSize, static_cast<std::size_t>(bdbLength));
  const std::size_t sbLength = static_cast<std::size_t>(readUInt16(bytes, 6, true)) & 0xFFFF;
  const std::size_t claimed = kHeaderSize + static_cast<std::size_t>(bdbLength) + sbLength;
  if (size == claimed) {
    sb = slice(bytes, size - sbLength, sbLength);
    return true;
  }
  out << "\n  These lengths: header(" << kHeaderSize << "), BDB(" << bdbLength << "), SB(" << sbLength
      << "), == claimedSize(" << claimed << ") are inconsistent with total length of " << size << " \n";
  if (size < claimed) return false;
  out << "There are " << size - claimed << " extra bytes.\n\n";
  extra = slice(bytes, claimed, size - claimed);
  sb = slice(bytes, kHeaderSize + static_cast<std::size_t>(bdbLength), sbLength);
  return true;
}

bool CbeffObject::print(std::ostream& out, bool verbose) {
  Bytes joined;
  joined.reserve(header.size() + bdb.size() + sb.size() + extra.size());
  for (const Bytes* part : {&header, &bdb, &sb, &extra}) joined.insert(joined.end(), part->begin(), part->end());
  out << std::dec << "CBEFF object of total length " << joined.size() << "{\n";
  if (!parse(joined, out)) {
    dumpRange(out, joined, 0, joined.size(), true);
    out << "}\n";
    return false;
  }
  if (!printHeader(out, verbose)) return false;
  if (!printBdb(out, verbose)) return false;
  printSecurityBlock(out, verbose);
  out << "}\n";
  return true;
}

std::int32_t CbeffObject::biometricType() const {
  return header.size() >= kHeaderSize ? readBigEndian(header, 36, 3) : 0;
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
  if (quality <= 100)
    out << std::dec << int(quality);
  else
    out << "0x" << std::hex << int(quality) << std::dec;
  if (quality == 254) out << "(Quality not supported by implementation)";
  if (quality == 255) out << "(Computation of quality failed)";
  out << "\n";
}

void CbeffObject::printFascn(std::ostream& out) {
  if (header.size() < kHeaderSize) return;
  checkAndDumpFascn(out, slice(header, 59, 25));
}

bool CbeffObject::printHeader(std::ostream& out, bool) {
  if (header.size() < kHeaderSize) {
    out << "  Header of " << header.size() << " bytes is too short.\n}\n";
    return false;
  }
  const Bytes& h = header;
  if (!printSecurityOptions(h[1], out)) {
    dumpRange(out, h, 0, h.size(), false);
    out << "}\n";
    return false;
  }
  out << "\n";
  out << "  Format owner " << formatOwnerName(readUInt16(h, 8, true)) << "\n";
  printFormatType(readUInt16(h, 10, true), out);
  out << "  Creation Date (YMD) " << std::dec << (h[12] * 100 + h[13]) << " " << int(h[14]) << " " << int(h[15])
      << " h:m:s " << int(h[16]) << ":" << int(h[17]) << ":" << int(h[18]) << " " << static_cast<char>(h[19]) << "\n";
  out << "  Validity ";
  dumpRange(out, h, 20, 36, true);
  out << "\n";
  printBiometricType(biometricType(), out);
  printDataType(h[39], out);
  printQuality(h[40], out);
  out << "  Creator   ";
  dumpRange(out, h, 41, 59, true);
  out << "\n";
  out << "  FASC-N    ";
  printFascn(out);
  out << "  Reserved  ";
  dumpRange(out, h, 84, 88, true);
  out << "\n";
  out << "  Length of biometric data (BDB) = " << bdb.size();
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
  try {
    if (bdb[0] == 'F' && bdb[1] == 'M' && bdb[2] == 'R') {
      dump378(parse378(bdb), out, true);
    } else if (bdb[0] == 'F' && bdb[1] == 'A' && bdb[2] == 'C') {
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
  if (verbose) {
    dumpHexBlock(out, sb);
    out << "\n\n";
  }
}

}  // namespace qv
