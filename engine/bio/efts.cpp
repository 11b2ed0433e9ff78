/*
 * Lists the records of a transaction file as text by walking a cursor from record to record.
 * listRecords drives the loop: it notes where a record starts, reads its tag or binary length,
 * prints what it found and jumps over the rest. Input is the cursor, with failure and end flags
 * that stay set, so after a failed read the position is -1 and the loop ends. The content field of
 * the Type-1 record fills a queue of expected types, which decides whether the next record is read
 * as binary or tagged. skipRecord depends on recordStart being set before the tag is read.
 */
#include "engine/bio/efts.h"

#include <limits>
#include <ostream>
#include <sstream>
#include <string_view>
#include <utility>

namespace qv {
namespace {

bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr unsigned char kFileSeparator = 0x1C;
constexpr unsigned char kGroupSeparator = 0x1D;
constexpr unsigned char kRecordSeparator = 0x1E;
constexpr unsigned char kUnitSeparator = 0x1F;

bool isBinaryType(int type) { return type >= 3 && type <= 8; }

}  // namespace

// Empty data also gives -1, so its listing goes straight to the end-of-file line.
long long EftsLister::Input::position() const {
  if (failed_ || eof_ || in_.size() == 0) return -1;
  return static_cast<long long>(in_.position());
}

void EftsLister::Input::skipSpace() {
  unsigned char c = 0;
  while (in_.peek(c) && isSpace(c)) in_.skip(1);
  // Trailing white space therefore counts as the end of the data, not as something still to be
  // read.
  if (in_.empty()) eof_ = true;
}

bool EftsLister::Input::stopAt(std::size_t offset, std::string found) {
  // Only the first failure is recorded; later ones must not overwrite the place that the report
  // names. The false result lets callers return this call directly.
  if (!failed_) {
    stopOffset_ = static_cast<long long>(offset);
    stopFound_ = std::move(found);
  }
  failed_ = true;
  return false;
}

bool EftsLister::Input::stopAtEnd() { return stopAt(in_.size(), "the end of the data"); }

bool EftsLister::Input::readNumber(int& value) {
  if (failed_) return false;
  if (eof_) return stopAtEnd();
  skipSpace();
  if (eof_) return stopAtEnd();
  // Taken before the sign, so a lone "+" or "-" is reported at its own offset, although the sign
  // has been consumed by then.
  const std::size_t start = in_.position();
  unsigned char c = 0;
  in_.peek(c);
  const char first = static_cast<char>(c);
  bool negative = false;
  if (in_.peek(c) && (c == '+' || c == '-')) {
    negative = c == '-';
    in_.skip(1);
  }
  bool anyDigit = false;
  long long v = 0;
  bool overflow = false;
  while (in_.peek(c) && c >= '0' && c <= '9') {
    in_.skip(1);
    anyDigit = true;
    if (!overflow) {
      v = v * 10 + (c - '0');
      // One more than the int maximum is let through so that -2147483648 can be read; the check
      // after the loop refuses it without the minus sign. Past this limit digits are consumed but
      // no longer accumulated, which keeps v from overflowing.
      if (v > static_cast<long long>(std::numeric_limits<int>::max()) + 1) overflow = true;
    }
  }
  if (!anyDigit) return stopAt(start, std::string(1, first));
  // A number that touches the end of the data is still delivered, but the next formatted read then
  // fails.
  if (in_.empty()) eof_ = true;
  if (negative) v = -v;
  if (overflow || v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) {
    return stopAt(start, "a number too large");
  }
  value = static_cast<int>(v);
  return true;
}

bool EftsLister::Input::readChar(char& c) {
  if (failed_) return false;
  if (eof_) return stopAtEnd();
  skipSpace();
  const std::size_t at = in_.position();
  unsigned char b = 0;
  // Taking the last byte does not set the end flag here, unlike in readNumber and readWord.
  if (eof_ || !in_.u8(b)) return stopAtEnd();
  charOffset_ = static_cast<long long>(at);
  c = static_cast<char>(b);
  return true;
}

bool EftsLister::Input::readWord(std::string& word) {
  // Fails the cursor without recording a stop position, and leaves word as it was.
  if (failed_ || eof_) return failed_ = true, false;
  skipSpace();
  if (eof_) return failed_ = true, false;
  std::string text;
  unsigned char c = 0;
  while (in_.peek(c) && !isSpace(c)) {
    text += static_cast<char>(c);
    in_.skip(1);
  }
  if (in_.empty()) eof_ = true;
  word = text;
  return true;
}

void EftsLister::Input::ignore(long long n) {
  if (failed_ || eof_ || n <= 0) return;
  // Landing exactly on the end is not yet the end of file; the next formatted read discovers that.
  // Only a skip past the end sets the flag.
  if (!in_.skip(static_cast<unsigned long long>(n))) {
    in_.skipToEnd();
    eof_ = true;
  }
}

bool EftsLister::Input::readBinaryLength(std::uint32_t& length) {
  if (failed_ || eof_) return false;
  // White space must not be skipped here, since a length byte may well be 0x20 or 0x0A. A failure
  // sets no flag, so the caller has to act on the result.
  return in_.u32be(length);
}

EftsLister::EftsLister(const std::vector<unsigned char>& data) : bytes(data) {}

std::vector<int> EftsLister::contentRecordTypes(const std::vector<unsigned char>& data, std::size_t start,
                                                std::size_t end) {
  std::vector<int> types;
  if (end > data.size()) end = data.size();
  if (start >= end) return types;
  const std::string_view record(reinterpret_cast<const char*>(data.data()) + start, end - start);
  constexpr std::string_view kTag = "1.003:";
  std::size_t at = std::string_view::npos;
  for (std::size_t p = record.find(kTag); p != std::string_view::npos; p = record.find(kTag, p + 1)) {
    // The tag must open the record or follow a group separator; otherwise the tail of "11.003:"
    // would match too.
    if (p == 0 || static_cast<unsigned char>(record[p - 1]) == kGroupSeparator) {
      at = p + kTag.size();
      break;
    }
  }
  if (at == std::string_view::npos) return types;
  std::size_t stop = at;
  while (stop < record.size() && static_cast<unsigned char>(record[stop]) != kGroupSeparator &&
         static_cast<unsigned char>(record[stop]) != kFileSeparator) {
    ++stop;
  }
  // Subfields "type US IDC" apart by RS; the first one is the Type-1 record's own.
  bool first = true;
  std::size_t p = at;
  while (p < stop) {
    std::size_t q = p;
    while (q < stop && static_cast<unsigned char>(record[q]) != kRecordSeparator) ++q;
    // With US and RS as separators, "1 US 1 RS 4 US 01 RS 14 US 02" yields 4 and 14.
    if (!first) {
      int type = 0;
      std::size_t d = p;
      bool any = false;
      // The bound ends the digit loop before type can overflow; a digit left over then fails the
      // separator test below.
      for (; d < q && record[d] >= '0' && record[d] <= '9' && type < 1000000; ++d, any = true)
        type = type * 10 + (record[d] - '0');
      // A malformed subfield ends the list, and the types collected before it are kept.
      if (!any || (d < q && static_cast<unsigned char>(record[d]) != kUnitSeparator)) return types;
      types.push_back(type);
    }
    first = false;
    p = q + 1;
  }
  return types;
}

bool EftsLister::reportUnexpected(std::ostream& out, Input& in, char expected, char found) {
  out << "  Found " << found << " instead of " << expected << " at offset " << in.lastCharOffset() << "\n";
  // The unexpected character is already consumed, so this prints the word that follows it.
  std::string word;
  in.readWord(word);
  out << word;
  return true;
}

void EftsLister::reportStop(std::ostream& out, const Input& in, const std::string& expected) {
  out << "  Found " << in.stopFound() << " instead of " << expected << " at offset " << in.stopOffset() << "\n";
}

void EftsLister::skipRecord(std::ostream& out, Input& in) {
  int length = 0;
  in.readNumber(length);
  out << "len= " << length;
  // The length counts from the first byte of the record, tag included. For "1.001:57" at offset 0
  // the cursor stands at 8, so 49 more bytes are skipped. A length already used up gives zero or
  // less and moves nothing.
  const long long n = recordStart + length - in.position();
  out << " ignore= " << n << "\n";
  in.ignore(n);
  if (in.eof()) out << " hit eof !!\n";
}

bool EftsLister::listBinaryRecord(std::ostream& out, Input& in, int type) {
  out << "RecordType= " << type << " (binary) ";
  std::uint32_t length = 0;
  if (!in.readBinaryLength(length)) {
    out << "has no room for its length\n";
    return false;
  }
  out << "len= " << length;
  // The length includes its own four bytes, so a smaller value cannot be right and would make the
  // skip negative. Returning false ends the listing.
  if (length < 4) {
    out << " is too short for a binary record\n";
    return false;
  }
  const long long n = static_cast<long long>(length) - 4;
  out << " ignore= " << n << "\n";
  in.ignore(n);
  if (in.eof()) out << " hit eof !!\n";
  return true;
}

std::string EftsLister::listRecords() {
  std::ostringstream out;
  Input in(bytes);
  std::vector<int> pending;  // record types still announced by 1.003
  std::size_t next = 0;
  for (;;) {
    recordStart = in.position();
    out << recordStart << ": ";
    if (recordStart == -1) {
      out << "<<< End of file >>>\n";
      break;
    }
    // Has to come before any formatted read, because a binary record has no tag and its first
    // bytes could be taken for white space or digits.
    if (next < pending.size() && isBinaryType(pending[next])) {
      if (!listBinaryRecord(out, in, pending[next])) break;
      ++next;
      continue;
    }
    // A read that finds no number or no character says what it found there
    // instead (the end of the data after the last record, most often).
    recordType = -1;
    if (!in.readNumber(recordType)) {
      reportStop(out, in, "a record type");
      break;
    }
    char c = ' ';
    if (!in.readChar(c)) {
      reportStop(out, in, ".");
      break;
    }
    if (c != '.') {
      reportUnexpected(out, in, '.', c);
      break;
    }
    fieldNumber = 0;
    if (!in.readNumber(fieldNumber)) {
      reportStop(out, in, "a field number");
      break;
    }
    c = ' ';
    if (!in.readChar(c)) {
      reportStop(out, in, ":");
      break;
    }
    if (c != ':') {
      reportUnexpected(out, in, ':', c);
      break;
    }
    out << "RecordType.FieldNumber= " << recordType << '.' << fieldNumber << ':';
    if (recordType >= 1 && fieldNumber == 1) {
      const long long start = recordStart;
      const long long before = in.position();
      skipRecord(out, in);
      if (recordType == 1 && before >= 0) {
        // The length just read bounds the Type-1 record; its 1.003 lists the rest.
        const long long end = in.position() < 0 ? static_cast<long long>(bytes.size()) : in.position();
        pending = contentRecordTypes(bytes, static_cast<std::size_t>(start), static_cast<std::size_t>(end));
        next = 0;
      } else if (next < pending.size()) {
        // Tagged records use up their queue entry as well. This keeps the queue in step with the
        // file, provided the content field lists the records in file order.
        ++next;
      }
    }
  }
  return out.str();
}

}  // namespace qv
