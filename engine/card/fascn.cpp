/*
 * Translates between the packed 25-byte form, a row of 40 five-bit characters, and a FascnFields.
 * Decoding unpacks the bytes, checks the last character against the LRC and only then reads the
 * digit fields. Packing lays digits, separators and sentinels into a character row, adds the LRC
 * last and squeezes the row into bytes. Both directions take field positions from one set of
 * places, so a changed place moves the field for reading and writing alike.
 */
#include "engine/card/fascn.h"

#include <cstdio>
#include <ostream>

#include "engine/asn1/tlv.h"
#include "engine/bytes/reader.h"

namespace qv {
namespace {

// Indexed by digit. The lowest bit is parity and the top bit has weight 1: digit 3 is 1, 1, 0, 0
// with parity 1, so 11001 or 0x19.
constexpr unsigned char kDigitCodes[10] = {0x01, 0x10, 0x08, 0x19, 0x04, 0x15, 0x0D, 0x1C, 0x02, 0x13};
constexpr unsigned char kStartSentinel = 0x1A;
constexpr unsigned char kSeparator = 0x16;
constexpr unsigned char kEndSentinel = 0x1F;

// Counted in characters, not bytes, with the start sentinel at 0. The gaps between the places, at
// 5, 10, 17, 19 and 21, are where packFascn puts separators.
struct FieldPlace {
  int index;
  int width;
};
constexpr FieldPlace kAgency{1, 4}, kSystem{6, 4}, kCredential{11, 6}, kSeries{18, 1}, kIssue{20, 1}, kPerson{22, 10},
    kOrgCategory{32, 1}, kOrgId{33, 4}, kAssociation{37, 1};

const char* const kAssociationNames[] = {"Employee",   "Civil",         "Executive staff", "Uniformed service",
                                         "Contractor", "Org affiliate", "Org beneficiary"};
const char* const kOrgCategoryNames[] = {"Federal Govt Agency", "State Govt Agency", "Commercial Enterprise",
                                         "Foreign Government"};

// Codes count from 1: code 5 of the association names gives " 5 (Contractor)". A code out of range
// keeps its number with empty parentheses, as in " 9 ()".
std::string codeName(std::int32_t code, const char* const* names, std::int32_t count) {
  std::string text = " " + std::to_string(code) + " (";
  if (code >= 1 && code <= count) text += names[code - 1];
  return text + ")";
}

}  // namespace

std::vector<unsigned char> unpackFascnChars(const std::vector<unsigned char>& bytes) {
  std::vector<unsigned char> chars;
  chars.reserve(bytes.size() * 8 / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // At most 4 bits wait from the byte before, so 12 are in use and the mask drops only bits
    // already handed out.
    acc = ((acc << 8) | b) & 0xFFFFu;
    bits += 8;
    while (bits >= 5) {
      // The highest waiting bits go first: byte 0xD0 gives 11010, the start sentinel 0x1A, and
      // leaves 000 to begin the next character.
      chars.push_back(static_cast<unsigned char>((acc >> (bits - 5)) & 0x1F));
      bits -= 5;
    }
  }
  // Up to four bits left at the end are dropped; 25 bytes are 200 bits and leave none.
  return chars;
}

std::vector<unsigned char> packFascnChars(const std::vector<unsigned char>& chars) {
  std::vector<unsigned char> bytes;
  bytes.reserve(chars.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : chars) {
    acc = ((acc << 5) | (c & 0x1F)) & 0xFFFFu;
    bits += 5;
    // One test is enough: at most 7 waiting bits plus 5 new ones make 12, never two whole bytes.
    if (bits >= 8) {
      bytes.push_back(static_cast<unsigned char>(acc >> (bits - 8)));
      bits -= 8;
    }
  }
  // Eight characters fill five bytes exactly; a count that is no multiple of 8 loses its last bits
  // here.
  return bytes;
}

unsigned char fascnLrc(const std::vector<unsigned char>& chars) {
  unsigned x = 0;
  for (std::size_t i = 0; i < 39 && i < chars.size(); ++i) x ^= chars[i] & 0x1F;
  int ones = 0;
  // Bits 1 to 4 are the data bits. An even number of ones among them asks for a parity bit of 1,
  // so data bits of all zero give 0x01.
  for (int bit = 1; bit <= 4; ++bit) ones += (x >> bit) & 1;
  const unsigned parity = ones % 2 == 0 ? 1 : 0;
  return static_cast<unsigned char>(x | parity);
}

// The sentinels and the separator have odd parity too, but their data bits stand for 11, 13 and
// 15, so they are refused just as a code with wrong parity is. `digit` then stays as it was.
bool fascnDigitValue(unsigned char code, int& digit) {
  for (int d = 0; d < 10; ++d) {
    if (kDigitCodes[d] == code) {
      digit = d;
      return true;
    }
  }
  return false;
}

void putFascnDigits(std::vector<unsigned char>& chars, int index, std::int64_t value, int width) {
  if (width <= 0 || index < 0) return;
  char text[32];
  // Pads with zeros, so 42 in width 4 becomes "0042". The cap of 20 keeps the text within the
  // buffer.
  std::snprintf(text, sizeof text, "%0*lld", width > 20 ? 20 : width, static_cast<long long>(value));
  for (int i = 0; i < width && text[i] != '\0'; ++i) {
    const std::size_t at = static_cast<std::size_t>(index + i);
    if (at >= chars.size()) break;
    // A minus sign has no code, so its place keeps the character it held.
    if (text[i] >= '0' && text[i] <= '9') chars[at] = kDigitCodes[text[i] - '0'];
  }
}

bool getFascnDigits(std::ostream& out, const std::vector<unsigned char>& chars, int index, int width,
                    std::int64_t& value) {
  // On false, `value` holds the digits before the bad one, already shifted: 1, 2 and then a bad
  // code leave 120.
  value = 0;
  ByteReader in(chars);
  // A field outside the characters reads as codes of 0, which are no digits.
  const bool placed = index >= 0 && in.skip(static_cast<std::size_t>(index));
  for (int i = 0; i < width; ++i) {
    value *= 10;
    unsigned char code = 0;
    if (placed) in.u8(code);
    int digit = 0;
    if (!fascnDigitValue(code, digit)) {
      out << "Unexpected value of " << std::hex << static_cast<int>(code) << std::dec << " found at offset "
          << (index + i) << "\n";
      hexDumpRange(out, chars, 0, static_cast<int>(chars.size()), 40, false);
      return false;
    }
    value += digit;
  }
  return true;
}

bool decodeFascn(const std::vector<unsigned char>& bytes, std::ostream& out, FascnFields& fields) {
  // The exact size guarantees 40 characters, which the LRC position and the field places count on.
  if (bytes.size() != kFascnBytes) {
    out << bytes.size() << " is not a correct fascn size.\n";
    return false;
  }
  const std::vector<unsigned char> chars = unpackFascnChars(bytes);
  const unsigned char lrc = fascnLrc(chars);
  ByteReader in(chars);
  unsigned char check = 0;
  if (!in.skip(kFascnChars - 1) || !in.u8(check) || lrc != check) {
    out << "Bad checksum from unpacked fasc\n";
    hexDumpRange(out, chars, 0, static_cast<int>(chars.size()), 32, false);
    out << "\ncomputed lrc was " << std::hex << static_cast<int>(lrc) << std::dec << "\n";
    return false;
  }
  std::int64_t value = 0;
  // The field is stored even when a digit was bad, so after false the caller may find a partial
  // number in it. These fields have six digits at most and fit 32 bits.
  auto read32 = [&](FieldPlace place, std::int32_t& field) {
    const bool ok = getFascnDigits(out, chars, place.index, place.width, value);
    field = static_cast<std::int32_t>(value);
    return ok;
  };
  // Stops at the first bad field; the fields after it keep what the caller passed in.
  if (!read32(kAgency, fields.agency) || !read32(kSystem, fields.system) ||
      !read32(kCredential, fields.credential_number) || !read32(kSeries, fields.credential_series) ||
      !read32(kIssue, fields.individual_credential_issue)) {
    return false;
  }
  const bool personOk = getFascnDigits(out, chars, kPerson.index, kPerson.width, value);
  fields.person_identifier = value;
  if (!personOk || !read32(kOrgCategory, fields.org_category) || !read32(kOrgId, fields.org_identifier) ||
      !read32(kAssociation, fields.personorg_category)) {
    return false;
  }
  if (fields.personorg_category < 1 || fields.personorg_category > 7) {
    out << "personorg_category " << fields.personorg_category << " not 1-7.\n";
    return false;
  }
  return true;
}

std::vector<unsigned char> FascnFields::packFascn() const {
  std::vector<unsigned char> chars(kFascnChars, 0);
  chars[0] = kStartSentinel;
  putFascnDigits(chars, kAgency.index, agency, kAgency.width);
  putFascnDigits(chars, kSystem.index, system, kSystem.width);
  putFascnDigits(chars, kCredential.index, credential_number, kCredential.width);
  putFascnDigits(chars, kSeries.index, credential_series, kSeries.width);
  putFascnDigits(chars, kIssue.index, individual_credential_issue, kIssue.width);
  putFascnDigits(chars, kPerson.index, person_identifier, kPerson.width);
  putFascnDigits(chars, kOrgCategory.index, org_category, kOrgCategory.width);
  putFascnDigits(chars, kOrgId.index, org_identifier, kOrgId.width);
  putFascnDigits(chars, kAssociation.index, personorg_category, kAssociation.width);
  for (int at : {5, 10, 17, 19, 21}) chars[static_cast<std::size_t>(at)] = kSeparator;
  chars[38] = kEndSentinel;
  // Comes last because the LRC covers characters 0-38, separators and end sentinel included.
  chars[39] = fascnLrc(chars);
  return packFascnChars(chars);
}

std::string fascnAgencyText(std::int32_t agency) {
  std::string text = std::to_string(agency);
  if (agency == 7099) text += " (Twic)";
  return text;
}

// The count passed here bounds the table access in codeName, so it has to change together with the
// table.
std::string fascnAssociationName(std::int32_t code) { return codeName(code, kAssociationNames, 7); }

std::string fascnOrgCategoryName(std::int32_t code) { return codeName(code, kOrgCategoryNames, 4); }

void dumpFascn(std::ostream& out, const FascnFields& f) {
  out << std::dec << "FASC_N fields are\n";
  out << "  agency " << fascnAgencyText(f.agency) << "   "
      << "  system " << f.system << "   "
      << "  credential_number " << f.credential_number << "\n";
  out << "  credential_series " << f.credential_series << "\n";
  out << "  individual_credential_issue " << f.individual_credential_issue << "\n";
  out << "  org_category " << fascnOrgCategoryName(f.org_category) << "\n";
  out << "  org_identifier " << f.org_identifier << "\n";
  out << "  personorg_category " << fascnAssociationName(f.personorg_category) << "\n";
  out << "  person_identifier " << f.person_identifier << "\n\n";
  out << "FASC_N data is\n  ";
  // Packed anew from the fields, so the dump shows what they encode to, not the bytes they may
  // have been read from.
  const std::vector<unsigned char> packed = f.packFascn();
  hexDumpRange(out, packed, 0, static_cast<int>(packed.size()), 25, true);
  out << "\n\n";
}

bool checkAndDumpFascn(std::ostream& out, const std::vector<unsigned char>& bytes) {
  // Stays true for an empty vector as well, which therefore passes without the size check.
  bool allZero = true;
  for (unsigned char b : bytes) allZero = allZero && b == 0;
  bool result = true;
  if (!allZero) {
    // Decoded only for its checks and complaints; the bytes are dumped whether or not they pass.
    FascnFields scratch;
    result = decodeFascn(bytes, out, scratch);
  }
  hexDumpRange(out, bytes, 0, static_cast<int>(bytes.size()), 32, true);
  out << "\n";
  return result;
}

}  // namespace qv
