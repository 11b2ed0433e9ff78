// PIV security object: a map of data groups to the card's containers (tag
// 0xBA) and a CMS SignedData (tag 0xBB) over an LDS security object that
// holds a hash of every data group.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <vector>

#include "engine/bytes/bytes.h"

namespace qv {

struct PivSecurityObject {
  // Longest tagged value taken from the container.
  static constexpr std::size_t kValueCapacity = 100000;
  // LDS objects outside these sizes are not walked.
  static constexpr std::size_t kLdsMin = 10;
  static constexpr std::size_t kLdsMax = 999;
  // Longest data-group hash taken.
  static constexpr std::size_t kHashCapacity = 104;

  // Data-group numbers of a version 0 LDS object, in order.
  std::vector<int> dataGroupNumbers() const;
  // The hash of data group `group`; false when there is none.
  bool dataGroupHash(ByteVector& hash, int group) const;

  ByteVector container;
  ByteVector lds;
  ByteVector mapping;
  unsigned char outerTag = 0xBB;
};

PivSecurityObject buildSecurityObject(const ByteVector& bytes, std::ostream& out, bool& ok,
                                      unsigned char outerTag = 0xBB);
bool parseSecurityObject(const ByteVector& bytes, PivSecurityObject& object, std::ostream& out);
void dumpSecurityObject(std::ostream& out, PivSecurityObject& object);
// Extracts the LDS object from the signed message when not done yet, and
// lists it with the data-group hashes.
void printLdsPart(std::ostream& out, PivSecurityObject& object);
// The content of the signed message; the reader's listing goes to `listing`.
// False when the listing could not read an included certificate.
bool extractSignedContent(const ByteVector& message, ByteVector& content, std::ostream& listing);
void printContainerMapping(const PivSecurityObject& object, std::ostream& out);
void containerName(int id, std::ostream& out);
// The first child with `tag` of the TLV that starts the bytes.
bool copyTagValue(int tag, ByteVector& out, const ByteVector& bytes);
// 24 bytes to the line, quoted text when all are letters or digits.
void dumpHex24(const ByteVector& bytes, std::ostream& out);

}  // namespace qv
