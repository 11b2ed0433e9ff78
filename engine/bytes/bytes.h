// Byte vectors, the fixed byte buffer for system calls, hex text and the
// small listing writers and integer readers that the decoders share.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

using ByteVector = std::vector<unsigned char>;

// The lower-case hex digits every listing writes.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// Heap buffer of fixed capacity handed to calls that write bytes; `size` is
// the in/out length of such calls. Single owner: never copied.
class ByteBuffer {
 public:
  explicit ByteBuffer(int n);
  explicit ByteBuffer(const ByteVector& v);
  ~ByteBuffer();
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // First `size` bytes (clamped to the capacity).
  ByteVector toVector() const;
  // Takes v when it fits; otherwise leaves the buffer unchanged.
  void assign(const ByteVector& v);
  // Copies v to the start without touching size; at most capacity bytes.
  void copyIn(const ByteVector& v);

  int size;
  unsigned char* data;
  int capacity;
};

// Copies count bytes of v from index start on; only bytes that exist in v
// are copied, so a range running past v copies less.
void copyVectorBytes(unsigned char* destination, const ByteVector& v, int start, int count);

// Box hex text: "xx " per byte, the 16th of each line followed by CR LF.
void formatHex(const unsigned char* bytes, int length, std::string& out);
// The same text appended to `out`, for long listings built in place.
void appendHex(const unsigned char* bytes, std::size_t length, std::string& out);

// A buffer of megabytes about to be written whole: asks the system for
// large pages there, which fill several times faster. Only a hint.
void preferLargePages(void* start, std::size_t length);
std::string bytesToHex(const unsigned char* bytes, int length);
std::string vectorToHex(const ByteVector& v);

// White-space separated hex ints (sign, 0x prefix, signed 32-bit range),
// low 8 bits of each; stops silently at the first non-number or when full.
void hexToBytes(const std::string& text, unsigned char* buffer, int capacity, int* count);
ByteVector hexToVector(std::string_view text);
// Where hexToVector stops reading `text`: the offset of the first character
// that is no part of a number, or text.size() when all of it is hex.
std::size_t hexTextEnd(const std::string& text);

// Listing writers; each leaves the stream in decimal mode.
void printReversedHex(std::ostream& out, const ByteVector& v);
void printBytes(std::ostream& out, const ByteVector& v, int start, int end, int perLine, bool withBlanks);
void dumpBytes(std::ostream& out, const unsigned char* bytes, int length);

// Integers of n bytes in 32-bit arithmetic. A range outside the vector
// reads nothing and gives 0, which a caller cannot tell from a real 0: new
// code reads through ByteReader (engine/bytes/reader.h), which says so.
int readUInt(const ByteVector& v, int offset, int n, bool bigEndian);
int readBigEndian(const ByteVector& v, int offset, int n);
int readUInt16(const ByteVector& v, int offset, bool bigEndian);

}  // namespace qv
