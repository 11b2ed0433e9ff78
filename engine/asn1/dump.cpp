/*
 * Turns DER bytes into a readable listing. dumpAsn1 calls decodeAsn1Element repeatedly, and each
 * call fills one line and returns the position for the next. For containers that position is the
 * start of their contents, so nested elements simply follow their parent, without recursion or
 * indentation. The helpers append to the same line, numbers are written in hexadecimal, and
 * lengths are checked against the remaining bytes before a value is used.
 */
#include "engine/asn1/dump.h"

#include <cstdint>
#include <ostream>
#include <string_view>

#include "engine/bytes/reader.h"
#include "qv/oid_arcs.h"

namespace qv {

namespace {

// Applies to universal elements only. One that claims more is listed as too long, and the walk
// resumes right after its length octets.
constexpr std::uint64_t kLongestListed = 10000000;

struct OidName {
  std::string_view dotted;
  std::string_view name;
};

// Each name starts with a space because it is appended directly to the dotted text. The lookup is
// a linear search for an exact match.
constexpr OidName kOidNameTable[] = {
    {"1.2.840.113549.1.9.3", " szOID_RSA_contentType"},
    {"2.16.840.1.101.3.6.1", " id_PIV_CHUIDSecurityObject"},
    {"2.16.840.1.101.3.6.2", " id_PIV_biometricObject"},
    {"2.16.840.1.101.3.6.3", " pivCardholder_Name"},
    {"2.16.840.1.101.3.6.4", " pivCardholder_DN"},
    {"2.16.840.1.101.3.6.5", " pivSigner_DN"},
    {"2.16.840.1.101.3.6.6", " pivFASC_N, "},
    {"2.16.840.1.101.3.6.7", " id_PIV_content_signing, "},
    {"2.16.840.1.101.3.6.8", " id_PIV_cardAuth, "},
    {"1.3.27.1.1.1", " id_icao_ldsSecurityObject"},
    {"2.5.4.3", " szOID_COMMON_NAME"},
    {"2.5.4.6", " szOID_COUNTRY_NAME"},
    {"2.5.4.10", " szOID_ORGANIZATION_NAME"},
    {"2.5.4.11", " szOID_ORGANIZATIONAL_UNIT_NAME"},
    {"1.2.840.113549.1.1.1", " szOID_RSA_RSA"},
    {"1.2.840.113549.1.1.5", " szOID_RSA_SHA1RSA"},
    {"1.2.840.113549.1.7.1", " szOID_RSA_data"},
    {"1.2.840.113549.1.9.4", " szOID_RSA_messageDigest"},
    {"1.2.840.113549.1.9.1", " szOID_RSA_emailAddr"},
    {"1.3.14.3.2.26", " szOID_OIWSEC_sha1"},
    {"2.5.29.1", " szOID_AUTHORITY_KEY_IDENTIFIER"},
    {"2.5.29.2", " szOID_KEY_ATTRIBUTES"},
    {"2.5.29.14", " szOID_SUBJECT_KEY_IDENTIFIER"},
    {"2.5.29.15", " szOID_KEY_USAGE"},
    {"2.5.29.32", " szOID_CERT_POLICIES"},
    {"2.5.29.35", " szOID_AUTHORITY_KEY_IDENTIFIER2"},
    {"2.5.29.37", " szOID_ENHANCED_KEY_USAGE"},
    {"1.2.840.113549.1.7.2", " szOID_RSA_signedData"},
};

// Digits come out lowest first and are then written in reverse: 48 yields 0, then 3, and is listed
// as "30 ". Sixteen places are enough for 64 bits, and the do-while makes zero print one digit.
void appendNumber(std::string& line, std::uint64_t value) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = kHexDigits[value & 15];
    value >>= 4;
  } while (value != 0);
  while (n-- > 0) line.push_back(digits[n]);
  line.push_back(' ');
}

void appendHexBytes(std::string& line, const unsigned char* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    line.push_back(kHexDigits[bytes[i] >> 4]);
    line.push_back(kHexDigits[bytes[i] & 15]);
    line.push_back(' ');
  }
}

// One byte outside 0x20 to 0x7E switches the whole value to hex on a new line. 41 42 is listed as
// AB, while 41 00 becomes a line break and "41 00 ". An empty value adds nothing.
void appendValue(std::string& line, const unsigned char* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (bytes[i] < 0x20 || bytes[i] > 0x7E) {
      line += "\r\n";
      appendHexBytes(line, bytes, length);
      return;
    }
  }
  line.append(reinterpret_cast<const char*>(bytes), length);
}

