/*
 * Decodes the CHUID container into its fields and prints them. parse first reports fields too long
 * to take, then stores the signature and the elements it covers, and only then decodes the other
 * fields one by one; a missing mandatory one ends it. Optional elements go through TaggedField,
 * which remembers whether the element was there. The stored elements and signature are what the
 * signature check uses later.
 */
#include "engine/card/chuid.h"

#include <ostream>

#include "engine/asn1/tlv.h"
#include "ber_element.h"

namespace qv {
namespace {

constexpr int kPerLine = 32;
constexpr unsigned char kSignatureTag = 0x3E;

// The value is read into a work buffer of kValueCapacity bytes and cut to the length found. On
// false, value keeps what it held, so a caller that must not keep an old value clears it.
bool findChild(int tagByte, const ByteVector& container, ByteVector& value) {
  ByteBuffer work(static_cast<int>(ChuidRecord::kValueCapacity));
  int length = 0;
  if (!findChildTlv(container, 0, work.data, static_cast<std::size_t>(work.capacity), length, tagByte, 0)) return false;
  work.size = length;
  value = work.toVector();
  return true;
}

// Every element of the container but the issuer signature, as stored.
ByteVector elementsButSignature(const ByteVector& container) {
  ByteVector content;
  for (const BerElement& e : childElements(container)) {
    if (e.identifier == kSignatureTag) continue;
    // The whole encoding is copied, identifier and length included, because the signature covers
    // the bytes as stored and encoding them anew could change them.
    content.insert(content.end(), e.encoding.begin(), e.encoding.end());
  }
  return content;
}

}  // namespace

bool TaggedField::read(int tagByte, const ByteVector& container) {
  tag = tagByte;
  value.clear();
  present = findChild(tagByte, container, value);
  if (!present) value.clear();
  return present;
}

void TaggedField::print(std::ostream& out, const std::string& label) const {
  if (!present) return;
  out << label;
  hexDumpRange(out, value, 0, -1, kPerLine, true) << '\n';
}

// Does not look at present, so an element can be written without having been read; appendIfPresent
// is the one that checks.
void TaggedField::append(ByteVector& v) const { appendTlv(v, static_cast<unsigned char>(tag), value); }

void TaggedField::appendIfPresent(ByteVector& v) const {
  if (present) append(v);
}

ChuidRecord::ChuidRecord(const ByteVector& container, std::ostream& out, bool& ok) {
  setDefaults();
  ok = parse(container, out);
}

// Resets only the presence flags; values stay until parse replaces them.
void ChuidRecord::setDefaults() {
  agencyCode.present = false;
  organizationId.present = false;
  duns.present = false;
  keyMap.present = false;
  edcPresent = true;
}

bool ChuidRecord::parse(const ByteVector& container, std::ostream& out) {
  // A field too long to be taken is named rather than missed in silence;
  // the signature check names the signature.
  for (const unsigned char tag : {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x3D, 0x3E}) {
    std::size_t length = 0;
    if (!childValueLength(container, tag, length) || length <= kValueCapacity) continue;
    if (tag == kSignatureTag) {
      signatureOverLimit = length;
      continue;
    }
    out << "CHUID field " << std::hex << static_cast<int>(tag) << std::dec << " holds " << length
        << " bytes, more than the " << kValueCapacity << " bytes a field takes; it is left out.\n";
  }
  // The signature and what it covers come from the stored elements, so they
  // are checked also when a field cannot be decoded.
  signedElements = elementsButSignature(container);
  // Only noted here and returned at the very end, so that a container without a signature still
  // has its other fields decoded.
  const bool signatureFound = findChild(kSignatureTag, container, issuerSig);
  if (!signatureFound) issuerSig.clear();
  ByteVector value;
  if (!findChild(0x30, container, value)) return false;
  if (!decodeFascn(value, out, fascn)) return false;
  agencyCode.read(0x31, container);
  organizationId.read(0x32, container);
  duns.read(0x33, container);
  // GUID and expiration are mandatory like the FASC-N; a return here leaves the fields after it as
  // they were.
  if (!findChild(0x34, container, guid)) return false;
  if (!findChild(0x35, container, expiration)) return false;
  keyMap.read(0x3D, container);
  ByteVector edc;
  // Only the presence of the element is kept; its value is dropped.
  edcPresent = findChild(0xFE, container, edc);
  return signatureFound;
}

std::ostream& ChuidRecord::print(std::ostream& out, bool verbose) const {
  if (verbose) dumpFascn(out, fascn);
  agencyCode.print(out, "Agency Code = ");
  organizationId.print(out, "Organize id = ");
  duns.print(out, "Duns        = ");
  keyMap.print(out, "Key map     = ");
  out << "GUID        = ";
  hexDumpRange(out, guid, 0, -1, kPerLine, true) << "\n\n";
  out << "Expires= ";
  hexDumpRange(out, expiration, 0, -1, kPerLine, true) << "\n\n";
  if (verbose) {
    out << "Issuer Sig= \n";
    hexDumpRange(out, issuerSig, 0, -1, kPerLine, false);
  }
  out << "\n\n";
  if (edcPresent) out << "Edc present.\n";
  out << "\n\n";
  return out << std::dec;
}

}  // namespace qv
