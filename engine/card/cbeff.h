// CBEFF containers with the 88-byte PIV patron header: split into header,
// biometric data block (BDB) and security block (SB), and listed.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace qv {

class CbeffObject {
 public:
  static constexpr std::size_t kHeaderSize = 88;

  CbeffObject(const std::vector<unsigned char>& bytes, std::ostream& out);

  // Splits the bytes; messages go to out. Members are overwritten only as
  // far as the split gets.
  bool parse(const std::vector<unsigned char>& bytes, std::ostream& out);
  bool print(std::ostream& out, bool verbose);
  bool printHeader(std::ostream& out, bool verbose);
  bool printBdb(std::ostream& out, bool verbose);
  void printSecurityBlock(std::ostream& out, bool verbose);
  // Header bytes 36-38.
  std::int32_t biometricType() const;

  static bool printSecurityOptions(unsigned char options, std::ostream& out);
  static std::string formatOwnerName(int owner);
  static void printFormatType(int type, std::ostream& out);
  static void printBiometricType(std::int32_t type, std::ostream& out);
  static void printDataType(unsigned char type, std::ostream& out);
  static void printQuality(unsigned char quality, std::ostream& out);
  void printFascn(std::ostream& out);

  bool valid = false;
  std::vector<unsigned char> header;
  std::vector<unsigned char> bdb;
  std::vector<unsigned char> sb;
  std::vector<unsigned char> extra;
  unsigned char patronVersion = 0;
  unsigned char securityOptions = 0;
};

}  // namespace qv
