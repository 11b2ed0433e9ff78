/*
 * Checks that a validity period of whole years ends on the same calendar day and time, to the
 * millisecond, or on 28 February when the end year has no 29th. Times go in through at, and come
 * back from the FILETIME through text, which uses the C library's calendar and not the code under
 * test.
 */
#include "cert_fields.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <string>

namespace {

// "2024-02-29 12:34:56.789" of a FILETIME, through the C library's calendar.
std::string text(const FILETIME& ft) {
  // FILETIME counts 100 ns steps from 1601. Dividing by 10000000 gives seconds, and 11644473600
  // seconds lie between 1601 and 1970. Dividing by 10000 gives milliseconds.
  const unsigned long long ticks = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  const time_t secs = static_cast<time_t>(ticks / 10000000ull) - 11644473600ll;
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03u", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned>(ticks / 10000 % 1000));
  return buf;
}

qv::FileTimePoint at(int year, unsigned month, unsigned day, int hour, int minute, int second, int ms) {
  using namespace std::chrono;
  // The parameter named year hides the chrono type, so that one is written out in full.
  return sys_days{std::chrono::year{year} / month / day} + hours{hour} + minutes{minute} + seconds{second} +
         milliseconds{ms};
}

TEST(CertFields, ValidityRunsWholeCalendarYears) {
  // 2096 + 4 lands on 2100, which is no leap year. Zero years gives an end equal to the start.
  const struct {
    qv::FileTimePoint start;
    int years;
    std::string notBefore, notAfter;
  } cases[] = {
      {at(2023, 6, 15, 8, 30, 0, 250), 1, "2023-06-15 08:30:00.250", "2024-06-15 08:30:00.250"},
      {at(2024, 2, 29, 12, 34, 56, 789), 1, "2024-02-29 12:34:56.789", "2025-02-28 12:34:56.789"},
      {at(2024, 2, 29, 23, 59, 59, 999), 4, "2024-02-29 23:59:59.999", "2028-02-29 23:59:59.999"},
      {at(2096, 2, 29, 0, 0, 0, 0), 4, "2096-02-29 00:00:00.000", "2100-02-28 00:00:00.000"},
      {at(2023, 12, 31, 23, 59, 59, 0), 10, "2023-12-31 23:59:59.000", "2033-12-31 23:59:59.000"},
      {at(2025, 3, 1, 0, 0, 0, 0), 0, "2025-03-01 00:00:00.000", "2025-03-01 00:00:00.000"},
  };
  for (const auto& c : cases) {
    const qv::Validity v = qv::validityFrom(c.start, c.years);
    EXPECT_EQ(text(v.notBefore), c.notBefore);
    EXPECT_EQ(text(v.notAfter), c.notAfter) << c.notBefore << " + " << c.years;
  }
}

}  // namespace
