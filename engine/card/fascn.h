// FASC-N: 25 bytes holding 40 five-bit characters (four data bits, weight 1
// first, then an odd-parity bit), decoded into nine decimal fields and back.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace qv {

struct FascnFields {
  std::int32_t agency = 0;
  std::int32_t system = 0;
  std::int32_t credential_series = 0;
  std::int32_t credential_number = 0;
  // Ten digits: more than a 32-bit int holds.
  std::int64_t person_identifier = 0;
  std::int32_t individual_credential_issue = 0;
  std::int32_t org_category = 0;
  std::int32_t org_identifier = 0;
  std::int32_t personorg_category = 0;

  // The 25 bytes with sentinels, separators and LRC.
  std::vector<unsigned char> packFascn() const;
};

constexpr std::size_t kFascnBytes = 25;
constexpr std::size_t kFascnChars = 40;

// Validates and decodes; every complaint goes to `out` and gives false.
bool decodeFascn(const std::vector<unsigned char>& bytes, std::ostream& out, FascnFields& fields);
void dumpFascn(std::ostream& out, const FascnFields& fields);
// For a FASC-N inside another record: all zeros passes unchecked.
bool checkAndDumpFascn(std::ostream& out, const std::vector<unsigned char>& bytes);

std::string fascnAgencyText(std::int32_t agency);
std::string fascnAssociationName(std::int32_t code);
std::string fascnOrgCategoryName(std::int32_t code);

std::vector<unsigned char> unpackFascnChars(const std::vector<unsigned char>& bytes);
std::vector<unsigned char> packFascnChars(const std::vector<unsigned char>& chars);
// LRC character over characters 0-38.
unsigned char fascnLrc(const std::vector<unsigned char>& chars);
void putFascnDigits(std::vector<unsigned char>& chars, int index, std::int64_t value, int width);
bool getFascnDigits(std::ostream& out, const std::vector<unsigned char>& chars, int index, int width,
                    std::int64_t& value);
bool fascnDigitValue(unsigned char code, int& digit);

}  // namespace qv
