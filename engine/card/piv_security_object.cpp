/*
 * Splits a security object into its signed message and its container map, and looks up data-group
 * hashes in the LDS object. The lookups step through the ASN.1 elements one after another and rely
 * on their order: version first, then each group number directly followed by its hash. They read
 * `lds`, which parsing does not fill, so until it is set they find no groups.
 */
#include "engine/card/piv_security_object.h"

#include <ostream>
#include <string>

#include "engine/asn1/dump.h"
#include "engine/asn1/tlv.h"
#include "engine/bytes/reader.h"
#include "ber_element.h"

namespace qv {
namespace {

constexpr int kIntegerTag = 2;
constexpr int kOctetStringTag = 4;

// One step of the flat walk over the LDS object.
struct LdsElement {
  int tagNumber = -1;
  const unsigned char* value = nullptr;
  std::size_t length = 0;
};

// Holds pointers into the vector given, and the elements it returns point there too, so the vector
// must outlive the walk and stay unchanged during it.
class LdsWalk {
 public:
  explicit LdsWalk(const ByteVector& lds) : at_(lds.data()), end_(lds.data() + lds.size()) {}

  bool next(LdsElement& e) {
    if (at_ >= end_) return false;
    const unsigned char* valueStart = nullptr;
    unsigned char identifier = 0;
    std::size_t length = 0;
    int tagNumber = -1;
    std::string line;
    at_ = decodeAsn1Element(at_, end_, valueStart, identifier, length, tagNumber, line);
    e.tagNumber = tagNumber;
    // The decoder leaves the value alone when it lies outside the data.
    e.value = valueStart;
    // Length is 0 whenever there is no value, so a test for length > 0 is enough before reading
    // value[0].
    e.length = valueStart ? length : 0;
    return true;
  }

