// Overflow-safe TLV header reading shared by the searches and listings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/bytes/bytes.h"

namespace qv::detail {

// Length that no value can have: it always runs past the end.
constexpr std::uint64_t kRunsPastEnd = UINT64_MAX;

// Reads a length at index like readLength, but reports every length it
// cannot deliver (end of data, more than four length bytes, length bytes
// past the end) as kRunsPastEnd instead of a plausible number.
std::uint64_t readLengthChecked(const ByteVector& data, std::size_t& index);

// True when a value of `length` bytes starting at `position` lies inside size.
inline bool fitsIn(std::uint64_t position, std::uint64_t length, std::uint64_t size) {
  return position <= size && length <= size - position;
}

}  // namespace qv::detail
