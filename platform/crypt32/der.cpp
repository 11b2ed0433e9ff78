// DER reading and writing for the certificate layer, OIDs and times.
#include <chrono>
#include <cstdio>

#include "cert_internal.h"
#include "qv/filetime.h"

namespace qv::cert {

BOOL fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

std::recursive_mutex& certLock() {
  static std::recursive_mutex m;
  return m;
}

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

// ---------------------------------------------------------------- times
namespace {
bool digits(const BYTE* p, int n, int& out) {
  out = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    out = out * 10 + (p[i] - '0');
  }
  return true;
}
}  // namespace

bool timeToFiletime(const Tlv& t, FILETIME& out) {
  int year = 0, mon, day, hh, mm, ss = 0;
  const BYTE* p = t.body;
  size_t n = t.len;
  if (t.tag == 0x17) {  // UTCTime YYMMDDHHMM[SS]Z
    if (n != 11 && n != 13) return false;
    if (!digits(p, 2, year)) return false;
    year += year < 50 ? 2000 : 1900;
    p += 2;
    n -= 2;
  } else if (t.tag == 0x18) {  // GeneralizedTime YYYYMMDDHHMMSSZ
    if (n != 15) return false;
    if (!digits(p, 4, year)) return false;
    p += 4;
    n -= 4;
  } else {
    return false;
  }
  if (!digits(p, 2, mon) || !digits(p + 2, 2, day) || !digits(p + 4, 2, hh) || !digits(p + 6, 2, mm)) return false;
  p += 8;
  n -= 8;
  if (n == 3) {
    if (!digits(p, 2, ss)) return false;
    p += 2;
    n -= 2;
  }
  if (n != 1 || *p != 'Z') return false;
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60 || year < 1601) return false;
  // A day past the end of its month runs on into the next, as it always has.
  const std::chrono::sys_days date =
      std::chrono::year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(mon)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  out = toFiletime(date + std::chrono::hours{hh} + std::chrono::minutes{mm} + std::chrono::seconds{ss});
  return true;
}

bool filetimeToDer(const FILETIME& ft, Bytes& out) {
  if (ft.dwHighDateTime >> 31) return false;  // past the year 9999 already
  const auto time = std::chrono::floor<std::chrono::seconds>(fromFiletime(ft));
  const auto date = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day ymd{date};
  const long long y = static_cast<int>(ymd.year());
  const unsigned m = static_cast<unsigned>(ymd.month()), d = static_cast<unsigned>(ymd.day());
  const long long rem = (time - date).count();
  if (y > 9999) return false;
  char buf[32];
  // RFC 5280: UTCTime through 2049, GeneralizedTime from 2050.
  if (y >= 1950 && y < 2050) {
    std::snprintf(buf, sizeof buf, "%02u%02u%02u%02u%02u%02uZ", static_cast<unsigned>(y % 100), m, d,
                  static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60),
                  static_cast<unsigned>(rem % 60));
    putTlv(out, 0x17, reinterpret_cast<const BYTE*>(buf), 13);
  } else {
    std::snprintf(buf, sizeof buf, "%04u%02u%02u%02u%02u%02uZ", static_cast<unsigned>(y), m, d,
                  static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60),
                  static_cast<unsigned>(rem % 60));
    putTlv(out, 0x18, reinterpret_cast<const BYTE*>(buf), 15);
  }
  return true;
}

// ---------------------------------------------------------------- arena
void* Arena::take(size_t n, size_t align) {
  used_ = (used_ + align - 1) & ~(align - 1);
  void* p;
  if (measuring_) {
    scratch_.emplace_back(new BYTE[n ? n : 1]());
    p = scratch_.back().get();
  } else {
    p = base_ + used_;
    if (n) std::memset(p, 0, n);
  }
  used_ += n;
  return p;
}

BYTE* Arena::copy(const BYTE* src, size_t n) {
  if (n == 0) return nullptr;
  BYTE* p = make<BYTE>(n);
  std::memcpy(p, src, n);
  return p;
}

char* Arena::str(const std::string& s) {
  char* p = make<char>(s.size() + 1);
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

char16_t* Arena::wstr(const std::u16string& s) {
  char16_t* p = make<char16_t>(s.size() + 1);
  std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(char16_t));
  return p;
}

BOOL copyOut(const Bytes& src, BYTE* dst, DWORD* len) {
  if (!len) return fail(ERROR_INVALID_PARAMETER);
  if (src.size() > 0xFFFFFFFFu) return fail(CRYPT_E_ASN1_LARGE);
  const DWORD n = static_cast<DWORD>(src.size());
  if (!dst) {
    *len = n;
    return TRUE;
  }
  if (*len < n) {
    *len = n;
    return fail(ERROR_MORE_DATA);
  }
  if (n) std::memcpy(dst, src.data(), n);
  *len = n;
  return TRUE;
}

}  // namespace qv::cert