// Stops at the first zero byte, so text after an embedded zero is not listed.
void bytesToText(std::string& line, const unsigned char* bytes, std::size_t length) {
  std::size_t n = 0;
  while (n < length && bytes[n] != 0) ++n;
  line.append(reinterpret_cast<const char*>(bytes), n);
}

// Takes the second byte of each big-endian pair: 00 41 00 42 gives AB. The high byte is dropped,
// and so is an odd byte at the end.
void bmpToText(std::string& line, const unsigned char* bytes, std::size_t length) {
  for (std::size_t i = 1; i < length; i += 2) line.push_back(static_cast<char>(bytes[i]));
}

// Reads at most the first four bytes and treats them as unsigned, so FF is 255 and 01 00 is 256.
// No bytes give 0.
std::uint64_t bigEndianValue(const unsigned char* bytes, std::size_t length) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < length && i < 4; ++i) value = value * 256 + bytes[i];
  return value;
}

// Short or long form of any width; a value too wide for 64 bits saturates.
// Length octets that run past the end are read as far as they go, for the
// listing, and the reader is left at the end: false then, as at the end.
bool readDumpLength(ByteReader& in, std::uint64_t& value) {
  unsigned char first = 0;
  if (!in.u8(first)) {
    value = 0;
    return false;
  }
  value = first;
  if ((first & 0x80) == 0) return true;
  // The low seven bits count the length octets that follow, so 82 01 2C means two octets and a
  // length of 300. A first byte of 80 has a count of 0, and the loop at the end then leaves the
  // value at 0.
  const std::size_t count = first & 0x7F;
  ByteReader::Span octets;
  if (!in.bytes(count, octets)) {
    value = 0;
    for (std::size_t i = 0; i < in.remaining() && i < 8; ++i) value = (value << 8) | in.rest()[i];
    in.skipToEnd();
    return false;
  }
  value = 0;
  // The test comes before the shift, because a value above UINT64_MAX >> 8 would lose its top
  // bits. Once saturated, the value stays at the maximum, while leading zero octets do no harm.
  for (unsigned char b : octets) value = value > (UINT64_MAX >> 8) ? UINT64_MAX : (value << 8) | b;
  return true;
}

}  // namespace

void appendOidName(std::string& line, const std::string& dotted) {
  for (const OidName& row : kOidNameTable) {
    if (row.dotted == dotted) {
      line.append(row.name);
      return;
    }
  }
}

void oidToText(std::string& line, const unsigned char* content, std::size_t length) {
  if (content == nullptr || length == 0) return;
  bool finished = false;
  const std::string text = oid::finishedArcs({content, length}, finished);
  line += text;
  // A last byte with bit 7 set leaves an unfinished arc: it is not listed,
  // and no name is looked up for what is only part of an identifier.
  if (finished) appendOidName(line, text);
}

