/*
 * Builds a security object from arbitrary bytes and dumps it only if that succeeded. The
 * data-group walk runs even after a failure, and a hash it finds must fit within kHashCapacity.
 */
#include <sstream>
#include <vector>

#include "engine/card/piv_security_object.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::vector<unsigned char> bytes(data, data + size);
  std::ostringstream out;
  bool ok = false;
  qv::PivSecurityObject object = qv::buildSecurityObject(bytes, out, ok, 0xBB);
  if (ok) qv::dumpSecurityObject(out, object);
  // The input also serves as an LDS object for the data-group walk.
  object.lds = bytes;
  for (int group : object.dataGroupNumbers()) {
    std::vector<unsigned char> hash;
    if (object.dataGroupHash(hash, group) && hash.size() > qv::PivSecurityObject::kHashCapacity) __builtin_trap();
  }
  return 0;
}
