// Record-by-record listing of an ANSI/NIST transaction file. Tagged records
// are found by their "type.field:" tags and skipped by their field 1 length;
// the binary image records (types 3 to 8) that the Type-1 record's content
// field (1.003) announces are skipped by their 4-byte big-endian length.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "engine/bytes/reader.h"

namespace qv {

class EftsLister {
 public:
  // The formatted-input state over the bounded reader: white space is
  // blank, tab, LF, VT, FF and CR (not the ANSI/NIST separators 0x1C-0x1F).
  // The position is -1 once a read failed or ran into the end of the data.
  class Input {
   public:
    explicit Input(const std::vector<unsigned char>& bytes) : in_(bytes) {}
    long long position() const;
    bool readNumber(int& value);
    bool readChar(char& c);
    bool readWord(std::string& word);
    // Skips n characters, fewer when the data ends first (which sets eof).
    void ignore(long long n);
    bool eof() const { return eof_; }
    // Four bytes big-endian at the current position, without formatted rules.
    bool readBinaryLength(std::uint32_t& length);
    // Where the character last read stands.
    long long lastCharOffset() const { return charOffset_; }
    // Where the read that failed first stopped, and what it found there:
    // a character, "the end of the data" or "a number too large".
    long long stopOffset() const { return stopOffset_; }
    const std::string& stopFound() const { return stopFound_; }

   private:
    void skipSpace();
    bool stopAt(std::size_t offset, std::string found);
    bool stopAtEnd();
    ByteReader in_;
    bool failed_ = false;
    bool eof_ = false;
    long long charOffset_ = -1;
    long long stopOffset_ = -1;
    std::string stopFound_;
  };

  explicit EftsLister(const std::vector<unsigned char>& bytes);

  std::string listRecords();
  void skipRecord(std::ostream& out, Input& in);
  bool reportUnexpected(std::ostream& out, Input& in, char expected, char found);
  // The same report for a read that found nothing it could take.
  static void reportStop(std::ostream& out, const Input& in, const std::string& expected);

  // Record types named by field 1.003 of the Type-1 record in [start, end),
  // the Type-1 record itself left out.
  static std::vector<int> contentRecordTypes(const std::vector<unsigned char>& bytes, std::size_t start,
                                             std::size_t end);

 private:
  bool listBinaryRecord(std::ostream& out, Input& in, int type);

  std::vector<unsigned char> bytes;
  int recordType = -1;
  int fieldNumber = 0;
  long long recordStart = 0;
};

}  // namespace qv