 private:
  const unsigned char* at_;
  const unsigned char* end_;
};

// Walks to the version; true for a walkable LDS object of version 0.
bool openVersion0(const ByteVector& lds, LdsWalk& walk) {
  // Both limits are included: 10 and 999 bytes are walked, 9 and 1000 are not.
  if (lds.size() < PivSecurityObject::kLdsMin || lds.size() > PivSecurityObject::kLdsMax) return false;
  LdsElement e;
  while (walk.next(e)) {
    if (e.tagNumber != kIntegerTag) continue;
    // The first INTEGER decides, whatever comes before it. The walk is left just behind it, so
    // callers go on with the data groups and do not take the version for one.
    return e.length > 0 && e.value[0] == 0;
  }
  return false;
}

}  // namespace

std::vector<int> PivSecurityObject::dataGroupNumbers() const {
  std::vector<int> groups;
  LdsWalk walk(lds);
  if (!openVersion0(lds, walk)) return groups;
  LdsElement e;
  // Takes the first value byte of each INTEGER after the version as a group number; duplicates are
  // kept.
  while (walk.next(e))
    if (e.tagNumber == kIntegerTag && e.length > 0) groups.push_back(e.value[0]);
  return groups;
}

bool PivSecurityObject::dataGroupHash(ByteVector& hash, int group) const {
  LdsWalk walk(lds);
  if (!openVersion0(lds, walk)) return false;
  LdsElement e;
  bool afterMatch = false;
  while (walk.next(e)) {
    // Counts only when the OCTET STRING is the very next element after the matching number.
    if (afterMatch && e.tagNumber == kOctetStringTag) {
      // A longer hash ends the search at once; a later entry for the same group is not tried.
      if (e.length > kHashCapacity) return false;
      hash.assign(e.value, e.value + e.length);
      return true;
    }
    // Set afresh for each element, so any element between number and hash cancels the match.
    afterMatch = e.tagNumber == kIntegerTag && e.length > 0 && e.value[0] == group;
  }
  return false;
}

bool copyTagValue(int tag, ByteVector& out, const ByteVector& bytes) {
  ByteBuffer work(static_cast<int>(PivSecurityObject::kValueCapacity));
  int length = 0;
  // `out` is assigned only after the value was found, so a failure leaves it as it was.
  if (!findChildTlv(bytes, 0, work.data, static_cast<std::size_t>(work.capacity), length, tag, 0)) return false;
  work.size = length;
  out = work.toVector();
  return true;
}

namespace {

constexpr unsigned char kMapTag = 0xBA;

// Whether the tag is there with a value too long to be taken; then says so.
bool toldOverLimit(const ByteVector& bytes, unsigned char tag, std::ostream& out) {
  std::size_t length = 0;
  // Asks for the length alone, which tells a value that is too long from a tag that is absent.
  if (!childValueLength(bytes, tag, length) || length <= PivSecurityObject::kValueCapacity) return false;
  out << "Tag " << std::hex << static_cast<int>(tag) << std::dec << " of the security object holds " << length
      << " bytes, more than the " << PivSecurityObject::kValueCapacity << " bytes taken";
  return true;
}

}  // namespace

bool parseSecurityObject(const ByteVector& bytes, PivSecurityObject& object, std::ostream& out) {
  // The signed message is required: without it parsing fails, with one of two messages for too
  // long and not found.
  if (!copyTagValue(object.outerTag, object.container, bytes)) {
    if (toldOverLimit(bytes, object.outerTag, out))
      out << ".";
    else
      out << "Could not find tag " << std::hex << static_cast<int>(object.outerTag) << " in security object.";
    return false;
  }
  // The map is optional. When it is absent nothing is said; when it is too long that is reported,
  // and parsing succeeds either way.
  if (!copyTagValue(kMapTag, object.mapping, bytes) && toldOverLimit(bytes, kMapTag, out))
    out << "; the map is left out.\n";
  return true;
}

PivSecurityObject buildSecurityObject(const ByteVector& bytes, std::ostream& out, bool& ok, unsigned char outerTag) {
  PivSecurityObject object;
  // Has to be set before parsing, which searches for this tag.
  object.outerTag = outerTag;
  ok = parseSecurityObject(bytes, object, out);
  return object;
}

void printContainerMapping(const PivSecurityObject& object, std::ostream& out) {
  // Triples of data group and container id; a trailing part triple is left.
  ByteReader r(object.mapping);
  unsigned char group = 0;
  std::uint16_t id = 0;
  // Three bytes make one entry: 01 DB 00 prints "Group 1 is db00 CCC". The test for 3 keeps a
  // short tail from being read as a group without its id.
  while (r.remaining() >= 3 && r.u8(group) && r.u16be(id)) {
    out << std::dec << "Group " << static_cast<int>(group) << " is " << std::hex << id << std::dec << ' ';
    containerName(id, out);
    out << '\n';
  }
  out << '\n';
}

void containerName(int id, std::ostream& out) {
  switch (id) {
    case 0x0100:
      out << "Dig Sign Cert";
      break;
    case 0x0101:
      out << "PIV Auth Cert";
      break;
    case 0x0102:
      out << "Key Manage Cert";
      break;
    case 0x0500:
      out << "Card Auth Cert";
      break;
    case 0x3000:
      out << "Chuid";
      break;
    case 0x3001:
      out << "Printed Info";
      break;
    case 0x3002:
      out << "Unsigned chuid";
      break;
    case 0x6010:
      out << "Fingerprints 378";
      break;
    case 0x6030:
      out << "Facial image";
      break;
    case 0x9000:
      out << "Security Object";
      break;
    case 0xDB00:
      out << "CCC";
      break;
    default:
      // The caller has already printed the id in hex, so the number is not repeated.
      out << "Unknown value ";
  }
}

void dumpHex24(const ByteVector& bytes, std::ostream& out) { hexDumpRange(out, bytes, 0, -1, 24, true); }

}  // namespace qv
