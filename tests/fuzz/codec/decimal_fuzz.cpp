// Decimal text of up to 128 bytes converts back to the same bytes; any text
// converts to 128 bytes.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/bignum/bignum.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  unsigned char out[128];
  qv::decimalToBytes1024(std::string_view(reinterpret_cast<const char*>(data), size), out);

  const std::string text = qv::bytesToDecimal(data, size);
  if (text.empty() || text.size() > 309) std::abort();
  for (char c : text) {
    if (c < '0' || c > '9') std::abort();
  }
  qv::decimalToBytes1024(text, out);
  const std::size_t used = size < 128 ? size : 128;
  if (std::memcmp(out + 128 - used, data + size - used, used) != 0) std::abort();
  for (std::size_t i = 0; i < 128 - used; ++i) {
    if (out[i] != 0) std::abort();
  }
  return 0;
}
