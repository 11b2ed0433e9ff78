// UTCTime and GeneralizedTime to and from FILETIME.
#include <chrono>
#include <cstdio>

#include "cert_internal.h"
#include "qv/filetime.h"

namespace qv::cert {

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

bool filetimeToDer(const FILETIME& ft, DerWriter& w, unsigned char generalizedTag) {
  if (ft.dwHighDateTime >> 31) return false;  // past the year 9999 already
  const auto time = std::chrono::floor<std::chrono::seconds>(fromFiletime(ft));
  // RFC 5280: UTCTime through 2049, GeneralizedTime from 2050.
  return generalizedTag ? w.generalizedTime(time, generalizedTag) : w.time(time);
}

}  // namespace qv::cert
