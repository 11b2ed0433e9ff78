// Object identifiers with arcs of any size: dotted decimal text to the
// base-128 contents DER gives them, and back. An arc is a whole number of
// as many bits as it needs, so no identifier is refused for its size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::oid {

// A whole number of any size, in 32-bit limbs, least significant first; no
// limbs is zero.
class Arc {
 public:
  Arc() = default;
  explicit Arc(std::uint64_t v) {
    for (; v; v >>= 32) limbs_.push_back(static_cast<std::uint32_t>(v));
  }

  // this = this * mul + add
  void mulAdd(std::uint32_t mul, std::uint32_t add) {
    std::uint64_t carry = add;
    for (std::uint32_t& limb : limbs_) {
      const std::uint64_t t = std::uint64_t{limb} * mul + carry;
      limb = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    if (carry) limbs_.push_back(static_cast<std::uint32_t>(carry));
  }
  // this = this / div; returns the remainder.
  std::uint32_t divide(std::uint32_t div) {
    std::uint64_t rem = 0;
    for (std::size_t i = limbs_.size(); i-- > 0;) {
      const std::uint64_t t = (rem << 32) | limbs_[i];
      limbs_[i] = static_cast<std::uint32_t>(t / div);
      rem = t % div;
    }
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
    return static_cast<std::uint32_t>(rem);
  }
  // True when it is below `v`.
  bool below(std::uint32_t v) const { return limbs_.empty() || (limbs_.size() == 1 && limbs_[0] < v); }
  // Its value when it is below 2^32.
  std::uint32_t small() const { return limbs_.empty() ? 0 : limbs_[0]; }
  // this = this - v, for v not above it.
  void subtract(std::uint32_t v) {
    std::uint64_t borrow = v;
    for (std::size_t i = 0; borrow && i < limbs_.size(); ++i) {
      const std::uint64_t limb = limbs_[i];
      limbs_[i] = static_cast<std::uint32_t>(limb - borrow);
      borrow = limb < borrow ? 1 : 0;
    }
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  }

  std::string decimal() const {
    if (limbs_.size() <= 2) {
      std::uint64_t v = 0;
      for (std::size_t i = limbs_.size(); i-- > 0;) v = (v << 32) | limbs_[i];
      return std::to_string(v);
    }
    Arc rest = *this;
    std::string digits;
    while (!rest.limbs_.empty()) {
      std::uint32_t chunk = rest.divide(1000000000u);
      for (int i = 0; i < 9 && (chunk || !rest.limbs_.empty()); ++i, chunk /= 10)
        digits += static_cast<char>('0' + chunk % 10);
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
  }
  // Its base-128 groups, most significant first, bit 8 set on all but the
  // last; zero is one group.
  void base128(std::vector<unsigned char>& out) const {
    Arc rest = *this;
    std::vector<unsigned char> groups;
    do groups.push_back(static_cast<unsigned char>(rest.divide(128)));
    while (!rest.limbs_.empty());
    for (std::size_t i = groups.size(); i-- > 0;) out.push_back(static_cast<unsigned char>(groups[i] | (i ? 0x80 : 0)));
  }

 private:
  std::vector<std::uint32_t> limbs_;
};

// The contents of the identifier written as dotted decimal text: two or
// more arcs of decimal digits, the first 0, 1 or 2 and, below 2, the second
// under 40. False for any other text, `out` left empty.
[[nodiscard]] inline bool contentsOfDotted(std::string_view dotted, std::vector<unsigned char>& out) {
  out.clear();
  std::vector<Arc> arcs;
  for (std::size_t i = 0;;) {
    if (i >= dotted.size() || dotted[i] < '0' || dotted[i] > '9') return false;
    Arc arc;
    while (i < dotted.size() && dotted[i] >= '0' && dotted[i] <= '9')
      arc.mulAdd(10, static_cast<std::uint32_t>(dotted[i++] - '0'));
    arcs.push_back(std::move(arc));
    if (i == dotted.size()) break;
    if (dotted[i++] != '.') return false;
  }
  if (arcs.size() < 2 || !arcs[0].below(3) || (arcs[0].below(2) && !arcs[1].below(40))) return false;
  // The first two arcs share one number: first * 40 + second.
  arcs[1].mulAdd(1, arcs[0].small() * 40);
  for (std::size_t i = 1; i < arcs.size(); ++i) arcs[i].base128(out);
  return true;
}

// The dotted decimal text of the arcs the contents finish, however they are
// written; `finished` says whether the last byte ends an arc.
inline std::string finishedArcs(std::span<const unsigned char> contents, bool& finished) {
  std::string out;
  Arc arc;
  finished = true;
  for (const unsigned char b : contents) {
    arc.mulAdd(128, b & 0x7Fu);
    finished = !(b & 0x80);
    if (!finished) continue;
    if (out.empty()) {
      const std::uint32_t top = arc.below(40) ? 0 : arc.below(80) ? 1 : 2;
      arc.subtract(top * 40);
      out = std::to_string(top) + "." + arc.decimal();
    } else {
      out += "." + arc.decimal();
    }
    arc = Arc();
  }
  return out;
}

// The dotted decimal text of an identifier's contents. False, `out` left
// empty, for no contents, a group with a leading 0x80 (not the shortest
// form) or a last group that is not finished.
[[nodiscard]] inline bool dottedOfContents(std::span<const unsigned char> contents, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < contents.size(); ++i)
    if (contents[i] == 0x80 && (i == 0 || !(contents[i - 1] & 0x80))) return false;
  bool finished = false;
  std::string text = finishedArcs(contents, finished);
  if (contents.empty() || !finished) return false;
  out = std::move(text);
  return true;
}

}  // namespace qv::oid
