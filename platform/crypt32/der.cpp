// DER reading for the certificate layer, and OIDs.
#include <cstdio>

#include "cert_internal.h"

namespace qv::cert {

// ---------------------------------------------------------------- reading
bool Der::next(Tlv& t) {
  if (pos_ >= n_ || n_ - pos_ < 2) return false;
  const size_t start = pos_;
  size_t at = pos_;
  const BYTE tag = p_[at++];
  if ((tag & 0x1F) == 0x1F) return false;  // high tag numbers are not used here
  size_t len = p_[at++];
  if (len & 0x80) {
    const size_t k = len & 0x7F;
    if (k == 0 || k > 4 || n_ - at < k) return false;  // no indefinite lengths
    len = 0;
    for (size_t i = 0; i < k; ++i) len = (len << 8) | p_[at + i];
    at += k;
  }
  if (len > n_ - at) return false;
  t.tag = tag;
  t.whole = p_ + start;
  t.body = p_ + at;
  t.len = len;
  t.wholeLen = at + len - start;
  pos_ = at + len;
  return true;
}

bool Der::peek(unsigned& tag) const {
  if (pos_ >= n_) return false;
  tag = p_[pos_];
  return true;
}

bool Der::take(unsigned tag, Tlv& t) {
  unsigned got = 0;
  if (!peek(got) || got != tag) return false;
  Der probe = *this;
  if (!probe.next(t)) return false;
  *this = probe;
  return true;
}

bool readOne(const BYTE* p, size_t n, unsigned tag, Tlv& t) {
  Der d(p, n);
  return d.next(t) && t.tag == tag && d.atEnd();
}

// ---------------------------------------------------------------- OIDs
bool oidToText(const BYTE* p, size_t n, std::string& out) {
  out.clear();
  if (n == 0) return false;
  bool first = true;
  unsigned long long v = 0;
  size_t digits = 0;
  for (size_t i = 0; i < n; ++i) {
    if (digits == 0 && p[i] == 0x80) return false;  // not minimal
    if (v >> 56) return false;                      // arc too large
    v = (v << 7) | (p[i] & 0x7F);
    ++digits;
    if (p[i] & 0x80) continue;
    char buf[48];
    if (first) {
      const unsigned long long top = v < 40 ? 0 : v < 80 ? 1 : 2;
      std::snprintf(buf, sizeof buf, "%llu.%llu", top, v - top * 40);
      first = false;
    } else {
      std::snprintf(buf, sizeof buf, ".%llu", v);
    }
    out += buf;
    v = 0;
    digits = 0;
  }
  return digits == 0;
}

bool validOid(const char* text) {
  std::vector<std::uint64_t> arcs;
  return text && DerWriter::readDottedOid(text, arcs);
}

}  // namespace qv::cert
