// The BER listing of arbitrary bytes, and the DER writers read back by it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/asn1/tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const qv::ByteVector data(bytes, bytes + size);
  std::string listing = qv::formatBerListing(data);
  if (!data.empty() && listing.empty()) std::abort();

  // A TLV written by the DER writers lists without an overrun line.
  qv::ByteVector tlv;
  qv::appendTlv(tlv, 0x04, data);
  std::string one = qv::formatBerListing(tlv);
  if (one.find("is too large") != std::string::npos) std::abort();
  std::uint32_t index = 0;
  if (qv::readTag(tlv, index) != 0x04 || qv::readLength(tlv, index) != static_cast<int>(size)) std::abort();

  qv::encodeOid(std::string(reinterpret_cast<const char*>(bytes), size));
  return 0;
}
