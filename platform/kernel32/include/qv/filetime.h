// FILETIME as a std::chrono time point: FILETIME counts 100-nanosecond ticks
// from the start of 1601 (UTC).
#pragma once

#include <chrono>
#include <cstdint>

#include "win32/types.h"

namespace qv {

using FileTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
using FileTimePoint = std::chrono::sys_time<FileTicks>;

// Ticks from the start of 1601 to the start of 1970.
inline constexpr std::uint64_t kTicksTo1970 = static_cast<std::uint64_t>(FileTicks{
    std::chrono::sys_days{std::chrono::year{1970} / 1 / 1} -
    std::chrono::sys_days{std::chrono::year{1601} / 1 / 1}}.count());

// Unsigned arithmetic, so that no FILETIME overflows.
inline FileTimePoint fromFiletime(const FILETIME& ft) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return FileTimePoint{FileTicks{static_cast<std::int64_t>(ticks - kTicksTo1970)}};
}

inline FILETIME toFiletime(FileTimePoint t) {
  const std::uint64_t ticks = static_cast<std::uint64_t>(t.time_since_epoch().count()) + kTicksTo1970;
  return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace qv
