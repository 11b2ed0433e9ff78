/*
 * Runs the record lister over arbitrary bytes; no result is compared.
 */
#include <vector>

#include "engine/bio/efts.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  qv::EftsLister lister(std::vector<unsigned char>(data, data + size));
  lister.listRecords();
  return 0;
}
