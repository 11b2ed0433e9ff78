// UTCTime and GeneralizedTime to and from FILETIME.
#include <chrono>
#include <cstdio>

#include "cert_internal.h"
#include "qv/filetime.h"

namespace qv::cert {

namespace {
// The next n bytes as decimal digits; false when they are not all digits.
bool digits(ByteReader& in, size_t n, int& out) {
  ByteReader::Span text;
  if (!in.bytes(n, text)) return false;
  out = 0;
  for (BYTE c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}
}  // namespace

bool timeToFiletime(const Tlv& t, FILETIME& out) {
  int year = 0, mon, day, hh, mm, ss = 0;
  ByteReader in(t.body, t.len);
  if (t.tag == 0x17) {  // UTCTime YYMMDDHHMM[SS]Z
    if (t.len != 11 && t.len != 13) return false;
    if (!digits(in, 2, year)) return false;
    year += year < 50 ? 2000 : 1900;
  } else if (t.tag == 0x18) {  // GeneralizedTime YYYYMMDDHHMMSSZ
    if (t.len != 15) return false;
    if (!digits(in, 4, year)) return false;
  } else {
    return false;
  }
  if (!digits(in, 2, mon) || !digits(in, 2, day) || !digits(in, 2, hh) || !digits(in, 2, mm)) return false;
  if (in.remaining() == 3 && !digits(in, 2, ss)) return false;
  BYTE zone = 0;
  if (!in.u8(zone) || zone != 'Z' || !in.empty()) return false;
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
