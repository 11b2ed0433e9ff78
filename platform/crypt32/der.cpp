// DER reading and writing for the certificate layer, and OIDs.
#include <cstdio>

#include "cert_internal.h"

namespace qv::cert {

// ---------------------------------------------------------------- reading
bool Der::next(Tlv& t) {
  qv::ByteReader at = in_;
  der::Element e;
  if (!der::readElement(at, e) || e.header.number >= 0x1F) return false;  // high tag numbers are not used here
  t.tag = e.header.identifier;
  t.whole = e.whole.data();
  t.wholeLen = e.whole.size();
  t.body = e.contents.data();
  t.len = e.contents.size();
  in_ = at;
  return true;
}

bool Der::peek(unsigned& tag) const {
  unsigned char b = 0;
  if (!in_.peek(b)) return false;
  tag = b;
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

bool smallUnsigned(const Tlv& t, size_t maxBytes, DWORD& v) {
  std::uint64_t value = 0;
  if (maxBytes > 4 || !der::smallUnsigned({t.body, t.len}, maxBytes, value)) return false;
  v = static_cast<DWORD>(value);
  return true;
}

// ---------------------------------------------------------------- writing
void putLength(Bytes& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<BYTE>(n));
    return;
  }
  BYTE tmp[8];
  int k = 0;
  for (size_t v = n; v; v >>= 8) tmp[k++] = static_cast<BYTE>(v);
  out.push_back(static_cast<BYTE>(0x80 | k));
  while (k) out.push_back(tmp[--k]);
}

void putTlv(Bytes& out, unsigned tag, const BYTE* body, size_t n) {
  out.push_back(static_cast<BYTE>(tag));
  putLength(out, n);
  if (n) out.insert(out.end(), body, body + n);
}

Bytes wrap(unsigned tag, const Bytes& body) {
  Bytes out;
  out.reserve(body.size() + 6);
  putTlv(out, tag, body);
  return out;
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

bool textToOid(const char* text, Bytes& out) {
  out.clear();
  if (!text) return false;
  std::vector<unsigned long long> arcs;
  const char* s = text;
  for (;;) {
    if (*s < '0' || *s > '9') return false;
    unsigned long long v = 0;
    while (*s >= '0' && *s <= '9') {
      if (v > (~0ull - 9) / 10 / 2) return false;
      v = v * 10 + static_cast<unsigned>(*s++ - '0');
    }
    arcs.push_back(v);
    if (*s == 0) break;
    if (*s++ != '.') return false;
  }
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return false;
  auto put = [&](unsigned long long v) {
    BYTE tmp[10];
    int k = 0;
    do {
      tmp[k++] = static_cast<BYTE>(v & 0x7F);
      v >>= 7;
    } while (v);
    while (k > 1) out.push_back(static_cast<BYTE>(tmp[--k] | 0x80));
    out.push_back(tmp[0]);
  };
  put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return true;
}

Bytes integerFromLe(const BYTE* p, size_t n) {
  Bytes be(p, p + n);
  for (size_t i = 0; i < n / 2; ++i) std::swap(be[i], be[n - 1 - i]);
  // Minimal two's complement: drop redundant leading bytes.
  size_t skip = 0;
  while (skip + 1 < be.size() &&
         ((be[skip] == 0 && !(be[skip + 1] & 0x80)) || (be[skip] == 0xFF && (be[skip + 1] & 0x80))))
    ++skip;
  be.erase(be.begin(), be.begin() + static_cast<std::ptrdiff_t>(skip));
  if (be.empty()) be.push_back(0);
  return be;
}

}  // namespace qv::cert
