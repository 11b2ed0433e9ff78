// One ASN.1 element to one listing line, and object identifier names.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>

#include "engine/bytes/bytes.h"

namespace qv {

// Decodes the element at position (position < end) into line and returns
// where the next element begins: the value start after a SEQUENCE, a SET
// or a constructed context-specific element (a flat walk), else the byte
// after the value. Never returns a position past end. Outputs that an
// element does not set keep their previous values; value start and length
// are set together, only for a value that lies inside [position, end).
const unsigned char* decodeAsn1Element(const unsigned char* position, const unsigned char* end,
                                       const unsigned char*& valueStart, unsigned char& identifier, std::size_t& length,
                                       int& tagNumber, std::string& line);

// The listing of every element of the bytes, one line each, ended by CR LF.
void dumpAsn1(const ByteVector& bytes, std::ostream& out);

// Appends the dotted text of the content bytes and its table name, if any.
void oidToText(std::string& line, const unsigned char* content, std::size_t length);
// Appends the table name of a dotted text, if it has one.
void appendOidName(std::string& line, const std::string& dotted);

}  // namespace qv
