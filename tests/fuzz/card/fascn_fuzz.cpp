/*
 * Decodes arbitrary bytes and dumps the fields only on success; the combined check and dump runs
 * either way.
 */
#include <sstream>
#include <vector>

#include "engine/card/fascn.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::vector<unsigned char> bytes(data, data + size);
  std::ostringstream out;
  qv::FascnFields fields;
  if (qv::decodeFascn(bytes, out, fields)) qv::dumpFascn(out, fields);
  qv::checkAndDumpFascn(out, bytes);
  return 0;
}
