// One cursor over a span of bytes, and its writing twin. Every read is
// checked once and says whether it succeeded; a read that fails moves
// nothing and leaves its output alone. Sub-readers make nested parsing
// bounded by construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qv {

class ByteReader {
 public:
  using Span = std::span<const unsigned char>;

  ByteReader() = default;
  explicit ByteReader(Span data) : data_(data) {}
  ByteReader(const unsigned char* data, std::size_t size) : data_(data, size) {}
  explicit ByteReader(const std::vector<unsigned char>& data) : data_(data) {}

  // Bytes read or skipped so far.
  std::size_t position() const { return at_; }
  // Bytes left to read.
  std::size_t remaining() const { return data_.size() - at_; }
  // True when nothing is left.
  bool empty() const { return at_ == data_.size(); }
  // Size of the whole span, read or not.
  std::size_t size() const { return data_.size(); }
  // The unread bytes, without moving.
  Span rest() const { return data_.subspan(at_); }

  // Moves past n bytes; false when fewer than n are left.
  bool skip(std::size_t n) {
    if (n > remaining()) return false;
    at_ += n;
    return true;
  }
  // Moves to `to` bytes from the start of the span (back or forth); false
  // when it lies past the end.
  bool seek(std::size_t to) {
    if (to > data_.size()) return false;
    at_ = to;
    return true;
  }
  // Moves to the end.
  void skipToEnd() { at_ = data_.size(); }

  // The next byte without moving; false at the end.
  bool peek(unsigned char& out) const {
    if (empty()) return false;
    out = data_[at_];
    return true;
  }
  // One byte.
  bool u8(unsigned char& out) {
    if (!peek(out)) return false;
    ++at_;
    return true;
  }
  // Big-endian integers of 2, 3 and 4 bytes.
  bool u16be(std::uint16_t& out) { return fixed(2, true, out); }
  bool u24be(std::uint32_t& out) { return fixed(3, true, out); }
  bool u32be(std::uint32_t& out) { return fixed(4, true, out); }
  // Little-endian integers of 2, 4 and 8 bytes.
  bool u16le(std::uint16_t& out) { return fixed(2, false, out); }
  bool u32le(std::uint32_t& out) { return fixed(4, false, out); }
  bool u64le(std::uint64_t& out) { return fixed(8, false, out); }
  // An unsigned integer of n bytes (1 to 8), most significant first; false
  // also for an n outside 1 to 8.
  bool uintBe(std::size_t n, std::uint64_t& out) { return n >= 1 && n <= 8 && fixed(n, true, out); }
  // As uintBe, least significant first.
  bool uintLe(std::size_t n, std::uint64_t& out) { return n >= 1 && n <= 8 && fixed(n, false, out); }

  // A view of the next n bytes, moving past them; the view lives as long as
  // the reader's data.
  bool bytes(std::size_t n, Span& out) {
    if (n > remaining()) return false;
    out = data_.subspan(at_, n);
    at_ += n;
    return true;
  }
  // The next n bytes copied into out (replacing what it held).
  bool bytes(std::size_t n, std::vector<unsigned char>& out) {
    Span view;
    if (!bytes(n, view)) return false;
    out.assign(view.begin(), view.end());
    return true;
  }
  // The next n UTF-16 units, each least significant byte first, into out
  // (replacing what it held); no check of what they encode.
  bool utf16le(std::size_t n, std::u16string& out) {
    Span view;
    if (n > remaining() / 2 || !bytes(n * 2, view)) return false;
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char16_t>(view[2 * i] | view[2 * i + 1] << 8);
    return true;
  }
  // A reader over exactly the next n bytes, moving past them.
  bool sub(std::size_t n, ByteReader& out) {
    Span view;
    if (!bytes(n, view)) return false;
    out = ByteReader(view);
    return true;
  }

 private:
  template <typename T>
  bool fixed(std::size_t n, bool bigEndian, T& out) {
    if (n > remaining()) return false;
    T value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t from = bigEndian ? i : n - 1 - i;
      value = static_cast<T>((value << 8) | data_[at_ + from]);
    }
    out = value;
    at_ += n;
    return true;
  }

  Span data_;
  std::size_t at_ = 0;
};

// Appends to a byte vector; the writing side of the blob formats. Writing
// into a vector cannot run out of room, so nothing here reports failure.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<unsigned char>& out) : out_(out) {}

  // Bytes the vector holds, including what was there before.
  std::size_t size() const { return out_.size(); }

  // One byte.
  void u8(unsigned char value) { out_.push_back(value); }
  // Big-endian integers of 2 and 4 bytes.
  void u16be(std::uint16_t value) { fixed(value, 2, true); }
  void u32be(std::uint32_t value) { fixed(value, 4, true); }
  // Little-endian integers of 2, 4 and 8 bytes.
  void u16le(std::uint16_t value) { fixed(value, 2, false); }
  void u32le(std::uint32_t value) { fixed(value, 4, false); }
  void u64le(std::uint64_t value) { fixed(value, 8, false); }
  // The bytes as they are.
  void bytes(std::span<const unsigned char> data) { out_.insert(out_.end(), data.begin(), data.end()); }

 private:
  void fixed(std::uint64_t value, std::size_t n, bool bigEndian) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t shift = 8 * (bigEndian ? n - 1 - i : i);
      out_.push_back(static_cast<unsigned char>(value >> shift));
    }
  }

  std::vector<unsigned char>& out_;
};

}  // namespace qv
