/*
 * Fills the names, extensions and validity of a CERT_INFO. The encoded names go into the caller's
 * buffer, and `info` points there and at the extension list, so both must outlive its use. The
 * validity starts at the current time.
 */
#include "cert_fields.h"

#include <chrono>

#include "qv/filetime.h"

namespace qv {

namespace {

bool putName(const std::string& text, BYTE*& at, const BYTE* end, CERT_NAME_BLOB& name) {
  // n goes in as the room left and comes back as the bytes used.
  DWORD n = static_cast<DWORD>(end - at);
  if (!CertStrToNameA(X509_ASN_ENCODING, text.c_str(), CERT_X500_NAME_STR, nullptr, at, &n, nullptr)) return false;
  name = {n, at};
  at += n;
  return true;
}

}  // namespace

Validity validityFrom(FileTimePoint start, int validityYears) {
  using namespace std::chrono;
  const sys_days midnight = floor<days>(start);
  year_month_day until = year_month_day{midnight} + years{validityYears};
  // 2024-02-29 plus 1 year is 2025-02-29, which is not ok(), so `last` makes it the 28th; start -
  // midnight restores the time of day.
  if (!until.ok()) until = until.year() / until.month() / last;
  return {toFiletime(start), toFiletime(sys_days{until} + (start - midnight))};
}

BYTE* putNamesAndValidity(CERT_INFO& info, BYTE* at, DWORD room, const std::string& issuer, const std::string& subject,
                          int validityYears, CertExtensionList& extensions) {
  using namespace std::chrono;
  const BYTE* end = at + room;
  if (!putName(issuer, at, end, info.Issuer) || !putName(subject, at, end, info.Subject)) return nullptr;
  info.cExtension = static_cast<DWORD>(extensions.count());
  info.rgExtension = extensions.count() ? extensions.entries : nullptr;

  const Validity validity = validityFrom(floor<milliseconds>(system_clock::now()), validityYears);
  info.NotBefore = validity.notBefore;
  info.NotAfter = validity.notAfter;
  return at;
}

}  // namespace qv
