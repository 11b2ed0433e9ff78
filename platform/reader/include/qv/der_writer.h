// Writes DER into a byte vector front to back. A constructed element is
// opened, its contents are written straight after its header, and closing
// it sets the length in place, so no level is built apart and copied into
// its parent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "qv/oid_arcs.h"

namespace qv {

class DerWriter {
 public:
  using Bytes = std::vector<unsigned char>;
  using Span = std::span<const unsigned char>;

  // One open element. It ends with close(); one still open when it goes out
  // of scope (an early return on an error) is taken out again, header and
  // all, so that a failed encoding leaves nothing behind.
  class Child {
   public:
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
      if (isOpen()) writer_.drop(depth_);
    }

    // Sets the length. Only the element opened last may close: closing one
    // that still holds an open element fails, changes nothing and marks the
    // writer as misused.
    [[nodiscard]] bool close() {
      if (!isOpen()) return false;
      if (writer_.open_.size() != depth_ + 1) {
        writer_.misused_ = true;
        return false;
      }
      writer_.finish();
      return true;
    }

   private:
    friend class DerWriter;
    Child(DerWriter& writer, std::size_t depth, std::size_t start) : writer_(writer), depth_(depth), start_(start) {}
    bool isOpen() const { return writer_.open_.size() > depth_ && writer_.open_[depth_] == start_; }

    DerWriter& writer_;
    std::size_t depth_;
    std::size_t start_;
  };

  // Appends to `out`, after whatever it already holds.
  explicit DerWriter(Bytes& out) : out_(out) {}
  // Its open children point at it.
  DerWriter(const DerWriter&) = delete;
  DerWriter& operator=(const DerWriter&) = delete;

  // Opens an element; what is written until its close() is its contents.
  [[nodiscard]] Child open(unsigned char tag) {
    out_.push_back(tag);
    out_.push_back(0);  // the length, set on close
    open_.push_back(out_.size());
    return Child(*this, open_.size() - 1, out_.size());
  }

  // False once a child was closed while one opened after it was still open.
  [[nodiscard]] bool ok() const { return !misused_; }

