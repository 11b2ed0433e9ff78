// Stand-in for the shared bounded reader until it is in the tree; the same
// interface, the part the card decoders use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qv {

class ByteReader {
 public:
  using Span = std::span<const unsigned char>;

  ByteReader() = default;
  explicit ByteReader(Span data) : data_(data) {}
  explicit ByteReader(const std::vector<unsigned char>& data) : data_(data) {}

  std::size_t position() const { return at_; }
  std::size_t remaining() const { return data_.size() - at_; }
  bool empty() const { return at_ == data_.size(); }
  Span rest() const { return data_.subspan(at_); }

  bool u8(unsigned char& out) {
    if (empty()) return false;
    out = data_[at_++];
    return true;
  }
  bool uintBe(std::size_t n, std::uint64_t& out) {
    if (n < 1 || n > 8 || n > remaining()) return false;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value = (value << 8) | data_[at_ + i];
    out = value;
    at_ += n;
    return true;
  }
  bool bytes(std::size_t n, Span& out) {
    if (n > remaining()) return false;
    out = data_.subspan(at_, n);
    at_ += n;
    return true;
  }

 private:
  Span data_;
  std::size_t at_ = 0;
};

}  // namespace qv
