/*
 * Prints a parsed security object: first the LDS object with its group hashes, then the container
 * map, then the raw signed message. The LDS object is taken out of the message on first need and
 * kept in the object.
 */
#include <ostream>
#include <sstream>

#include "engine/asn1/tlv.h"
#include "engine/card/piv_security_object.h"
#include "engine/crypto/certificate.h"
#include "engine/crypto/signed_message_reader.h"

namespace qv {
namespace {

constexpr int kPerLine = 32;

}  // namespace

void dumpSecurityObject(std::ostream& out, PivSecurityObject& object) {
  out << std::dec << "Security Object of size " << object.container.size() << " = \n";
  out << "PIV security object\n";
  printLdsPart(out, object);
  printContainerMapping(object, out);
  out << '\n';
  hexDumpRange(out, object.container, 0, -1, kPerLine, true) << '\n';
  out << "\n\n";
}

void printLdsPart(std::ostream& out, PivSecurityObject& object) {
  if (object.lds.empty()) {
    std::ostringstream scratch;
    // The reader's listing is shown only when extraction reports failure; otherwise it is dropped.
    if (!extractSignedContent(object.container, object.lds, scratch)) out << scratch.str();
  }
  out << "LDS Security Object\n";
  hexDumpRange(out, object.lds, 0, -1, kPerLine, true) << "\n\n";
  // The group numbers come from `lds`, so this has to follow the extraction above.
  for (int group : object.dataGroupNumbers()) {
    out << std::dec << "Group " << group << " has hash of ";
    ByteVector hash;
    if (object.dataGroupHash(hash, group)) {
      dumpHex24(hash, out);
      out << '\n';
    }
  }
  out << '\n';
}

bool extractSignedContent(const ByteVector& message, ByteVector& content, std::ostream& listing) {
  SignedMessageReader reader(message, listing, 0);
  DWORD type = 0;
  Certificate first;
  ByteVector computedHash;
  // Only `content` is passed back; the other results exist because the reader asks for them.
  return reader.dump(type, first, content, computedHash);
}

}  // namespace qv