const unsigned char* decodeAsn1Element(const unsigned char* position, const unsigned char* end,
                                       const unsigned char*& valueStart, unsigned char& identifier, std::size_t& length,
                                       int& tagNumber, std::string& line) {
  line.clear();
  // Returning end for a null or exhausted position stops a caller's loop. Apart from the cleared
  // line, the outputs are untouched.
  if (position == nullptr || position >= end) return end;
  const unsigned char b = *position++;
  ByteReader in(position, static_cast<std::size_t>(end - position));
  identifier = b;
  // The top two bits are the class, 0x20 marks a constructed element and the low five bits are the
  // number. 30 is universal, constructed, number 16; A0 is context-specific, constructed, number
  // 0.
  const unsigned cls = b >> 6;
  tagNumber = b & 0x1F;
  const bool constructed = (b & 0x20) != 0;

  if (cls != 0) {
    // Context-specific elements, and also application and private ones:
    // their length is read and shown and a value past the end is refused,
    // so a walk never lands inside a length or value.
    if (cls == 2) {
      line = "context specific with length ";
    } else {
      line = cls == 1 ? "app specific " : "private use tag ";
      appendNumber(line, b);
      line += ", of len ";
    }
    std::uint64_t value = 0;
    const bool complete = readDumpLength(in, value);
    appendNumber(line, value);
    ByteReader::Span content;
    // Unlike the universal branch below, a bad length here ends the whole walk by returning end.
    if (!complete || !in.bytes(value, content)) {
      line += "too long !";
      return end;
    }
    length = content.size();
    valueStart = content.data();
    // Returning the value start makes the contained elements the next ones listed. This applies to
    // application and private elements too, although only context-specific ones get the word in
    // their line.
    if (constructed) {
      if (cls == 2) line += ", constructed ";
      return valueStart;
    }
    if (cls == 2) line += ", primative ";
    appendValue(line, valueStart, length);
    return valueStart + length;
  }

  line = "universal ";
  std::uint64_t listed = 0;
  const bool complete = readDumpLength(in, listed);
  // The reader began just after the identifier byte, so its position is added to that address. If
  // the length octets were cut off, the reader is at the end and this equals end.
  const unsigned char* afterLength = position + in.position();
  // Too long to list, or running past the end: the walk goes on with the
  // bytes after the length octets, which are all inside the data. Value
  // start and length are only ever written together and inside the data.
  ByteReader::Span content;
  if (listed > kLongestListed || !complete || !in.bytes(listed, content)) {
    line += "Length too long";
    return afterLength;
  }
  length = content.size();
  const unsigned char* value = content.data();
  valueStart = value;
  const unsigned char* after = value + length;
  // The constructed bit is not consulted here. Only SEQUENCE and SET return the start of their
  // value; the other cases go past it.
  switch (tagNumber) {
    case 0:
      line += "End-of-contents octets 00";
      break;
    case 1:
      line += "Boolean ";
      if (length > 0) appendNumber(line, value[0]);
      break;
    case 2:
      line += "Integer of len ";
      appendNumber(line, length);
      line += ", val=";
      // Up to four bytes are shown as one number, longer integers as raw bytes. 02 02 01 00 is
      // listed as "universal Integer of len 2 , val=100 ".
      if (length <= 4)
        appendNumber(line, bigEndianValue(value, length));
      else
        appendValue(line, value, length);
      break;
    case 3:
      line += "Bit String of len ";
      appendNumber(line, length);
      line += " , unused bits= ";
      // The first content byte is the count of unused bits and the rest is the data. Without this
      // check an empty value would make length - 1 wrap around to a huge size.
      if (length > 0) {
        appendNumber(line, value[0]);
        appendValue(line, value + 1, length - 1);
      }
      break;
    case 4:
      line += "Octet String of len ";
      appendNumber(line, length);
      appendValue(line, value, length);
      break;
    case 5:
      line += "Null ";
      break;
    case 6:
      line += "Object Identifier ";
      oidToText(line, value, length);
      break;
    case 10:
      line += "Enumerated Type ";
      break;
    case 12:
      line += "UTF8String ";
      bytesToText(line, value, length);
      break;
    case 16:
      line += "Sequence of len ";
      appendNumber(line, length);
      // The line break goes in front of the text already written, so each SEQUENCE is set off by
      // an empty line in the listing.
      line.insert(0, "\r\n");
      return value;
    case 17:
      line += "Set of len ";
      appendNumber(line, length);
      return value;
    // Character strings by their X.680 numbers; time and graphic strings
    // are shown as plain text.
    case 18:
      line += "Numeric String ";
      bytesToText(line, value, length);
      break;
    case 19:
      line += "Printable String ";
      bytesToText(line, value, length);
      break;
    case 24:
    case 25:
      line += "String ";
      bytesToText(line, value, length);
      break;
    case 22:
      line += "IA5 String ";
      bytesToText(line, value, length);
      break;
    // Only the label is listed, as for Null and Enumerated Type. The value bytes are passed over.
    case 23:
      line += "UTCTime ";
      break;
    case 30:
      line += "BMPString ";
      bmpToText(line, value, length);
      break;
    default:
      line += "unknown valtype ";
      // The number is in hexadecimal like the others, so tag number 20 appears as 14.
      appendNumber(line, static_cast<std::uint64_t>(tagNumber));
      break;
  }
  return after;
}

void dumpAsn1(const ByteVector& bytes, std::ostream& out) {
  const unsigned char* position = bytes.data();
  const unsigned char* end = position + bytes.size();
  const unsigned char* valueStart = position;
  unsigned char identifier = 0;
  std::size_t length = 0;
  int tagNumber = 0;
  std::string line, text;
  text.reserve(1 << 16);
  // The loop ends because each call either moves past at least the identifier byte or returns end.
  while (position < end) {
    position = decodeAsn1Element(position, end, valueStart, identifier, length, tagNumber, line);
    text += line;
    text += "\r\n";
    // Lines are collected and written in blocks of about 64 KiB instead of one stream write per
    // element. The write after the loop sends whatever is left.
    if (text.size() >= (1 << 16)) {
      out << text;
      text.clear();
    }
  }
  out << text;
}

}  // namespace qv
