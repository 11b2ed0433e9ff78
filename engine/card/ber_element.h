// One BER-TLV element read through the bounded byte reader, for the card
// containers whose children are walked in order.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/bytes/reader.h"

namespace qv {

struct BerElement {
  // The first identifier byte, and the tag number of a multi-byte identifier
  // or the whole byte of a one-byte identifier.
  unsigned char identifier = 0;
  int tag = 0;
  // Identifier, length and value as they stand in the data.
  ByteReader::Span encoding;
  ByteReader::Span value;
};

// Reads one element and moves past it. False, moving nothing, at the end,
// at an identifier byte 0x00 (no more elements), and when the identifier,
// the length or the value runs past the data. An indefinite length reads
// as an empty value.
bool readBerElement(ByteReader& reader, BerElement& out);

// The elements inside the value of the element that starts the data, in
// order, up to the first that cannot be read.
std::vector<BerElement> childElements(const std::vector<unsigned char>& data);

// The value length of the first of those elements whose identifier byte is
// `identifier`; false when there is none.
bool childValueLength(const std::vector<unsigned char>& data, unsigned char identifier, std::size_t& length);

}  // namespace qv