  // Already encoded bytes, as they are.
  void raw(Span bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

  // One primitive element with the given contents.
  void element(unsigned char tag, Span contents) {
    header(tag, contents.size());
    raw(contents);
  }
  void element(unsigned char tag, std::string_view text) {
    element(tag, Span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  }

  // INTEGER contents as given (big-endian two's complement).
  void integer(Span contents, unsigned char tag = 0x02) { element(tag, contents); }
  // A non-negative INTEGER of a big-endian magnitude: leading zero bytes
  // dropped, one 00 put back when the top bit is set; zero is 02 01 00.
  void unsignedInteger(Span magnitude, unsigned char tag = 0x02) {
    std::size_t skip = 0;
    while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
    magnitude = magnitude.subspan(skip);
    const bool pad = magnitude.empty() || (magnitude[0] & 0x80) != 0;
    header(tag, magnitude.size() + (pad ? 1 : 0));
    if (pad) out_.push_back(0);
    raw(magnitude);
  }
  void unsignedInteger(std::uint64_t value, unsigned char tag = 0x02) {
    unsigned char be[8];
    for (int i = 0; i < 8; ++i) be[i] = static_cast<unsigned char>(value >> (8 * (7 - i)));
    unsignedInteger(Span(be, 8), tag);
  }
  // The shortest two's complement INTEGER of a little-endian number (the
  // byte order of CryptoAPI's integer blobs); no bytes count as zero.
  void integerFromLittleEndian(Span le, unsigned char tag = 0x02) {
    std::size_t n = le.size();
    // Drop top bytes that only repeat the sign of the byte below them.
    while (n > 1 && ((le[n - 1] == 0 && !(le[n - 2] & 0x80)) || (le[n - 1] == 0xFF && (le[n - 2] & 0x80)))) --n;
    header(tag, n == 0 ? 1 : n);
    if (n == 0) out_.push_back(0);
    for (std::size_t i = n; i-- > 0;) out_.push_back(le[i]);
  }

  void boolean(bool value) { element(0x01, Span(value ? kTrue : kFalse, 1)); }
  void null() { header(0x05, 0); }
  void octetString(Span contents, unsigned char tag = 0x04) { element(tag, contents); }
  // BIT STRING: the count of unused bits in the last byte, then the bytes.
  void bitString(Span bits, unsigned unusedBits, unsigned char tag = 0x03) {
    header(tag, bits.size() + 1);
    out_.push_back(static_cast<unsigned char>(unusedBits));
    raw(bits);
  }

  // OBJECT IDENTIFIER of its content bytes.
  void oid(Span contents, unsigned char tag = 0x06) { element(tag, contents); }
  // OBJECT IDENTIFIER of dotted decimal text: two or more arcs of any
  // size, the first 0, 1 or 2 and, below 2, the second under 40. False for
  // any other text, and nothing is written.
  [[nodiscard]] bool oid(std::string_view dotted, unsigned char tag = 0x06) {
    Bytes contents;
    if (!oid::contentsOfDotted(dotted, contents)) return false;
    oid(contents, tag);
    return true;
  }
  // The content bytes of an OID's arcs, each under 2^64, into `out`
  // (replacing what it held); false, `out` left empty, for fewer than two
  // arcs or a first pair too large to combine. Larger arcs go as text.
  [[nodiscard]] static bool oidContents(std::span<const std::uint64_t> arcs, Bytes& out) {
    out.clear();
    if (arcs.size() < 2 || arcs[0] > (UINT64_MAX - arcs[1]) / 40) return false;
    base128(out, arcs[0] * 40 + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i) base128(out, arcs[i]);
    return true;
  }

  // A time to the second, in UTC: UTCTime (YYMMDDHHMMSSZ) from 1950 through
  // 2049, GeneralizedTime (YYYYMMDDHHMMSSZ) for the other years from 0 to
  // 9999; false, nothing written, outside those.
  [[nodiscard]] bool time(std::chrono::sys_seconds t) { return timeText(t, true, 0x18); }
  // Always GeneralizedTime, under the tag given.
  [[nodiscard]] bool generalizedTime(std::chrono::sys_seconds t, unsigned char tag = 0x18) {
    return timeText(t, false, tag);
  }

  // A definite length in its shortest form.
  static void length(Bytes& out, std::size_t n) {
    if (n < 0x80) {
      out.push_back(static_cast<unsigned char>(n));
      return;
    }
    unsigned count = 0;
    for (std::size_t rest = n; rest != 0; rest >>= 8) ++count;
    out.push_back(static_cast<unsigned char>(0x80 | count));
    for (unsigned i = count; i-- > 0;) out.push_back(static_cast<unsigned char>(n >> (8 * i)));
  }

 private:
  static constexpr unsigned char kTrue[1] = {0xFF};
  static constexpr unsigned char kFalse[1] = {0x00};

  void header(unsigned char tag, std::size_t n) {
    out_.push_back(tag);
    length(out_, n);
  }

  bool timeText(std::chrono::sys_seconds t, bool utcWhenItFits, unsigned char generalizedTag) {
    const auto date = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day ymd{date};
    const int y = static_cast<int>(ymd.year());
    if (y < 0 || y > 9999) return false;
    const long long rem = (t - date).count();
    const unsigned m = static_cast<unsigned>(ymd.month()), d = static_cast<unsigned>(ymd.day());
    const unsigned hh = static_cast<unsigned>(rem / 3600), mm = static_cast<unsigned>(rem / 60 % 60),
                   ss = static_cast<unsigned>(rem % 60);
    char text[32];
    if (utcWhenItFits && y >= 1950 && y < 2050) {
      std::snprintf(text, sizeof text, "%02u%02u%02u%02u%02u%02uZ", static_cast<unsigned>(y % 100), m, d, hh, mm, ss);
      element(0x17, std::string_view(text, 13));
    } else {
      std::snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02uZ", static_cast<unsigned>(y), m, d, hh, mm, ss);
      element(generalizedTag, std::string_view(text, 15));
    }
    return true;
  }

  static void base128(Bytes& out, std::uint64_t value) {
    unsigned char groups[10];
    int n = 0;
    do {
      groups[n++] = static_cast<unsigned char>(value & 0x7F);
      value >>= 7;
    } while (value != 0);
    while (n-- > 0) out.push_back(static_cast<unsigned char>(groups[n] | (n > 0 ? 0x80 : 0)));
  }

  // Sets the length of the element opened last. The one placeholder byte
  // suits contents under 128 bytes; longer ones move up to make room.
  void finish() {
    const std::size_t start = open_.back();
    open_.pop_back();
    const std::size_t n = out_.size() - start;
    if (n < 0x80) {
      out_[start - 1] = static_cast<unsigned char>(n);
      return;
    }
    Bytes len;
    length(len, n);
    out_[start - 1] = len[0];
    out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(start), len.begin() + 1, len.end());
  }

  // Takes out the element at `depth` and any opened inside it.
  void drop(std::size_t depth) {
    out_.resize(open_[depth] - 2);
    open_.resize(depth);
  }

  Bytes& out_;
  std::vector<std::size_t> open_;  // where each open element's contents begin
  bool misused_ = false;
};

}  // namespace qv
