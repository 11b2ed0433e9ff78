// The BER listing of arbitrary bytes, and the DER writer read back by it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/asn1/asn1_bytes.h"
#include "engine/asn1/tlv.h"
#include "qv/der_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const qv::ByteVector data(bytes, bytes + size);
  std::string listing = qv::formatBerListing(data);
  if (!data.empty() && listing.empty()) std::abort();

  // A TLV written by the DER writer lists without an overrun line.
  qv::ByteVector tlv;
  qv::DerWriter(tlv).octetString(data);
  std::string one = qv::formatBerListing(tlv);
  if (one.find("is too large") != std::string::npos) std::abort();
  std::uint32_t index = 0;
  if (qv::readTag(tlv, index) != 0x04 || qv::readLength(tlv, index) != static_cast<int>(size)) std::abort();

  // OID text is written whole or not at all.
  qv::ByteVector oid;
  qv::DerWriter w(oid);
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  const bool written = w.oid(text);
  if (!written && !oid.empty()) std::abort();
  // The holder writes the same element, or nothing and says so.
  qv::Asn1Bytes holder;
  holder.appendOid(text);
  if (holder.ok() != written || holder.toVector() != oid) std::abort();
  return 0;
}
