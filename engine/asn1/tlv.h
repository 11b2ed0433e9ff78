// BER/DER primitives: TLV readers and searches, range and BER listings,
// and the DER writers on byte vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "engine/bytes/bytes.h"
#include "engine/bytes/reader.h"

namespace qv {

// Length value that readLength gives for a length it cannot deliver.
constexpr int kBadTlvLength = 1000000;

// Reader forms, for decoders that walk TLVs.
// One identifier, read as readTag reads it; 0 at the end of the data or when
// the identifier runs past it (the reader then stands at the end).
int readTag(ByteReader& in);
// One definite length of at most four length bytes (the indefinite form
// reads as 0); false at the end of the data, for more than four length bytes
// and for length bytes past the end, and the reader is not moved.
bool readTlvLength(ByteReader& in, std::uint64_t& length);
// One whole TLV: its tag and a view of its value; false, the reader not
// moved, for a tag of 0 and for a length or value running past the end.
bool readTlv(ByteReader& in, int& tag, ByteReader::Span& value);

// One identifier at index; the index moves past it. One-byte form: the whole
// byte. Multi-byte form: the tag number alone. 0 means "no more TLVs", also
// given at the end of the data or when the identifier runs past it.
int readTag(const ByteVector& data, std::uint32_t& index);

// One length at index; the index moves past it. Indefinite form reads as 0.
// kBadTlvLength at the end of the data, for more than four length bytes,
// for length bytes running past the end and for a value of 2^31 or more.
int readLength(const ByteVector& data, std::uint32_t& index);

// The n-th (from 0) TLV with tag value `tag` among the TLVs in [start, end).
// Its value is copied to out, which holds `capacity` bytes; a value that
// does not fit fails the search and nothing is written.
bool findTlvInRange(const ByteVector& data, std::uint32_t start, std::uint32_t end, unsigned char* out,
                    std::size_t capacity, int& outLength, int tag, int n);
// As findTlvInRange over the children of the TLV that starts at index.
bool findChildTlv(const ByteVector& data, std::uint32_t index, unsigned char* out, std::size_t capacity, int& outLength,
                  int tag, int n);
// Value of the first top-level TLV with `tag`; out is left alone when none.
bool findTlvValue(const ByteVector& data, ByteVector& out, int tag);

// Bytes [from, to) as quoted text when all are letters or digits and
// `quoted` is set, else hex lines of perLine bytes. to < from means the end.
std::ostream& hexDumpRange(std::ostream& out, const ByteVector& data, int from, int to, int perLine, bool quoted);

void reverseVector(ByteVector& v);

// Top-level TLVs, header and value on their own lines.
std::string formatBerListing(const ByteVector& data);

// DER writers; lengths and identifiers are encoded by qv::DerWriter.
void appendDerLength(ByteVector& v, std::size_t length);
// Tag byte, DER length of the value, the value.
void appendTlv(ByteVector& v, unsigned char tag, const ByteVector& value);
// Puts the tag byte and the DER length of all of v in front of it.
void wrapInTag(ByteVector& v, unsigned char tag);
// Content bytes of a dotted object identifier: two or more decimal arcs, the
// first 0, 1 or 2 and, below 2, the second under 40. Any other text gives an
// empty vector (no identifier has empty contents).
ByteVector encodeOid(const std::string& dotted);

}  // namespace qv
